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
#include <span>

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

  // The next field's number and wire type.
  bool tag(uint32_t& field, uint32_t& wire_type) {
    uint64_t t = 0;
    if (!varint(t) || (t >> 3) == 0 || (t >> 3) > 0x1fffffff) return false;
    field = static_cast<uint32_t>(t >> 3);
    wire_type = static_cast<uint32_t>(t & 7);
    return true;
  }

  bool bytes(std::span<const uint8_t>& out) {
    uint64_t n = 0;
    if (!varint(n) || n > static_cast<uint64_t>(end_ - at_)) return false;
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

}  // namespace torvo::encoding
