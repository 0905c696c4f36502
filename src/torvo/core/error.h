// TorvoError: the one error type of the storage engine.
//
// Main entry points:
//   torvo::Result<T>                          = base::Result<T, TorvoError>
//   TorvoError::invalid_input("...") / io(box_error(ec)) / internal("...") / ...  (one per kind;
//       the caller's source location is recorded where the kind has one)
//   err.kind(), err.to_string() (the text users read), err.debug_string(), err.source()
//   box_text("..."), box_error(any_error): foreign errors owned by a TorvoError
//   value_or_internal(optional): an absent value as an Internal error
// Values are immutable and cheap to copy; boxed sources are shared read-only between copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/arrow/error.h"
#include "platform/base/result.h"
#include "platform/base/source_location.h"

namespace torvo {

class TorvoError;
// Where an error was made: the file, line and column of this code's own source, which is what
// a reader of a report can look up; no line number of any other code base is copied in.
using Location = base::SourceLocation;

// A foreign error owned by a TorvoError: a display text, a debug text and optionally a cause.
class BoxedError {
 public:
  virtual ~BoxedError() = default;
  virtual std::string to_string() const = 0;
  virtual std::string debug_string() const { return to_string(); }
  virtual const BoxedError* source() const { return nullptr; }
};

using ErrorBox = std::shared_ptr<const BoxedError>;

// A plain message as an error; its debug form is the quoted message.
ErrorBox box_text(std::string message);
// An operating-system error code; display is the system's message for it.
ErrorBox box_error(std::error_code code);

namespace detail {
template <class E>
class BoxedValue final : public BoxedError {
 public:
  explicit BoxedValue(E value) : value_(std::move(value)) {}
  std::string to_string() const override {
    if constexpr (requires(const E& e) { std::string(e.to_string()); }) {
      return std::string(value_.to_string());
    } else if constexpr (requires(const E& e) { std::string(e.what()); }) {
      return std::string(value_.what());
    } else {
      return std::string(value_.message());
    }
  }
  std::string debug_string() const override {
    if constexpr (requires(const E& e) { std::string(e.debug_string()); }) {
      return std::string(value_.debug_string());
    } else {
      return to_string();
    }
  }
  const BoxedError* source() const override {
    if constexpr (requires(const E& e) { e.source(); }) {
      return value_.source();
    } else {
      return nullptr;
    }
  }
  const E& value() const { return value_; }

 private:
  E value_;
};
}  // namespace detail

// Boxes any error value that has a text (to_string(), what() or message()).
template <class E>
requires(!std::is_same_v<std::decay_t<E>, ErrorBox>) ErrorBox box_error(E error) {
  return std::make_shared<const detail::BoxedValue<std::decay_t<E>>>(std::move(error));
}

// The object a box holds, when it was boxed from a value of type E.
template <class E>
const E* unbox(const BoxedError* box) {
  auto* typed = dynamic_cast<const detail::BoxedValue<E>*>(box);
  return typed ? &typed->value() : nullptr;
}

// The kind of an I/O failure, for errors that are not operating-system codes.
enum class IoErrorKind : uint8_t {
  kNotFound,
  kUnexpectedEof,
  kInvalidData,
  kInvalidInput,
  kWriteZero,
  kAlreadyExists,
  kOther,
};

// An I/O error raised by engine code itself (a short read, malformed bytes): a kind and a message.
// Display is the message alone.
struct IoError {
  IoErrorKind kind;
  std::string message;

  std::string to_string() const { return message; }
  std::string debug_string() const;
};

// IO error with an IoError source, recording the caller's location.
TorvoError io_error(IoErrorKind kind, std::string message, Location loc = Location::current());

// A field lookup that failed; its text suggests the nearest candidate and lists the others.
struct FieldNotFoundError {
  std::string field_name;
  std::vector<std::string> candidates;

  std::string to_string() const;
  std::string debug_string() const;
};

enum class TorvoErrorKind : uint8_t {
  kInvalidInput,
  kDatasetAlreadyExists,
  kSchemaMismatch,
  kDatasetNotFound,
  kCorruptFile,
  kNotSupported,
  kCommitConflict,
  kIncompatibleTransaction,
  kRetryableCommitConflict,
  kTooMuchWriteContention,
  kInternal,
  kPrerequisiteFailed,
  kUnprocessable,
  kArrow,
  kSchema,
  kNotFound,
  kIO,
  kIndex,
  kIndexNotFound,
  kInvalidTableLocation,
  kStop,
  kWrapped,
  kCloned,
  kExecution,
  kInvalidRef,
  kRefConflict,
  kRefNotFound,
  kCleanup,
  kVersionNotFound,
  kVersionConflict,
  kNamespace,
  kExternal,
  kFieldNotFound,
};

// The variant's name as the debug text prints it ("InvalidInput", ...).
std::string_view kind_name(TorvoErrorKind kind);

class TorvoError {
 public:
  using Kind = TorvoErrorKind;

  // --- One constructor per kind. Kinds with a boxed source take either a box or a message. ---
  static TorvoError invalid_input(ErrorBox source, Location loc = Location::current());
  static TorvoError invalid_input(std::string message, Location loc = Location::current());
  static TorvoError dataset_already_exists(std::string uri, Location loc = Location::current());
  static TorvoError schema_mismatch(std::string difference, Location loc = Location::current());
  static TorvoError dataset_not_found(std::string path, ErrorBox source,
                                      Location loc = Location::current());
  static TorvoError dataset_not_found(std::string path, std::string message,
                                      Location loc = Location::current());
  static TorvoError corrupt_file(std::string path, ErrorBox source,
                                 Location loc = Location::current());
  static TorvoError corrupt_file(std::string path, std::string message,
                                 Location loc = Location::current());
  static TorvoError not_supported(ErrorBox source, Location loc = Location::current());
  static TorvoError not_supported(std::string message, Location loc = Location::current());
  static TorvoError commit_conflict(uint64_t version, ErrorBox source,
                                    Location loc = Location::current());
  static TorvoError commit_conflict(uint64_t version, std::string message,
                                    Location loc = Location::current());
  static TorvoError incompatible_transaction(ErrorBox source, Location loc = Location::current());
  static TorvoError incompatible_transaction(std::string message,
                                             Location loc = Location::current());
  static TorvoError retryable_commit_conflict(uint64_t version, ErrorBox source,
                                              Location loc = Location::current());
  static TorvoError retryable_commit_conflict(uint64_t version, std::string message,
                                              Location loc = Location::current());
  static TorvoError too_much_write_contention(std::string message,
                                              Location loc = Location::current());
  static TorvoError internal(std::string message, Location loc = Location::current());
  static TorvoError prerequisite_failed(std::string message, Location loc = Location::current());
  static TorvoError unprocessable(std::string message, Location loc = Location::current());
  static TorvoError arrow(std::string message, Location loc = Location::current());
  static TorvoError schema(std::string message, Location loc = Location::current());
  static TorvoError not_found(std::string uri, Location loc = Location::current());
  static TorvoError io(ErrorBox source, Location loc = Location::current());
  static TorvoError io(std::string message, Location loc = Location::current());
  static TorvoError index(std::string message, Location loc = Location::current());
  static TorvoError index_not_found(std::string identity, Location loc = Location::current());
  static TorvoError invalid_table_location(std::string message);
  static TorvoError stop();
  static TorvoError wrapped(ErrorBox error, Location loc = Location::current());
  static TorvoError cloned(std::string message, Location loc = Location::current());
  static TorvoError execution(std::string message, Location loc = Location::current());
  static TorvoError invalid_ref(std::string message);
  static TorvoError ref_conflict(std::string message);
  static TorvoError ref_not_found(std::string message);
  static TorvoError cleanup(std::string message);
  static TorvoError version_not_found(std::string message);
  static TorvoError version_conflict(std::string message, uint16_t major_version,
                                     uint16_t minor_version, Location loc = Location::current());
  static TorvoError namespace_error(ErrorBox source, Location loc = Location::current());
  static TorvoError namespace_error(std::string message, Location loc = Location::current());
  static TorvoError external(ErrorBox source);
  static TorvoError field_not_found(FieldNotFoundError source);

  // --- Conversions from platform errors. ---
  // Arrow errors: an external error holding a TorvoError gives that error back unchanged (with
  // its own location); other external errors become External; the rest become Arrow with the
  // error's text. Implicit, so TRY converts them.
  TorvoError(const arrow::ArrowError& error, Location loc = Location::current());  // NOLINT
  // Schema becomes Arrow's schema error; External hands out its wrapped error; every other kind
  // travels whole inside Arrow's external error.
  arrow::ArrowError to_arrow() const;
  operator arrow::ArrowError() const { return to_arrow(); }  // NOLINT
  // Operating-system I/O error: IO around it.
  static TorvoError from_io(std::error_code code, Location loc = Location::current());
  // JSON reader error: Arrow kind; " at line L column C" is added when the line is known.
  static TorvoError from_json(std::string_view description, uint64_t line, uint64_t column,
                              Location loc = Location::current());

  // --- Access. ---
  Kind kind() const { return kind_; }
  // The text field of the kind (message, uri, path, difference or identity); empty otherwise.
  const std::string& message() const { return text_; }
  // The boxed error the kind owns (its `source`, or `error` for Wrapped), or null.
  const ErrorBox& boxed() const { return box_; }
  // Commit conflicts: the version; 0 otherwise.
  uint64_t version() const { return version_; }
  uint16_t major_version() const { return major_; }
  uint16_t minor_version() const { return minor_; }
  // Where the error was made; absent for the kinds that carry no location.
  const std::optional<Location>& location() const { return location_; }
  const FieldNotFoundError* field_not_found_detail() const { return field_.get(); }

  // The cause this error reports: the boxed source for the kinds that report one; for External,
  // the wrapped error's own cause; otherwise null.
  const BoxedError* source() const;

  std::string to_string() const;
  std::string debug_string() const;

  // Same kind, fields and location; boxed errors compare by identity (the same shared value).
  friend bool operator==(const TorvoError& a, const TorvoError& b);

 private:
  explicit TorvoError(Kind kind) : kind_(kind) {}
  static TorvoError make(Kind kind, std::string text, ErrorBox box, std::optional<Location> loc);

  Kind kind_;
  uint16_t major_ = 0;
  uint16_t minor_ = 0;
  uint64_t version_ = 0;
  std::string text_;
  ErrorBox box_;
  std::optional<Location> location_;
  std::shared_ptr<const FieldNotFoundError> field_;
};

template <class T>
using Result = base::Result<T, TorvoError>;

// Shorthand for `return std::unexpected(TorvoError::...)`.
inline std::unexpected<TorvoError> fail(TorvoError e) { return std::unexpected(std::move(e)); }

// An absent value as Internal "Expected option to have value". The location is the line in the
// error module that builds it, not the caller's.
TorvoError missing_value_error();

template <class T>
Result<T> value_or_internal(std::optional<T> value) {
  if (!value.has_value()) return std::unexpected(missing_value_error());
  return std::move(*value);
}

// An Arrow result as an engine result: `TRY_ASSIGN(auto b, converted(RecordBatch::make(...)))`.
template <class T>
Result<T> converted(arrow::Result<T> r, Location loc = Location::current()) {
  if (!r) return fail(TorvoError(r.error(), loc));
  return std::move(*r);
}

}  // namespace torvo
