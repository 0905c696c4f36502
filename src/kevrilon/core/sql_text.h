// Values that reach a filter text. A text value is always written as a string literal, so no
// value can end the literal early and change what the filter selects.
#pragma once

#include <string>
#include <string_view>

namespace kevrilon {

// `value` between single quotes, each single quote inside doubled; nothing else is escaped.
std::string sql_string_literal(std::string_view value);

}  // namespace kevrilon
