// Reading a stored message's wire form field by field, without the message: for the few records
// read on every query, where building the message would cost more than the read itself.
//
//   Wire w(bytes);
//   while (!w.done()) {
//     if (!w.tag(field, type)) ...;                      // malformed
//     if (field == 1) w.varint(v); else w.skip(type);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace torvo::encoding {

class Wire {
 public:
  explicit Wire(std::span<const uint8_t> bytes) : at_(bytes.data()), end_(at_ + bytes.size()) {}

  bool done() const { return at_ == end_; }
  const uint8_t* position() const { return at_; }

  bool varint(uint64_t& out) {
    if (at_ != end_ && *at_ < 0x80) {  // most tags and lengths take one byte
      out = *at_++;
      return true;
    }
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == end_) return false;
      const uint8_t b = *at_++;
      out |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // The next field's number and wire type. The parse takes a tag, and a length below, in at
  // most five bytes whatever its value, so a longer form is refused here too.
  bool tag(uint32_t& field, uint32_t& wire_type) {
    const uint8_t* const start = at_;
    uint64_t t = 0;
    if (!varint(t) || at_ - start > 5 || (t >> 3) == 0 || (t >> 3) > 0x1fffffff) return false;
    field = static_cast<uint32_t>(t >> 3);
    wire_type = static_cast<uint32_t>(t & 7);
    return true;
  }

  bool bytes(std::span<const uint8_t>& out) {
    const uint8_t* const start = at_;
    uint64_t n = 0;
    if (!varint(n) || at_ - start > 5 || n > static_cast<uint64_t>(end_ - at_)) return false;
    out = {at_, static_cast<size_t>(n)};
    at_ += n;
    return true;
  }

  bool skip(uint32_t wire_type) {
    uint64_t ignored = 0;
    std::span<const uint8_t> span;
    switch (wire_type) {
      case 0:
        return varint(ignored);
      case 1:
        return advance(8);
      case 2:
        return bytes(span);
      case 5:
        return advance(4);
      default:
        return false;  // groups are not part of these messages
    }
  }

  // A repeated uint64 field's values, packed (wire type 2) or one (wire type 0).
  template <class Add>
  bool repeated_u64(uint32_t wire_type, Add&& add) {
    uint64_t v = 0;
    if (wire_type == 0) {
      if (!varint(v)) return false;
      add(v);
      return true;
    }
    if (wire_type != 2) return false;
    std::span<const uint8_t> packed;
    if (!bytes(packed)) return false;
    Wire values(packed);
    while (!values.done()) {
      if (!values.varint(v)) return false;
      add(v);
    }
    return true;
  }

 private:
  bool advance(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) return false;
    at_ += n;
    return true;
  }

  const uint8_t* at_;
  const uint8_t* end_;
};

// ---- for reading a message's plain form, leaving any other to its parse ----

// A message's fields (numbered below 128), each handed to `on` (field, wire type, reader at its
// value), which gives false for a field it does not take. False also for a bad tag, or for a
// field given again that `repeatable` (a bit per field number below 64) does not name.
template <class On>
bool fields_once(std::span<const uint8_t> bytes, On&& on, uint64_t repeatable = 0) {
  Wire w(bytes);
  uint64_t seen[2] = {0, 0};
  while (!w.done()) {
    uint32_t field = 0, type = 0;
    if (!w.tag(field, type) || field >= 128) return false;
    const uint64_t bit = uint64_t{1} << (field & 63);
    uint64_t& word = seen[field >> 6];
    if ((word & bit) != 0 && (field >= 64 || (repeatable & bit) == 0)) return false;
    word |= bit;
    if (!on(field, type, w)) return false;
  }
  return true;
}

// A varint field's value when it is at most `max` and takes under ten bytes (a value the parse
// reads the same whatever the field's integer type).
inline bool small_varint(Wire& w, uint32_t type, uint64_t max, uint64_t& out) {
  const uint8_t* const start = w.position();
  return type == 0 && w.varint(out) && w.position() - start < 10 && out <= max;
}

template <class T>
bool uint_field(Wire& w, uint32_t type, T& out) {
  uint64_t v = 0;
  if (!small_varint(w, type, std::numeric_limits<T>::max(), v)) return false;
  out = static_cast<T>(v);
  return true;
}

inline bool bool_field(Wire& w, uint32_t type, bool& out) {
  uint64_t v = 0;
  if (!small_varint(w, type, 1, v)) return false;
  out = v != 0;
  return true;
}

inline bool message_field(Wire& w, uint32_t type, std::span<const uint8_t>& out) {
  return type == 2 && w.bytes(out);
}

// An int32 value: up to its largest, or below zero as the writer gives it (ten bytes, the value
// sign-extended to 64 bits).
inline bool int32_value(Wire& w, int32_t& out) {
  const uint8_t* const start = w.position();
  uint64_t v = 0;
  if (!w.varint(v)) return false;
  const auto length = w.position() - start;
  const bool positive = length < 10 && v <= static_cast<uint64_t>(INT32_MAX);
  const bool negative = length == 10 && w.position()[-1] == 0x01 &&
                        v >= (~uint64_t{0} << 31);  // from INT32_MIN to -1
  if (!positive && !negative) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

inline bool int32_field(Wire& w, uint32_t type, int32_t& out) {
  return type == 0 && int32_value(w, out);
}

// A repeated int32 field's values added to `out`, packed (wire type 2) or one (wire type 0).
template <class Vector>
bool repeated_i32(Wire& w, uint32_t type, Vector& out) {
  int32_t v = 0;
  if (type == 0) {
    if (!int32_value(w, v)) return false;
    out.push_back(v);
    return true;
  }
  std::span<const uint8_t> packed;
  if (type != 2 || !w.bytes(packed)) return false;
  Wire values(packed);
  while (!values.done()) {
    if (!int32_value(values, v)) return false;
    out.push_back(v);
  }
  return true;
}

// A string field of ASCII text (the parse checks a string's UTF-8; ASCII needs no more).
inline bool ascii_field(Wire& w, uint32_t type, std::string_view& out) {
  std::span<const uint8_t> bytes;
  if (!message_field(w, type, bytes)) return false;
  for (const uint8_t c : bytes) {
    if (c >= 0x80) return false;
  }
  out = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  return true;
}

// A bytes field (no check of its content).
inline bool bytes_field(Wire& w, uint32_t type, std::string_view& out) {
  std::span<const uint8_t> bytes;
  if (!message_field(w, type, bytes)) return false;
  out = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  return true;
}

// A map's entries (key, value) in the order stored.
using Entries = std::vector<std::pair<std::string_view, std::string_view>>;

// A map<string, string> entry (`text_value`) or map<string, bytes> entry: its key (ASCII) and
// value (ASCII when text), each at most once, either left out empty; false for a key the map
// already holds (the parse keeps the last one).
inline bool map_entry(Wire& w, uint32_t type, Entries& out, bool text_value) {
  std::span<const uint8_t> bytes;
  if (!message_field(w, type, bytes)) return false;
  std::string_view key, value;
  const bool ok = fields_once(bytes, [&](uint32_t field, uint32_t t, Wire& in) {
    if (field == 1) return ascii_field(in, t, key);
    if (field != 2) return false;
    return text_value ? ascii_field(in, t, value) : bytes_field(in, t, value);
  });
  if (!ok) return false;
  for (const auto& entry : out) {
    if (entry.first == key) return false;
  }
  out.emplace_back(key, value);
  return true;
}

}  // namespace torvo::encoding
