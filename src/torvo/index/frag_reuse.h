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

struct FragReuseIndex {
  // The row id a kept slot of a row a rewrite dropped answers; no row has it.
  static constexpr uint64_t kRemovedRow = UINT64_MAX;

  // One map per recorded compaction, oldest first: old address -> new address, or nullopt for a
  // row the rewrite dropped.
  std::vector<std::unordered_map<uint64_t, std::optional<uint64_t>>> row_id_maps;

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
