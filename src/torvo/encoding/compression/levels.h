// Compression of repetition and definition levels (unsigned 16-bit) with the page's strategy:
// cut along the value chunks of a mini-block page, with the repetition index that finds the
// chunk where a row starts, or whole; and the mini-block layout record.
#pragma once

#include <optional>
#include <span>

#include "torvo/encoding/compression/codec.h"

namespace torvo::encoding {

// The kind of one level layer, innermost first; stored in layouts as the code plus one.
enum class DefinitionMeaning : uint8_t {
  kAllValidItem = 0,
  kAllValidList = 1,
  kNullableItem = 2,
  kNullableList = 3,
  kEmptyableList = 4,
  kNullableAndEmptyableList = 5,
};

// A page's levels: `levels` holds the u16 LE entries of the stream being compressed; reading
// starts at entry `position`. When the page has definition levels (`def_levels`, aligned with
// `levels`) and `max_visible_def`, an entry carries a value when its definition level is at
// most `max_visible_def`; otherwise every entry does. Both streams are cut the same way.
struct LevelSet {
  TorvoBuffer levels;
  uint64_t position = 0;
  std::optional<uint16_t> max_visible_def;
  std::optional<TorvoBuffer> def_levels;
};

struct CompressedLevelChunk {
  TorvoBuffer data;
  uint16_t num_levels = 0;
};

struct CompressedLevelChunks {
  std::vector<CompressedLevelChunk> chunks;
  pb21::CompressiveEncoding compression;
  // Per chunk: rows that finish in it, levels left over after its last row start (u64 LE).
  std::optional<TorvoBuffer> repetition_index;
};

// `max_rep` 0 for definition levels (no repetition index).
Result<CompressedLevelChunks> compress_level_chunks(const LevelSet& levels, uint64_t num_values,
                                                    const CompressionStrategy& strategy,
                                                    std::span<const MiniBlockChunk> chunks,
                                                    uint16_t max_rep);

Result<std::pair<TorvoBuffer, pb21::CompressiveEncoding>> compress_levels_whole(
    std::shared_ptr<const std::vector<uint16_t>> levels, const CompressionStrategy& strategy);

Result<pb21::MiniBlockLayout> mini_block_layout(
    std::optional<pb21::CompressiveEncoding> rep, std::optional<pb21::CompressiveEncoding> def,
    pb21::CompressiveEncoding values, uint32_t repetition_index_depth, uint64_t num_buffers,
    std::optional<std::pair<pb21::CompressiveEncoding, uint64_t>> dictionary,
    std::span<const DefinitionMeaning> def_meaning, uint64_t num_items, bool has_large_chunk);

}  // namespace torvo::encoding
