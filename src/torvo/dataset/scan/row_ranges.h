// Row selections of one fragment as ascending, non-overlapping half-open offset ranges.
//
//   auto live = valid_row_ranges(10, &deletions);        // {0..3, 5..10} when 3 and 4 are gone
//   auto cut = cut_ranges(live, /*skip=*/4, /*take=*/3);  // {6..9}
//   auto both = intersect_ranges(live, {{2, 7}});         // {2..3, 5..7}
//   apply_offset_and_limit(ranges, offset, limit);        // offset and limit carried on
#pragma once

#include <cstdint>
#include <vector>

#include "torvo/core/deletion_vector.h"
#include "torvo/io/row_range.h"

namespace torvo::scan {

using io::RowRange;

// The maximal runs of 0..physical_rows that `deletions` (null: none) leaves alive.
std::vector<RowRange> valid_row_ranges(uint64_t physical_rows, const DeletionVector* deletions);

// The non-empty intersections of two ascending, non-overlapping lists.
std::vector<RowRange> intersect_ranges(const std::vector<RowRange>& a,
                                       const std::vector<RowRange>& b);

// Skips `skip` rows of the list, then keeps at most `take` rows.
std::vector<RowRange> cut_ranges(const std::vector<RowRange>& ranges, uint64_t skip, uint64_t take);

// Cuts `ranges` to the rows left after `offset` rows and within `limit`, and lowers both by
// what this list used, so that the next fragment's list continues the count.
void apply_offset_and_limit(std::vector<RowRange>& ranges, uint64_t& offset, uint64_t& limit);

uint64_t total_rows(const std::vector<RowRange>& ranges);

}  // namespace torvo::scan
