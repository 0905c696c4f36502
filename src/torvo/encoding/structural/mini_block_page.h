// Mini-block pages: a primitive column's page stored as chunks of at most 4,096 values with
// their repetition and definition levels, each chunk readable on its own.
//
// Buffers: chunk table (one u16 word per chunk, u32 with large chunks: bits 0-3 log2 of the
// value count, bits 4+ size / 8 - 1), chunk data, [dictionary], [repetition index].
// Chunk: u16 level count, [u16 rep bytes], [u16 def bytes], value-buffer sizes (u16 or u32),
// then rep levels, def levels and each value buffer, every piece padded with 0xFE to 8 bytes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "torvo/encoding/compression/levels.h"
#include "torvo/encoding/compression/strategy.h"

namespace torvo::encoding {

struct PageLevels {
  std::optional<std::vector<uint16_t>> rep;
  std::optional<std::vector<uint16_t>> def;
  std::vector<DefinitionMeaning> def_meaning;  // innermost first, never empty
  std::optional<uint16_t> max_visible_def;
};

struct LayoutPage {
  std::vector<TorvoBuffer> buffers;
  pb21::PageLayout layout;
  uint64_t num_rows = 0;
  uint64_t row_number = 0;
  uint32_t column_index = 0;
};

// List layers in `def_meaning`: the repetition level that starts a new row.
uint16_t max_rep_of(const std::vector<DefinitionMeaning>& def_meaning);
// Count of leading NullableItem layers (AllValidItem passed over): levels at or below it have a
// value slot.
uint16_t max_visible_level_of(const std::vector<DefinitionMeaning>& def_meaning);

Result<LayoutPage> encode_mini_block_page(uint32_t column_index, const Field& field,
                                          const CompressionStrategy& strategy, DataBlock values,
                                          PageLevels levels, uint64_t row_number,
                                          std::optional<DataBlock> dictionary, uint64_t num_rows,
                                          bool has_large_chunk);
// The same, but a page whose chunks the format cannot hold (a chunk over the chunk size limit, or
// compressed levels over 65,535 bytes, from levels that crowd a few values) gives no page instead
// of an error, so that the caller can write it another way.
Result<std::optional<LayoutPage>> encode_mini_block_page_if_it_fits(
    uint32_t column_index, const Field& field, const CompressionStrategy& strategy,
    DataBlock values, const PageLevels& levels, uint64_t row_number,
    std::optional<DataBlock> dictionary, uint64_t num_rows, bool has_large_chunk);

struct ChunkPosition {
  uint64_t offset = 0;  // in the chunk-data buffer
  uint64_t size = 0;
  uint8_t log_num_values = 0;
  uint64_t num_values = 0;
};

// The chunk table read back; positions are checked against `data_size` and counts against
// `num_items`.
Result<std::vector<ChunkPosition>> read_chunk_table(const TorvoBuffer& metadata,
                                                    bool has_large_chunk, uint64_t num_items,
                                                    uint64_t data_size);

struct DecodedChunk {
  std::optional<std::vector<uint16_t>> rep;
  std::optional<std::vector<uint16_t>> def;
  DataBlock values;
};

// The decompressors a page's layout names, built once per page.
struct MiniBlockDecompressors {
  std::shared_ptr<const BlockDecompressor> rep;
  std::shared_ptr<const BlockDecompressor> def;
  std::shared_ptr<const MiniBlockDecompressor> values;
  uint64_t num_buffers = 0;
  bool has_large_chunk = false;

  static Result<MiniBlockDecompressors> from_layout(const pb21::MiniBlockLayout& layout,
                                                    const DecompressionStrategy& strategy);
};

// One chunk's bytes back to levels and values; a chunk shorter than it claims is an error.
// Without `with_values` only the levels are decompressed (values stay an empty block).
Result<DecodedChunk> decode_mini_block_chunk(const TorvoBuffer& chunk,
                                             const MiniBlockDecompressors& decompressors,
                                             uint64_t items_in_chunk, bool with_values = true);

// Every chunk of a page, levels and values joined in order (values as a list of chunk blocks).
struct DecodedMiniBlockPage {
  std::optional<std::vector<uint16_t>> rep;
  std::optional<std::vector<uint16_t>> def;
  std::vector<DataBlock> values;
  std::optional<DataBlock> dictionary;
};
Result<DecodedMiniBlockPage> decode_mini_block_page(const std::vector<TorvoBuffer>& buffers,
                                                    const pb21::MiniBlockLayout& layout,
                                                    const DecompressionStrategy& strategy);

// Rows [row_start, row_end) of a page: the levels of those rows and the values they hold, one
// block per chunk touched, cut to the rows. Only the chunks the rows lie in are decompressed.
struct DecodedMiniBlockRows {
  std::optional<std::vector<uint16_t>> rep;
  std::optional<std::vector<uint16_t>> def;
  std::vector<DataBlock> values;
};

// A page that many batches read: its chunk table, the rows each chunk holds and its dictionary
// are read once, and each chunk is decompressed at most once, by the first read that needs it.
// Thread-safe; the decompressed chunks live as long as the reader.
class MiniBlockPageReader {
 public:
  static Result<std::shared_ptr<const MiniBlockPageReader>> make(
      const std::vector<TorvoBuffer>& buffers, const pb21::MiniBlockLayout& layout,
      const DecompressionStrategy& strategy);
  uint64_t num_rows() const { return num_rows_; }
  const std::optional<DataBlock>& dictionary() const { return dictionary_; }
  Result<DecodedMiniBlockRows> rows(uint64_t row_start, uint64_t row_end) const;

  struct ChunkRows {
    uint64_t first_row = 0;  // the first row that starts in the chunk
    uint64_t starts = 0;     // rows starting in it, one running on into the next chunk included
    bool preamble = false;   // begins inside a row started earlier
  };
  struct Chunk {
    DecodedChunk decoded;
    uint64_t num_levels = 0;
    std::vector<uint32_t> row_starts;  // level of each row start; empty on flat pages
    std::vector<uint32_t> visible;     // values before each level (and the end); empty when
                                       // every level has a value
  };

 private:
  struct Slot {
    std::mutex mu;
    std::shared_ptr<const Chunk> chunk;
  };
  struct Position {
    size_t chunk = 0;
    uint64_t level = 0;
  };
  Result<std::shared_ptr<const Chunk>> chunk(size_t k) const;
  Result<size_t> chunk_of_row(uint64_t row) const;
  Result<Position> start_of_row(uint64_t row) const;

  TorvoBuffer data_;
  MiniBlockDecompressors decompressors_;
  std::vector<ChunkPosition> chunks_;
  std::vector<uint64_t> first_item_;
  std::vector<ChunkRows> rows_;
  uint64_t num_rows_ = 0;
  uint16_t max_rep_ = 0;
  uint16_t max_visible_ = 0;
  std::optional<DataBlock> dictionary_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// One read of a page through a reader made for it alone.
Result<DecodedMiniBlockRows> decode_mini_block_rows(const std::vector<TorvoBuffer>& buffers,
                                                    const pb21::MiniBlockLayout& layout,
                                                    uint64_t row_start, uint64_t row_end,
                                                    const DecompressionStrategy& strategy);

// Values [start, start + count) of a fixed- or variable-width block.
Result<DataBlock> slice_values(const DataBlock& block, uint64_t start, uint64_t count);

}  // namespace torvo::encoding
