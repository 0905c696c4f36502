// Float16: IEEE 754 binary16 value (the storage of Float16 arrays).
//
// Main entry points:
//   Float16::from_bits(u16), Float16::from_float(f32), Float16::from_double(f64)   (round to
//   nearest, ties to even; overflow gives +-inf; NaN stays NaN)
//   h.to_float(), h.to_double()   (exact)
//   h.bits(), h.is_nan(), h.is_infinite(), h.is_finite(), h.signbit()
//   float16_total_order_key(bits): integer key ordering values in IEEE total order.
#pragma once

#include <cstdint>
#include <string>

namespace arrow {

class Float16 {
 public:
  constexpr Float16() = default;
  static constexpr Float16 from_bits(uint16_t bits) {
    Float16 h;
    h.bits_ = bits;
    return h;
  }
  static Float16 from_float(float f);
  static Float16 from_double(double d);

  float to_float() const;
  double to_double() const { return static_cast<double>(to_float()); }  // f32 holds every f16

  constexpr uint16_t bits() const { return bits_; }
  constexpr bool is_nan() const { return (bits_ & 0x7C00u) == 0x7C00u && (bits_ & 0x03FFu) != 0; }
  constexpr bool is_infinite() const { return (bits_ & 0x7FFFu) == 0x7C00u; }
  constexpr bool is_finite() const { return (bits_ & 0x7C00u) != 0x7C00u; }
  constexpr bool signbit() const { return (bits_ & 0x8000u) != 0; }

  // Bitwise identity (so NaN == NaN with the same payload, and +0 != -0).
  constexpr bool operator==(const Float16&) const = default;

  std::string to_string() const;

 private:
  uint16_t bits_ = 0;
};

static_assert(sizeof(Float16) == 2);

// Signed key whose integer order is the IEEE total order of the f16 values
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
constexpr int16_t float16_total_order_key(uint16_t bits) {
  int16_t v = static_cast<int16_t>(bits);
  return static_cast<int16_t>(v ^ static_cast<int16_t>(static_cast<uint16_t>(v >> 15) >> 1));
}

}  // namespace arrow
