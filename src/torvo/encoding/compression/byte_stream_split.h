// Byte-stream split of 32/64-bit floats: within each chunk byte k of every value is stored
// together, which makes the exponent bytes compress well under a general codec.
#pragma once

#include "torvo/encoding/compression/codec.h"

namespace torvo::encoding {

class ByteStreamSplitEncoder final : public MiniBlockCompressor {
 public:
  static Result<ByteStreamSplitEncoder> make(uint64_t bits_per_value);
  Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  std::string debug_text() const override;

 private:
  explicit ByteStreamSplitEncoder(uint64_t bits) : bits_per_value_(bits) {}
  uint64_t bits_per_value_;
};

class ByteStreamSplitDecompressor final : public MiniBlockDecompressor {
 public:
  static Result<ByteStreamSplitDecompressor> make(uint64_t bits_per_value);
  Result<DataBlock> decompress(std::vector<TorvoBuffer> data, uint64_t num_values) const override;
  std::string debug_text() const override {
    return "ByteStreamSplitDecompressor { bits_per_value: " + std::to_string(bits_per_value_) +
           " }";
  }

 private:
  explicit ByteStreamSplitDecompressor(uint64_t bits) : bits_per_value_(bits) {}
  uint64_t bits_per_value_;
};

}  // namespace torvo::encoding
