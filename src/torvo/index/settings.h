// Process-wide settings of the index layer, read from the environment once, on first use.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "torvo/core/error.h"

namespace torvo::index {

// TORVO_BLOOMFILTER_DEFAULT_PROBABILITY (default 0.00057, within [0, 1]).
Result<double> bloomfilter_default_probability();
// TORVO_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS (default 8192).
Result<uint64_t> bloomfilter_default_number_of_items();

// A setting computed at its first successful use and kept; a failed attempt is tried again at
// the next use. Concurrent first users compute it once. A failure is not kept: every use still
// reports it while the variable stays wrong, and a process whose variable has been set right
// since picks the value up without a restart.
template <class T>
class SettingOnce {
 public:
  explicit SettingOnce(std::function<Result<T>()> read) : read_(std::move(read)) {}
  // Every use takes the lock, also once the value is kept: a setting is asked for once per
  // index training (its defaults), never per row, so the lock costs nothing a caller could see,
  // and one lock keeps the retry of a failed read race-free without a second, lock-free path.
  Result<T> get() {
    std::lock_guard lock(mu_);
    if (value_) return *value_;
    auto v = read_();
    if (v) value_ = *v;
    return v;
  }

 private:
  std::function<Result<T>()> read_;
  std::mutex mu_;
  std::optional<T> value_;
};

// An unsigned setting from its variable's text: `fallback` when the variable is unset or not
// UTF-8; otherwise an optional "+" and decimal digits fitting 64 bits, else InvalidInput
// "failed to parse <name>: <why>".
Result<uint64_t> parse_unsigned_setting(const char* text, std::string_view fallback,
                                        std::string_view name);

// A decimal float as settings and stored parameters write it: an optional sign, digits with an
// optional fraction and exponent (or an infinity or NaN), nothing around it. Answers the value or
// why it is none.
std::expected<double, std::string_view> parse_float_text(std::string_view s);
// An unsigned decimal: an optional "+", then digits fitting 64 bits, nothing around them.
std::expected<uint64_t, std::string_view> parse_unsigned_text(std::string_view s);

// The parsers behind them, exposed for their own tests.
Result<double> parse_probability_setting(const char* text);
Result<uint64_t> parse_items_setting(const char* text);

}  // namespace torvo::index
