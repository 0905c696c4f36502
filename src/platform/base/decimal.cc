#include "platform/base/decimal.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <string>
#include <type_traits>

namespace base {
namespace {

locale_t c_numeric() {
  static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  return c;
}

template <class F>
std::optional<F> parse_floating(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars needs no copy and no locale; what it refuses (a leading "+" or blank, hex, out of
  // range) strtod in the C locale reads, so both give strtod's answer.
  F value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  const std::string copy(text);
  char* stop = nullptr;
  if constexpr (std::is_same_v<F, float>) {
    value = strtof_l(copy.c_str(), &stop, c_numeric());
  } else {
    value = strtod_l(copy.c_str(), &stop, c_numeric());
  }
  if (stop != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_double(std::string_view text) { return parse_floating<double>(text); }

std::optional<float> parse_float(std::string_view text) { return parse_floating<float>(text); }

}  // namespace base
