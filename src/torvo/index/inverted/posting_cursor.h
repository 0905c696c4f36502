// One token's compressed posting list as read from a posting batch row, and the forward-only
// cursor that walks it block by block for scoring: seeks, block maxima, block boundaries and
// the current document's positions.
//
//   TRY_ASSIGN(auto list, CompressedPostingList::from_row(batch, row, tail, positions_codec));
//   PostingCursor c(std::move(list));
//   TRY(c.seek(100));  c.doc();  c.frequency();  c.shallow_advance(500);  c.current_max_score();
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/index/inverted/codec.h"

namespace torvo::index {

struct CompressedPostingList {
  std::vector<std::string> blocks;  // full blocks, then the tail block
  // The same blocks shared with the index cache, in place of `blocks`.
  std::shared_ptr<const std::vector<std::string>> shared_blocks;
  float max_score = 0;
  uint32_t length = 0;
  PostingTailCodec tail_codec = PostingTailCodec::kFixed32;
  // Shared position stream, when the list has one.
  std::optional<std::string> position_stream;
  // The same stream shared with the index cache, in place of a copy.
  std::shared_ptr<const std::string> shared_position_stream;
  std::vector<uint32_t> position_block_offsets;
  PositionStreamCodec positions_codec = PositionStreamCodec::kPackedDelta;

  // A list's maximum score and length, which a reader holds for every token of its file.
  struct Stats {
    float max_score = 0;
    uint32_t length = 0;
  };
  // Row `row` of a batch with `_posting`, `_max_score`, `_length` and, when present,
  // `_compressed_position` and `_position_block_offset`. With `known` the batch needs neither
  // `_max_score` nor `_length`.
  static Result<CompressedPostingList> from_row(const arrow::RecordBatch& batch, int64_t row,
                                                PostingTailCodec tail_codec,
                                                PositionStreamCodec positions_codec,
                                                std::optional<Stats> known = std::nullopt);
  // A list that shares the blocks and position stream of `list` instead of copying them.
  static CompressedPostingList sharing(std::shared_ptr<const CompressedPostingList> list);
  const std::vector<std::string>& block_list() const { return shared_blocks ? *shared_blocks : blocks; }
  size_t num_blocks() const { return block_list().size(); }
  const std::string& block(size_t b) const { return block_list()[b]; }
  bool has_positions() const { return shared_position_stream || position_stream; }
  const std::string* positions_bytes() const {
    return shared_position_stream ? shared_position_stream.get()
                                  : (position_stream ? &*position_stream : nullptr);
  }
};

// Walks compressed posting lists only: plain lists of row ids (an older layout) become lists
// of document numbers when their partition is loaded, so one cursor serves both.
class PostingCursor {
 public:
  static constexpr uint64_t kExhausted = UINT64_MAX;

  explicit PostingCursor(CompressedPostingList list) : list_(std::move(list)) {}

  uint64_t list_length() const { return list_.length; }
  uint64_t index() const { return index_; }
  uint64_t block_index() const { return block_index_; }
  // The current document, kExhausted past the end.
  Result<uint64_t> doc();
  Result<uint32_t> frequency();
  // To the first posting whose document is at least `target`; never backwards.
  Result<void> seek(uint64_t target);
  Result<uint32_t> block_first_doc(size_t block) const;
  Result<float> block_max_score(size_t block) const;
  // Moves the reported block ahead while the next block starts at or before `target`.
  Result<void> shallow_advance(uint64_t target);
  Result<std::optional<uint64_t>> next_block_boundary() const;
  Result<float> current_max_score() const { return block_max_score(block_index_); }
  // Positions of the current document.
  Result<std::vector<uint32_t>> positions();
  // The same without a copy; valid until the cursor moves.
  Result<std::span<const uint32_t>> positions_view();
  // Blocks decoded so far (for checks that skipped blocks stay undecoded).
  uint64_t blocks_decoded() const { return blocks_decoded_; }

 private:
  Result<void> load_block(size_t block);

  CompressedPostingList list_;
  uint64_t index_ = 0;
  uint64_t block_index_ = 0;
  std::optional<size_t> cached_;
  std::vector<uint32_t> docs_, freqs_;
  std::array<uint32_t, kBlockSize> scratch_;
  std::optional<size_t> cached_positions_block_;
  std::vector<uint32_t> positions_;
  std::vector<size_t> position_starts_;
  uint64_t blocks_decoded_ = 0;
};

}  // namespace torvo::index
