// The logical types of one name each (int32, double, string, ...): those that convert to their
// Arrow type as they are, with no parameters or members to read.
#pragma once

#include <string_view>

namespace torvo {

bool is_fixed_logical_type(std::string_view text);

}  // namespace torvo
