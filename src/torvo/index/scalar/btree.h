// B-tree index: a page file of (value, row id) sorted by value, cut into pages of `batch_size`
// rows, and a lookup file with one (min, max, null_count, page_idx) row per page. Loading reads
// the lookup only; a search reads the pages the lookup selects, through the index cache.
//
//   TRY(train_btree_index(stream, *store, 4096));          // any row order
//   TRY_ASSIGN(auto index, BTreeIndex::load(store, cache));
//   TRY_ASSIGN(auto result, index->search(*SargableQuery::equals(v), &metrics));
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/cache/cache_keys.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/index/orderable_scalar.h"
#include "torvo/index/scalar_index.h"

namespace torvo::index {

inline constexpr std::string_view kBTreePagesFile = "page_data.torvo";
inline constexpr std::string_view kBTreeLookupFile = "page_lookup.torvo";
inline constexpr uint64_t kDefaultBTreeBatchSize = 4096;

// "part_<id>_<base>".
std::string partition_file_name(uint64_t id, std::string_view base);
Result<uint64_t> parse_partition_id(std::string_view name);

struct PageRecord {
  OrderableScalarValue max;
  uint32_t page_number = 0;
  // "PageRecord { max: OrderableScalarValue(Int64(4)), page_number: 0 }".
  std::string debug_string() const;
};

// "Int64(4)", "Utf8(\"a\")", "Int64(NULL)": the type's name and the value.
std::string scalar_debug_string(const query::ScalarValue& value);

struct PageCandidate {
  bool full_match = false;
  uint32_t page_number = 0;
  friend bool operator==(const PageCandidate&, const PageCandidate&) = default;
};

class BTreeLookup {
 public:
  using Tree = std::map<OrderableScalarValue, std::vector<PageRecord>, OrderableLess>;

  static Result<BTreeLookup> from_lookup_batch(const arrow::RecordBatch& batch);

  std::vector<PageCandidate> candidate_pages_in_range(const RangeBound& lower,
                                                      const RangeBound& upper) const;
  std::vector<PageCandidate> candidate_pages_equal(const query::ScalarValue& value) const;
  std::vector<PageCandidate> candidate_pages_null() const;

  const Tree& tree() const { return bounds().tree; }
  const std::vector<uint32_t>& null_pages() const { return null_pages_; }
  const std::vector<uint32_t>& all_null_pages() const { return all_null_pages_; }
  uint64_t num_pages() const { return num_pages_; }
  // The first and last value of each page, by page number.
  const std::vector<std::pair<query::ScalarValue, query::ScalarValue>>& page_bounds() const {
    return bounds().pages;
  }
  // The first and last value of page `page` (< num_pages()).
  std::pair<query::ScalarValue, query::ScalarValue> page_bound(uint32_t page) const;
  // Checksum of each page's rows, when the lookup records them.
  std::span<const uint64_t> page_checksums() const { return page_checksums_; }
  // "BTreeLookup { tree: {key: [PageRecord ...], ...}, null_pages: [..], all_null_pages: [..] }".
  std::string debug_string() const;
  // The columns read in place, the page lists and, once made, the tree and the pages' bounds;
  // nothing for a lookup already measured, and parts shared between copies of a lookup once per
  // measurement (each copy's page lists are its own).
  uint64_t deep_size_within(DeepSizeContext& ctx) const;

 private:
  // The pages' bounds as scalars and the tree of first values. A lookup of 64-bit integers
  // with no null bounds and first values in ascending order is searched in `int_firsts_` and
  // `int_lasts_` instead, and makes these only when asked for them.
  // Made once: at the lookup's load, or by the first that asks (bounds()). Not a once_flag: the
  // C library ends the first run of each with a system call waking its waiters.
  struct Bounds {
    std::atomic<bool> made{false};
    std::mutex mu;  // held while made on demand
    Tree tree;
    std::vector<std::pair<query::ScalarValue, query::ScalarValue>> pages;
  };
  const Bounds& bounds() const;
  static Result<void> make_bounds(const arrow::Array& firsts, const arrow::Array& lasts,
                                  Bounds& out);
  std::vector<PageCandidate> int_pages_in_range(const RangeBound& l, const RangeBound& u) const;

  std::shared_ptr<Bounds> bounds_ = std::make_shared<Bounds>();
  // The lookup's columns, read in place: the first and last values (kept for bounds made on
  // demand) and the page checksums.
  arrow::ArrayRef firsts_, lasts_, sums_;
  std::span<const int64_t> int_firsts_, int_lasts_;  // values of firsts_ and lasts_
  std::vector<uint32_t> null_pages_;
  std::vector<uint32_t> all_null_pages_;
  uint64_t num_pages_ = 0;
  std::span<const uint64_t> page_checksums_;  // values of sums_
};

// Writes the page and lookup files from rows already in page order (ascending value, nulls
// first). `partition_id` names partition files instead of the plain ones; their lookup is
// marked range-partitioned unless `range_partitioned` says otherwise.
Result<void> train_btree(BatchStream& sorted, IndexStore& store, uint64_t batch_size,
                         std::optional<uint64_t> partition_id = std::nullopt,
                         std::optional<bool> range_partitioned = std::nullopt);

// The most rows the rewrites of whole indexes (update, remap, the merge of partitions) held at
// once since the last reset: rows read from old pages or handed in, neither dropped nor written
// to a new page yet. A rewrite streams, so this stays at a few pages whatever the index's size.
uint64_t btree_rewrite_peak_rows();
// Starts a new peak from the rows held now.
void reset_btree_rewrite_peak_rows();
// The most pages one search held at once since the last reset. Searches go through their
// candidate pages a window at a time, so this stays at the CPU thread count whatever the number
// of candidates.
uint64_t btree_search_peak_pages();
void reset_btree_search_peak_pages();

// Sorts the training rows (`value`, `_rowid`) and trains.
Result<void> train_btree_index(BatchStream& data, IndexStore& store,
                               uint64_t batch_size = kDefaultBTreeBatchSize);

// Joins the partitions of an index into one. Range-partitioned lookups (value ranges ascending
// with the ids) become one range-partitioned lookup over the partition page files, and the
// partition lookups go; other partitions are merged by value into one plain page file and
// lookup, and every partition file goes.
Result<void> merge_btree_partitions(IndexStore& store, const std::vector<std::string>& page_names,
                                    const std::vector<std::string>& lookup_names);
// The partitions the store holds.
Result<void> merge_btree_partitions(IndexStore& store);

// One page held in the index cache.
struct FlatPage {
  arrow::RecordBatch batch;  // values, ids
  uint64_t deep_size_within(DeepSizeContext&) const {
    return static_cast<uint64_t>(batch.memory_size());
  }
};

class BTreeIndex final : public ScalarIndex, public std::enable_shared_from_this<BTreeIndex> {
 public:
  static Result<std::shared_ptr<BTreeIndex>> load(IndexStoreRef store, const TorvoCache& cache);

  // "BTreeIndex { page_lookup: BTreeLookup { .. }, index_cache: WeakTorvoCache { .. }, store: ..,
  // data_type: Int64, batch_size: 4096, ranges_to_files: None, frag_reuse_index: None }".
  std::string debug_string() const override;
  IndexType index_type() const override { return IndexType::kBTree; }
  Result<SearchResult> search(const ScalarQuery& query, IndexSearchMetrics* metrics) override;
  Result<std::string> statistics() override;
  Result<void> prewarm() override;
  Result<RoaringBitmap> calculate_included_frags() override;
  using ScalarIndex::update;
  Result<void> update(BatchStream& new_data, IndexStore& dest,
                      const RetainedRowFilter* retained) override;
  Result<void> remap(const RowAddrMapping& mapping, IndexStore& dest) override;
  Result<void> remap_dense(const DenseRowAddrMap& mapping, IndexStore& dest) override;
  // No old rows from the table: the update merges the new rows, with their row ids, into its
  // own pages, and so wants them in value order (it sorts them itself all the same).
  UpdateCriteria update_criteria() const override {
    return {false, {true, false, TrainingOrdering::kValues}};
  }
  // {"range_id":null,"zone_size":<rows per page>}: a partition's range id is not kept.
  Result<ScalarIndexParams> parameters() const override;

  const BTreeLookup& lookup() const { return lookup_; }
  uint64_t batch_size() const { return batch_size_; }
  const arrow::DataType& data_type() const { return data_type_; }

  // Page `page` through the index cache.
  Result<std::shared_ptr<const FlatPage>> load_page(uint32_t page, IndexSearchMetrics* metrics);
  // Several pages at once: cached ones from the cache, the rest in one read per file. A page
  // another call is reading is waited for, not read again; when that read fails, this call
  // fails Internal "Failed to receive error from cache init function".
  Result<std::map<uint32_t, std::shared_ptr<const FlatPage>>> load_pages(
      const std::vector<uint32_t>& pages, IndexSearchMetrics* metrics);

  // The record, the lookup and the store (once per measurement); pages are cache entries of
  // their own.
  uint64_t shallow_size() const override { return sizeof(BTreeIndex); }
  uint64_t deep_size_within(DeepSizeContext& ctx) const override {
    return lookup_.deep_size_within(ctx) + shared_part_size(store_.get(), ctx);
  }

 private:
  struct PartitionRange {
    std::string file;
    uint32_t first_page;
    uint32_t pages;
  };

  class PageStream;

  BTreeIndex() = default;
  // The first global page of each page file, in page order.
  std::vector<uint32_t> file_first_pages() const;
  // The search itself, every time.
  Result<SearchResult> search_pages(const SargableQuery& query, IndexSearchMetrics* metrics);
  Result<FlatPage> check_page(uint32_t page, uint32_t local, uint64_t file_rows,
                              arrow::RecordBatch batch) const;
  // `walking`: the caller reads every page file in turn, and a partition file that cannot be
  // opened fails as "Cannot open page file ..." rather than with the store's own error.
  Result<std::shared_ptr<IndexFileReader>> reader_for(uint32_t page, uint32_t* local_page,
                                                      bool walking = false);
  // load_pages' claims on the pages it misses in the cache, from the i-th on, and their read.
  struct PageClaims;
  Result<void> claim_pages(PageClaims& claims, size_t i);
  Result<void> read_claimed(PageClaims& claims);
  // Every page of the index in page order, each checked against the lookup, read file by file
  // in batches of the page size without the index cache.
  Result<void> for_each_page(const std::function<Result<void>(arrow::RecordBatch)>& visit);

  BTreeLookup lookup_;
  WeakTorvoCache index_cache_ = WeakTorvoCache::from_cache(TorvoCache::disabled());
  IndexStoreRef store_;
  arrow::DataType data_type_;
  uint64_t batch_size_ = kDefaultBTreeBatchSize;
  // Present for an index trained in range partitions: keyed by first global page.
  std::optional<std::map<uint32_t, PartitionRange>> ranges_to_files_;

  std::mutex readers_mu_;  // guards readers_; taken alone
  std::map<std::string, std::shared_ptr<IndexFileReader>> readers_;

  // The last few answers to equality searches, newest last. One key is often asked again and
  // again (a run's id, with every window of that run), and an index never changes. Kept with
  // the comparisons the search counted, which a repeat counts again. A repeat asks nothing of
  // the index cache, so the cache counts no hit for it: its counts are of lookups made.
  struct EqualsAnswer {
    query::ScalarValue key;
    SearchResult result;
    uint64_t comparisons = 0;
  };
  static constexpr size_t kEqualsAnswersKept = 4;
  std::mutex equals_mu_;  // guards equals_answers_; taken alone
  std::vector<EqualsAnswer> equals_answers_;

  // The pages last served, held weakly in slots by page number: a page that is still alive (in
  // the index cache, or in a search under way) is found again without making its cache key or
  // asking the cache. Pages never change, so a page found this way is the cache's own; the
  // cache counts no hit for it, as it was not asked.
  std::shared_ptr<const FlatPage> live_page(uint32_t page);
  void keep_live(uint32_t page, const std::shared_ptr<const FlatPage>& flat);
  struct LivePage {
    uint32_t page = 0;
    std::weak_ptr<const FlatPage> flat;  // expired (or never set) for an empty slot
  };
  static constexpr size_t kLivePages = 16;
  std::mutex live_mu_;  // guards live_pages_; taken alone
  std::array<LivePage, kLivePages> live_pages_;
};

}  // namespace torvo::index

template <>
struct torvo::CacheValueOf<torvo::BTreePageKey> {
  using type = torvo::index::FlatPage;
};
