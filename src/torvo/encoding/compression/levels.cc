/*
 * Compresses 16-bit repetition and definition levels and fills in the mini-block layout record.
 * Levels are wrapped as a fixed-width uint16 block, so the page's strategy picks their compressor
 * as it would for a column. For mini-block pages the levels are cut where the value chunks end,
 * and a repetition index is built along the way; otherwise they are compressed in one piece. The
 * encodings returned here are what mini_block_layout takes as `rep` and `def`.
 */
#include "torvo/encoding/compression/levels.h"

#include <fmt/format.h>

#include "platform/base/endian.h"

namespace torvo::encoding {
namespace {

Result<Field> level_field() { return Field::from_data_type(arrow::DataType::uint16()); }

// Computes the statistics up front, so that the strategy and the compressor get a block that
// already carries them.
DataBlock level_block(TorvoBuffer levels) {
  const uint64_t n = levels.size() / 2;
  DataBlock block(FixedWidthDataBlock{std::move(levels), 16, n, BlockInfo()});
  (void)block.compute_stat();
  return block;
}

// Does no bounds check; callers keep `i` below the entry count.
uint16_t level_at(const uint8_t* p, uint64_t i) { return base::load_le<uint16_t>(p + 2 * i); }

}  // namespace

Result<CompressedLevelChunks> compress_level_chunks(const LevelSet& set, uint64_t num_values,
                                                    const CompressionStrategy& strategy,
                                                    std::span<const MiniBlockChunk> chunks,
                                                    uint16_t max_rep) {
  TRY_ASSIGN(auto field, level_field());
  const uint64_t total = set.levels.size() / 2;
  // Without this check, total - position below would wrap around.
  if (set.position > total) {
    return fail(TorvoError::invalid_input("Level position lies past the levels"));
  }
  TRY_ASSIGN(auto all, set.levels.slice_bytes(2 * set.position, 2 * (total - set.position)));
  DataBlock all_block = level_block(all);
  // Chosen once, over all remaining levels, because one description has to fit every chunk.
  TRY_ASSIGN(auto chosen, strategy.make_block_compressor(field, all_block));
  CompressedLevelChunks out;
  out.compression = std::move(chosen.second);
  std::vector<uint64_t> index;
  uint64_t covered = 0;
  uint64_t pos = set.position;
  const uint8_t* bytes = set.levels.data();
  // Values are counted on the definition levels, which may be the stream itself.
  const TorvoBuffer& counted = set.def_levels ? *set.def_levels : set.levels;
  if (set.max_visible_def && counted.size() / 2 < total) {
    return fail(TorvoError::invalid_input("Definition levels are shorter than the levels"));
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    const bool last = i + 1 == chunks.size();
    // A log of 0 means the rest: with 5000 values and 2048 covered, 2952.
    const uint64_t v = chunks[i].log_num_values == 0 ? num_values - covered
                                                     : uint64_t{1} << chunks[i].log_num_values;
    uint64_t end = pos;
    if (last) {
      // The last chunk also takes trailing levels that carry no value, which counting values would
      // leave behind.
      end = total;
    } else if (set.max_visible_def) {
      uint64_t seen = 0;
      // Stops right after the v-th visible entry. With max_visible_def 0, levels 0, 1, 0, 0 and v
      // = 2, the chunk ends after three entries.
      while (seen < v) {
        if (end >= total) {
          return fail(TorvoError::invalid_input("Definition levels ran out inside a chunk"));
        }
        if (level_at(counted.data(), end) <= *set.max_visible_def) ++seen;
        ++end;
      }
    } else {
      end = pos + v;
      if (end > total) return fail(TorvoError::invalid_input("Levels ran out inside a chunk"));
    }
    // Entries without a value can push a chunk past what the uint16_t num_levels holds.
    if (end - pos > UINT16_MAX) {
      return fail(TorvoError::invalid_input("A mini-block chunk holds more than 65,535 levels"));
    }
    TRY_ASSIGN(auto slice, set.levels.slice_bytes(2 * pos, 2 * (end - pos)));
    if (max_rep != 0) {
      uint64_t rows = 0;
      std::optional<uint64_t> last_start;
      for (uint64_t j = pos; j < end; ++j) {
        if (level_at(bytes, j) == max_rep) {
          // A row start ends the row before it; one at `pos` is handled through the previous
          // chunk's entry.
          if (j > pos) ++rows;
          last_start = j;
        }
      }
      uint64_t leftovers = 0;
      if (!last) leftovers = last_start ? end - *last_start : end - pos;
      // The previous chunk's leftover row turns out to have ended at the boundary. With max_rep 1
      // and chunks 1 0 1 0 | 1 0, the first entry is written as 1, 2 and corrected to 2, 0; the
      // last becomes 1, 0.
      if (i > 0 && end > pos && level_at(bytes, pos) == max_rep && index.back() != 0) {
        index[index.size() - 2] += 1;
        index.back() = 0;
      }
      if (last) ++rows;
      index.push_back(rows);
      index.push_back(leftovers);
    }
    TRY_ASSIGN(auto compressed, chosen.first->compress(level_block(slice)));
    out.chunks.push_back({std::move(compressed), static_cast<uint16_t>(end - pos)});
    covered += v;
    pos = end;
  }
  if (!index.empty()) out.repetition_index = TorvoBuffer::from_typed_vec(std::move(index));
  return out;
}

Result<std::pair<TorvoBuffer, pb21::CompressiveEncoding>> compress_levels_whole(
    std::shared_ptr<const std::vector<uint16_t>> levels, const CompressionStrategy& strategy) {
  TRY_ASSIGN(auto field, level_field());
  DataBlock block = level_block(TorvoBuffer::from_shared_values(std::move(levels)));
  TRY_ASSIGN(auto chosen, strategy.make_block_compressor(field, block));
  // Moves the block, so the strategy must have looked at it before.
  TRY_ASSIGN(auto buffer, chosen.first->compress(std::move(block)));
  return std::pair{std::move(buffer), std::move(chosen.second)};
}

Result<pb21::MiniBlockLayout> mini_block_layout(
    std::optional<pb21::CompressiveEncoding> rep, std::optional<pb21::CompressiveEncoding> def,
    pb21::CompressiveEncoding values, uint32_t repetition_index_depth, uint64_t num_buffers,
    std::optional<std::pair<pb21::CompressiveEncoding, uint64_t>> dictionary,
    std::span<const DefinitionMeaning> def_meaning, uint64_t num_items, bool has_large_chunk) {
  if (def_meaning.empty()) {
    return fail(TorvoError::internal("assertion failed: !def_meaning.is_empty()"));
  }
  pb21::MiniBlockLayout layout;
  if (rep) *layout.mutable_rep_compression() = std::move(*rep);
  if (def) *layout.mutable_def_compression() = std::move(*def);
  *layout.mutable_value_compression() = std::move(values);
  if (dictionary) {
    *layout.mutable_dictionary() = std::move(dictionary->first);
    layout.set_num_dictionary_items(dictionary->second);
  }
  for (auto m : def_meaning) {
    // For example, kNullableItem, code 2, is stored as 3.
    layout.add_layers(static_cast<pb21::RepdefLayer>(static_cast<int>(m) + 1));
  }
  layout.set_num_buffers(num_buffers);
  layout.set_repetition_index_depth(repetition_index_depth);
  layout.set_num_items(num_items);
  layout.set_has_large_chunk(has_large_chunk);
  return layout;
}

}  // namespace torvo::encoding
