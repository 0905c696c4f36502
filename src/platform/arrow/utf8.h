// UTF-8 validation (strict: no overlong forms, no surrogates, nothing above U+10FFFF).
//
// Main entry points: validate_utf8(data, size), validate_utf8(std::string_view).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/utf8.h"

namespace arrow {

inline bool validate_utf8(const uint8_t* data, int64_t size) {
  return base::is_valid_utf8(data, static_cast<size_t>(size));
}
inline bool validate_utf8(std::string_view s) { return base::is_valid_utf8(s); }

}  // namespace arrow
