// Where compaction moved rows without rewriting indexes: an index passes the row-address sets it
// loads through this remap so that its answers name the rows' current addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/row_addr_tree_map.h"

namespace torvo::index {

// The rows one recorded compaction dropped, named by the fragments it rewrote rather than one
// entry a row: every row of a rewritten fragment that its group does not list as surviving. What
// it holds is bounded by the record (its fragments and surviving addresses), whatever row counts
// the fragments claim.
class DroppedRows {
 public:
  // A group whose `survivors` (old addresses) were not dropped; returns its number, in order.
  size_t add_group(RowAddrTreeMap survivors);
  // Rows [0, rows) of old fragment `fragment` were rewritten by group `group`.
  void add_fragment(size_t group, uint32_t fragment, uint64_t rows);

  // Whether a group numbered `first_group` or later dropped `addr`.
  bool contains(uint64_t addr, size_t first_group = 0) const;
  // How many addresses were dropped, an address dropped by two groups counted twice.
  uint64_t count() const;
  uint64_t deep_size() const;

 private:
  struct Rewritten {
    size_t group;
    uint64_t rows;
  };
  // Fragment id -> the groups that rewrote it (one, in every record a compaction writes).
  std::unordered_map<uint32_t, std::vector<Rewritten>> fragments_;
  std::vector<RowAddrTreeMap> survivors_;
};

struct FragReuseIndex {
  // The row id a kept slot of a row a rewrite dropped answers; no row has it.
  static constexpr uint64_t kRemovedRow = UINT64_MAX;

  // One map per recorded compaction, oldest first: old address -> new address, or nullopt for a
  // row the rewrite dropped.
  std::vector<std::unordered_map<uint64_t, std::optional<uint64_t>>> row_id_maps;
  // Per map, in the same order (shorter when a map lists every entry itself): the rows that
  // compaction dropped beyond its map's entries. An address the map holds is answered by the map.
  std::vector<DroppedRows> dropped_rows{};

  // Entries per recorded compaction: its map's and its dropped rows'.
  std::vector<uint64_t> entry_counts() const;

  std::optional<uint64_t> remap_row_addr(uint64_t addr) const;
  // Fails on a whole-fragment entry, whose addresses can't be enumerated.
  Result<RowAddrTreeMap> remap_row_addrs(const RowAddrTreeMap& rows) const;
  // The batch with the row ids of column `row_id_column` (UInt64, no nulls) remapped; rows whose
  // row was dropped by a rewrite are left out, so no answer names a row that is gone. With
  // `keep_removed` they stay in place under kRemovedRow instead: every row keeps its position,
  // for structures (a graph) that name rows by position.
  Result<arrow::RecordBatch> remap_batch(const arrow::RecordBatch& batch, int row_id_column,
                                         bool keep_removed = false) const;
};

}  // namespace torvo::index
