// Run-length encoding of 8/16/32/64-bit values: a values string (one value per piece) and a
// run-lengths string (one byte per piece, 1..255), cut into chunks of at most 4,096 values and
// 8,186 bytes. The block form is the 8-byte length of the values string, then both strings.
#pragma once

#include "torvo/encoding/compression/codec.h"

namespace torvo::encoding {

class RleEncoder final : public MiniBlockCompressor {
 public:
  Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  Result<TorvoBuffer> compress_block(DataBlock data) const;
  std::string debug_text() const override { return "RleEncoder"; }
};

class RleBlockCompressor final : public BlockCompressor {
 public:
  Result<TorvoBuffer> compress(DataBlock data) const override {
    return RleEncoder().compress_block(std::move(data));
  }
  std::string debug_text() const override { return "RleEncoder"; }
};

class RleDecompressor final : public MiniBlockDecompressor, public BlockDecompressor {
 public:
  explicit RleDecompressor(uint64_t bits_per_value) : bits_per_value_(bits_per_value) {}
  Result<DataBlock> decompress(std::vector<TorvoBuffer> data, uint64_t num_values) const override;
  Result<DataBlock> decompress(TorvoBuffer data, uint64_t num_values) const override;
  std::string debug_text() const override {
    return "RleDecompressor { bits_per_value: " + std::to_string(bits_per_value_) + " }";
  }

 private:
  Result<DataBlock> decode(const TorvoBuffer& values, const TorvoBuffer& lengths,
                           size_t num_buffers, uint64_t n) const;
  uint64_t bits_per_value_;
};

pb21::CompressiveEncoding rle_encoding(uint64_t bits_per_value);

}  // namespace torvo::encoding
