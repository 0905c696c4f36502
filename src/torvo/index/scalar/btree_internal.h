// Internal to the B-tree index: what its source files (btree.cc, btree_train.cc,
// btree_rewrite.cc) share. Not for use outside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/query/exec/plan.h"
#include "torvo/index/scalar/btree.h"

namespace torvo::index::btree_detail {

inline constexpr std::string_view kBatchSizeKey = "batch_size";
inline constexpr std::string_view kRangePartitionedKey = "range_partitioned";
inline constexpr std::string_view kPagesPerPartitionKey = "page_num_per_range_partition";
inline constexpr std::string_view kLookupChecksumKey = "torvo:lookup_checksum";

std::optional<uint64_t> parse_u64(std::string_view text);
TorvoError corrupt(const IndexStore& store, std::string message);
// A page file's schema: `values` of `type`, `ids` never null.
arrow::SchemaRef page_schema(const arrow::DataType& type);
// A lookup file's schema: one (min, max, null_count, page_idx, checksum) row per page.
arrow::SchemaRef lookup_schema(const arrow::DataType& type);
Result<arrow::ArrayRef> scalars_to_array(const arrow::DataType& type,
                                         const std::vector<query::ScalarValue>& values);
Result<query::ScalarValue> scalar_at(const arrow::Array& array, int64_t row);

// Rows held by rewrites of whole indexes, and the most there were at once.
extern std::atomic<int64_t> g_rows_held;
extern std::atomic<int64_t> g_peak_rows_held;

// The rows one rewrite holds: added as they are read or handed in, taken off as they are
// dropped or written. Whatever is left when the rewrite ends (it failed) goes with it.
class RowGauge {
 public:
  RowGauge() = default;
  RowGauge(const RowGauge&) = delete;
  RowGauge& operator=(const RowGauge&) = delete;
  ~RowGauge() { g_rows_held.fetch_sub(held_.load(), std::memory_order_relaxed); }
  void add(int64_t rows) {
    held_.fetch_add(rows, std::memory_order_relaxed);
    const int64_t now = g_rows_held.fetch_add(rows, std::memory_order_relaxed) + rows;
    int64_t peak = g_peak_rows_held.load(std::memory_order_relaxed);
    while (now > peak && !g_peak_rows_held.compare_exchange_weak(peak, now)) {
    }
  }
  void drop(int64_t rows) {
    held_.fetch_sub(rows, std::memory_order_relaxed);
    g_rows_held.fetch_sub(rows, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> held_{0};  // an engine node may read an input on a thread of its own
};

// Trains from `sorted` as its batches come: pages are written as they fill.
Result<void> write_btree(BatchStream& sorted, IndexStore& store, uint64_t batch_size,
                         std::optional<uint64_t> range_id, std::optional<bool> range_partitioned,
                         RowGauge* gauge);

// The schema old rows travel in: `value` of the index's type, `_rowid` never null.
arrow::SchemaRef old_row_schema(const arrow::DataType& type);

// Merges sorted inputs (`value` / `_rowid`, each in value order) by value and writes them as
// the pages of a new plain index, page by page: the merge holds one batch of each input.
Result<void> merge_sorted_into_btree(std::vector<query::exec::ExecutionPlanRef> inputs,
                                     IndexStore& dest, uint64_t batch_size, RowGauge& gauge,
                                     bool spill);

}  // namespace torvo::index::btree_detail
