/*
 * Turns stored binary JSON bytes into value trees and converts the decimals found in them to text,
 * doubles and integers. decode_at reads a header and its table of entries and hands each payload
 * to decode_element, which calls decode_at again for a nested container, one depth level further
 * down. Numbers branch off to decode_number by their tag byte, and decimals go on to
 * decode_decimal, whose digit string the decimal_ functions work from. Malformed bytes end the
 * whole decode with a JsonFault, so a partly built tree is not returned.
 */
#include "torvo/sql/json_decode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace torvo::sql::json {
namespace {

// Declared ahead because decode_at and decode_element call each other.
JsonResult<Value> decode_at(std::string_view bytes, int depth);

// One element of a container or scalar: its entry and payload.
JsonResult<Value> decode_element(uint32_t entry, std::string_view data, int depth) {
  // Bits 28 to 30 of an entry are its type and the low 28 bits its payload length: 0x10000002 is a
  // string of two bytes. Type 6, which RawEntries::next hands out as an item, is refused here and
  // so cannot become a Value.
  switch ((entry >> 28) & 0x7) {
    case 0:
      return Value::null();
    case 1:
      return Value::string(std::string(data));
    case 2:
      return decode_number(data);
    case 3:
      return Value::boolean(false);
    case 4:
      return Value::boolean(true);
    case 5:
      return decode_at(data, depth + 1);
    default:
      return std::unexpected(JsonFault::kInvalidJsonb);
  }
}

// The value tree straight from the stored layout, bounds checked as it goes.
JsonResult<Value> decode_at(std::string_view bytes, int depth) {
  // Bounds the recursion, so that deeply nested input ends in a fault and does not exhaust the
  // stack.
  if (depth > jsonb::kMaxDepth) return std::unexpected(JsonFault::kInvalidJsonb);
  if (bytes.size() < 4) return std::unexpected(JsonFault::kInvalidEOF);
  const uint32_t header = get_u32(bytes, 0);
  const uint32_t kind = header & kKindMask;
  if (kind == kScalarKind) {
    if (bytes.size() < 8) return std::unexpected(JsonFault::kInvalidEOF);
    const uint32_t entry = get_u32(bytes, 4);
    const size_t len = entry & kLengthMask;
    // Written as a subtraction because the size is known to be at least 8 here; it cannot wrap.
    if (len > bytes.size() - 8) return std::unexpected(JsonFault::kInvalidJsonb);
    return decode_element(entry, bytes.substr(8, len), depth);
  }
  if (kind != kArrayKind && kind != kObjectKind) return std::unexpected(JsonFault::kInvalidJsonb);
  const uint64_t n = header & kCountMask;
  const uint64_t entries = kind == kArrayKind ? n : 2 * n;
  // The count comes from the input, so it is checked against the bytes present before anything is
  // reserved. A header claiming 3 elements in 12 bytes fails: (12 - 4) / 4 leaves room for 2
  // entries.
  if (entries > (bytes.size() - 4) / 4) return std::unexpected(JsonFault::kInvalidEOF);
  // Payloads start right after the entry table. For [true, "ab"] that is 4 + 4 * 2 = 12; true has
  // length 0 and leaves the cursor there, so "ab" is read at 12 and 13.
  size_t cursor = 4 + 4 * entries;
  // Must be called for i = 0, 1, 2 and so on without gaps, since the cursor moves by the length of
  // the entry just read.
  const auto next = [&](uint64_t i) -> JsonResult<std::pair<uint32_t, std::string_view>> {
    const uint32_t entry = get_u32(bytes, 4 + 4 * i);
    const size_t len = entry & kLengthMask;
    if (cursor > bytes.size() || len > bytes.size() - cursor) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    std::string_view data = bytes.substr(cursor, len);
    cursor += len;
    return std::make_pair(entry, data);
  };
  if (kind == kArrayKind) {
    std::vector<Value> items;
    items.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      auto e = next(i);
      if (!e) return std::unexpected(e.error());
      auto v = decode_element(e->first, e->second, depth);
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    return Value::array(std::move(items));
  }
  std::vector<std::string> keys;
  keys.reserve(n);
  // An object's table lists its n keys first and then its n values, with the payloads in the same
  // order, so the keys are gathered before the first value can be located.
  for (uint64_t i = 0; i < n; ++i) {
    auto e = next(i);
    if (!e) return std::unexpected(e.error());
    if (((e->first >> 28) & 0x7) != 1) return std::unexpected(JsonFault::kInvalidJsonb);
    keys.emplace_back(e->second);
  }
  std::vector<Value::Member> members;
  members.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto e = next(n + i);
    if (!e) return std::unexpected(e.error());
    auto v = decode_element(e->first, e->second, depth);
    if (!v) return v;
    members.emplace_back(std::move(keys[i]), std::move(*v));
  }
  return Value::object(std::move(members));
}

}  // namespace

std::string_view fault_name(JsonFault f) {
  switch (f) {
    case JsonFault::kInvalidEOF:
      return "InvalidEOF";
    case JsonFault::kInvalidJsonb:
      return "InvalidJsonb";
    case JsonFault::kInvalidCast:
      return "InvalidCast";
    case JsonFault::kInvalidJsonPath:
      return "InvalidJsonPath";
  }
  return "";
}

// A decimal's payload after its tag: the unscaled value in 8, 16 or 32 bytes of big-endian
// two's complement, then the scale byte.
JsonResult<Decimal> decode_decimal(std::string_view d) {
  // For an empty view this wraps to the largest size_t, which the width test then refuses.
  const size_t payload = d.size() - 1;
  if (payload != 9 && payload != 17 && payload != 33) {
    return std::unexpected(JsonFault::kInvalidJsonb);
  }
  // Stops short of index `payload`, where the scale sits: with a payload of 9, bytes 1 to 8 are
  // the value and byte 9 is the scale.
  std::vector<uint8_t> magnitude(d.begin() + 1, d.begin() + static_cast<ptrdiff_t>(payload));
  Decimal out;
  out.negative = (magnitude[0] & 0x80) != 0;
  if (out.negative) {
    for (auto& b : magnitude) b = static_cast<uint8_t>(~b);
    // Adding one to the inverted bytes, from the last: a byte that passes 255 becomes 0 and
    // carries into the one before it.
    for (size_t i = magnitude.size(); i > 0; --i) {
      uint8_t& b = magnitude[i - 1];
      b = static_cast<uint8_t>(b + 1);
      if (b != 0) break;
    }
  }
  // Base 256 to base 10, one digit per division of the whole number by ten.
  while (std::any_of(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; })) {
    // `rest` carries from each byte into the next lower one. The bytes 0x01 0x2C (300) become 0x00
    // 0x1E (30) with rest 0, so the last decimal digit comes out first and the string is reversed
    // afterwards.
    uint32_t rest = 0;
    for (auto& b : magnitude) {
      const uint32_t current = rest * 256 + b;
      b = static_cast<uint8_t>(current / 10);
      rest = current % 10;
    }
    out.digits.push_back(static_cast<char>('0' + rest));
  }
  if (out.digits.empty()) out.digits = "0";
  std::reverse(out.digits.begin(), out.digits.end());
  out.scale = static_cast<uint8_t>(d[payload]);
  return out;
}

// The unscaled value divided by ten to the power of the scale, as the library's text form has it.
double decimal_to_double(const Decimal& d) {
  double unscaled = 0;
  // Decoded decimals have at most 77 digits and a scale of at most 255, so neither this sum nor
  // the power of ten overflows a double; digits beyond its precision are rounded away.
  for (char c : d.digits) unscaled = unscaled * 10 + (c - '0');
  return (d.negative ? -unscaled : unscaled) / std::pow(10.0, d.scale);
}

// The integer part, a point and exactly `scale` digits (no point for scale 0).
std::string decimal_to_text(const Decimal& d) {
  std::string digits = d.digits;
  // Pads so that at least one digit stands before the point: "5" with scale 3 becomes "0005" and
  // then 0.005.
  if (digits.size() <= d.scale) digits.insert(0, d.scale + 1 - digits.size(), '0');
  std::string out = d.negative ? "-" : "";
  out += digits.substr(0, digits.size() - d.scale);
  if (d.scale > 0) out += "." + digits.substr(digits.size() - d.scale);
  return out;
}

// Rounded at the scale, halves away from zero; nullopt outside the Int64 range.
std::optional<int64_t> decimal_to_int(const Decimal& d) {
  // The sign is left out, so rounding works on the magnitude and halves move away from zero on
  // both sides: 2.5 gives 3 and -2.5 gives -3.
  const std::string text = decimal_to_text(Decimal{false, d.digits, d.scale});
  const size_t point = text.find('.');
  const std::string_view whole = std::string_view(text).substr(0, point);
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  if (point != std::string::npos && text[point + 1] >= '5') {
    if (magnitude == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    ++magnitude;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!d.negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  // The negative side reaches one further, and that one value is returned as a constant because
  // its magnitude does not fit an int64_t to be negated.
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
}

std::optional<int64_t> decimal_whole_int64(const Decimal& d) {
  // Looks for a nonzero digit among the last `scale` digits: "300" with scale 2 has none and is 3,
  // "305" has one. A scale longer than the digits means that they are all fraction.
  const size_t fraction = std::min<size_t>(d.scale, d.digits.size());
  if (d.digits.find_first_not_of('0', d.digits.size() - fraction) != std::string::npos) {
    return std::nullopt;
  }
  return decimal_to_int(d);
}

JsonResult<Value> decode_number(std::string_view d) {
  if (d.empty()) return std::unexpected(JsonFault::kInvalidJsonb);
  const auto tag = static_cast<uint8_t>(d[0]);
  const size_t payload = d.size() - 1;
  const auto raw_be = [&](size_t from, size_t n) {
    uint64_t raw = 0;
    for (size_t i = 0; i < n; ++i) raw = (raw << 8) | static_cast<uint8_t>(d[from + i]);
    return raw;
  };
  const bool width_ok = payload == 1 || payload == 2 || payload == 4 || payload == 8;
  switch (tag) {
    case 0x00:
      return Value::int64(0);
    case 0x10:
      return Value::float64(std::numeric_limits<double>::quiet_NaN());
    case 0x20:
      return Value::float64(std::numeric_limits<double>::infinity());
    case 0x30:
      return Value::float64(-std::numeric_limits<double>::infinity());
    case 0x40: {
      if (!width_ok) return std::unexpected(JsonFault::kInvalidJsonb);
      const uint64_t raw = raw_be(1, payload);
      // Moves the stored sign bit to bit 63 and back, so the shift right extends it: the single
      // byte 0xFF becomes -1. Eight bytes need no shift.
      const int shift = static_cast<int>(64 - 8 * payload);
      return Value::int64(shift == 0 ? static_cast<int64_t>(raw)
                                     : static_cast<int64_t>(raw << shift) >> shift);
    }
    case 0x50:
      if (!width_ok) return std::unexpected(JsonFault::kInvalidJsonb);
      return Value::uint64(raw_be(1, payload));
    case 0x60:
      if (payload != 8) return std::unexpected(JsonFault::kInvalidJsonb);
      return Value::float64(std::bit_cast<double>(raw_be(1, 8)));
    case 0x70: {
      // A decimal reads as the floating-point number the library's text form writes for it.
      auto decimal = decode_decimal(d);
      if (!decimal) return std::unexpected(decimal.error());
      return Value::float64(decimal_to_double(*decimal));
    }
    default:
      return std::unexpected(JsonFault::kInvalidJsonb);
  }
}

// The value tree of a stored document; short or malformed bytes are named like the reader does.
JsonResult<Value> decode(std::string_view bytes) { return decode_at(bytes, 0); }

std::string json_text(const Value& v) {
  // The text is made from the binary form, so a tree that cannot be written in binary has no text
  // of its own either.
  auto bytes = jsonb::write_binary_json(v);
  return bytes ? jsonb::binary_json_to_text(*bytes) : std::string("null");
}

JsonResult<Value> decode_item(const RawItem& item) {
  // A scalar element has no header of its own, so its entry is decoded directly; anything else
  // starts with a header.
  return item.entry ? decode_element(*item.entry, item.data, 0) : decode(item.data);
}

}  // namespace torvo::sql::json
