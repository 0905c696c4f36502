// Filters that name rows directly (`_rowid = 5`, `_rowaddr IN (...)`, `_rowoffset = 7 AND
// mz > 400`): the rows are known before anything is read, so the read is handed them as an exact
// index answer and only the rest of the filter is applied to them.
//
//   if (auto sel = row_selection_of_filter(filter)) {
//     TRY_ASSIGN(auto addrs, row_selection_addresses(*dataset, *sel));
//     TRY_ASSIGN(auto input, row_selection_index_input(*dataset, addrs));
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/query/exec/plan.h"
#include "platform/query/logical/expr.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"

namespace torvo::scan {

struct RowSelection {
  enum class Kind : uint8_t { kRowIds, kRowAddresses, kRowOffsets };
  Kind kind = Kind::kRowIds;
  std::vector<uint64_t> values;  // in the filter's order, duplicates kept
  query::ExprRef remaining;      // null: nothing else to apply
};

// Equalities and IN lists of a system column with unsigned literals, under AND (one side) and
// OR (both sides, same column); anything else is not a selection.
std::optional<RowSelection> row_selection_of_filter(const query::ExprRef& filter);

// Positions among the live rows of the version -> row addresses, ascending and once each;
// positions past the end are dropped. The selection is a set of rows, so neither the filter's
// order nor a marker address for a missing row would mean anything to the read it feeds.
Result<std::vector<uint64_t>> row_offsets_to_addresses(const Dataset& dataset,
                                                       const std::vector<uint64_t>& offsets);

// The addresses of the selected rows that exist in this version (unknown row ids are dropped).
Result<std::vector<uint64_t>> row_selection_addresses(const Dataset& dataset,
                                                      const RowSelection& selection);

// An index input allowing exactly these rows, with every fragment of the version covered.
Result<query::exec::ExecutionPlanRef> row_selection_index_input(
    const Dataset& dataset, const std::vector<uint64_t>& addresses);

}  // namespace torvo::scan
