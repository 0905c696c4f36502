// Choosing codecs: per-field compression parameters (type, column and field-metadata sources)
// and the default strategies that pick a codec for each page and rebuild decompressors from
// stored descriptions.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "torvo/encoding/compression/codec.h"
#include "torvo/encoding/version.h"

namespace torvo::encoding {

// kOn and kOff settle the choice by themselves, while kAuto leaves it to the data: the tests
// expect a split for doubles of low byte entropy and none for noisy ones.
enum class ByteStreamSplitMode : uint8_t { kOff = 0, kOn = 1, kAuto = 2 };

// An empty optional means that this source says nothing, so a value from a source of lower
// precedence shows through. The tests fill this struct by position, so a change in member order
// would change what they set.
struct CompressionFieldParams {
  std::optional<double> rle_threshold;
  std::optional<std::string> compression;
  std::optional<int32_t> compression_level;
  std::optional<ByteStreamSplitMode> bss;
  // A field can ask for 40,000 in its metadata under version 2.2, but under 2.1 that request is
  // passed over and the column or type value stays in force.
  std::optional<int64_t> minichunk_size;
};

struct CompressionParams {
  std::unordered_map<std::string, CompressionFieldParams> columns;  // name or pattern with '*'
  std::unordered_map<std::string, CompressionFieldParams> types;    // Arrow type display text
};

// These keys are looked up in field metadata, whose values are text. Text that does not parse,
// such as "x" for the threshold, counts as absent and does not raise an error.
inline constexpr std::string_view kCompressionMetaKey = "torvo-encoding:compression";
inline constexpr std::string_view kCompressionLevelMetaKey = "torvo-encoding:compression-level";
inline constexpr std::string_view kRleThresholdMetaKey = "torvo-encoding:rle-threshold";
inline constexpr std::string_view kBssMetaKey = "torvo-encoding:bss";
inline constexpr std::string_view kMinichunkSizeMetaKey = "torvo-encoding:minichunk-size";

// Whether a `columns` key (possibly with one '*') matches a field name.
bool column_pattern_matches(std::string_view pattern, std::string_view name);

// Metadata over column parameters over type parameters, field by field. Never fails.
CompressionFieldParams field_params_for(const CompressionParams& params, TorvoFileVersion version,
                                        const Field& field);

class DefaultCompressionStrategy final : public CompressionStrategy {
 public:
  explicit DefaultCompressionStrategy(TorvoFileVersion version, CompressionParams params = {})
      : params_(std::move(params)), version_(version) {}

  std::string debug_text() const override;
  Result<std::pair<std::unique_ptr<BlockCompressor>, pb21::CompressiveEncoding>>
  make_block_compressor(const Field& field, const DataBlock& data) const override;
  Result<std::unique_ptr<PerValueCompressor>> make_per_value_compressor(
      const Field& field, const DataBlock& data) const override;
  Result<std::unique_ptr<MiniBlockCompressor>> make_mini_block_compressor(
      const Field& field, const DataBlock& data) const override;
  // The clone gets its own copy of the parameters, so it does not depend on the lifetime of this
  // object.
  std::unique_ptr<CompressionStrategy> clone() const override {
    return std::make_unique<DefaultCompressionStrategy>(version_, params_);
  }

  TorvoFileVersion version() const { return version_; }

 private:
  CompressionParams params_;
  TorvoFileVersion version_;
};

// Holds no state of its own: what a decompressor needs comes from the stored description, so one
// instance can serve many descriptions.
class DefaultDecompressionStrategy final : public DecompressionStrategy {
 public:
  std::string debug_text() const override { return "DefaultDecompressionStrategy"; }
  Result<std::unique_ptr<MiniBlockDecompressor>> make_mini_block_decompressor(
      const pb21::CompressiveEncoding& description,
      const DecompressionStrategy& strategy) const override;
  Result<std::unique_ptr<FixedPerValueDecompressor>> make_fixed_per_value_decompressor(
      const pb21::CompressiveEncoding& description) const override;
  Result<std::unique_ptr<VariablePerValueDecompressor>> make_variable_per_value_decompressor(
      const pb21::CompressiveEncoding& description) const override;
  Result<std::unique_ptr<BlockDecompressor>> make_block_decompressor(
      const pb21::CompressiveEncoding& description) const override;
};

}  // namespace torvo::encoding
