/*
 * Reads a compressed posting list one block at a time, decoding a block only when a posting in it
 * is needed. A list is copied out of a batch row or shares the storage of another list, and the
 * cursor then walks it by posting index. Documents, frequencies and positions all go through the
 * same one-block cache, and decoded positions are dropped as soon as another block is loaded. The
 * cursor also keeps a separate block index that can run ahead of the current posting using block
 * headers alone; a seek that moves the cursor brings the two back together.
 */
#include "torvo/index/inverted/posting_cursor.h"

#include <fmt/format.h>

#include <algorithm>

namespace torvo::index {

namespace {

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// For stored data that contradicts itself. A block number out of range is a caller's mistake and
// is reported as an internal error instead.
TorvoError corrupt(std::string what, Location loc = Location::current()) {
  return TorvoError::index("corrupt posting list: " + what, loc);
}

}  // namespace

// Makes a second list over the same blocks and position stream without copying their bytes. The
// source must not be null. Scores, length, codecs and position offsets are copied.
CompressedPostingList CompressedPostingList::sharing(
    std::shared_ptr<const CompressedPostingList> list) {
  CompressedPostingList out;
  // When the source is itself sharing, its pointer is passed on, so repeated sharing does not
  // build a chain of owners. Otherwise the pointer aims at the source's own vector but owns the
  // whole source list, which keeps the blocks alive.
  out.shared_blocks = list->shared_blocks
                          ? list->shared_blocks
                          : std::shared_ptr<const std::vector<std::string>>(list, &list->blocks);
  out.max_score = list->max_score;
  out.length = list->length;
  out.tail_codec = list->tail_codec;
  if (list->shared_position_stream) {
    out.shared_position_stream = list->shared_position_stream;
  } else if (list->position_stream) {
    out.shared_position_stream = std::shared_ptr<const std::string>(list, &*list->position_stream);
  }
  out.position_block_offsets = list->position_block_offsets;
  out.positions_codec = list->positions_codec;
  return out;
}

// A caller that already has the score and length passes them as known, and the two columns holding
// them are then not read.
Result<CompressedPostingList> CompressedPostingList::from_row(const arrow::RecordBatch& batch,
                                                              int64_t row,
                                                              PostingTailCodec tail_codec,
                                                              PositionStreamCodec positions_codec,
                                                              std::optional<Stats> known) {
  auto column = [&](std::string_view name) -> const arrow::Array* {
    auto i = batch.schema()->index_of(name);
    return i ? batch.column(*i).get() : nullptr;
  };
  const auto* postings = column("_posting") ? column("_posting")->try_as<arrow::ListArray>() : nullptr;
  // The row is checked here, before any column is read at it.
  if (!postings || row < 0 || row >= batch.num_rows()) {
    return std::unexpected(corrupt("posting batch lacks its columns"));
  }
  if (!known) {
    const auto* scores =
        column("_max_score") ? column("_max_score")->try_as<arrow::Float32Array>() : nullptr;
    const auto* lengths =
        column("_length") ? column("_length")->try_as<arrow::UInt32Array>() : nullptr;
    if (!scores || !lengths) return std::unexpected(corrupt("posting batch lacks its columns"));
    known = Stats{scores->value(row), lengths->value(row)};
  }
  CompressedPostingList list;
  auto items = postings->value(row);
  const auto* blocks = items->try_as<arrow::LargeBinaryArray>();
  if (blocks == nullptr) return std::unexpected(corrupt("posting blocks are not binary"));
  // Copies each block's bytes, so the list does not depend on the batch afterwards.
  for (int64_t b = 0; b < blocks->length(); ++b) list.blocks.emplace_back(blocks->value(b));
  list.max_score = known->max_score;
  list.length = known->length;
  list.tail_codec = tail_codec;
  list.positions_codec = positions_codec;
  // The count must be the length divided by kBlockSize, rounded up, and 0 for an empty list. The
  // cursor relies on this: any index below the length then falls in an existing block.
  if (list.blocks.size() != (size_t{list.length} + kBlockSize - 1) / kBlockSize) {
    return std::unexpected(corrupt(fmt::format("{} blocks for {} postings", list.blocks.size(),
                                               list.length)));
  }
  // Positions are optional, and a list without them still loads. Once the stream is there, the
  // offsets must be too, since nothing else tells where a block's positions begin.
  if (const auto* stream = column("_compressed_position")) {
    const auto* s = stream->try_as<arrow::LargeBinaryArray>();
    const auto* o = column("_position_block_offset")
                        ? column("_position_block_offset")->try_as<arrow::ListArray>()
                        : nullptr;
    if (!s || !o) return std::unexpected(corrupt("position columns of the wrong type"));
    list.position_stream = std::string(s->value(row));
    auto offsets = o->value(row);
    const auto* u = offsets->try_as<arrow::UInt32Array>();
    if (!u) return std::unexpected(corrupt("position block offsets are not UInt32"));
    for (int64_t i = 0; i < u->length(); ++i) list.position_block_offsets.push_back(u->value(i));
  }
  return list;
}

// Makes the given block the decoded one. All reads of docs_ and freqs_ come after a call to this.
Result<void> PostingCursor::load_block(size_t block) {
  // An empty docs_ means that nothing is decoded yet, whatever cached_ holds.
  if (cached_ == block && !docs_.empty()) return {};
  if (block >= list_.num_blocks()) {
    return std::unexpected(TorvoError::internal(fmt::format("posting block {} of {}", block,
                                                            list_.num_blocks())));
  }
  docs_.clear();
  freqs_.clear();
  // The decoded positions were cut by the old block's frequencies, so they go out together with
  // them.
  cached_positions_block_.reset();
  const bool tail = block + 1 == list_.num_blocks() && list_.length % kBlockSize != 0;
  const auto bytes = span_of(list_.block(block));
  if (tail) {
    TRY(decompress_tail_block(bytes, list_.length % kBlockSize, list_.tail_codec, docs_, freqs_));
  } else {
    TRY(decompress_block(bytes, scratch_, docs_, freqs_));
  }
  cached_ = block;
  // Counts real decodes only; a hit in the cache returns before this.
  ++blocks_decoded_;
  return {};
}

// Past the end this gives kExhausted, not an error. In a list of 400 with blocks of 128, posting
// 300 is slot 44 of block 2.
Result<uint64_t> PostingCursor::doc() {
  if (index_ >= list_.length) return kExhausted;
  TRY(load_block(index_ / kBlockSize));
  const size_t slot = index_ % kBlockSize;
  // The length comes from the row and not from the block, so a block that decodes to fewer
  // postings has to be caught before indexing.
  if (slot >= docs_.size()) return std::unexpected(corrupt("a block holds too few postings"));
  return docs_[slot];
}

Result<uint32_t> PostingCursor::frequency() {
  if (index_ >= list_.length) return 0u;
  TRY(load_block(index_ / kBlockSize));
  const size_t slot = index_ % kBlockSize;
  if (slot >= freqs_.size()) return std::unexpected(corrupt("a block holds too few postings"));
  return freqs_[slot];
}

// Reads the first document from the compressed block and leaves the cache alone, so blocks can be
// compared with a target without decoding them.
Result<uint32_t> PostingCursor::block_first_doc(size_t block) const {
  if (block >= list_.num_blocks()) {
    return std::unexpected(TorvoError::internal(fmt::format("posting block {} of {}", block,
                                                            list_.num_blocks())));
  }
  const bool tail = block + 1 == list_.num_blocks() && list_.length % kBlockSize != 0;
  auto first = block_first_doc_of(span_of(list_.block(block)), tail, list_.tail_codec);
  if (!first && tail && list_.tail_codec == PostingTailCodec::kVarintDelta) {
    return std::unexpected(TorvoError::index("posting tail block should contain a valid first doc id: " +
                                             first.error().message()));
  }
  return first;
}

Result<float> PostingCursor::block_max_score(size_t block) const {
  if (block >= list_.num_blocks()) {
    return std::unexpected(TorvoError::internal(fmt::format("posting block {} of {}", block,
                                                            list_.num_blocks())));
  }
  // The namespace is needed because the plain name would find this method itself.
  return index::block_max_score(span_of(list_.block(block)));
}

// Moves to the first posting whose document is at or after the target, and does not move
// backwards. It picks the block from the first documents, then searches inside it. With blocks
// starting at 0, 500 and 900, target 600 decodes only block 1, unless that block ends before 600.
Result<void> PostingCursor::seek(uint64_t target) {
  if (index_ >= list_.length) return {};
  const uint32_t t = static_cast<uint32_t>(std::min<uint64_t>(target, UINT32_MAX));
  // Documents are numbered in 32 bits, so a target past them is past every posting: the cursor
  // is exhausted. Cut to its low 32 bits instead, it would land on some earlier document and a
  // scorer seeking past a candidate would meet documents it has passed.
  if (target > UINT32_MAX) {
    index_ = list_.length;
    block_index_ = index_ / kBlockSize;
    return {};
  }
  size_t block = index_ / kBlockSize;
  while (block + 1 < list_.num_blocks()) {
    TRY_ASSIGN(uint32_t first, block_first_doc(block + 1));
    // Strictly greater, because a block that starts exactly at the target holds it.
    if (first > t) break;
    ++block;
  }
  // Keeps the place when the block has not changed: at index 130 the block starts at 128, and the
  // cursor must not step back to it.
  index_ = std::max<uint64_t>(index_, uint64_t{block} * kBlockSize);
  while (true) {
    if (index_ >= list_.length) {
      // Rounding up to the next block can overshoot, as 300 postings would give 384, so the end is
      // set to the length exactly.
      index_ = list_.length;
      break;
    }
    TRY(load_block(index_ / kBlockSize));
    const size_t slot = index_ % kBlockSize;
    if (slot >= docs_.size()) return std::unexpected(corrupt("a block holds too few postings"));
    auto it = std::lower_bound(docs_.begin() + int64_t(slot), docs_.end(), t);
    if (it != docs_.end()) {
      index_ = (index_ / kBlockSize) * kBlockSize + uint64_t(it - docs_.begin());
      break;
    }
    // The target lies in the gap between two blocks, so the answer is the first posting of the
    // next block, if there is one.
    index_ = (index_ / kBlockSize + 1) * kBlockSize;
  }
  // Set from the posting again, even if shallow_advance had moved it further ahead.
  block_index_ = index_ / kBlockSize;
  return {};
}

// Moves only the block index, by reading block headers. The current posting stays where it is, so
// doc() still gives the same document.
Result<void> PostingCursor::shallow_advance(uint64_t target) {
  while (block_index_ + 1 < list_.num_blocks()) {
    TRY_ASSIGN(uint32_t first, block_first_doc(block_index_ + 1));
    if (first > target) break;
    ++block_index_;
  }
  return {};
}

// The last document number that can belong to the block at block_index_: if the next block starts
// at 900, this is 899. Empty for the last block, which has no such limit.
Result<std::optional<uint64_t>> PostingCursor::next_block_boundary() const {
  if (block_index_ + 1 >= list_.num_blocks()) return std::optional<uint64_t>();
  TRY_ASSIGN(uint32_t first, block_first_doc(block_index_ + 1));
  // Subtracting from an unsigned 0 would wrap to the largest value.
  return std::optional<uint64_t>(first == 0 ? 0 : first - 1);
}

// Gives an owned copy, for callers that keep the positions while the cursor moves on.
Result<std::vector<uint32_t>> PostingCursor::positions() {
  TRY_ASSIGN(auto view, positions_view());
  return std::vector<uint32_t>(view.begin(), view.end());
}

// The span points into the cursor's own buffer and is good only until positions of another block
// are decoded.
Result<std::span<const uint32_t>> PostingCursor::positions_view() {
  if (!list_.has_positions()) {
    return std::unexpected(TorvoError::invalid_input(
        "position is not found but required for phrase queries, try recreating the index with "
        "position"));
  }
  if (index_ >= list_.length) return std::span<const uint32_t>{};
  const size_t block = index_ / kBlockSize;
  // Must come first: the decoder below needs this block's frequencies, and loading a new block
  // clears the position cache tested next.
  TRY(load_block(block));
  if (cached_positions_block_ != block) {
    const auto& offsets = list_.position_block_offsets;
    const auto& stream = *list_.positions_bytes();
    // Offsets are checked before the stream is cut, since substr throws when its start lies beyond
    // the end.
    if (block >= offsets.size() || offsets[block] > stream.size()) {
      return std::unexpected(TorvoError::index(
          "shared position stream decoding should succeed: a block has no position offset"));
    }
    const size_t end = block + 1 < offsets.size() ? offsets[block + 1] : stream.size();
    if (end < offsets[block] || end > stream.size()) {
      return std::unexpected(TorvoError::index(
          "shared position stream decoding should succeed: position offsets are out of order"));
    }
    positions_.clear();
    auto decoded = decode_position_stream(
        span_of(std::string_view(stream).substr(offsets[block], end - offsets[block])), freqs_,
        list_.positions_codec, positions_);
    if (!decoded) {
      return std::unexpected(TorvoError::index("shared position stream decoding should succeed: " +
                                               decoded.error().message()));
    }
    // Running sums with one extra entry at the end. Frequencies 2, 1, 3 give 0, 2, 3, 6, so slot 1
    // covers the values from 2 up to but not including 3, and the last slot needs no special case.
    position_starts_.assign(1, 0);
    for (uint32_t f : freqs_) position_starts_.push_back(position_starts_.back() + f);
    cached_positions_block_ = block;
  }
  const size_t slot = index_ % kBlockSize;
  return std::span<const uint32_t>(positions_.data() + position_starts_[slot],
                                   position_starts_[slot + 1] - position_starts_[slot]);
}

}  // namespace torvo::index
