// QueryError: the one error type of the query engine, a kind plus a message.
//
//   query::Result<T>                    = base::Result<T, QueryError>
//   QueryError::plan("...") / execution / schema / not_implemented / internal / ...
//   QueryError::sql_parser(parser_error)  wraps a SQL tokenizer or parser failure
//   QueryError::arrow(arrow_error)        wraps an error of the columnar library (also implicit,
//                                         so TRY passes Arrow failures up as Arrow errors)
//   QueryError::external(obj)             wraps any error object; downcast<T>() gives it back
//   QueryError::context(text, inner)      adds a line of context around another error
//   err.kind(), err.message(), err.to_string()  ("Execution error: ..." etc.)
// Values are immutable and cheap to copy (wrapped payloads are shared).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/arrow/error.h"
#include "platform/base/result.h"

namespace query {

enum class QueryErrorKind : uint8_t {
  kArrow,               // "Arrow error: "
  kSqlParser,           // "SQL error: "
  kPlan,                // "Error during planning: "
  kConfiguration,       // "Invalid or Unsupported Configuration: "
  kNotImplemented,      // "This feature is not implemented: "
  kSchema,              // "Schema error: "
  kExecution,           // "Execution error: "
  kExternal,            // "External error: "
  kObjectStore,         // "Object Store error: "
  kIo,                  // "IO error: "
  kInternal,            // "Internal error: "
  kResourcesExhausted,  // "Resources exhausted: "
  kJoin,                // "Join Error: "
  kContext,             // "{context}\ncaused by\n{inner}"
};

class QueryError {
 public:
  QueryError(QueryErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  QueryError(arrow::ArrowError error)  // NOLINT: implicit, for TRY across the library boundary
      : QueryError(arrow(std::move(error))) {}

  static QueryError plan(std::string m) { return {QueryErrorKind::kPlan, std::move(m)}; }
  static QueryError configuration(std::string m) {
    return {QueryErrorKind::kConfiguration, std::move(m)};
  }
  static QueryError not_implemented(std::string m) {
    return {QueryErrorKind::kNotImplemented, std::move(m)};
  }
  static QueryError schema(std::string m) { return {QueryErrorKind::kSchema, std::move(m)}; }
  static QueryError execution(std::string m) { return {QueryErrorKind::kExecution, std::move(m)}; }
  static QueryError object_store(std::string m) {
    return {QueryErrorKind::kObjectStore, std::move(m)};
  }
  static QueryError io(std::string m) { return {QueryErrorKind::kIo, std::move(m)}; }
  static QueryError internal(std::string m) { return {QueryErrorKind::kInternal, std::move(m)}; }
  static QueryError resources_exhausted(std::string m) {
    return {QueryErrorKind::kResourcesExhausted, std::move(m)};
  }
  static QueryError join(std::string m) { return {QueryErrorKind::kJoin, std::move(m)}; }

  // The message is the wrapped error's own display text; the object itself is kept so that the
  // caller can recover it unchanged with downcast<T>().
  template <class E>
  static QueryError sql_parser(E error) {
    return boxed(QueryErrorKind::kSqlParser, std::move(error), {});
  }
  // Any optional backtrace of the Arrow error is not carried over: only its kind and text.
  template <class E>
  static QueryError arrow(E error) {
    return boxed(QueryErrorKind::kArrow, std::move(error), {});
  }
  template <class E>
  static QueryError external(E error, std::string text = {}) {
    return boxed(QueryErrorKind::kExternal, std::move(error), std::move(text));
  }
  static QueryError context(std::string text, QueryError inner) {
    QueryError e{QueryErrorKind::kContext, std::move(text)};
    e.inner_ = std::make_shared<const QueryError>(std::move(inner));
    return e;
  }

  QueryErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The error a Context error wraps, else nullptr.
  const QueryError* inner() const { return inner_.get(); }

  // The wrapped object of an Arrow, SQL-parser or External error when it has type T, else nullptr.
  template <class T>
  const T* downcast() const {
    if (!payload_ || *payload_type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(payload_.get());
  }

  // Display: kind prefix + message, e.g. "Execution error: division by zero".
  std::string to_string() const;
  static std::string_view kind_prefix(QueryErrorKind kind);

  // Compares kind, message and wrapped context (not the identity of boxed payloads).
  bool operator==(const QueryError& other) const;

 private:
  template <class E>
  static QueryError boxed(QueryErrorKind kind, E error, std::string text) {
    using V = std::decay_t<E>;
    if (text.empty()) {
      if constexpr (requires(const V& v) { std::string(v.to_string()); }) {
        text = std::string(error.to_string());
      } else if constexpr (requires(const V& v) { std::string(v.what()); }) {
        text = std::string(error.what());
      } else if constexpr (requires(const V& v) { std::string(v.message()); }) {
        text = std::string(error.message());
      }
    }
    QueryError e{kind, std::move(text)};
    e.payload_ = std::make_shared<const V>(std::move(error));
    e.payload_type_ = &typeid(V);
    return e;
  }

  QueryErrorKind kind_;
  std::string message_;
  std::shared_ptr<const void> payload_;
  const std::type_info* payload_type_ = nullptr;
  std::shared_ptr<const QueryError> inner_;
};

template <class T>
using Result = base::Result<T, QueryError>;

// Shorthand for `return std::unexpected(QueryError::...)`.
inline std::unexpected<QueryError> fail(QueryError e) { return std::unexpected(std::move(e)); }

}  // namespace query
