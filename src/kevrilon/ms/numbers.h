// Number texts of mzML parameter values, parsed strictly: no white space, nothing left over.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kevrilon::ms {

// Decimal floating point: optional sign, digits with an optional point (at least one digit),
// optional exponent; or inf, infinity, nan in any letter case. Nearest value.
std::optional<double> parse_f64(std::string_view s);
std::optional<float> parse_f32(std::string_view s);

// Unsigned decimal with one optional leading '+', within the type's range.
std::optional<uint32_t> parse_u32(std::string_view s);
std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<uint8_t> parse_u8(std::string_view s);
// Signed decimal with one optional leading '+' or '-', within -128 to 127.
std::optional<int8_t> parse_i8(std::string_view s);

}  // namespace kevrilon::ms
