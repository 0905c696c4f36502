// Codec interfaces of the 2.1+ page layouts: a strategy picks a codec per page; each codec
// compresses a DataBlock into one of three shapes and describes what it did in a
// CompressiveEncoding message, which is all a reader needs to rebuild the decompressor.
//
//   block       one buffer read whole                      BlockCompressor / BlockDecompressor
//   mini-block  chunks of at most 4,096 values read whole  MiniBlockCompressor / ...Decompressor
//   per-value   every value addressable (full-zip pages)   PerValueCompressor / Fixed|Variable...
//
// Compressors and decompressors are made per page and keep no state between calls; a
// decompressor may be called from several decode tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/field.h"
#include "torvo/encoding/buffer.h"
#include "torvo/encoding/data_block.h"
#include "torvo/encoding/proto/encodings21.pb.h"

namespace torvo::encoding {

namespace pb21 = ::torvo::encodings21;

// Chunks of the mini-block shape stay below this many bytes so a chunk is read in one go.
inline constexpr uint64_t kMaxMiniblockBytes = 8 * 1024 - 6;
inline constexpr uint64_t kMaxMiniblockValues = 4096;

struct MiniBlockChunk {
  std::vector<uint32_t> buffer_sizes;  // one per buffer of the page
  uint8_t log_num_values = 0;          // 0 for the last chunk (unless the codec writes a power)

  friend bool operator==(const MiniBlockChunk&, const MiniBlockChunk&) = default;
};

struct MiniBlockCompressed {
  std::vector<TorvoBuffer> data;
  std::vector<MiniBlockChunk> chunks;
  uint64_t num_values = 0;
};

// Fixed-width or variable-width per-value output.
using PerValueBlock = std::variant<FixedWidthDataBlock, VariableWidthBlock>;

class BlockCompressor {
 public:
  virtual ~BlockCompressor() = default;
  virtual Result<TorvoBuffer> compress(DataBlock data) const = 0;
  virtual std::string debug_text() const = 0;
};

class PerValueCompressor {
 public:
  virtual ~PerValueCompressor() = default;
  virtual Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> compress(
      DataBlock data) const = 0;
  virtual std::string debug_text() const = 0;
};

class MiniBlockCompressor {
 public:
  virtual ~MiniBlockCompressor() = default;
  virtual Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress(
      DataBlock data) const = 0;
  virtual std::string debug_text() const = 0;
};

class BlockDecompressor {
 public:
  virtual ~BlockDecompressor() = default;
  // The type name, then its fields, in structure form.
  virtual std::string debug_text() const = 0;
  virtual Result<DataBlock> decompress(TorvoBuffer data, uint64_t num_values) const = 0;
};

class MiniBlockDecompressor {
 public:
  virtual ~MiniBlockDecompressor() = default;
  // The type name, then its fields, in structure form.
  virtual std::string debug_text() const = 0;
  virtual Result<DataBlock> decompress(std::vector<TorvoBuffer> data,
                                       uint64_t num_values) const = 0;
};

class FixedPerValueDecompressor {
 public:
  virtual ~FixedPerValueDecompressor() = default;
  // The type name, then its fields, in structure form.
  virtual std::string debug_text() const = 0;
  virtual Result<DataBlock> decompress(FixedWidthDataBlock data, uint64_t num_values) const = 0;
  virtual uint64_t bits_per_value() const = 0;
};

class VariablePerValueDecompressor {
 public:
  virtual ~VariablePerValueDecompressor() = default;
  // The type name, then its fields, in structure form.
  virtual std::string debug_text() const = 0;
  virtual Result<DataBlock> decompress(VariableWidthBlock data) const = 0;
};

// Picks a codec per page (writing side). Shared by the column encoders of one file.
class CompressionStrategy {
 public:
  virtual ~CompressionStrategy() = default;
  virtual std::string debug_text() const = 0;
  virtual Result<std::pair<std::unique_ptr<BlockCompressor>, pb21::CompressiveEncoding>>
  make_block_compressor(const Field& field, const DataBlock& data) const = 0;
  virtual Result<std::unique_ptr<PerValueCompressor>> make_per_value_compressor(
      const Field& field, const DataBlock& data) const = 0;
  virtual Result<std::unique_ptr<MiniBlockCompressor>> make_mini_block_compressor(
      const Field& field, const DataBlock& data) const = 0;
  virtual std::unique_ptr<CompressionStrategy> clone() const = 0;
};

// Rebuilds decompressors from stored descriptions (reading side).
class DecompressionStrategy {
 public:
  virtual ~DecompressionStrategy() = default;
  virtual std::string debug_text() const = 0;
  virtual Result<std::unique_ptr<MiniBlockDecompressor>> make_mini_block_decompressor(
      const pb21::CompressiveEncoding& description, const DecompressionStrategy& strategy) const = 0;
  virtual Result<std::unique_ptr<FixedPerValueDecompressor>> make_fixed_per_value_decompressor(
      const pb21::CompressiveEncoding& description) const = 0;
  virtual Result<std::unique_ptr<VariablePerValueDecompressor>>
  make_variable_per_value_decompressor(const pb21::CompressiveEncoding& description) const = 0;
  virtual Result<std::unique_ptr<BlockDecompressor>> make_block_decompressor(
      const pb21::CompressiveEncoding& description) const = 0;
};

// Description helpers.
pb21::CompressiveEncoding flat_encoding(uint64_t bits_per_value);

// Values per chunk and bytes of a chunk-count's value bytes for the fixed-width mini-block
// shape of values `bits` wide; nullopt when even two values exceed the chunk budget.
struct MiniBlockSizing {
  uint64_t values_per_chunk = 0;
  uint8_t log_values = 0;
};
std::optional<MiniBlockSizing> miniblock_sizing(uint64_t bits_per_value);

// Value counts come from page metadata; a count no page could hold is damage, refused before
// any size arithmetic can overflow.
inline constexpr uint64_t kMaxPageValues = uint64_t{1} << 40;
Result<void> check_value_count(uint64_t num_values);

// An empty fixed-width block of `bits_per_value`.
DataBlock empty_fixed_width(uint64_t bits_per_value);

}  // namespace torvo::encoding
