// The in-memory posting list of one token of a partition being built, compressed every 128
// documents, with exact accounting of the bytes it holds, and the batch of posting lists the
// partition's invert file is written from.
//
//   PostingListBuilder list(/*with_positions=*/true, PostingTailCodec::kVarintDelta);
//   list.add(doc, positions);                       // or add_position()... finish_doc(doc)
//   PostingBatchBuilder batch(/*with_positions=*/true, FtsFormatVersion::kV2);
//   TRY(std::move(list).finish_into(docs, batch));
//   TRY_ASSIGN(auto record_batch, batch.finish());
//
// Columns: `_posting` (list of LargeBinary blocks), `_max_score` Float32, `_length` UInt32, and
// with positions `_position` (format 1: per document a list of LargeBinary chunks) or
// `_compressed_position` LargeBinary with `_position_block_offset` (list of UInt32) (format 2).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "torvo/index/inverted/codec.h"
#include "torvo/index/inverted/doc_set.h"

namespace torvo::index {

class PostingBatchBuilder;

// BM25 parameters of block maximum scores.
inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

class PostingListBuilder {
 public:
  PostingListBuilder(bool with_positions, PostingTailCodec tail_codec)
      : with_positions_(with_positions), tail_codec_(tail_codec) {}

  // One document, ascending ids, each once: its frequency, or its positions (non-decreasing).
  void add(uint32_t doc, uint32_t frequency);
  Result<void> add(uint32_t doc, std::span<const uint32_t> positions);
  // Streaming: positions of document `doc` one at a time; true when this opened the document.
  Result<bool> add_position(uint32_t doc, uint32_t position);
  Result<void> finish_doc(uint32_t doc);

  uint32_t len() const { return length_; }
  // Counted in 64 bits: one token's list in a partition cut by a memory limit past 4 GiB can
  // pass 2^32 bytes, which a 32-bit count could only wrap or end the process on.
  uint64_t memory_size() const { return memory_size_; }
  // Positions of the open block's documents, in document order.
  Result<std::vector<uint32_t>> tail_positions() const;
  // Every posting so far in document order: (document, frequency, positions; positions empty
  // without them). Stops at the first error `f` returns.
  Result<void> for_each_posting(
      const std::function<Result<void>(uint32_t, uint32_t, std::span<const uint32_t>)>& f) const;
  // Appends every posting of `other`, whose documents all follow this list's, with its document
  // ids moved up by `shift`.
  Result<void> append_list(const PostingListBuilder& other, uint32_t shift);
  // Appends the list as one row: block maximum scores from `docs`.
  Result<void> finish_into(const DocSet& docs, PostingBatchBuilder& batch) &&;

 private:
  struct Container {
    std::vector<uint32_t> offsets;
    std::string data;
    uint64_t footprint() const { return offsets.capacity() * 4 + data.capacity(); }
  };
  // A container held out of line and copied with its list: most lists never fill a block, and
  // a partition holds one list per token, so a list without containers stays small to make,
  // move and grow a vector of.
  class HeldContainer {
   public:
    HeldContainer() = default;
    HeldContainer(const HeldContainer& o) : held_(copy_of(o)) {}
    HeldContainer& operator=(const HeldContainer& o) {
      if (this != &o) held_ = copy_of(o);
      return *this;
    }
    HeldContainer(HeldContainer&&) noexcept = default;
    HeldContainer& operator=(HeldContainer&&) noexcept = default;
    explicit operator bool() const { return held_ != nullptr; }
    void emplace() { held_ = std::make_unique<Container>(); }
    Container& operator*() { return *held_; }
    const Container& operator*() const { return *held_; }
    Container* operator->() { return held_.get(); }
    const Container* operator->() const { return held_.get(); }

   private:
    static std::unique_ptr<Container> copy_of(const HeldContainer& o) {
      return o.held_ ? std::make_unique<Container>(*o.held_) : nullptr;
    }
    std::unique_ptr<Container> held_;
  };

  void flush_block();
  void charge(int64_t delta);
  uint64_t stream_footprint() const;
  // Appends one value to the open position stream, packing a full group; charges nothing.
  void append_stream_value(uint32_t value);
  // The same for several values.
  void append_stream_values(std::span<const uint32_t> values);
  // The position stream's stored values (each document's first position, then its gaps) of
  // block `block` (the open block when past the flushed ones), `total` of them.
  Result<void> stream_values(size_t block, uint64_t total, std::vector<uint32_t>& out) const;
  // Charges the open position stream's growth since it measured `footprint_before`.
  void charge_stream_growth(uint64_t footprint_before);
  void push_position(uint32_t value);
  // One document's positions: the first, then the gaps.
  void push_document_positions(std::span<const uint32_t> positions);

  std::vector<std::pair<uint32_t, uint32_t>> block_;
  std::string stream_bytes_;
  std::vector<uint32_t> stream_pending_;
  std::optional<uint32_t> open_doc_;
  std::optional<uint32_t> last_position_;
  uint32_t open_frequency_ = 0;
  HeldContainer postings_;
  HeldContainer positions_;
  uint64_t memory_size_ = 0;
  int64_t stream_charged_ = 0;  // what the open position stream's growth was charged
  uint32_t length_ = 0;
  bool with_positions_;
  PostingTailCodec tail_codec_;
};

class PostingBatchBuilder {
 public:
  PostingBatchBuilder(bool with_positions, FtsFormatVersion version)
      : with_positions_(with_positions), version_(version) {
    reset();
  }
  uint64_t num_rows() const { return lengths_.size(); }
  arrow::SchemaRef schema() const;
  // The rows so far as one batch; the builder starts afresh.
  Result<arrow::RecordBatch> finish();

 private:
  friend class PostingListBuilder;
  void reset();

  bool with_positions_;
  FtsFormatVersion version_;
  // The columns' buffers as they will be handed over: every offsets vector starts at 0.
  // `_posting`: block bytes, the end of each block, the end (in blocks) of each row.
  std::string posting_data_;
  std::vector<int64_t> posting_item_ends_;
  std::vector<int32_t> posting_rows_;
  std::vector<float> max_scores_;
  std::vector<uint32_t> lengths_;
  // Format 1: chunk bytes, the end of each chunk, of each document (in chunks), of each row (in
  // documents).
  std::string legacy_data_;
  std::vector<int64_t> legacy_item_ends_;
  std::vector<int32_t> legacy_doc_ends_;
  std::vector<int32_t> legacy_rows_;
  // Format 2: the streams, the end of each; the block offsets, the end of each row's.
  std::string stream_data_;
  std::vector<int64_t> stream_ends_;
  std::vector<uint32_t> block_offsets_;
  std::vector<int32_t> block_rows_;
};

// One document's positions in the per-posting layout, as chunks.
Result<std::vector<std::string>> legacy_position_chunks(uint32_t frequency,
                                                        const std::vector<uint32_t>* positions);

}  // namespace torvo::index
