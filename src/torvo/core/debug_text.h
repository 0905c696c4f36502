// Structured debug texts in the record notation, compact or pretty:
//   Field { name: "a", children: [] }      /     Field {\n    name: "a",\n    children: [],\n}
// Integers made with integer() print in decimal, or in lowercase hexadecimal (a negative one as
// its two's complement at its own width) when the caller asks for it.
//
// A text is built whole in memory: there is no sink that could fail part way through.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace torvo {

// Bytes as a b"..." literal for error texts: printable ASCII as is; NUL, tab, newline, return,
// quote and backslash escaped; every other byte as a lowercase \xNN.
std::string byte_string_literal(std::string_view bytes);
// The shortest text that reads back to the same double, always with a point or an exponent:
// 1.0, 0.01, 1e16, NaN, inf.
std::string float64_debug_text(double value);

// The shortest digits that read back to a finite value, without sign or point, and the decimal
// exponent of the first one: -1.25e-5 is {true, "125", -5}.
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
DecimalDigits shortest_digits(float value);
DecimalDigits shortest_digits(double value);
// The digits written out in full, with no exponent and always a fractional part:
// 100000000000000000000.0, -0.0000001, 1.5.
std::string plain_decimal_text(const DecimalDigits& d);
// A 32-bit float as plans display it: the shortest digits that read back to it, written out in
// full with no exponent, a whole number without a point: 1, 0.5, 0.00001, 100000000000000000000,
// -0, NaN, inf.
std::string float32_display_text(float value);

class DebugValue {
 public:
  // Printed as is: numbers, booleans, None, already quoted texts.
  static DebugValue atom(std::string text);
  static DebugValue text(std::string_view text);  // quoted and escaped
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  static DebugValue integer(T value) {
    using U = std::make_unsigned_t<T>;
    return integer_texts(std::to_string(value), static_cast<uint64_t>(static_cast<U>(value)));
  }
  static DebugValue record(std::string name,
                           std::vector<std::pair<std::string, DebugValue>> members);
  // A record that shows only some of its fields, closed by "..":
  //   Mutex { data: [], poisoned: false, .. }    /    Mutex {\n    data: [],\n    ..\n}
  static DebugValue partial_record(std::string name,
                                   std::vector<std::pair<std::string, DebugValue>> members);
  static DebugValue tuple(std::string name, std::vector<DebugValue> items);  // Some(x)
  static DebugValue list(std::vector<DebugValue> items);
  static DebugValue set(std::vector<DebugValue> items);  // {1, 2}
  static DebugValue map(std::vector<std::pair<DebugValue, DebugValue>> entries);

  std::string render(bool pretty, bool hex = false) const;

 private:
  enum class Kind { kAtom, kRecord, kTuple, kList, kSet, kMap };
  static DebugValue integer_texts(std::string decimal, uint64_t bits);
  void write(std::string& out, bool pretty, bool hex, int indent) const;

  Kind kind_ = Kind::kAtom;
  bool partial_ = false;  // a record closed by ".."
  std::string name_;
  std::vector<std::pair<std::string, DebugValue>> members_;  // record members; map: the values
  std::vector<DebugValue> items_;                            // tuple and list items; map: keys
  std::string hex_;  // an integer's hexadecimal digits; empty for every other value
};

// A value kept behind a mutex as the lock prints it:
//   Mutex { data: <value>, poisoned: false, .. }
// `data` is the value read while holding the lock, or nothing when the lock was found held by
// another: a debug text only ever tries the lock, since the holder may keep it for as long as a
// write takes, and `held` then stands in place of the value. The locks printed this way are never
// left poisoned: their holders cannot stop inside them.
DebugValue mutex_debug_value(std::optional<DebugValue> data,
                             DebugValue held = DebugValue::atom("<locked>"));

}  // namespace torvo
