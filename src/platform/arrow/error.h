// ArrowError: the one error type of the columnar library, a kind plus a message.
//
// Main entry points:
//   arrow::Result<T>                         = base::Result<T, ArrowError>
//   ArrowError::schema("...") / invalid_argument / compute / parse / cast / io / ipc / ...
//   err.kind(), err.message(), err.to_string()  ("Schema error: ..." etc.)
//   ArrowError::external(obj)  wraps any error object; err.downcast<T>() gives it back unchanged.
// Values are immutable and cheap to copy (the external payload is shared).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "platform/base/result.h"

namespace arrow {

enum class ArrowErrorKind : uint8_t {
  kNotYetImplemented,      // "Not yet implemented: "
  kExternal,               // "External error: "
  kCast,                   // "Cast error: "
  kMemory,                 // "Memory error: "
  kParse,                  // "Parser error: "
  kSchema,                 // "Schema error: "
  kCompute,                // "Compute error: "
  kDivideByZero,           // "Divide by zero error" (no message)
  kArithmeticOverflow,     // "Arithmetic overflow: "
  kIo,                     // "Io error: "
  kIpc,                    // "Ipc error: "
  kInvalidArgument,        // "Invalid argument error: "
  kDictionaryKeyOverflow,  // "Dictionary key bigger than the key type" (no message)
};

class ArrowError {
 public:
  ArrowError(ArrowErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  static ArrowError not_yet_implemented(std::string m) {
    return {ArrowErrorKind::kNotYetImplemented, std::move(m)};
  }
  static ArrowError cast(std::string m) { return {ArrowErrorKind::kCast, std::move(m)}; }
  static ArrowError memory(std::string m) { return {ArrowErrorKind::kMemory, std::move(m)}; }
  static ArrowError parse(std::string m) { return {ArrowErrorKind::kParse, std::move(m)}; }
  static ArrowError schema(std::string m) { return {ArrowErrorKind::kSchema, std::move(m)}; }
  static ArrowError compute(std::string m) { return {ArrowErrorKind::kCompute, std::move(m)}; }
  static ArrowError divide_by_zero() { return {ArrowErrorKind::kDivideByZero, {}}; }
  static ArrowError arithmetic_overflow(std::string m) {
    return {ArrowErrorKind::kArithmeticOverflow, std::move(m)};
  }
  // Carries the OS error too, so callers can branch on it without matching text.
  static ArrowError io(std::string m, std::error_code code = {}) {
    ArrowError e{ArrowErrorKind::kIo, std::move(m)};
    e.io_code_ = code;
    return e;
  }
  static ArrowError ipc(std::string m) { return {ArrowErrorKind::kIpc, std::move(m)}; }
  static ArrowError invalid_argument(std::string m) {
    return {ArrowErrorKind::kInvalidArgument, std::move(m)};
  }
  static ArrowError dictionary_key_overflow() {
    return {ArrowErrorKind::kDictionaryKeyOverflow, {}};
  }

  // Wraps any error object; `downcast<T>()` returns it unchanged. The message is the object's
  // own text when it has one (to_string(), what() or message()), else `text`.
  template <class T>
  static ArrowError external(T error, std::string text = {}) {
    using V = std::decay_t<T>;
    if (text.empty()) {
      if constexpr (requires(const V& v) { std::string(v.to_string()); }) {
        text = std::string(error.to_string());
      } else if constexpr (requires(const V& v) { std::string(v.what()); }) {
        text = std::string(error.what());
      } else if constexpr (requires(const V& v) { std::string(v.message()); }) {
        text = std::string(error.message());
      }
    }
    ArrowError e{ArrowErrorKind::kExternal, std::move(text)};
    e.external_ = std::make_shared<V>(std::move(error));
    e.external_type_ = &typeid(V);
    return e;
  }

  ArrowErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::error_code io_code() const { return io_code_; }

  // The wrapped object of an External error when it has type T, else nullptr.
  template <class T>
  const T* downcast() const {
    if (!external_ || *external_type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(external_.get());
  }
  bool has_external() const { return external_ != nullptr; }
  // Shares ownership of the wrapped object (for re-boxing without a copy).
  const std::shared_ptr<const void>& external_payload() const { return external_; }

  // Display: kind prefix + message, e.g. "Schema error: field x not found".
  std::string to_string() const;
  static std::string_view kind_prefix(ArrowErrorKind kind);

  // Compares kind and message (not the external payload's identity).
  bool operator==(const ArrowError& other) const {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  ArrowErrorKind kind_;
  std::string message_;
  std::error_code io_code_;
  std::shared_ptr<const void> external_;
  const std::type_info* external_type_ = nullptr;
};

template <class T>
using Result = base::Result<T, ArrowError>;

// Shorthand for `return std::unexpected(ArrowError::...)`.
inline std::unexpected<ArrowError> fail(ArrowError e) { return std::unexpected(std::move(e)); }

}  // namespace arrow
