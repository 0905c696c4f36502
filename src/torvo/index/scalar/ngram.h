// N-gram index: for every trigram of ASCII letters and digits found in a text column, the row ids
// of the rows whose (lower-cased, ASCII-folded) value contains it. It answers `contains(col, s)`
// with a superset of the matching rows, which the caller rechecks.
//
//   TRY(train_ngram_index(stream, *store));           // `value` Utf8/LargeUtf8, `_rowid` UInt64
//   TRY_ASSIGN(auto index, NGramIndex::load(store, cache));
//   index->search(TextQuery("needle"), &metrics);     // kAtMost rows, or kAtLeast {} when the
//                                                     // text has no trigram to look for
//
// On disk the index is one file, "ngram_postings.torvo": one row per token, ascending by token,
// with the token code (UInt32) and its posting list (Binary: the 64-bit portable Roaring form).
// Training spills each partition's postings into "spill-<id>.torvo" files of the same layout in
// a temporary directory and merges them pairwise into the final file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "torvo/cache/cache_keys.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/index/expression.h"
#include "torvo/index/frag_reuse.h"
#include "torvo/index/scalar_index.h"

namespace torvo::sql {
class TempDir;
}

namespace torvo::index {

inline constexpr std::string_view kNGramPostingsFile = "ngram_postings.torvo";
inline constexpr std::string_view kNGramDetailsUrl = "/torvo.table.NGramIndexDetails";
// Rows read and decoded per step of a posting file stream, and written per final batch.
inline constexpr uint64_t kPostingChunkRows = 64;
// Largest partition count: the partition rule divides 1406 by it.
inline constexpr uint32_t kMaxNGramPartitions = 1406;

// ---- tokens -----------------------------------------------------------------------------------

// The code of a trigram of three ASCII letters or digits: v(b0) * 1369 + v(b1) * 37 + v(b2),
// digits 1-10, lower-case letters 11-36, upper-case letters (b - 86) mod 256. Code 0 stands for
// a null value.
uint32_t encode_ngram(std::string_view gram);
// Lower-cased, then folded to ASCII when anything non-ASCII is left.
std::string normalize_ngram_text(std::string_view text);
// The codes of every run of three ASCII letters or digits of normalised text, left to right,
// repeats kept.
std::vector<uint32_t> ngram_codes(std::string_view normalized);
// The partition of a token among `partitions` (1..1406): (token / (1406 / P)) mod P.
uint32_t ngram_partition(uint32_t token, uint32_t partitions);

// ---- settings -----------------------------------------------------------------------------------

// TORVO_NGRAM_TOKENS_PER_SPILL (default 1,000,000,000), read once.
Result<uint64_t> ngram_tokens_per_spill();
// TORVO_NGRAM_NUM_PARTITIONS (default the larger of 128 and four times the CPU threads, at most
// 1406), read once.
Result<uint32_t> ngram_num_partitions();
// TORVO_NGRAM_TOKENIZE_PARALLELISM (default 8, at least 1), read once.
Result<size_t> ngram_tokenize_parallelism();
// The parsers behind them, for their own tests (`text` null: the variable is absent).
Result<uint64_t> parse_ngram_tokens_per_spill(const char* text);
Result<uint32_t> parse_ngram_num_partitions(const char* text, unsigned cpu_threads);
Result<size_t> parse_ngram_tokenize_parallelism(const char* text);

// ---- posting lists ------------------------------------------------------------------------------

// A set of 64-bit row ids: high 32 bits -> bitmap of the low 32 bits; no empty bitmap is kept.
class PostingList {
 public:
  void add(uint64_t id);
  bool contains(uint64_t id) const;
  void union_in_place(const PostingList& other);
  void intersect_in_place(const PostingList& other);
  uint64_t cardinality() const;
  bool empty() const { return parts_.empty(); }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [high, bits] : parts_) {
      for (uint32_t low : bits) f((uint64_t{high} << 32) | low);
    }
  }
  const std::map<uint32_t, RoaringBitmap>& parts() const { return parts_; }

  // The 64-bit portable form: count (u64), then per part its key (u32) and its bitmap.
  size_t serialized_size() const;
  std::string serialize() const;
  // Failures carry the decoder's text: "failed to fill whole buffer", "unknown cookie value",
  // "size is greater than supported", "container keys are not sorted", "run container with
  // zero runs". Never reads outside `bytes`.
  static Result<PostingList> deserialize(std::span<const uint8_t> bytes);

  RowAddrTreeMap to_row_addrs() const;
  friend bool operator==(const PostingList&, const PostingList&) = default;

 private:
  std::map<uint32_t, RoaringBitmap> parts_;
};

// Internal "Error deserializing ngram list: <decoder text>" on failure.
Result<PostingList> decode_ngram_list(std::span<const uint8_t> bytes);

// ---- posting files ------------------------------------------------------------------------------

// `tokens` UInt32 (nullable), `posting_list` Binary (not null); no metadata.
const arrow::SchemaRef& ngram_postings_schema();
std::string spill_file_name(uint64_t id);

// Consecutive rows of a posting file, decoded.
struct PostingChunk {
  std::shared_ptr<const arrow::UInt32Array> tokens;
  std::vector<PostingList> lists;
  size_t size() const { return lists.size(); }
};
Result<arrow::RecordBatch> chunk_to_batch(PostingChunk chunk);
Result<PostingChunk> chunk_from_batch(const arrow::RecordBatch& batch);
// `head` with its list, then `rest` tokens with their lists.
PostingChunk chunk_with_head(uint32_t head, PostingList head_list,
                             std::span<const uint32_t> rest_tokens,
                             std::vector<PostingList> rest_lists);

// A posting file read in chunks of at most 64 rows; after an error it ends.
class PostingChunkStream {
 public:
  explicit PostingChunkStream(std::shared_ptr<const IndexFileReader> reader);
  Result<std::optional<PostingChunk>> next();

 private:
  std::shared_ptr<const IndexFileReader> reader_;
  uint64_t num_rows_ = 0;
  uint64_t next_row_ = 0;
  bool ended_ = false;
};

Result<PostingChunkStream> open_spill_stream(IndexStore& store, uint64_t id);
// The rows of both streams by ascending token, lists of equal tokens united, written to `writer`,
// which is then finished.
Result<void> merge_posting_streams(PostingChunkStream a, PostingChunkStream b,
                                   IndexWriter& writer);
// Merges spill `first` and spill `second` into spill `output`, then deletes both inputs.
Result<void> merge_spill_pair(IndexStore& spill_store, uint64_t first, uint64_t second,
                              uint64_t output);

// ---- training -----------------------------------------------------------------------------------

// One (token, row id) per trigram occurrence of a value, split by partition; null values give
// (0, row id) in partition 0.
using TokenPairs = std::vector<std::pair<uint32_t, uint64_t>>;
Result<std::vector<TokenPairs>> tokenize_ngram_batch(const arrow::RecordBatch& batch,
                                                     uint32_t partitions);

// The accumulated postings of one partition and its spill file.
struct NGramPartition {
  uint64_t id = 0;  // the spill file's id; partition i has id i + 1
  uint64_t tokens_per_spill = 0;
  uint64_t pairs_since_spill = 0;
  std::map<uint32_t, PostingList> tokens_map;
  bool has_spill = false;

  // Adds the pairs; spills once `tokens_per_spill` pairs were taken since the last spill.
  Result<void> add_pairs(const TokenPairs& pairs, IndexStore& spill_store);
  // Writes the held postings into the spill file (merging with what it holds); returns
  // whether the spill file exists.
  Result<bool> spill(IndexStore& spill_store);
};

class NGramIndexBuilder {
 public:
  // A builder with an empty scratch directory of its own (removed with the builder) and the
  // process-wide settings.
  static Result<NGramIndexBuilder> make();
  // The same with explicit settings (partitions 1..1406, parallelism at least 1).
  static Result<NGramIndexBuilder> make(uint64_t tokens_per_spill, uint32_t partitions,
                                        size_t tokenize_parallelism);

  // Tokenizes the stream (`value` Utf8/LargeUtf8 and `_rowid` UInt64, found by name) into the
  // partitions' spill files; the ids of the spill files, ascending.
  Result<std::vector<uint64_t>> train(BatchStream& data);
  // Merges the spill files, and `old_store`'s postings when given, into `dest`'s
  // "ngram_postings.torvo".
  Result<void> write_postings(const std::vector<uint64_t>& spill_ids, IndexStore& dest,
                              IndexStore* old_store);

  IndexStore& spill_store() { return *spill_store_; }

 private:
  NGramIndexBuilder() = default;

  std::shared_ptr<sql::TempDir> tmpdir_;
  IndexStoreRef spill_store_;
  uint64_t tokens_per_spill_ = 0;
  uint32_t partitions_ = 1;
  size_t tokenize_parallelism_ = 1;
};

Result<void> train_ngram_index(BatchStream& data, IndexStore& store);

// ---- queries ------------------------------------------------------------------------------------

// `contains(column, 'text')`.
class TextQuery final : public ScalarQuery {
 public:
  explicit TextQuery(std::string substring) : substring_(std::move(substring)) {}
  const std::string& substring() const { return substring_; }
  std::string debug_string() const override;
  std::string format_for_column(const std::string& column) const override;
  query::ExprRef to_sql_expr(const std::string& column) const override;
  bool query_equals(const ScalarQuery& other) const override;

 private:
  std::string substring_;
};

// Answers `contains(column, <text literal>)`.
class TextQueryParser final : public IndexQueryParser {
 public:
  TextQueryParser(std::string index_name, bool needs_recheck)
      : index_name_(std::move(index_name)), needs_recheck_(needs_recheck) {}
  std::string debug_string() const override;
  std::optional<IndexedFilter> parse_function(const std::string& column,
                                              const arrow::DataType& data_type,
                                              const query::ScalarFunction& call) const override;

 private:
  std::string index_name_;
  bool needs_recheck_;
};

// ---- loaded index -------------------------------------------------------------------------------

struct NGramPostingList {
  PostingList bitmap;
  // The serialised size plus 32.
  static uint64_t cache_entry_size(const NGramPostingList& list);
  uint64_t deep_size_within(DeepSizeContext&) const { return bitmap.serialized_size(); }
};

// Token -> row of the posting file: (token, row) pairs ascending by token, 8 bytes a slot.
// A sorted vector rather than a hash map: it holds exactly the 8 bytes a slot that the index
// cache weighs the loaded index by (a hash map's nodes and buckets would hold several times
// that, unweighed), it is built in one pass over the file's tokens, which the posting file
// stores ascending, and a search looks up only the few grams of its query text.
class NGramTokenMap {
 public:
  using Entry = std::pair<uint32_t, uint32_t>;
  // From the posting file's tokens in row order; a token found twice keeps its later row.
  static NGramTokenMap from_rows(const arrow::UInt32Array& tokens);
  std::optional<uint32_t> find(uint32_t token) const;
  size_t size() const { return entries_.size(); }
  // Slots held, used or free.
  size_t capacity() const { return entries_.capacity(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Queries are cut into n-grams by ngram_codes, a free function with no settings, so the index
// holds no tokenizer of its own: every index of this kind cuts text the same way.
class NGramIndex final : public ScalarIndex {
 public:
  static Result<std::shared_ptr<NGramIndex>> load(
      IndexStoreRef store, const TorvoCache& cache,
      std::shared_ptr<const FragReuseIndex> frag_reuse = nullptr);

  IndexType index_type() const override { return IndexType::kNGram; }
  Result<SearchResult> search(const ScalarQuery& query, IndexSearchMetrics* metrics) override;
  // {"num_ngrams": <distinct tokens>}.
  Result<std::string> statistics() override;
  // Posting lists are read when a search needs them; nothing to load ahead.
  Result<void> prewarm() override { return {}; }
  Result<RoaringBitmap> calculate_included_frags() override;
  using ScalarIndex::update;
  Result<void> update(BatchStream& new_data, IndexStore& dest,
                      const RetainedRowFilter* retained) override;
  Result<void> remap(const RowAddrMapping& mapping, IndexStore& dest) override;

  std::string debug_string() const override;
  // The posting list in row `row` of the posting file, through the index cache.
  Result<std::shared_ptr<const NGramPostingList>> load_list(uint32_t row,
                                                            IndexSearchMetrics* metrics) const;
  const NGramTokenMap& tokens() const { return tokens_; }
  // The record and 8 bytes a slot of the token map; the list reader, the posting lists (cache
  // entries of their own) and the store are not counted.
  uint64_t shallow_size() const override { return sizeof(NGramIndex); }
  uint64_t deep_size_within(DeepSizeContext&) const override {
    return tokens_.capacity() * sizeof(NGramTokenMap::Entry);
  }

 private:
  NGramIndex() = default;
  Result<NGramPostingList> read_list(uint32_t row) const;

  NGramTokenMap tokens_;
  std::shared_ptr<const IndexFileReader> list_reader_;
  WeakTorvoCache cache_ = WeakTorvoCache::from_cache(TorvoCache::disabled());
  std::shared_ptr<const FragReuseIndex> frag_reuse_;
  IndexStoreRef store_;
  uint64_t io_parallelism_ = 1;
};

// The row ids of `list` moved through `mapping` (absent: kept; mapped to nothing: dropped).
PostingList remap_posting_list(const PostingList& list, const RowAddrMapping& mapping);

}  // namespace torvo::index

template <>
struct torvo::CacheValueOf<torvo::NGramPostingListKey> {
  using type = torvo::index::NGramPostingList;
};
