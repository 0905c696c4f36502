// Putting row-id sequences loaded concurrently (in completion order) back into the order of the
// fragment list they were loaded for.
//
//   sort_row_id_sequences_by_fragment(pairs, task_fragments);
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/table/fragment.h"
#include "torvo/table/row_ids.h"

namespace torvo::commit {

using RowIdSequencePair = std::pair<uint32_t, std::shared_ptr<const table::RowIdSequence>>;

// Stable: pairs of one fragment keep their arrival order. A pair naming a fragment that is not
// in the list is Internal "Fragment not found" (the pairs are left as they were).
Result<void> sort_row_id_sequences_by_fragment(std::vector<RowIdSequencePair>& pairs,
                                               const std::vector<table::Fragment>& fragments);

}  // namespace torvo::commit
