// 128- and 256-bit two's complement integers: the values of Decimal128 and Decimal256 arrays.
//
// Main entry points:
//   i128 (= __int128): Decimal128 storage; i128_to_string(v), i128_parse(text)
//   i256: add/sub/mul (wrapping, plus checked_add/checked_sub/checked_mul), negate, compare,
//         from_i64/from_i128, to_i128 (checked), to_string, parse, from/to little-endian bytes.
//   decimal_to_string(i128 or i256 value, scale)  -> "123.45" text of a scaled value.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace arrow {

using i128 = __int128;
using u128 = unsigned __int128;

std::string i128_to_string(i128 v);
std::optional<i128> i128_parse(std::string_view text);  // optional sign then digits

class i256 {
 public:
  constexpr i256() = default;
  constexpr i256(int64_t v) {  // NOLINT: implicit, as for built-in widening
    const uint64_t fill = v < 0 ? ~uint64_t{0} : 0;
    limbs_ = {static_cast<uint64_t>(v), fill, fill, fill};
  }
  static constexpr i256 from_i128(i128 v) {
    i256 r;
    const uint64_t fill = v < 0 ? ~uint64_t{0} : 0;
    r.limbs_ = {static_cast<uint64_t>(static_cast<u128>(v)),
                static_cast<uint64_t>(static_cast<u128>(v) >> 64), fill, fill};
    return r;
  }
  static constexpr i256 from_limbs(std::array<uint64_t, 4> le_limbs) {
    i256 r;
    r.limbs_ = le_limbs;
    return r;
  }
  static i256 from_le_bytes(const uint8_t* bytes) {
    i256 r;
    std::memcpy(r.limbs_.data(), bytes, 32);  // little-endian host
    return r;
  }
  void to_le_bytes(uint8_t* out) const { std::memcpy(out, limbs_.data(), 32); }

  static constexpr i256 max_value() {
    return from_limbs({~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0} >> 1});
  }
  static constexpr i256 min_value() { return from_limbs({0, 0, 0, uint64_t{1} << 63}); }

  constexpr const std::array<uint64_t, 4>& limbs() const { return limbs_; }
  constexpr bool is_negative() const { return (limbs_[3] >> 63) != 0; }
  constexpr bool is_zero() const { return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) == 0; }

  // Wrapping arithmetic (two's complement, like the built-in unsigned types).
  friend i256 operator+(const i256& a, const i256& b);
  friend i256 operator-(const i256& a, const i256& b);
  friend i256 operator*(const i256& a, const i256& b);
  i256 operator-() const;
  i256& operator+=(const i256& b) { return *this = *this + b; }
  i256& operator-=(const i256& b) { return *this = *this - b; }
  i256& operator*=(const i256& b) { return *this = *this * b; }

  // nullopt when the exact result does not fit in 256 bits.
  static std::optional<i256> checked_add(const i256& a, const i256& b);
  static std::optional<i256> checked_sub(const i256& a, const i256& b);
  static std::optional<i256> checked_mul(const i256& a, const i256& b);
  // Truncating division; nullopt for a zero divisor or min_value() / -1.
  static std::optional<i256> checked_div(const i256& a, const i256& b);
  static std::optional<i256> checked_rem(const i256& a, const i256& b);

  std::optional<i128> to_i128() const;  // nullopt when out of range
  double to_double() const;

  std::string to_string() const;
  static std::optional<i256> parse(std::string_view text);  // optional sign then digits

  friend constexpr bool operator==(const i256& a, const i256& b) = default;
  friend constexpr std::strong_ordering operator<=>(const i256& a, const i256& b) {
    const int64_t ha = static_cast<int64_t>(a.limbs_[3]), hb = static_cast<int64_t>(b.limbs_[3]);
    if (ha != hb) return ha <=> hb;
    for (int i = 2; i >= 0; --i) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
  }

 private:
  std::array<uint64_t, 4> limbs_{};  // little-endian limbs
};

static_assert(sizeof(i256) == 32);

// "12345" with scale 2 -> "123.45"; negative scale appends zeros ("123" scale -2 -> "12300").
std::string decimal_to_string(i128 value, int8_t scale);
std::string decimal_to_string(const i256& value, int8_t scale);

}  // namespace arrow
