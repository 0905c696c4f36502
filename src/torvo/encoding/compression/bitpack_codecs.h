// Bit packing in groups of 1,024 values. Inline: every group carries its own width word in
// front of its packed bits (mini-block pages, small blocks). Out-of-line: one width for the
// block, kept in the description; a short last group is stored raw when that is not larger.
#pragma once

#include "torvo/encoding/compression/codec.h"

namespace torvo::encoding {

class InlineBitpacking final : public MiniBlockCompressor,
                               public MiniBlockDecompressor,
                               public BlockDecompressor {
 public:
  explicit InlineBitpacking(uint64_t uncompressed_bit_width)
      : uncompressed_bit_width_(uncompressed_bit_width) {}

  // Needs the block's BitWidth statistic.
  Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  Result<TorvoBuffer> compress_block(DataBlock data) const;
  Result<DataBlock> decompress(std::vector<TorvoBuffer> data, uint64_t num_values) const override;
  Result<DataBlock> decompress(TorvoBuffer data, uint64_t num_values) const override;
  std::string debug_text() const override;

 private:
  uint64_t uncompressed_bit_width_;
};

class InlineBitpackingBlockCompressor final : public BlockCompressor {
 public:
  explicit InlineBitpackingBlockCompressor(uint64_t bits) : codec_(bits) {}
  Result<TorvoBuffer> compress(DataBlock data) const override {
    return codec_.compress_block(std::move(data));
  }
  std::string debug_text() const override { return codec_.debug_text(); }

 private:
  InlineBitpacking codec_;
};

class OutOfLineBitpacking final : public BlockCompressor, public BlockDecompressor {
 public:
  OutOfLineBitpacking(uint64_t compressed_bit_width, uint64_t uncompressed_bit_width)
      : compressed_bit_width_(compressed_bit_width),
        uncompressed_bit_width_(uncompressed_bit_width) {}
  Result<TorvoBuffer> compress(DataBlock data) const override;
  Result<DataBlock> decompress(TorvoBuffer data, uint64_t num_values) const override;
  std::string debug_text() const override;

 private:
  uint64_t compressed_bit_width_;
  uint64_t uncompressed_bit_width_;
};

}  // namespace torvo::encoding
