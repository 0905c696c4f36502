// Any bytes through the page decompressors: a stored description and the buffers it claims to
// describe, as a damaged or hostile file would hand them over.
//
// Input: shape byte, u16 LE description length, the description, u16 LE value count, then the
// payload; mini-block payloads are split into buffers at the u16 LE sizes that lead them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "torvo/encoding/compression/strategy.h"

namespace {

using namespace torvo::encoding;

uint16_t take16(const uint8_t*& p, size_t& n) {
  if (n < 2) {
    n = 0;
    return 0;
  }
  uint16_t v;
  std::memcpy(&v, p, 2);
  p += 2;
  n -= 2;
  return v;
}

TorvoBuffer buffer(const uint8_t* p, size_t n) {
  return TorvoBuffer::from_vec(std::vector<uint8_t>(p, p + n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t shape = data[0] % 4;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  size_t desc_len = take16(p, n);
  if (desc_len > n) return 0;
  pb21::CompressiveEncoding desc;
  if (!desc.ParseFromArray(p, static_cast<int>(desc_len))) return 0;
  p += desc_len;
  n -= desc_len;
  const uint64_t num_values = take16(p, n);
  DefaultDecompressionStrategy s;
  switch (shape) {
    case 0: {
      auto d = s.make_block_decompressor(desc);
      if (d) (void)(*d)->decompress(buffer(p, n), num_values);
      break;
    }
    case 1: {
      auto d = s.make_mini_block_decompressor(desc, s);
      if (!d) break;
      std::vector<TorvoBuffer> parts;
      const size_t count = n > 0 ? (p[0] % 4) : 0;
      if (n > 0) {
        ++p;
        --n;
      }
      for (size_t i = 0; i < count && n > 0; ++i) {
        size_t len = take16(p, n);
        len = std::min(len, n);
        parts.push_back(buffer(p, len));
        p += len;
        n -= len;
      }
      parts.push_back(buffer(p, n));
      (void)(*d)->decompress(std::move(parts), num_values);
      break;
    }
    case 2: {
      auto d = s.make_fixed_per_value_decompressor(desc);
      if (!d) break;
      FixedWidthDataBlock block{buffer(p, n), (*d)->bits_per_value(), num_values, BlockInfo()};
      (void)(*d)->decompress(std::move(block), num_values);
      break;
    }
    default: {
      auto d = s.make_variable_per_value_decompressor(desc);
      if (!d) break;
      const size_t off_len = std::min<size_t>(n, (num_values + 1) * 4);
      VariableWidthBlock block{buffer(p + off_len, n - off_len), buffer(p, off_len), 32, num_values,
                               BlockInfo()};
      (void)(*d)->decompress(std::move(block));
      break;
    }
  }
  return 0;
}
