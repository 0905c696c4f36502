// contains_tokens(text, query): whether every token of `query` occurs among the tokens of the
// row's text. A token is a maximal run of letters and digits (Unicode Alphabetic or numeric);
// everything else, the underscore included, separates tokens. No case folding.
#pragma once

#include <string_view>
#include <vector>

#include "platform/query/logical/functions.h"

namespace torvo::sql {

// The process-wide function object, built on first use.
query::ScalarUDFRef contains_tokens_udf();

// Tokens of `text`, as slices of it, in text order.
std::vector<std::string_view> split_tokens(std::string_view text);

}  // namespace torvo::sql
