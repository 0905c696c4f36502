// Selection kernels: take, filter and interleave over arrays and record batches.
//
// Main entry points (namespace arrow::compute):
//   take(values, indices, options)              rows of `values` at `indices`, in index order
//   take_record_batch(batch, indices, options)  the same rows of every column
//   filter(values, mask)                        rows whose mask slot is true, in order
//   filter_record_batch(batch, mask)
//   interleave(arrays, {(array index, row index)...})   rows picked from several arrays
//   interleave_record_batches(batches, {(batch index, row index)...})
//
// Every supported type is accepted, nested ones (list, large list, fixed-size list, struct, map,
// dictionary) included. Inputs may be sliced. Results use the standard layout: offsets rebased
// from 0 and fresh validity bitmaps; a dictionary result shares the input dictionary (interleave
// merges differing dictionaries, see concat.h).
//
// take: indices are an integer array (normally UInt32 or UInt64); a null index gives a null
// row. Indices are always bounds-checked, because reading past the values is never acceptable;
// `TakeOptions::check_bounds` is kept for callers that state it, and both settings fail with a
// Compute error "take: index 7 is out of bounds for an array of length 5".
// filter: the mask is a Boolean array of the values' length; a null mask slot drops the row.
// An all-true mask returns the input itself (zero-copy) and an all-false one an empty array.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "platform/arrow/array.h"
#include "platform/arrow/error.h"
#include "platform/arrow/record_batch.h"

namespace arrow::compute {

struct TakeOptions {
  bool check_bounds = false;
};

Result<ArrayRef> take(const Array& values, const Array& indices, const TakeOptions& options = {});
Result<RecordBatch> take_record_batch(const RecordBatch& batch, const Array& indices,
                                      const TakeOptions& options = {});

Result<ArrayRef> filter(const ArrayRef& values, const BooleanArray& mask);
Result<RecordBatch> filter_record_batch(const RecordBatch& batch, const BooleanArray& mask);

// Each pair is (index into `arrays`, row of that array). All arrays must have one type.
Result<ArrayRef> interleave(std::span<const ArrayRef> arrays,
                            std::span<const std::pair<size_t, size_t>> indices);
// Result schema: the first batch's. Every batch must have its column types.
Result<RecordBatch> interleave_record_batches(std::span<const RecordBatch> batches,
                                              std::span<const std::pair<size_t, size_t>> indices);

}  // namespace arrow::compute
