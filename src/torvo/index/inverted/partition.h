// The three files of a full-text partition and their loading: the tokens file (token -> id),
// the invert file (one posting list per token id) and the docs file (row id and token count
// per document). A partitioned index names them "part_<id>_tokens.torvo" and so on; the
// older single-partition layout uses the bare names, keeps the parameters in the tokens
// file's "tokenizer" metadata, and its invert file holds one row per posting keyed by row id
// (`_rowid`, `_frequency`, optional `_position`), each token's run starting at its entry of the
// "offsets" metadata. Such lists are translated on load into the document ids of the docs file
// and compressed like current lists, so search, update and remap treat both layouts alike.
//
//   TRY(write_partition_files(*store, 12, std::move(tokens), docs, posting_batches, format,
//                             {with_positions, version}));
//   TRY_ASSIGN(auto part, InvertedPartition::load(store, 12, format, frag_reuse));
//   TRY_ASSIGN(auto list, part.postings->posting_list(*part.tokens.get("hello")));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/cache/cache_keys.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/index/frag_reuse.h"
#include "torvo/index/scalar_index.h"
#include "torvo/index/inverted/doc_set.h"
#include "torvo/index/inverted/params.h"
#include "torvo/index/inverted/posting_builder.h"
#include "torvo/index/inverted/posting_cursor.h"
#include "torvo/index/inverted/token_set.h"

namespace torvo::index {

// "part_<id>_<kind>.torvo", or "<kind>.torvo" without an id. `kind`: tokens, invert, docs.
std::string partition_file_name(std::optional<uint64_t> partition, std::string_view kind);

enum class PositionsKind : uint8_t {
  kSharedVarint = 0,
  kSharedPacked = 1,
  kNone = 2,
  kPerDocument = 3,
};

// A token's posting list as the index cache keeps it ("postings-<token>"), without positions.
struct CachedPostings {
  CompressedPostingList list;
  uint64_t deep_size_within(DeepSizeContext&) const;
};
// A token's shared position stream as the index cache keeps it ("positions-<token>"). It has
// one form: per-document positions of older files are re-encoded into a packed stream when read
// (the same positions decode from it), so phrase matching walks a single layout. The stream's
// codec is not kept here: it is the reader's, one for all of its tokens.
struct CachedPositions {
  std::string stream;
  std::vector<uint32_t> block_offsets;
  uint64_t deep_size_within(DeepSizeContext&) const;
};

// One token's list of the older row-keyed layout, as stored: row ids, frequencies, and per
// posting its positions when asked for and present.
struct PlainPostingList {
  std::vector<uint64_t> row_ids;
  std::vector<float> frequencies;
  std::optional<float> max_score;
  std::optional<std::vector<std::vector<uint32_t>>> positions;
};

// What a row-keyed invert file needs to name documents: the partition's documents, and every
// stored row id with its document id (ascending by row id; for a row listed twice the later
// document).
struct LegacyDocuments {
  DocSet docs;
  std::vector<std::pair<uint64_t, uint32_t>> by_row;
  std::optional<uint32_t> doc_of(uint64_t row_id) const;
};

// An opened invert file: its layout, read from the schema, and the per-list statistics.
class InvertedListReader {
 public:
  // Posting lists and positions read later go through `cache` (a weak handle).
  static Result<std::shared_ptr<InvertedListReader>> try_new(
      std::shared_ptr<const IndexFileReader> reader,
      const TorvoCache& cache = TorvoCache::disabled());

  PositionsKind positions_kind() const { return positions_; }
  PostingTailCodec tail_codec() const { return tail_; }
  bool legacy() const { return offsets_.has_value(); }
  uint64_t num_tokens() const;
  // Row-keyed files: the first row of each token's run.
  const std::optional<std::vector<uint64_t>>& offsets() const { return offsets_; }
  // Per list its highest score: always in the current form, when the metadata has them in the
  // row-keyed form.
  std::optional<std::vector<float>> max_scores() const {
    if (offsets_ && !has_max_scores_) return std::nullopt;
    return max_scores_;
  }
  // The number of postings of `token` (0 outside the file).
  uint64_t posting_len(uint32_t token) const;
  // Rows [first, second) of the token's entries.
  std::pair<uint64_t, uint64_t> token_rows(uint32_t token) const;
  std::optional<float> max_score(uint32_t token) const;
  std::optional<uint32_t> length(uint32_t token) const;
  // Row-keyed files: the token's rows as stored.
  Result<PlainPostingList> plain_posting_list(uint32_t token, bool with_positions) const;
  // Row-keyed files: the documents their row ids are translated into (set once, before the
  // reader is shared).
  void set_legacy_documents(std::shared_ptr<const LegacyDocuments> documents) {
    legacy_docs_ = std::move(documents);
  }
  // The token's list of the current layout, with its shared position stream when it has one.
  Result<CompressedPostingList> posting_list(uint32_t token, bool with_positions) const;
  // The same through the index cache: concurrent loads of one token share one read; the
  // positions are cached apart and attached to a copy when `phrase` asks for them.
  Result<CompressedPostingList> load_postings(uint32_t token, bool phrase,
                                              IndexSearchMetrics* metrics) const;
  Result<std::shared_ptr<const CachedPositions>> load_positions(uint32_t token) const;
  // Every posting list into the index cache from one read of the file, replacing entries of the
  // same token; positions are left to the first phrase that needs them.
  Result<void> prewarm() const;

  // The per-list statistics by capacity (offsets 8 bytes, maximum scores and lengths 4) and the
  // documents of a row-keyed file (once per measurement); the lists are cache entries.
  uint64_t deep_size_within(DeepSizeContext& ctx) const;

 private:
  Result<CompressedPostingList> read_postings(uint32_t token) const;
  // The current layout's statistics of a token below num_tokens(), as read with the file.
  CompressedPostingList::Stats stats(uint32_t token) const {
    return {max_scores_[token], lengths_[token]};
  }
  Result<CachedPositions> read_positions(uint32_t token) const;
  // A row-keyed list in document order: (document, frequency, positions) per posting.
  struct Translated {
    uint32_t doc;
    uint32_t frequency;
    std::vector<uint32_t> positions;
  };
  Result<std::vector<Translated>> translated(uint32_t token, bool with_positions) const;
  Result<std::vector<Translated>> translate(PlainPostingList plain, uint32_t token) const;
  Result<CompressedPostingList> compress(const std::vector<Translated>& entries) const;
  Result<CompressedPostingList> read_legacy_postings(uint32_t token) const;
  // Rows [first, end) of a batch of the row-keyed columns as the token's list.
  Result<PlainPostingList> plain_from_rows(const arrow::RecordBatch& batch, int64_t first,
                                           int64_t end, bool positions, uint32_t token) const;

  std::shared_ptr<const IndexFileReader> reader_;
  WeakTorvoCache cache_ = WeakTorvoCache::from_cache(TorvoCache::disabled());
  std::optional<std::vector<uint64_t>> offsets_;
  std::shared_ptr<const LegacyDocuments> legacy_docs_;
  std::vector<float> max_scores_;
  bool has_max_scores_ = false;
  std::vector<uint32_t> lengths_;
  PostingTailCodec tail_ = PostingTailCodec::kFixed32;
  PositionsKind positions_ = PositionsKind::kNone;
};

// A partition's data: its tokens, postings and documents. Its id sits with the index's list
// of partitions, and its store and token-set format are the index's, held once for all of
// them; the debug text still shows them in the partition's own order.
struct InvertedPartition {
  TokenSet tokens;
  std::shared_ptr<InvertedListReader> postings;
  DocSet docs;

  // The files of partition `id`, in the order tokens, invert, docs.
  // Posting lists are cached under a prefix of the partition's own.
  static Result<InvertedPartition> load(const IndexStoreRef& store, uint64_t id,
                                        TokenSetFormat format,
                                        const std::shared_ptr<const FragReuseIndex>& frag_reuse,
                                        const TorvoCache& cache = TorvoCache::disabled());
};

// The form of a partition's posting file, which the file has even with no posting list in it:
// the partition's own settings, so that the index's version and later partitions follow them.
struct PostingFileForm {
  bool with_positions = false;
  FtsFormatVersion version = FtsFormatVersion::kV1;
};

Result<void> write_partition_files(IndexStore& store, uint64_t id, TokenSet tokens,
                                   const DocSet& docs,
                                   const std::vector<arrow::RecordBatch>& postings,
                                   TokenSetFormat format, PostingFileForm form);
// The same with the posting batches handed over one at a time in row order by `next_batch`
// (nothing once there are no more), so the invert file is written while later batches are still
// being encoded. An error from `next_batch` ends the write with that error.
Result<void> write_partition_files(
    IndexStore& store, uint64_t id, TokenSet tokens, const DocSet& docs,
    const std::function<Result<std::optional<arrow::RecordBatch>>()>& next_batch,
    TokenSetFormat format, PostingFileForm form);

// The single-partition layout: parameters (the default record without a "tokenizer" key) and
// tokens.
Result<std::pair<InvertedIndexParams, TokenSet>> load_legacy_tokens(IndexStore& store);
// Its tokens, invert file and documents as one partition: document ids are the docs file's row
// order, row ids go through `frag_reuse`, and posting lists are read through `cache`.
Result<InvertedPartition> load_legacy_partition(
    const IndexStoreRef& store, const std::shared_ptr<const FragReuseIndex>& frag_reuse,
    const TorvoCache& cache = TorvoCache::disabled());

}  // namespace torvo::index

template <>
struct torvo::CacheValueOf<torvo::PostingsKey> {
  using type = torvo::index::CachedPostings;
};
template <>
struct torvo::CacheValueOf<torvo::PositionsKey> {
  using type = torvo::index::CachedPositions;
};
