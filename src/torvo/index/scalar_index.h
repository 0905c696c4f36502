// The operations every opened scalar index offers.
//
// Training data is a record-batch stream with the indexed column named `value` and the row
// address in `_rowid` (UInt64). update() and remap() write a complete new index into another
// store; the loaded index never changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/index/index_store.h"
#include "torvo/index/scalar_query.h"

namespace torvo::index {

using BatchStream = query::exec::RecordBatchStream;

inline constexpr std::string_view kValueColumn = "value";
inline constexpr std::string_view kRowIdColumn = "_rowid";

// Counters every scalar-index search reports into ("indices_loaded", "parts_loaded",
// "index_comparisons").
struct IndexSearchMetrics {
  std::atomic<uint64_t> indices_loaded{0};
  std::atomic<uint64_t> parts_loaded{0};
  std::atomic<uint64_t> index_comparisons{0};
  void add_index_loaded() { add_indices_loaded(1); }
  void add_indices_loaded(uint64_t n) { indices_loaded.fetch_add(n, std::memory_order_relaxed); }
  void add_part_loaded() { add_parts_loaded(1); }
  void add_parts_loaded(uint64_t n) { parts_loaded.fetch_add(n, std::memory_order_relaxed); }
  void add_comparisons(uint64_t n) { index_comparisons.fetch_add(n, std::memory_order_relaxed); }
};

// Numbered as the table's kind codes number them. The JSON index reports the generic scalar
// kind, 0, having no code of its own.
enum class IndexType {
  kJson = 0,
  kBTree = 1,
  kBitmap = 2,
  kLabelList = 3,
  kInverted = 4,
  kNGram = 5,
  kZoneMap = 8,
  kBloomFilter = 9,
};
std::string_view index_type_name(IndexType type);

// Old row address -> new address; nullopt marks a deleted row. Addresses absent from the map
// keep their value.
using RowAddrMapping = std::map<uint64_t, std::optional<uint64_t>>;
class DenseRowAddrMap;

// The parameters an index was trained with: its type's name ("btree", "zonemap", ...) and, for
// kinds that take parameters, their compact JSON text with members sorted by name.
struct ScalarIndexParams {
  std::string index_type;
  std::optional<std::string> params;
  bool operator==(const ScalarIndexParams&) const = default;
};

// Which rows of an index survive its update: the rows of the fragments the index still covers,
// by the fragment of their address (`kept_fragments`), or, for a table with stable row ids, by
// the row id itself (`row_ids`: the ids the kept fragments hold now). An index that holds
// addresses whatever the table's ids are (zone-based kinds) asks by fragment alone.
struct RetainedRowFilter {
  RoaringBitmap kept_fragments;
  std::optional<RowAddrTreeMap> row_ids;

  // Whether the old row with id `row_id` survives.
  bool keeps(uint64_t row_id) const {
    return row_ids ? row_ids->contains(row_id)
                   : kept_fragments.contains(static_cast<uint32_t>(row_id >> 32));
  }
  bool keeps_fragment(uint64_t fragment_id) const {
    return fragment_id <= UINT32_MAX && kept_fragments.contains(static_cast<uint32_t>(fragment_id));
  }
  // `rows` less the rows the filter drops.
  void retain(RowAddrTreeMap& rows) const;
};

// The order a kind's training or update rows arrive in.
enum class TrainingOrdering : uint8_t {
  kValues = 0,     // ascending by value, nulls first
  kAddresses = 1,  // by row address: a fragment's rows together and in order
  kNone = 2,       // any order
};

// The columns a kind trains from, besides `value`, and their order.
struct TrainingCriteria {
  bool needs_row_ids = true;     // "_rowid"
  bool needs_row_addrs = false;  // "_rowaddr"
  TrainingOrdering ordering = TrainingOrdering::kNone;
  friend bool operator==(const TrainingCriteria&, const TrainingCriteria&) = default;
};

// What an index's update() needs: whether the table's old rows of the column (the index reads
// its own when it needs none), and how the new rows come.
struct UpdateCriteria {
  bool requires_old_data = false;
  TrainingCriteria data_criteria;
  friend bool operator==(const UpdateCriteria&, const UpdateCriteria&) = default;
};

class ScalarIndex {
 public:
  virtual ~ScalarIndex() = default;
  // Diagnostic text: the kind's name, then its fields in order.
  virtual std::string debug_string() const { return std::string(index_type_name(index_type())); }
  virtual IndexType index_type() const = 0;
  virtual Result<SearchResult> search(const ScalarQuery& query, IndexSearchMetrics* metrics) = 0;
  // Compact JSON with members sorted by name.
  virtual Result<std::string> statistics() = 0;
  // Loads every part of the index into the index cache.
  virtual Result<void> prewarm() = 0;
  // Fragments holding at least one indexed row.
  virtual Result<RoaringBitmap> calculate_included_frags() = 0;
  // The index over its rows that `retained` keeps (every row without one) plus `new_data`,
  // written to `dest`. New rows are never filtered. Nothing is answered, as with remap() below:
  // the caller makes the new entry's record from what the store recorded as written.
  virtual Result<void> update(BatchStream& new_data, IndexStore& dest,
                              const RetainedRowFilter* retained) = 0;
  Result<void> update(BatchStream& new_data, IndexStore& dest) {
    return update(new_data, dest, nullptr);
  }
  // The index version the entry written by update() records; none keeps the updated entry's.
  virtual std::optional<uint32_t> updated_index_version() const { return std::nullopt; }
  // The index itself behind any wrapper that rewrites its answers (the index, when none).
  virtual const ScalarIndex& unwrapped() const { return *this; }
  // Whether remap() can move this kind's rows; compaction drops an index that can't.
  virtual bool can_remap() const { return true; }
  // The index with row addresses moved by `mapping`, written to `dest`. Nothing is answered: the
  // caller makes the entry's record itself, its details from the kind it remapped and its files
  // from what the store recorded as written, the same for every kind, so no kind repeats it.
  virtual Result<void> remap(const RowAddrMapping& mapping, IndexStore& dest) = 0;
  // The same from the slot form; kinds that look rows up one by one answer it without the
  // tree. By default the tree is made and remap() answers.
  virtual Result<void> remap_dense(const DenseRowAddrMap& mapping, IndexStore& dest);
  // No old rows from the table; the new rows with their row ids, in any order.
  virtual UpdateCriteria update_criteria() const { return {}; }
  // Kinds without parameters answer their type name alone.
  virtual Result<ScalarIndexParams> parameters() const;

  // What the opened index holds in memory, as the index cache weighs it (deep_size.h): its
  // concrete record, and what it owns with each shared part once per measurement. Parts the
  // index reads on demand into the index cache (pages, bitmaps, posting lists) are entries of
  // their own there and are not counted here.
  virtual uint64_t shallow_size() const = 0;
  virtual uint64_t deep_size_within(DeepSizeContext& ctx) const = 0;
};
using ScalarIndexRef = std::shared_ptr<ScalarIndex>;

}  // namespace torvo::index
