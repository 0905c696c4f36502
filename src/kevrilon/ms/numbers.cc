/*
 * Turns whole number texts into optional values, with nullopt for bad grammar or an integer out of
 * range. Floating point passes a grammar check before std::from_chars, its sign taken off first
 * and put back last. Integers up to 32 bits share one digit loop over an int64_t; the 64-bit case
 * calls from_chars directly.
 */
#include "kevrilon/ms/numbers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/base/ascii.h"
#include "platform/base/decimal.h"

namespace kevrilon::ms {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the decimal grammar; returns false for anything else.
bool valid_decimal(std::string_view s) {
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." fails.
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (base::ascii_iequals(s, "inf") || base::ascii_iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (base::ascii_iequals(s, "nan")) return std::numeric_limits<F>::quiet_NaN();
  // from_chars alone would accept a minus left after the stripped sign, as in "+-5", so the
  // grammar check must come first.
  if (!valid_decimal(s)) return std::nullopt;
  F value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars leaves value unchanged in this case, hence the second parser.
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity and underflow zero (or a subnormal), as strtod rounds.
    if constexpr (std::is_same_v<F, float>) {
      value = *base::parse_float(s);
    } else {
      value = *base::parse_double(s);
    }
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// T must be narrower than int64_t, so that max() + 1 and one more digit step both fit the
// accumulator.
template <class T>
std::optional<T> parse_int(std::string_view s, bool allow_minus) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // No length cap: leading zeros add nothing, and the loop stops at the first step past T's range.
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    // One past the maximum is let through because the sign is not applied yet: for int8_t, "-128"
    // reaches 128 here and is negated below, while "128" fails the final range check.
    if (v > int64_t{std::numeric_limits<T>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < int64_t{std::numeric_limits<T>::min()} || v > int64_t{std::numeric_limits<T>::max()}) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

}  // namespace

std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }
std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }
std::optional<uint32_t> parse_u32(std::string_view s) { return parse_int<uint32_t>(s, false); }
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !is_digit(s[0])) return std::nullopt;
  uint64_t v = 0;
  // Values above 18446744073709551615 are reported through ec, and a stop at a non-digit, as in
  // "12a", shows in end.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
std::optional<uint8_t> parse_u8(std::string_view s) { return parse_int<uint8_t>(s, false); }
std::optional<int8_t> parse_i8(std::string_view s) { return parse_int<int8_t>(s, true); }

}  // namespace kevrilon::ms
