/*
 * Builds the two contract errors, pairing each kind with a message that carries the offending
 * numbers.
 */
#include "torvo/bitpacking/bitpacking.h"

#include <string>

namespace torvo::bitpacking {

BitpackError BitpackError::unsupported_width(uint64_t width) {
  return BitpackError(
      Kind::kUnsupportedWidth,
      "internal error: entered unreachable code: Unsupported width: " + std::to_string(width));
}

// With end 1024 and length 1000 the message reads "range 0..1024 out of range for slice of length
// 1000".
BitpackError BitpackError::out_of_range(uint64_t end, uint64_t length) {
  return BitpackError(Kind::kOutOfRange, "range 0.." + std::to_string(end) +
                                             " out of range for slice of length " +
                                             std::to_string(length));
}

}  // namespace torvo::bitpacking
