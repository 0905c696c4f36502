// Decimal numbers as settings, options and stored text write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// An optional "+", then one or more ASCII digits, at most `max_value`; anything else (signs,
// blanks, empty text, overflow) is absent.
constexpr std::optional<uint64_t> parse_unsigned_decimal(std::string_view text,
                                                         uint64_t max_value = UINT64_MAX) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (digit > max_value || value > (max_value - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// An optional "+" or "-", then one or more ASCII digits, within the signed 64-bit range;
// anything else (a second sign, blanks, empty text, overflow) is absent.
constexpr std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  constexpr uint64_t kMaxPositive = uint64_t{INT64_MAX};
  auto magnitude = parse_unsigned_decimal(text, negative ? kMaxPositive + 1 : kMaxPositive);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<int64_t>(*magnitude);
  if (*magnitude == kMaxPositive + 1) return INT64_MIN;
  return -static_cast<int64_t>(*magnitude);
}

// The whole of `text` read as strtod reads it in the C locale, whatever locale the host program
// has chosen (a decimal comma must not turn "1.5" into 1): an optional sign, decimal digits with
// an optional "." and exponent, a hex float, "inf", "infinity" or "nan"; strtod's leading blanks
// too. Rounds to nearest; out of range gives an infinity or a (signed) zero. Empty text, or any
// character left over, is absent.
std::optional<double> parse_double(std::string_view text);
std::optional<float> parse_float(std::string_view text);

}  // namespace base
