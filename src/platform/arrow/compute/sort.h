// Sorting and run detection.
//
// Main entry points (namespace arrow::compute):
//   sort_to_indices(array, options, limit) -> UInt32Array of row positions in sorted order
//   partition(columns) -> ranges [start, end) of consecutive rows with equal values
//
// Order: integers, decimals, dates, times, timestamps, durations by value; floats (Float16/32/64)
// in IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN); Utf8/Binary (large
// too) and FixedSizeBinary byte-wise; false < true; intervals field by field (months, days,
// then time); dictionary arrays by their values (a key pointing at a null value is a null).
// Null arrays are all nulls. Other types are a Not yet implemented error.
//
// A full sort is stable (equal values keep their row order, descending too). With a limit only
// the first `limit` positions of that same order are returned (top-k by partial selection; the
// result equals the first `limit` entries of the full sort).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/error.h"

namespace arrow::compute {

struct SortOptions {
  bool descending = false;
  bool nulls_first = true;
};

// Arrays longer than UInt32 can address are refused (Invalid argument error).
Result<std::shared_ptr<const UInt32Array>> sort_to_indices(
    const Array& values, const SortOptions& options = {},
    std::optional<int64_t> limit = std::nullopt);

struct Range {
  int64_t start;
  int64_t end;  // exclusive
  bool operator==(const Range&) const = default;
};

// Splits rows into maximal runs where every column holds the same value as on the previous row
// (nulls equal nulls; floats compare bitwise, so NaN equals NaN). The columns must have one
// length. Empty input gives no ranges.
Result<std::vector<Range>> partition(std::span<const ArrayRef> columns);

}  // namespace arrow::compute
