/*
 * Turns an ArrowError into display text by joining a fixed prefix for its kind with its message.
 * to_string gets the prefix from kind_prefix, which can also be called without an error object.
 */
#include "platform/arrow/error.h"

namespace arrow {

std::string_view ArrowError::kind_prefix(ArrowErrorKind kind) {
  switch (kind) {
    case ArrowErrorKind::kNotYetImplemented:
      return "Not yet implemented: ";
    case ArrowErrorKind::kExternal:
      return "External error: ";
    case ArrowErrorKind::kCast:
      return "Cast error: ";
    case ArrowErrorKind::kMemory:
      return "Memory error: ";
    case ArrowErrorKind::kParse:
      return "Parser error: ";
    case ArrowErrorKind::kSchema:
      return "Schema error: ";
    case ArrowErrorKind::kCompute:
      return "Compute error: ";
    case ArrowErrorKind::kDivideByZero:
      // No colon or trailing space here, unlike the prefixes that a message follows.
      return "Divide by zero error";
    case ArrowErrorKind::kArithmeticOverflow:
      return "Arithmetic overflow: ";
    case ArrowErrorKind::kIo:
      return "Io error: ";
    case ArrowErrorKind::kIpc:
      return "Ipc error: ";
    case ArrowErrorKind::kInvalidArgument:
      return "Invalid argument error: ";
    case ArrowErrorKind::kDictionaryKeyOverflow:
      return "Dictionary key bigger than the key type";
  }
  // Reached only when kind holds a value outside the enumerators, for instance after a cast from
  // an integer.
  return "Unknown error: ";
}

std::string ArrowError::to_string() const {
  std::string out(kind_prefix(kind_));
  // These two kinds carry no message of their own.
  if (kind_ != ArrowErrorKind::kDivideByZero && kind_ != ArrowErrorKind::kDictionaryKeyOverflow) {
    // A kCast error with message "bad value" reads "Cast error: bad value".
    out += message_;
  }
  return out;
}

}  // namespace arrow
