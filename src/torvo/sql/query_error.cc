/*
 * Translates errors at the border with the query engine, choosing the TorvoError variant by the
 * engine error's outermost kind. The two directions meet in the External kind: to_query_error
 * stores a TorvoError there, and from_query_error finds it by downcast and returns a copy, keeping
 * its own location instead of loc.
 */
#include "torvo/sql/query_error.h"

#include <string>

namespace torvo::sql {

namespace {

// The object inside a foreign External query error; the engine keeps its text as the message.
struct ForeignQueryError {
  query::QueryError error;
  std::string to_string() const { return error.message(); }
};

}  // namespace

TorvoError from_query_error(const query::QueryError& error, Location loc) {
  using K = query::QueryErrorKind;
  switch (error.kind()) {
    case K::kArrow:
      // The payload may not downcast; then the message text alone is kept, still as an Arrow
      // error.
      if (const auto* inner = error.downcast<arrow::ArrowError>()) return TorvoError(*inner, loc);
      return TorvoError::arrow(error.message(), loc);
    case K::kSqlParser:
    case K::kPlan:
    case K::kConfiguration:
      return TorvoError::invalid_input(box_error(error), loc);
    case K::kNotImplemented:
      return TorvoError::not_supported(box_error(error), loc);
    case K::kSchema:
      return TorvoError::schema(error.to_string(), loc);
    case K::kExecution:
      return TorvoError::execution(error.to_string(), loc);
    case K::kExternal:
      if (const auto* inner = error.downcast<TorvoError>()) return *inner;
      return TorvoError::external(box_error(ForeignQueryError{error}));
    default:
      return TorvoError::io(box_error(error), loc);
  }
}

query::QueryError to_query_error(const TorvoError& error) {
  return query::QueryError::external(error);
}

}  // namespace torvo::sql
