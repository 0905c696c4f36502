#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace base {

// Integer conversion that refuses to change the value (sign or range).
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T out;
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Sums and products of counts that stand for "too many" at the largest value rather than
// wrapping to a small one (figures, estimates and budgets; never a position to read at).
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

// Round `v` up to a multiple of `align` (a power of two); nullopt on overflow.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_round_up(T v, T align) {
  T bumped;
  if (__builtin_add_overflow(v, align - 1, &bumped)) return std::nullopt;
  return bumped & ~(align - 1);
}

template <std::unsigned_integral T>
constexpr T round_up(T v, T align) {
  return (v + align - 1) & ~(align - 1);
}

}  // namespace base
