// Unsigned decimal numbers as settings and options write them.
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

}  // namespace base
