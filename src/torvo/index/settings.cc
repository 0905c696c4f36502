#include "torvo/index/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "platform/arrow/utf8.h"
#include "platform/base/decimal.h"

namespace torvo::index {

std::expected<double, std::string_view> parse_float_text(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = s;
  // The parser takes a leading "-" itself; a "+" is allowed too, but only one sign.
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || (s.front() == '+' && body.front() == '-')) {
    return std::unexpected("invalid float literal");
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected("invalid float literal");
  }
  // Beyond the range of doubles the value rounds to an infinity or a zero, as it reads.
  if (ec == std::errc::result_out_of_range) v = *base::parse_double(body);
  return v;
}

std::expected<uint64_t, std::string_view> parse_unsigned_text(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  auto v = base::parse_unsigned_decimal(digits);
  if (!v) return std::unexpected("number too large to fit in target type");
  return *v;
}

namespace {

// A value that is not UTF-8 text counts as unset.
bool readable(const char* text) { return text != nullptr && arrow::validate_utf8(text); }

}  // namespace

Result<double> parse_probability_setting(const char* text) {
  auto v = parse_float_text(readable(text) ? text : "0.00057");
  if (!v) {
    return std::unexpected(
        TorvoError::invalid_input("failed to parse TORVO_BLOOMFILTER_DEFAULT_PROBABILITY"));
  }
  if (!(*v >= 0 && *v <= 1)) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("TORVO_BLOOMFILTER_DEFAULT_PROBABILITY must be between 0 and 1, got {}", *v)));
  }
  return *v;
}

Result<uint64_t> parse_unsigned_setting(const char* text, std::string_view fallback,
                                        std::string_view name) {
  auto v = parse_unsigned_text(readable(text) ? std::string_view(text) : fallback);
  if (!v) {
    return std::unexpected(
        TorvoError::invalid_input(fmt::format("failed to parse {}: {}", name, v.error())));
  }
  return *v;
}

Result<uint64_t> parse_items_setting(const char* text) {
  // The variable read is TORVO_...; its parse message has always spelled it "Torvo_...", and
  // keeps that text. The bloom filter's defaults are refused by name alone, without the
  // parser's reason.
  auto v = parse_unsigned_setting(text, "8192", "Torvo_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS");
  if (!v) {
    return std::unexpected(
        TorvoError::invalid_input("failed to parse Torvo_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS"));
  }
  return *v;
}

Result<double> bloomfilter_default_probability() {
  static SettingOnce<double> value([] {
    return parse_probability_setting(std::getenv("TORVO_BLOOMFILTER_DEFAULT_PROBABILITY"));
  });
  return value.get();
}

Result<uint64_t> bloomfilter_default_number_of_items() {
  static SettingOnce<uint64_t> value([] {
    return parse_items_setting(std::getenv("TORVO_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS"));
  });
  return value.get();
}

}  // namespace torvo::index
