// The one error type of the database layer. Engine, Arrow, query-engine and object-store errors
// are converted at the layer's boundary; an `Error` that travelled through the engine or the
// query engine inside an external wrapper comes back unchanged.
//
//   torvodb::Result<T>                      = base::Result<T, Error>
//   Error::table_not_found("t", source) ... one constructor per kind
//   from_torvo(e), from_query(e), from_arrow(e), from_boxed(box)
//   err.to_string() (what users read), err.debug_string(), err.source(), err.description()
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/arrow/error.h"
#include "platform/base/result.h"
#include "platform/query/error.h"
#include "torvo/core/error.h"
#include "torvo/io/client_store.h"

namespace torvodb {

enum class ErrorKind : uint8_t {
  kInvalidTableName,
  kInvalidInput,
  kTableNotFound,
  kDatabaseNotFound,
  kDatabaseAlreadyExists,
  kIndexNotFound,
  kEmbeddingFunctionNotFound,
  kTableAlreadyExists,
  kCreateDir,
  kSchema,
  kRuntime,
  kTimeout,
  kObjectStore,
  kTorvo,
  kArrow,
  kNotSupported,
  kExternal,
  kOther,
};

std::string_view kind_name(ErrorKind kind);

class Error {
 public:
  using Kind = ErrorKind;

  static Error invalid_table_name(std::string name, std::string reason);
  static Error invalid_input(std::string message);
  static Error table_not_found(std::string name, torvo::ErrorBox source);
  static Error database_not_found(std::string name);
  static Error database_already_exists(std::string name);
  static Error index_not_found(std::string name);
  static Error embedding_function_not_found(std::string name, std::string reason);
  static Error table_already_exists(std::string name);
  static Error create_dir(std::string path, std::error_code source);
  static Error schema(std::string message);
  static Error runtime(std::string message);
  static Error timeout(std::string message);
  static Error object_store(torvo::io::ClientError source);
  static Error torvo(torvo::TorvoError source);
  static Error arrow(arrow::ArrowError source);
  static Error not_supported(std::string message);
  static Error external(torvo::ErrorBox source);
  static Error other(std::string message, torvo::ErrorBox source = nullptr);

  Kind kind() const { return kind_; }
  // The kind's name field (table, database, index or function name) or its path.
  const std::string& name() const { return name_; }
  // The kind's message or reason.
  const std::string& message() const { return message_; }
  // The engine error of the Torvo kind.
  const torvo::TorvoError* torvo_error() const { return torvo_ ? &*torvo_ : nullptr; }
  const arrow::ArrowError* arrow_error() const { return arrow_ ? &*arrow_ : nullptr; }
  // The boxed source the kind holds, or null.
  const torvo::ErrorBox& boxed() const { return box_; }

  std::string to_string() const;
  std::string debug_string() const;
  // "Error :: " and the kind's name.
  std::string description() const;
  // The cause: the kind's source; for External, the held error's own source.
  const torvo::BoxedError* source() const;

 private:
  Error(Kind kind) : kind_(kind) {}  // NOLINT

  Kind kind_;
  std::string name_;
  std::string message_;
  torvo::ErrorBox box_;
  std::optional<torvo::TorvoError> torvo_;
  std::optional<arrow::ArrowError> arrow_;
  std::optional<torvo::io::ClientError> client_;
  std::error_code io_;
};

template <class T>
using Result = base::Result<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Wrapped and External engine errors give the error they box, converted; the rest Torvo.
Error from_torvo(const torvo::TorvoError& error);
// By the held type: an Error (External unwrapped again), an engine error, an Arrow error, a
// query-engine error; anything else stays boxed in External.
Error from_boxed(const torvo::ErrorBox& box);
// Arrow kind: the Arrow rule (context dropped); External: the boxed error converted; the rest
// External around the query-engine error.
Error from_query(const query::QueryError& error);
// External: the held error converted; the rest Arrow.
Error from_arrow(const arrow::ArrowError& error);
// "poisoned lock: another task failed inside"
Error poisoned_lock_error();

// An Error leaving the layer through a query-engine stream, recovered by from_query.
query::QueryError to_query_error(Error error);

}  // namespace torvodb
