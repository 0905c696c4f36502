// The order of distances and scores: the IEEE 754 total order of single-precision values.
//
//   -NaN < -inf < -1 < -0 < +0 < 1 < +inf < +NaN
//   total_order_less(a, b) == (total_order_key(a) < total_order_key(b))
//
// Two values are equal in this order exactly when their bits are, so -0 and +0 differ and a NaN
// equals only a NaN of the same bits. The key is two integer operations, cheap enough for the
// inner loops of searches.
#pragma once

#include <bit>
#include <cstdint>

namespace torvo::linalg {

// A signed integer whose ascending order is the total order of `f`: a negative value keeps its
// sign bit and has the others flipped.
constexpr int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<int32_t>(f);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

constexpr bool total_order_less(float a, float b) {
  return total_order_key(a) < total_order_key(b);
}

}  // namespace torvo::linalg
