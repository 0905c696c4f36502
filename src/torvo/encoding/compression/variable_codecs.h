// Variable-width values (strings, binaries) stored without compressing their bytes: passed on
// per value, serialised into one block buffer, or cut into mini-block chunks that each carry
// offsets of their own.
#pragma once

#include "torvo/encoding/compression/codec.h"

namespace torvo::encoding {

class VariableEncoder final : public PerValueCompressor {
 public:
  Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  // width, bytes_start, offsets, data; offsets keep indexing the data region.
  Result<TorvoBuffer> compress_block(DataBlock data) const;
  std::string debug_text() const override { return "VariableEncoder"; }
};

class VariableBlockCompressor final : public BlockCompressor {
 public:
  Result<TorvoBuffer> compress(DataBlock data) const override {
    return VariableEncoder().compress_block(std::move(data));
  }
  std::string debug_text() const override { return "VariableEncoder"; }
};

class BinaryMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  explicit BinaryMiniBlockEncoder(int64_t minichunk_size) : minichunk_size_(minichunk_size) {}
  Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  std::string debug_text() const override;

 private:
  int64_t minichunk_size_;
};

class BinaryMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  explicit BinaryMiniBlockDecompressor(uint8_t bits_per_offset)
      : bits_per_offset_(bits_per_offset) {}
  Result<DataBlock> decompress(std::vector<TorvoBuffer> data, uint64_t num_values) const override;
  std::string debug_text() const override;

 private:
  uint8_t bits_per_offset_;
};

class BinaryBlockDecompressor final : public BlockDecompressor {
 public:
  std::string debug_text() const override { return "BinaryBlockDecompressor"; }
  Result<DataBlock> decompress(TorvoBuffer data, uint64_t num_values) const override;
};

class VariableDecoder final : public VariablePerValueDecompressor {
 public:
  std::string debug_text() const override { return "VariableDecoder"; }
  Result<DataBlock> decompress(VariableWidthBlock data) const override {
    return DataBlock(std::move(data));
  }
};

// `Variable` { offsets, values }.
pb21::CompressiveEncoding describe_variable(pb21::CompressiveEncoding offsets,
                                            std::optional<pb21::BufferCompression> values);
pb21::CompressiveEncoding variable_encoding(uint64_t bits_per_offset);

// The chunk budget default: TORVO_BINARY_MINIBLOCK_CHUNK_SIZE, read once, else 4096.
int64_t default_binary_minichunk_size();
// The budget a text of that variable gives (null: unset): a signed decimal with at most one
// leading sign, else 4096.
int64_t binary_minichunk_size_from(const char* text);

}  // namespace torvo::encoding
