// Values stored as they are: fixed-width pages, and fixed-size lists laid out with their
// validity bitmaps, in every shape. The fallback codec of every strategy.
#pragma once

#include <optional>
#include <vector>

#include "torvo/encoding/compression/codec.h"

namespace torvo::encoding {

// One codec, three shapes; the shape adapters below put each face behind its interface.
class ValueEncoder {
 public:
  // A fixed-width block's data, unchanged.
  Result<TorvoBuffer> compress_block(DataBlock data) const;
  Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> compress_per_value(
      DataBlock data) const;
  Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress_miniblock(
      DataBlock data) const;
};

class ValueBlockCompressor final : public BlockCompressor {
 public:
  Result<TorvoBuffer> compress(DataBlock data) const override {
    return ValueEncoder().compress_block(std::move(data));
  }
  std::string debug_text() const override { return "ValueEncoder"; }
};
class ValuePerValueCompressor final : public PerValueCompressor {
 public:
  Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override {
    return ValueEncoder().compress_per_value(std::move(data));
  }
  std::string debug_text() const override { return "ValueEncoder"; }
};
class ValueMiniBlockCompressor final : public MiniBlockCompressor {
 public:
  Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override {
    return ValueEncoder().compress_miniblock(std::move(data));
  }
  std::string debug_text() const override { return "ValueEncoder"; }
};

struct ValueFslDesc {
  uint64_t dimension = 0;
  bool has_validity = false;
};

class ValueDecompressor final : public BlockDecompressor,
                                public MiniBlockDecompressor,
                                public FixedPerValueDecompressor {
 public:
  static ValueDecompressor from_flat(const pb21::Flat& flat);
  static Result<ValueDecompressor> from_fsl(const pb21::FixedSizeList& fsl);

  Result<DataBlock> decompress(TorvoBuffer data, uint64_t num_values) const override;
  Result<DataBlock> decompress(std::vector<TorvoBuffer> data, uint64_t num_values) const override;
  Result<DataBlock> decompress(FixedWidthDataBlock data, uint64_t num_values) const override;
  uint64_t bits_per_value() const override { return bits_per_value_; }

  uint64_t bits_per_item() const { return bits_per_item_; }
  uint64_t items_per_value() const { return items_per_value_; }
  const std::vector<ValueFslDesc>& layers() const { return layers_; }
  std::string debug_text() const override;

 private:
  uint64_t bits_per_item_ = 0;
  uint64_t bits_per_value_ = 0;
  uint64_t items_per_value_ = 1;
  std::vector<ValueFslDesc> layers_;
};

// A page described by one value (or none: all null).
class ConstantDecompressor final : public BlockDecompressor, public FixedPerValueDecompressor {
 public:
  explicit ConstantDecompressor(std::optional<TorvoBuffer> scalar) : scalar_(std::move(scalar)) {}
  Result<DataBlock> decompress(TorvoBuffer data, uint64_t num_values) const override;
  Result<DataBlock> decompress(FixedWidthDataBlock data, uint64_t num_values) const override;
  uint64_t bits_per_value() const override { return scalar_ ? scalar_->size() * 8 : 0; }
  std::string debug_text() const override {
    return "ConstantDecompressor { scalar: " +
           (scalar_ ? "Some(" + std::to_string(scalar_->size()) + " bytes)" : std::string("None")) +
           " }";
  }

 private:
  std::optional<TorvoBuffer> scalar_;
};

// Bits [start, start + count) of an LSB-first bitmap, re-based to bit 0, in ceil(count / 8)
// bytes appended to `out`. Bits past the end of `bitmap` read as zero.
void append_bits(std::span<const uint8_t> bitmap, uint64_t start, uint64_t count,
                 std::vector<uint8_t>* out);

}  // namespace torvo::encoding
