// FSST string compression behind the mini-block and per-value interfaces: one symbol table per
// page, kept in the page description; the compressed strings go through an inner
// variable-width codec.
#pragma once

#include <span>

#include "torvo/encoding/compression/codec.h"

namespace torvo::encoding {

class FsstMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  explicit FsstMiniBlockEncoder(std::optional<int64_t> minichunk_size)
      : minichunk_size_(minichunk_size) {}
  Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  std::string debug_text() const override;

 private:
  std::optional<int64_t> minichunk_size_;
};

class FsstPerValueEncoder final : public PerValueCompressor {
 public:
  explicit FsstPerValueEncoder(std::unique_ptr<PerValueCompressor> inner)
      : inner_(std::move(inner)) {}
  Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  std::string debug_text() const override;

 private:
  std::unique_ptr<PerValueCompressor> inner_;
};

class FsstMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  FsstMiniBlockDecompressor(TorvoBuffer symbol_table, std::unique_ptr<MiniBlockDecompressor> inner)
      : symbol_table_(std::move(symbol_table)), inner_(std::move(inner)) {}
  Result<DataBlock> decompress(std::vector<TorvoBuffer> data, uint64_t num_values) const override;
  std::string debug_text() const override;

 private:
  TorvoBuffer symbol_table_;
  std::unique_ptr<MiniBlockDecompressor> inner_;
};

class FsstPerValueDecompressor final : public VariablePerValueDecompressor {
 public:
  FsstPerValueDecompressor(TorvoBuffer symbol_table,
                           std::unique_ptr<VariablePerValueDecompressor> inner)
      : symbol_table_(std::move(symbol_table)), inner_(std::move(inner)) {}
  Result<DataBlock> decompress(VariableWidthBlock data) const override;
  std::string debug_text() const override;

 private:
  TorvoBuffer symbol_table_;
  std::unique_ptr<VariablePerValueDecompressor> inner_;
};

// The strings of a variable-width block FSST-compressed with one table, same offset width.
struct FsstBlock {
  VariableWidthBlock strings;
  TorvoBuffer symbol_table;
};
Result<FsstBlock> fsst_compress_block(const DataBlock& block);
// Offsets as stored, `bits` (32 or 64) wide; a 32-bit one past 2^31 - 1 is refused, since the
// string arrays that read the block hold their offsets signed.
Result<TorvoBuffer> narrow_fsst_offsets(std::span<const int64_t> offsets, uint8_t bits);
// Undoes it; offsets come back starting at 0, `bits_per_offset` wide.
Result<VariableWidthBlock> fsst_decompress_block(const TorvoBuffer& symbol_table,
                                                 const VariableWidthBlock& strings);

}  // namespace torvo::encoding
