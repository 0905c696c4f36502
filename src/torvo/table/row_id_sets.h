// Row-id sequences as sets of row ids and against row-id masks.
//
//   RowAddrTreeMap ids = row_id_set(sequence);
//   auto ranges = selected_offset_ranges(sequence, mask);  // offsets to read, as [a, b) runs
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "torvo/core/row_addr_mask.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/table/row_ids.h"

namespace torvo::table {

// Exactly the ids of `sequence`.
RowAddrTreeMap row_id_set(const RowIdSequence& sequence);

// The offsets of `sequence` whose ids `mask` selects, as ascending half-open ranges. Runs are
// coalesced within a segment only, so a segment boundary always starts a new range.
std::vector<std::pair<uint64_t, uint64_t>> selected_offset_ranges(const RowIdSequence& sequence,
                                                                  const RowAddrMask& mask);

}  // namespace torvo::table
