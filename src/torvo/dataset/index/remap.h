// Moving indexes to the row addresses a compaction gave their rows.
//
//   TRY_ASSIGN(auto outcome, remap_single_index(*dataset, entry.uuid, mapping));
//   TRY_ASSIGN(auto rewritten, remap_index_entries(*dataset, mapping, affected_fragment_ids));
//
// A remapped index is written under a fresh uuid in its own directory; nothing here changes the
// dataset or the old index. An index is opened first and remapped as the kind it opens as (a
// vector index by the vector remap), whatever details its entry records.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/dense_row_addr_map.h"
#include "torvo/index/scalar_index.h"
#include "torvo/table/transaction.h"

namespace torvo::dsindex {

struct IndexRemapOutcome {
  enum class Kind : uint8_t { kDropped, kUnchanged, kRewritten };
  Kind kind = Kind::kDropped;
  std::optional<table::RewrittenIndex> rewritten;  // kRewritten only
};

// The index `index_id` with every address of `mapping` moved (none: the row is gone).
// Unchanged when every mapped row is gone and they are exactly the index's fragments; Dropped
// when the index cannot be opened or its kind cannot move rows (zone maps, bloom filters).
Result<IndexRemapOutcome> remap_single_index(const Dataset& dataset, const table::Uuid& index_id,
                                             const index::RowAddrMapping& mapping);
Result<IndexRemapOutcome> remap_single_index(const Dataset& dataset, const table::Uuid& index_id,
                                             const index::DenseRowAddrMap& mapping);

// remap_single_index for every user index covering one of `affected_fragment_ids` (an index
// without recorded coverage counts as covering them); the rewritten ones, in index-list order.
Result<std::vector<table::RewrittenIndex>> remap_index_entries(
    const Dataset& dataset, const index::RowAddrMapping& mapping,
    const std::vector<uint64_t>& affected_fragment_ids);
Result<std::vector<table::RewrittenIndex>> remap_index_entries(
    const Dataset& dataset, const index::DenseRowAddrMap& mapping,
    const std::vector<uint64_t>& affected_fragment_ids);

}  // namespace torvo::dsindex
