/*
 * Transposes the bytes of 32-bit or 64-bit values chunk by chunk and puts them back. Objects come
 * from the make functions, which check the width, so b is 4 or 8 in the code below. The encoder
 * writes its chunks back to back into one buffer and records their sizes. The decoder takes a
 * single chunk with that chunk's own count, because the count is also the distance between two
 * bytes of the same value.
 */
#include "torvo/encoding/compression/byte_stream_split.h"

#include <fmt/format.h>

namespace torvo::encoding {
namespace {

Result<void> check_width(uint64_t bits) {
  if (bits != 32 && bits != 64) {
    return fail(TorvoError::invalid_input(
        "ByteStreamSplit only supports 32-bit (f32) or 64-bit (f64) values"));
  }
  return {};
}

}  // namespace

Result<ByteStreamSplitEncoder> ByteStreamSplitEncoder::make(uint64_t bits_per_value) {
  TRY(check_width(bits_per_value));
  return ByteStreamSplitEncoder(bits_per_value);
}

std::string ByteStreamSplitEncoder::debug_text() const {
  return fmt::format("ByteStreamSplitEncoder {{ bits_per_value: {} }}", bits_per_value_);
}

Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> ByteStreamSplitEncoder::compress(
    DataBlock data) const {
  const auto* fw = data.as_fixed_width();
  if (!fw) {
    return fail(TorvoError::invalid_input(
        "ByteStreamSplit encoding only supports FixedWidth data blocks"));
  }
  const uint64_t b = bits_per_value_ / 8;
  const uint64_t n = fw->num_values;
  // Divided, not multiplied: a block's count times the width can wrap past 2^64 and pass.
  if (fw->bits_per_value != bits_per_value_ || n > fw->data.size() / b) {
    return fail(TorvoError::invalid_input("ByteStreamSplit input does not match its width"));
  }
  // Both counts make a full chunk 4,096 bytes (1,024 * 4 or 512 * 8), under kMaxMiniblockBytes.
  // log_chunk must stay the base-2 logarithm of per_chunk.
  const uint64_t per_chunk = bits_per_value_ == 32 ? 1024 : 512;
  const uint8_t log_chunk = bits_per_value_ == 32 ? 10 : 9;
  MiniBlockCompressed out;
  out.num_values = n;
  pb21::CompressiveEncoding desc;
  *desc.mutable_byte_stream_split()->mutable_values() = flat_encoding(bits_per_value_);
  if (n == 0) return std::pair{std::move(out), std::move(desc)};
  std::vector<uint8_t> bytes(n * b);
  const uint8_t* src = fw->data.data();
  for (uint64_t start = 0; start < n; start += per_chunk) {
    const uint64_t m = std::min(per_chunk, n - start);
    const uint8_t* in = src + start * b;
    uint8_t* dst = bytes.data() + start * b;
    for (uint64_t j = 0; j < m; ++j) {
      // The stride is m, not per_chunk, so a short last chunk has no gaps: with m = 2, byte 1 of
      // values 0 and 1 goes to dst[2] and dst[3].
      for (uint64_t k = 0; k < b; ++k) dst[k * m + j] = in[j * b + k];
    }
    out.chunks.push_back(MiniBlockChunk{{static_cast<uint32_t>(m * b)},
                          static_cast<uint8_t>(start + m == n ? 0 : log_chunk)});
  }
  out.data.push_back(TorvoBuffer::from_vec(std::move(bytes)));
  return std::pair{std::move(out), std::move(desc)};
}

Result<ByteStreamSplitDecompressor> ByteStreamSplitDecompressor::make(uint64_t bits_per_value) {
  TRY(check_width(bits_per_value));
  return ByteStreamSplitDecompressor(bits_per_value);
}

Result<DataBlock> ByteStreamSplitDecompressor::decompress(std::vector<TorvoBuffer> data,
                                                          uint64_t num_values) const {
  // Comes before the buffer check, so a count of zero succeeds with any number of buffers.
  if (num_values == 0) return empty_fixed_width(bits_per_value_);
  if (data.size() != 1) {
    return fail(TorvoError::invalid_input(fmt::format(
        "ByteStreamSplit decompression expects 1 buffer, but got {}", data.size())));
  }
  const uint64_t b = bits_per_value_ / 8;
  const uint64_t m = num_values;
  // The division keeps m * b from wrapping; the message multiplies in 128 bits to show the true
  // size.
  if (m > UINT64_MAX / b || data[0].size() != m * b) {
    return fail(TorvoError::invalid_input(
        fmt::format("Expected {} bytes for decompression, but got {}",
                    static_cast<unsigned __int128>(m) * b, data[0].size())));
  }
  std::vector<uint8_t> out(m * b);
  const uint8_t* in = data[0].data();
  for (uint64_t j = 0; j < m; ++j) {
    for (uint64_t k = 0; k < b; ++k) out[j * b + k] = in[k * m + j];
  }
  return DataBlock(
      FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(out)), bits_per_value_, m, BlockInfo()});
}

}  // namespace torvo::encoding
