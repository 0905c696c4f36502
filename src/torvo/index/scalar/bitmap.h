// Bitmap index: for every distinct value of the column, the set of rows holding it. One lookup
// file "bitmap_page_lookup.torvo" with columns `keys` and `bitmaps` (serialised row-address
// sets). Loading reads the keys and the null rows; a value's bitmap is read on first use and
// kept in the index cache under the value's display text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "torvo/cache/cache_keys.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/index/orderable_scalar.h"
#include "torvo/index/scalar_index.h"

namespace torvo::index {

inline constexpr std::string_view kBitmapLookupFile = "bitmap_page_lookup.torvo";
inline constexpr std::string_view kIndexStatsKey = "torvo:index_stats";

// Training state: value -> rows. Nulls go to the null value of the column's type.
struct BitmapState {
  arrow::DataType value_type;
  std::map<OrderableScalarValue, RowAddrTreeMap, OrderableLess> entries;
};

Result<void> accumulate_bitmap_state(BatchStream& data, BitmapState& state);
Result<void> write_bitmap_lookup(
    const std::vector<std::pair<std::string, std::vector<uint8_t>>>& global_buffers,
    BitmapState state, IndexStore& store, std::map<std::string, std::string> metadata = {});
// Drops from every value's rows those `retained` does not keep.
void retain_bitmap_state(BitmapState& state, const RetainedRowFilter& retained);
// Every value keeps its key, also when the mapping leaves it no row.
Result<BitmapState> remap_bitmap_state(BitmapState state, const RowAddrMapping& mapping);
Result<BitmapState> remap_bitmap_state(BitmapState state, const DenseRowAddrMap& mapping);
// `rows` through `mapping`: a moved row to its new address, a deleted one nowhere, one the
// mapping does not name where it was. A fragment held whole stays whole while the mapping names
// none of its rows, and is refused when it does: which of its rows are left is not known.
Result<RowAddrTreeMap> remap_row_set(const RowAddrTreeMap& rows, const DenseRowAddrMap& mapping);

Result<void> train_bitmap_index(BatchStream& data, IndexStore& store);
// The statistics the lookup file keeps under kIndexStatsKey, as written (compact JSON from this
// writer); none when it has none. Nothing but the file's schema is read.
Result<std::optional<std::string>> read_bitmap_statistics(IndexStore& store);

// A cached bitmap: the rows of one value.
// Weighs, besides the record, the stored bitmap of every fragment not held whole; the byte
// form's count and fragment headers are not memory the entry holds.
struct CachedBitmap {
  RowAddrTreeMap rows;
  uint64_t deep_size_within(DeepSizeContext&) const {
    uint64_t bytes = 0;
    for (const auto& [fragment, selection] : rows.inner) {
      if (!selection.is_full()) bytes += selection.bitmap().getSizeInBytes(true);
    }
    return bytes;
  }
};

class BitmapIndex final : public ScalarIndex {
 public:
  static Result<std::shared_ptr<BitmapIndex>> load(IndexStoreRef store, const TorvoCache& cache);

  // "BitmapIndex { index_map: {OrderableScalarValue(Int64(1)): 0, ..}, null_map: RowAddrTreeMap
  // { .. }, value_type: Int64, store: .., index_cache: .., frag_reuse_index: None, lazy_reader:
  // LazyIndexReader { store: .. } }"
  std::string debug_string() const override;
  IndexType index_type() const override { return IndexType::kBitmap; }
  Result<SearchResult> search(const ScalarQuery& query, IndexSearchMetrics* metrics) override;
  Result<std::string> statistics() override;
  Result<void> prewarm() override;
  Result<RoaringBitmap> calculate_included_frags() override;
  using ScalarIndex::update;
  Result<void> update(BatchStream& new_data, IndexStore& dest,
                      const RetainedRowFilter* retained) override;
  Result<void> remap(const RowAddrMapping& mapping, IndexStore& dest) override;
  Result<void> remap_dense(const DenseRowAddrMap& mapping, IndexStore& dest) override;

  const arrow::DataType& value_type() const { return value_type_; }
  const RowAddrTreeMap& null_map() const { return nulls_->rows; }
  // Rows of `value`: the null rows for a null value, empty for an unknown value.
  Result<std::shared_ptr<const CachedBitmap>> load_bitmap(const query::ScalarValue& value,
                                                          IndexSearchMetrics* metrics);
  Result<BitmapState> load_bitmap_state();

  // The record, the keys with their rows and texts, the null rows and the store (once per
  // measurement); the bitmaps of the values are cache entries of their own.
  uint64_t shallow_size() const override { return sizeof(BitmapIndex); }
  uint64_t deep_size_within(DeepSizeContext& ctx) const override;

 private:
  BitmapIndex() = default;
  // The bitmap of a non-null key's file row, through the index cache.
  Result<std::shared_ptr<const CachedBitmap>> load_row(uint64_t row, IndexSearchMetrics* metrics);
  Result<CachedBitmap> read_row(uint64_t row);
  // Counts the cache lookup of a value the index lacks; reads nothing.
  void look_up_absent(const query::ScalarValue& value, IndexSearchMetrics* metrics);
  Result<std::shared_ptr<IndexFileReader>> reader();

  IndexStoreRef store_;
  WeakTorvoCache index_cache_ = WeakTorvoCache::from_cache(TorvoCache::disabled());
  arrow::DataType value_type_;
  arrow::ArrayRef keys_;            // the non-null keys, as stored
  std::vector<uint64_t> key_rows_;  // file row of keys_[i]
  arrow::ArrayRef file_keys_;       // every key, by file row
  // Cache key text by file row: the key's display text, or the row number in the rare index
  // where two keys display alike (NaN payloads), so that no bitmap is taken for another's.
  std::vector<std::string> key_texts_;
  std::vector<uint64_t> checksums_;  // by file row; empty when the file records none
  std::map<OrderableScalarValue, uint64_t, OrderableLess> index_map_;
  // The null rows, handed out shared by every lookup of a null value.
  std::shared_ptr<const CachedBitmap> nulls_ = std::make_shared<const CachedBitmap>();

  std::mutex reader_mu_;  // guards reader_; taken alone
  std::shared_ptr<IndexFileReader> reader_;
};

}  // namespace torvo::index

template <>
struct torvo::CacheValueOf<torvo::BitmapValueKey> {
  using type = torvo::index::CachedBitmap;
};
