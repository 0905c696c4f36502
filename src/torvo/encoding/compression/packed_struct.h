// Struct columns stored row by row. Fixed: every child fixed-width, rows are one wide value
// (mini-block pages). Variable: children compressed per value, rows concatenate them with
// length prefixes for the variable ones (full-zip pages).
#pragma once

#include <memory>
#include <variant>

#include "torvo/encoding/compression/codec.h"

namespace torvo::encoding {

// Holds no state: the widths and the row count are derived from each block passed to compress.
class PackedStructFixedWidthMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  std::string debug_text() const override { return "PackedStructFixedWidthMiniBlockEncoder"; }
};

class PackedStructFixedWidthMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  PackedStructFixedWidthMiniBlockDecompressor(std::vector<uint64_t> bits_per_values,
                                              std::unique_ptr<MiniBlockDecompressor> values)
      : bits_per_values_(std::move(bits_per_values)), array_encoding_(std::move(values)) {}
  Result<DataBlock> decompress(std::vector<TorvoBuffer> data, uint64_t num_values) const override;
  std::string debug_text() const override;

 private:
  // Field widths in bits, in row order. Each must be a multiple of 8 and together they may not
  // exceed the decoded row, or decompress returns an error.
  std::vector<uint64_t> bits_per_values_;
  // Decodes whole rows, and has to yield fixed-width values of whole bytes.
  std::unique_ptr<MiniBlockDecompressor> array_encoding_;
};

class PackedStructVariablePerValueEncoder final : public PerValueCompressor {
 public:
  PackedStructVariablePerValueEncoder(std::unique_ptr<CompressionStrategy> strategy,
                                      std::vector<Field> fields)
      : strategy_(std::move(strategy)), fields_(std::move(fields)) {}
  Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  std::string debug_text() const override;

 private:
  // Asked for a new compressor for each child on every compress call.
  std::unique_ptr<CompressionStrategy> strategy_;
  // Matched to the struct's children by position; a different number of them is an error.
  std::vector<Field> fields_;
};

// Tells how to cut one field out of a row and how to decode the values gathered for it.
struct VariablePackedStructFieldDecoder {
  struct Fixed {
    // Width of the compressed value as it lies in the row, in whole bytes.
    uint64_t bits_per_value = 0;
    std::shared_ptr<const FixedPerValueDecompressor> decompressor;
  };
  struct Variable {
    // 32 or 64. It sets both the size of the prefix read from the row and that of the offsets
    // rebuilt for the decompressor.
    uint64_t bits_per_length = 0;
    std::shared_ptr<const VariablePerValueDecompressor> decompressor;
  };
  std::variant<Fixed, Variable> kind;
};

class PackedStructVariablePerValueDecompressor final : public VariablePerValueDecompressor {
 public:
  explicit PackedStructVariablePerValueDecompressor(
      std::vector<VariablePackedStructFieldDecoder> fields)
      : fields_(std::move(fields)) {}
  Result<DataBlock> decompress(VariableWidthBlock data) const override;
  std::string debug_text() const override;

 private:
  // In row order, as position alone tells the fields apart.
  std::vector<VariablePackedStructFieldDecoder> fields_;
};

}  // namespace torvo::encoding
