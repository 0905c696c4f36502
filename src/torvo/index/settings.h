// Process-wide settings of the index layer, read from the environment once, on first use.
#pragma once

#include <cstdint>

#include "torvo/core/error.h"

namespace torvo::index {

// TORVO_BLOOMFILTER_DEFAULT_PROBABILITY (default 0.00057, within [0, 1]).
Result<double> bloomfilter_default_probability();
// TORVO_BLOOMFILTER_DEFAULT_NUMBER_OF_ITEMS (default 8192).
Result<uint64_t> bloomfilter_default_number_of_items();

// The parsers behind them, exposed for their own tests.
Result<double> parse_probability_setting(const char* text);
Result<uint64_t> parse_items_setting(const char* text);

}  // namespace torvo::index
