#include "platform/arrow/float16.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace arrow {
namespace {

// Narrowing from a wider IEEE format given as sign, unbiased exponent and a mantissa whose
// leading (implicit) bit sits at bit `mant_bits`. Rounds to nearest, ties to even.
uint16_t narrow(uint32_t sign, int32_t exp, uint64_t mant, int mant_bits) {
  // mant includes the implicit bit at position mant_bits; value = mant * 2^(exp - mant_bits).
  if (exp > 15) return static_cast<uint16_t>(sign | 0x7C00u);  // overflow to infinity
  int shift;                                                   // bits of mant to drop
  uint32_t biased;                                             // half exponent field
  if (exp >= -14) {                                            // normal half
    shift = mant_bits - 10;
    biased = static_cast<uint32_t>(exp + 15);
  } else {  // subnormal half: value = m * 2^-24
    shift = mant_bits - 10 + (-14 - exp);
    biased = 0;
    if (shift > mant_bits + 1) return static_cast<uint16_t>(sign);  // below half of min subnormal
  }
  uint64_t m = mant >> shift;
  const uint64_t rem = mant & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (m & 1))) ++m;
  // m may carry into the next binade (including subnormal -> normal, max -> infinity).
  uint32_t bits;
  if (biased == 0) {
    bits = static_cast<uint32_t>(m);  // 0x400 here is exactly the smallest normal
  } else {
    if (m == (uint64_t{1} << 11)) {  // mantissa overflow
      m >>= 1;
      ++biased;
    }
    if (biased >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
    bits = (biased << 10) | static_cast<uint32_t>(m & 0x3FF);
  }
  return static_cast<uint16_t>(sign | bits);
}

}  // namespace

Float16 Float16::from_float(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t e = (x >> 23) & 0xFF;
  const uint32_t m = x & 0x7FFFFF;
  if (e == 0xFF) {
    if (m == 0) return from_bits(static_cast<uint16_t>(sign | 0x7C00u));
    // Keep the top payload bits; force quiet so the result stays a NaN.
    return from_bits(static_cast<uint16_t>(sign | 0x7E00u | (m >> 13)));
  }
  if (e == 0) return from_bits(static_cast<uint16_t>(sign));  // f32 subnormals underflow to 0
  return from_bits(narrow(sign, static_cast<int32_t>(e) - 127, m | 0x800000u, 23));
}

Float16 Float16::from_double(double d) {
  const uint64_t x = std::bit_cast<uint64_t>(d);
  const uint32_t sign = static_cast<uint32_t>(x >> 48) & 0x8000u;
  const uint32_t e = static_cast<uint32_t>(x >> 52) & 0x7FF;
  const uint64_t m = x & ((uint64_t{1} << 52) - 1);
  if (e == 0x7FF) {
    if (m == 0) return from_bits(static_cast<uint16_t>(sign | 0x7C00u));
    return from_bits(static_cast<uint16_t>(sign | 0x7E00u | static_cast<uint32_t>(m >> 42)));
  }
  if (e == 0) return from_bits(static_cast<uint16_t>(sign));
  // Narrowing straight from f64 (not via f32) avoids double rounding.
  return from_bits(narrow(sign, static_cast<int32_t>(e) - 1023, m | (uint64_t{1} << 52), 52));
}

float Float16::to_float() const {
  const uint32_t sign = static_cast<uint32_t>(bits_ & 0x8000u) << 16;
  const uint32_t e = (bits_ >> 10) & 0x1F;
  uint32_t m = bits_ & 0x3FF;
  uint32_t out;
  if (e == 0x1F) {
    out = sign | 0x7F800000u | (m << 13);
  } else if (e != 0) {
    out = sign | ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    out = sign;
  } else {  // subnormal: normalise
    int32_t exp = -14;
    while ((m & 0x400) == 0) {
      m <<= 1;
      --exp;
    }
    m &= 0x3FF;
    out = sign | (static_cast<uint32_t>(exp + 127) << 23) | (m << 13);
  }
  return std::bit_cast<float>(out);
}

std::string Float16::to_string() const { return fmt::format("{}", to_float()); }

}  // namespace arrow
