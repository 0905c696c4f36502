/*
 * Processes bitmaps 64 bits at a time while giving exact results at any bit offset. The pattern
 * shared by most routines is a short head up to a byte boundary, a loop over whole words, and a
 * masked tail that leaves neighbouring bits alone. Words are moved with memcpy and then shifted,
 * so bit 0 of a word is the first bit of the range on a little-endian machine. The builder at the
 * end relies on these routines and on one invariant: bits beyond its length are zero.
 */
#include "platform/arrow/bit_util.h"

#include <algorithm>

namespace arrow::bit_util {
namespace {

// Shifting a 64-bit value by 64 is undefined, so a full word gets its own case.
inline uint64_t low_mask(int n) { return n >= 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1); }

// Writes the low n bits of w at bit `offset` of `out`, keeping the other bits.
inline void store_partial(uint8_t* out, int64_t offset, uint64_t w, int n) {
  // Each round fills what is left of one byte. For offset 6 and n 5, the first round writes 2 bits
  // under mask 0xC0, the second 3 bits under mask 0x07 in the next byte.
  for (int b = 0; b < n;) {
    const int64_t pos = offset + b;
    const int shift = static_cast<int>(pos & 7);
    const int take = std::min(8 - shift, n - b);
    const uint8_t mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
    // Moves the next unwritten bits of w into position; the mask drops those that belong to later
    // bytes.
    const uint8_t bits = static_cast<uint8_t>(((w >> b) << shift) & mask);
    out[pos >> 3] = static_cast<uint8_t>((out[pos >> 3] & ~mask) | bits);
    b += take;
  }
}

// Applies op word by word: out bits = op(a bits, b bits). Output words land on whole bytes when
// out_offset is a multiple of 8, which is the common case.
template <class Op>
void binary_op(const uint8_t* a, int64_t a_off, const uint8_t* b, int64_t b_off, int64_t length,
               uint8_t* out, int64_t out_off, Op op) {
  int64_t i = 0;
  // Align the output to a byte boundary first.
  const int head = static_cast<int>((8 - (out_off & 7)) & 7);
  // An out_off of 5 gives a head of 3 bits.
  if (head > 0) {
    // A short range may end before the boundary, hence the minimum with length.
    const int n = static_cast<int>(std::min<int64_t>(head, length));
    store_partial(out, out_off, op(load_partial_word(a, a_off, n), load_partial_word(b, b_off, n)),
                  n);
    i = n;
  }
  // After the head, out_off + i is a multiple of 8, so a word can be copied straight to whole
  // bytes. The inputs may still be unaligned, which load_word handles.
  for (; i + 64 <= length; i += 64) {
    const uint64_t w = op(load_word(a, a_off + i), load_word(b, b_off + i));
    std::memcpy(out + ((out_off + i) >> 3), &w, 8);
  }
  if (i < length) {
    const int n = static_cast<int>(length - i);
    store_partial(out, out_off + i,
                  op(load_partial_word(a, a_off + i, n), load_partial_word(b, b_off + i, n)), n);
  }
}

}  // namespace

uint64_t load_partial_word(const uint8_t* bits, int64_t bit_offset, int n) {
  if (n <= 0) return 0;
  const uint8_t* p = bits + (bit_offset >> 3);
  const int shift = static_cast<int>(bit_offset & 7);
  // Up to 9 bytes can be involved: shift 7 with n 64 gives (7 + 64 + 7) >> 3 = 9.
  const int nbytes = (shift + n + 7) >> 3;  // bytes that hold the requested bits
  uint64_t w = 0;
  // Copies just the bytes needed; the rest of w stays zero from its initialisation.
  std::memcpy(&w, p, static_cast<size_t>(std::min(nbytes, 8)));
  w >>= shift;
  // A ninth byte implies a shift of at least 1, so this shift stays below 64.
  if (nbytes > 8) w |= static_cast<uint64_t>(p[8]) << (64 - shift);
  return w & low_mask(n);
}

int64_t count_set_bits(const uint8_t* bits, int64_t bit_offset, int64_t length) {
  if (length <= 0) return 0;
  int64_t count = 0;
  int64_t i = 0;
  // Bring the read position to a byte boundary, then count whole 64-bit words.
  const int head = static_cast<int>((8 - (bit_offset & 7)) & 7);
  if (head > 0) {
    const int n = static_cast<int>(std::min<int64_t>(head, length));
    count += std::popcount(load_partial_word(bits, bit_offset, n));
    i = n;
  }
  const uint8_t* p = bits + ((bit_offset + i) >> 3);
  // The pointer is byte-aligned by now, so plain loads suffice and no shifting is needed.
  for (; i + 64 <= length; i += 64, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    count += std::popcount(w);
  }
  if (i < length)
    count += std::popcount(load_partial_word(bits, bit_offset + i, static_cast<int>(length - i)));
  return count;
}

void copy_bitmap(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
                 int64_t dst_offset) {
  if (length <= 0) return;
  // With both offsets on byte boundaries, whole bytes are copied by memcpy, so source and
  // destination must not overlap.
  if ((src_offset & 7) == 0 && (dst_offset & 7) == 0) {
    const int64_t whole = length >> 3;
    std::memcpy(dst + (dst_offset >> 3), src + (src_offset >> 3), static_cast<size_t>(whole));
    const int rest = static_cast<int>(length & 7);
    if (rest) {
      store_partial(dst, dst_offset + whole * 8,
                    load_partial_word(src, src_offset + whole * 8, rest), rest);
    }
    return;
  }
  // The source is passed as both operands and the second is ignored, which reuses the alignment
  // handling.
  binary_op(src, src_offset, src, src_offset, length, dst, dst_offset,
            [](uint64_t x, uint64_t) { return x; });
}

void set_bits_to(uint8_t* bits, int64_t offset, int64_t length, bool value) {
  if (length <= 0) return;
  int64_t i = 0;
  const int head = static_cast<int>((8 - (offset & 7)) & 7);
  const uint64_t all = value ? ~uint64_t{0} : 0;
  if (head > 0) {
    const int n = static_cast<int>(std::min<int64_t>(head, length));
    store_partial(bits, offset, all, n);
    i = n;
  }
  // For offset 3 and length 20, the head takes 5 bits, one whole byte is filled, and 7 bits remain
  // for the tail.
  const int64_t whole = (length - i) >> 3;
  std::memset(bits + ((offset + i) >> 3), value ? 0xFF : 0, static_cast<size_t>(whole));
  i += whole * 8;
  if (i < length) store_partial(bits, offset + i, all, static_cast<int>(length - i));
}

void bitmap_and(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                int64_t length, uint8_t* out, int64_t out_offset) {
  binary_op(a, a_offset, b, b_offset, length, out, out_offset,
            [](uint64_t x, uint64_t y) { return x & y; });
}
void bitmap_or(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
               int64_t length, uint8_t* out, int64_t out_offset) {
  binary_op(a, a_offset, b, b_offset, length, out, out_offset,
            [](uint64_t x, uint64_t y) { return x | y; });
}
void bitmap_xor(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                int64_t length, uint8_t* out, int64_t out_offset) {
  binary_op(a, a_offset, b, b_offset, length, out, out_offset,
            [](uint64_t x, uint64_t y) { return x ^ y; });
}
void bitmap_and_not(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                    int64_t length, uint8_t* out, int64_t out_offset) {
  binary_op(a, a_offset, b, b_offset, length, out, out_offset,
            [](uint64_t x, uint64_t y) { return x & ~y; });
}
void invert_bitmap(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* out,
                   int64_t out_offset) {
  // In a partial word ~x also sets the bits above the range; store_partial writes just the low n,
  // so they do not reach the output.
  binary_op(src, src_offset, src, src_offset, length, out, out_offset,
            [](uint64_t x, uint64_t) { return ~x; });
}

bool bitmap_equals(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                   int64_t length) {
  int64_t i = 0;
  for (; i + 64 <= length; i += 64) {
    if (load_word(a, a_offset + i) != load_word(b, b_offset + i)) return false;
  }
  if (i < length) {
    const int n = static_cast<int>(length - i);
    // Both partial words have zeros above bit n, so bits outside the range cannot cause a
    // mismatch.
    return load_partial_word(a, a_offset + i, n) == load_partial_word(b, b_offset + i, n);
  }
  return true;
}

BufferRef copy_bitmap_to_buffer(const uint8_t* bits, int64_t offset, int64_t length) {
  MutableBuffer out;
  out.resize(bytes_for_bits(length));
  copy_bitmap(bits, offset, length, out.data(), 0);
  return out.finish();
}

BufferRef make_bitmap(int64_t length, bool value) {
  MutableBuffer out;
  out.resize(bytes_for_bits(length));
  // A false bitmap relies on resize zeroing new bytes. For true, just `length` bits are set:
  // length 10 gives 0xFF, 0x03.
  if (value) {
    set_bits_to(out.data(), 0, length, true);
  }
  return out.finish();
}

}  // namespace arrow::bit_util

namespace arrow {

void BooleanBufferBuilder::append_n(int64_t n, bool v) {
  if (n <= 0) return;
  // resize already advances length_, so the new range starts at length_ - n, and its bits are
  // zero, leaving nothing to do for false.
  resize(length_ + n);
  if (v) bit_util::set_bits_to(buf_.data(), length_ - n, n, true);
}

void BooleanBufferBuilder::append_bits(const uint8_t* src, int64_t offset, int64_t n) {
  if (n <= 0) return;
  // The old length is saved first because resize overwrites it.
  const int64_t start = length_;
  resize(length_ + n);
  bit_util::copy_bitmap(src, offset, n, buf_.data(), start);
}

void BooleanBufferBuilder::append_bytes(const uint8_t* bytes, int64_t n) {
  const int64_t start = length_;
  resize(length_ + n);
  // Fetched after the resize, since growing may move the storage.
  uint8_t* out = buf_.data();
  for (int64_t i = 0; i < n; ++i) {
    if (bytes[i]) bit_util::set_bit(out, start + i);
  }
}

void BooleanBufferBuilder::resize(int64_t n) {
  const int64_t bytes = bit_util::bytes_for_bits(n);
  if (n < length_) {
    // Clear the bits dropped from the last kept byte, so later appends see zeros.
    buf_.resize(bytes);
    // Shrinking to 10 bits keeps 2 bytes and masks the last with 0x03. When n is a multiple of 8,
    // the last kept byte is full and needs no mask.
    if (n & 7) buf_.data()[bytes - 1] &= static_cast<uint8_t>((1u << (n & 7)) - 1);
  } else {
    buf_.resize(bytes);  // new bytes are zeroed; bits of the last old byte past length_ are 0
  }
  length_ = n;
}

BufferRef BooleanBufferBuilder::finish() {
  length_ = 0;
  return buf_.finish();
}

}  // namespace arrow
