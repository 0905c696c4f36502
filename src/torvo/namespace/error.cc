/*
 * Ties each failure code to its texts and carries a coded failure through the general error type.
 * On the way out, namespace_failure boxes a NamespaceFailure into a TorvoError; on the way back,
 * failure_code unboxes it and reads the code. Both renderings of a failure take their wording from
 * one table, looked up by the code's number.
 */
#include "torvo/namespace/error.h"

#include <array>

#include "torvo/core/debug_text.h"

namespace torvo::ns {

namespace {

struct CodeText {
  std::string_view name;
  std::string_view prefix;
};

// Row i belongs to the enumerator with value i: kTableNotFound is 4 and reads the fifth row. Keep
// the rows in enum order, since a row out of place gives other codes the wrong text without a
// compile error.
constexpr std::array<CodeText, 22> kCodes = {{
    {"Unsupported", "Unsupported: "},
    {"NamespaceNotFound", "Namespace not found: "},
    {"NamespaceAlreadyExists", "Namespace already exists: "},
    {"NamespaceNotEmpty", "Namespace not empty: "},
    {"TableNotFound", "Table not found: "},
    {"TableAlreadyExists", "Table already exists: "},
    {"TableIndexNotFound", "Table index not found: "},
    {"TableIndexAlreadyExists", "Table index already exists: "},
    {"TableTagNotFound", "Table tag not found: "},
    {"TableTagAlreadyExists", "Table tag already exists: "},
    {"TransactionNotFound", "Transaction not found: "},
    {"TableVersionNotFound", "Table version not found: "},
    {"TableColumnNotFound", "Table column not found: "},
    {"InvalidInput", "Invalid input: "},
    {"ConcurrentModification", "Concurrent modification: "},
    {"PermissionDenied", "Permission denied: "},
    {"Unauthenticated", "Unauthenticated: "},
    {"ServiceUnavailable", "Service unavailable: "},
    {"Internal", "Internal error: "},
    {"InvalidTableState", "Invalid table state: "},
    {"TableSchemaValidationError", "Table schema validation error: "},
    {"Throttled", "Throttled: "},
}};

}  // namespace

std::string_view code_name(NamespaceFailureCode code) {
  // The index is not checked, so `code` must be one of the 22 enumerators.
  return kCodes[static_cast<size_t>(code)].name;
}

std::string_view code_prefix(NamespaceFailureCode code) {
  return kCodes[static_cast<size_t>(code)].prefix;
}

std::string NamespaceFailure::to_string() const {
  return std::string(code_prefix(code_)) + message_;
}

std::string NamespaceFailure::debug_string() const {
  return DebugValue::record(std::string(code_name(code_)), {{"message", DebugValue::text(message_)}})
      .render(false);
}

TorvoError namespace_failure(NamespaceFailureCode code, std::string message, Location loc) {
  return TorvoError::namespace_error(box_error(NamespaceFailure(code, std::move(message))), loc);
}

std::optional<NamespaceFailureCode> failure_code(const TorvoError& error) {
  if (error.kind() != TorvoErrorKind::kNamespace || !error.boxed()) return std::nullopt;
  // A boxed source of another type unboxes to null, so an absent code means "not a coded failure",
  // not "no failure".
  const auto* failure = unbox<NamespaceFailure>(error.boxed().get());
  if (!failure) return std::nullopt;
  return failure->code();
}

}  // namespace torvo::ns
