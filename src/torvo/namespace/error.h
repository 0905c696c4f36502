// The coded failures of the namespace interface. A NamespaceFailure travels as the boxed source
// of a TorvoError of kind Namespace:
//
//   return fail(namespace_failure(NamespaceFailureCode::kTableNotFound, "t"));
//   if (failure_code(err) == NamespaceFailureCode::kConcurrentModification) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "torvo/core/error.h"

namespace torvo::ns {

// The numbers are part of the interface and never change.
enum class NamespaceFailureCode : uint8_t {
  kUnsupported = 0,
  kNamespaceNotFound = 1,
  kNamespaceAlreadyExists = 2,
  kNamespaceNotEmpty = 3,
  kTableNotFound = 4,
  kTableAlreadyExists = 5,
  kTableIndexNotFound = 6,
  kTableIndexAlreadyExists = 7,
  kTableTagNotFound = 8,
  kTableTagAlreadyExists = 9,
  kTransactionNotFound = 10,
  kTableVersionNotFound = 11,
  kTableColumnNotFound = 12,
  kInvalidInput = 13,
  kConcurrentModification = 14,
  kPermissionDenied = 15,
  kUnauthenticated = 16,
  kServiceUnavailable = 17,
  kInternal = 18,
  kInvalidTableState = 19,
  kTableSchemaValidationError = 20,
  kThrottled = 21,
};

// "TableSchemaValidationError", ...
std::string_view code_name(NamespaceFailureCode code);
// "Table schema validation error: ", ...
std::string_view code_prefix(NamespaceFailureCode code);

class NamespaceFailure {
 public:
  NamespaceFailure(NamespaceFailureCode code, std::string message)
      : code_(code), message_(std::move(message)) {}
  NamespaceFailureCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // The code's prefix, then the message.
  std::string to_string() const;
  // TableNotFound { message: "..." }
  std::string debug_string() const;

 private:
  NamespaceFailureCode code_;
  std::string message_;
};

// A Namespace error whose source is the failure, raised at the caller's location.
TorvoError namespace_failure(NamespaceFailureCode code, std::string message,
                             Location loc = Location::current());
// The code of a Namespace error that carries a NamespaceFailure; absent otherwise.
std::optional<NamespaceFailureCode> failure_code(const TorvoError& error);

}  // namespace torvo::ns
