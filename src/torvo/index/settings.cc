#include "torvo/index/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace torvo::index {

Result<double> parse_probability_setting(const char* text) {
  std::string_view s = text ? text : "0.00057";
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::unexpected(
        TorvoError::invalid_input("failed to parse TORVO_BLOOMFILTER_DEFAULT_PROBABILITY"));
  }
  if (!(v >= 0 && v <= 1)) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("TORVO_BLOOMFILTER_DEFAULT_PROBABILITY must be between 0 and 1, got {}", v)));
  }
  return v;
}

Result<uint64_t> parse_items_setting(const char* text) {
  std::string_view s = text ? text : "8192";
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::unexpected(
        TorvoError::invalid_input("failed to parse Torvo_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS"));
  }
  return v;
}

Result<double> bloomfilter_default_probability() {
  static const Result<double> value =
      parse_probability_setting(std::getenv("TORVO_BLOOMFILTER_DEFAULT_PROBABILITY"));
  return value;
}

Result<uint64_t> bloomfilter_default_number_of_items() {
  static const Result<uint64_t> value =
      parse_items_setting(std::getenv("TORVO_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS"));
  return value;
}

}  // namespace torvo::index
