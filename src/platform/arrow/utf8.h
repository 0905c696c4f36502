// UTF-8 validation (strict: no overlong forms, no surrogates, nothing above U+10FFFF).
//
// Main entry points: validate_utf8(data, size), validate_utf8(std::string_view).
#pragma once

#include <cstdint>
#include <string_view>

namespace arrow {

bool validate_utf8(const uint8_t* data, int64_t size);
inline bool validate_utf8(std::string_view s) {
  return validate_utf8(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int64_t>(s.size()));
}

}  // namespace arrow
