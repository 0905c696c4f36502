#pragma once

#include <concepts>
#include <type_traits>

// Marks a function whose unsigned arithmetic wraps on purpose (a hash, a checksum, a random
// generator, a bit trick), so that the integer-checked build (scripts/build.sh asan) does not
// report it. Put it on the function with a one-line reason above it:
//
//   // FNV-1a: the multiply is meant to wrap modulo 2^64.
//   KEV_INTENDED_WRAP uint64_t fnv1a(std::span<const uint8_t> bytes);
//
// A lambda is a function of its own: inside a marked function it needs the mark too, after its
// parameter list ("[&h](size_t v) KEV_INTENDED_WRAP { ... }").
//
// It lifts only the checks of defined behaviour (unsigned wrap, implicit narrowing or sign
// change, unsigned shifts that drop bits); a signed overflow or an over-wide shift is undefined
// whatever the intent and stays checked. For one conversion, an explicit static_cast with a short
// comment saying why the value may be cut is the mark; for one wrapping step inside a function
// that is otherwise checked, base::wrapping_add / wrapping_sub / wrapping_mul below.
//
// GCC has none of these checks and would warn (-Wattributes) at the clang names: it sees nothing.
#if defined(__clang__)
#define KEV_INTENDED_WRAP                                                      \
  __attribute__((no_sanitize("unsigned-integer-overflow", "unsigned-shift-base", \
                             "implicit-conversion")))
#else
#define KEV_INTENDED_WRAP
#endif

namespace base {

// One step modulo 2^N, for a wrap that is the intent inside an otherwise checked function. The
// operands are widened to at least unsigned int first: uint8_t and uint16_t would otherwise be
// promoted to int, where 65535 * 65535 is a signed overflow rather than a wrap.
template <std::unsigned_integral T>
using WrapWidth = std::common_type_t<T, unsigned>;

template <std::unsigned_integral T>
KEV_INTENDED_WRAP constexpr T wrapping_add(T a, T b) {
  return static_cast<T>(static_cast<WrapWidth<T>>(a) + static_cast<WrapWidth<T>>(b));
}

template <std::unsigned_integral T>
KEV_INTENDED_WRAP constexpr T wrapping_sub(T a, T b) {
  return static_cast<T>(static_cast<WrapWidth<T>>(a) - static_cast<WrapWidth<T>>(b));
}

template <std::unsigned_integral T>
KEV_INTENDED_WRAP constexpr T wrapping_mul(T a, T b) {
  return static_cast<T>(static_cast<WrapWidth<T>>(a) * static_cast<WrapWidth<T>>(b));
}

}  // namespace base
