/*
 * Renders query errors as text and compares them. Both operations follow the chain of wrapped
 * errors recursively, so a context around another context prints or compares down to the innermost
 * error.
 */
#include "platform/query/error.h"

namespace query {

std::string_view QueryError::kind_prefix(QueryErrorKind kind) {
  switch (kind) {
    case QueryErrorKind::kArrow:
      return "Arrow error: ";
    case QueryErrorKind::kSqlParser:
      return "SQL error: ";
    case QueryErrorKind::kPlan:
      return "Error during planning: ";
    case QueryErrorKind::kConfiguration:
      return "Invalid or Unsupported Configuration: ";
    case QueryErrorKind::kNotImplemented:
      return "This feature is not implemented: ";
    case QueryErrorKind::kSchema:
      return "Schema error: ";
    case QueryErrorKind::kExecution:
      return "Execution error: ";
    case QueryErrorKind::kExternal:
      return "External error: ";
    case QueryErrorKind::kObjectStore:
      return "Object Store error: ";
    case QueryErrorKind::kIo:
      return "IO error: ";
    case QueryErrorKind::kInternal:
      return "Internal error: ";
    case QueryErrorKind::kResourcesExhausted:
      return "Resources exhausted: ";
    case QueryErrorKind::kJoin:
      return "Join Error: ";
    case QueryErrorKind::kContext:
      // No prefix here: to_string() lays out a context itself and returns before it asks for one.
      return "";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string QueryError::to_string() const {
  if (kind_ == QueryErrorKind::kContext) {
    return message_ + "\ncaused by\n" + (inner_ ? inner_->to_string() : std::string());
  }
  std::string out(kind_prefix(kind_));
  out += message_;
  return out;
}

bool QueryError::operator==(const QueryError& other) const {
  if (kind_ != other.kind_ || message_ != other.message_) return false;
  // When either side wraps nothing, the pointer comparison is true only if both are null. Past
  // this line both can be dereferenced.
  if (!inner_ || !other.inner_) return inner_ == other.inner_;
  return *inner_ == *other.inner_;
}

}  // namespace query
