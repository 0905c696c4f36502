// Bit utilities over LSB-first bitmaps (validity and boolean values), and the bitmap builder.
//
// Main entry points (namespace arrow::bit_util):
//   get_bit(bits, i), set_bit(bits, i), clear_bit(bits, i), set_bit_to(bits, i, v)
//   bytes_for_bits(n), round_up_to_multiple_of_64(n)
//   count_set_bits(bits, bit_offset, length)                     word-at-a-time popcount
//   copy_bitmap(src, src_offset, length, dst, dst_offset)         word-at-a-time, any offsets
//   set_bits_to(bits, offset, length, value)                     fill a range
//   bitmap_and / bitmap_or / bitmap_and_not / bitmap_xor / invert_bitmap (any offsets)
//   bitmap_equals(a, a_offset, b, b_offset, length)
//   load_word(bits, bit_offset): 64 bits starting at any bit offset (reads only needed bytes)
//   visit_set_bits(bits, offset, length, f(i)) / visit_set_bit_runs(bits, offset, length,
//     f(start, len)): fast iteration for filter and take kernels.
//   BooleanBufferBuilder: append(bool), append_n, append_bits(src, offset, n), finish().
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/arrow/buffer.h"

namespace arrow::bit_util {

// Rounds up without adding first, so a bit count near INT64_MAX cannot wrap.
inline constexpr int64_t bytes_for_bits(int64_t bits) { return (bits >> 3) + ((bits & 7) != 0); }
inline constexpr int64_t round_up_to_multiple_of_64(int64_t n) { return (n + 63) & ~int64_t{63}; }

inline bool get_bit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
inline void set_bit(uint8_t* bits, int64_t i) {
  bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}
inline void clear_bit(uint8_t* bits, int64_t i) {
  bits[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
}
inline void set_bit_to(uint8_t* bits, int64_t i, bool v) {
  const uint8_t mask = static_cast<uint8_t>(1u << (i & 7));
  bits[i >> 3] = static_cast<uint8_t>((bits[i >> 3] & ~mask) | (v ? mask : 0));
}

// 64 bits of `bits` starting at bit `bit_offset`; reads exactly the bytes that hold them, so it is
// safe at the end of a buffer. Bits past the 64 requested are not included.
inline uint64_t load_word(const uint8_t* bits, int64_t bit_offset) {
  const uint8_t* p = bits + (bit_offset >> 3);
  const int shift = static_cast<int>(bit_offset & 7);
  uint64_t w;
  std::memcpy(&w, p, 8);
  if (shift == 0) return w;
  return (w >> shift) | (static_cast<uint64_t>(p[8]) << (64 - shift));
}
// Up to 64 bits (n <= 64) starting at bit_offset, without reading past bit_offset + n.
uint64_t load_partial_word(const uint8_t* bits, int64_t bit_offset, int n);

int64_t count_set_bits(const uint8_t* bits, int64_t bit_offset, int64_t length);
// Copies `length` bits; bits of dst outside [dst_offset, dst_offset + length) are kept.
void copy_bitmap(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
                 int64_t dst_offset);
void set_bits_to(uint8_t* bits, int64_t offset, int64_t length, bool value);
// out[out_offset + i] = op(a[a_offset + i], b[b_offset + i]) for i in [0, length).
void bitmap_and(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                int64_t length, uint8_t* out, int64_t out_offset);
void bitmap_or(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
               int64_t length, uint8_t* out, int64_t out_offset);
void bitmap_xor(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                int64_t length, uint8_t* out, int64_t out_offset);
// a AND NOT b
void bitmap_and_not(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                    int64_t length, uint8_t* out, int64_t out_offset);
void invert_bitmap(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* out,
                   int64_t out_offset);
bool bitmap_equals(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                   int64_t length);

// New buffer with the `length` bits starting at `offset`, rebased to bit 0 (padding zeroed).
BufferRef copy_bitmap_to_buffer(const uint8_t* bits, int64_t offset, int64_t length);
// New buffer of `length` bits, all set to `value`.
BufferRef make_bitmap(int64_t length, bool value);

// Calls f(i) for each set bit i in [0, length) (relative to `offset`), in order.
template <class F>
void visit_set_bits(const uint8_t* bits, int64_t offset, int64_t length, F&& f) {
  int64_t i = 0;
  for (; i + 64 <= length; i += 64) {
    uint64_t w = load_word(bits, offset + i);
    while (w != 0) {
      f(i + std::countr_zero(w));
      w &= w - 1;
    }
  }
  if (i < length) {
    uint64_t w = load_partial_word(bits, offset + i, static_cast<int>(length - i));
    while (w != 0) {
      f(i + std::countr_zero(w));
      w &= w - 1;
    }
  }
}

// Calls f(start, run_length) for each maximal run of set bits in [0, length), in order.
template <class F>
void visit_set_bit_runs(const uint8_t* bits, int64_t offset, int64_t length, F&& f) {
  int64_t run_start = -1;
  int64_t i = 0;
  while (i < length) {
    const int n = static_cast<int>(length - i < 64 ? length - i : 64);
    uint64_t w = n == 64 ? load_word(bits, offset + i) : load_partial_word(bits, offset + i, n);
    const uint64_t full = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1);
    if (w == full) {
      if (run_start < 0) run_start = i;
    } else if (w == 0) {
      if (run_start >= 0) {
        f(run_start, i - run_start);
        run_start = -1;
      }
    } else {
      for (int b = 0; b < n; ++b) {
        const bool set = (w >> b) & 1;
        if (set && run_start < 0) {
          run_start = i + b;
        } else if (!set && run_start >= 0) {
          f(run_start, i + b - run_start);
          run_start = -1;
        }
      }
    }
    i += n;
  }
  if (run_start >= 0) f(run_start, length - run_start);
}

}  // namespace arrow::bit_util

namespace arrow {

// Growable bitmap (for validity and boolean values). New bits start cleared.
class BooleanBufferBuilder {
 public:
  BooleanBufferBuilder() = default;
  explicit BooleanBufferBuilder(int64_t capacity_bits) { reserve(capacity_bits); }

  void reserve(int64_t additional_bits) {
    buf_.reserve(bit_util::bytes_for_bits(length_ + additional_bits) - buf_.size());
  }
  void append(bool v) {
    if ((length_ & 7) == 0) buf_.append_value<uint8_t>(0);
    if (v) bit_util::set_bit(buf_.data(), length_);
    ++length_;
  }
  void append_n(int64_t n, bool v);
  // Appends bits [offset, offset + n) of `src`.
  void append_bits(const uint8_t* src, int64_t offset, int64_t n);
  // Appends one bit per byte of `bytes` (nonzero = set).
  void append_bytes(const uint8_t* bytes, int64_t n);
  void set(int64_t i, bool v) { bit_util::set_bit_to(buf_.data(), i, v); }
  bool get(int64_t i) const { return bit_util::get_bit(buf_.data(), i); }
  // Resizes to `n` bits; new bits are cleared.
  void resize(int64_t n);
  int64_t length() const { return length_; }
  const uint8_t* data() const { return buf_.data(); }
  uint8_t* mutable_data() { return buf_.data(); }
  int64_t count_set() const { return bit_util::count_set_bits(buf_.data(), 0, length_); }
  // The bitmap (length() bits, padding zeroed); leaves the builder empty.
  BufferRef finish();
  void clear() {
    buf_.clear();
    length_ = 0;
  }

 private:
  MutableBuffer buf_;
  int64_t length_ = 0;
};

}  // namespace arrow
