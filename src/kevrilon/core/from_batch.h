// Query results back into row records: the reverse of batches.h. Every text and list is
// copied, so the records outlive the batches. A required column that is missing or of another
// Arrow type is an internal failure (stored data breaks the table's schema); an optional one
// reads as absent for that batch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kevrilon/records/rows.h"
#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/result.h"

namespace kevrilon {

// A broken invariant of stored data; the message is short ("type", "f64", "missing column: ...").
struct InternalFailure {
  std::string message;
};

template <class T>
using FromBatchResult = base::Result<T, InternalFailure>;

// The first column of that name, when it is of array type A.
template <class A>
FromBatchResult<const A*> required_column(const arrow::RecordBatch& batch, std::string_view name);
template <class A>
const A* optional_column(const arrow::RecordBatch& batch, std::string_view name);
FromBatchResult<std::shared_ptr<const arrow::LargeListArray>> list_column(
    const arrow::RecordBatch& batch, std::string_view name);
FromBatchResult<std::vector<double>> list_f64_values(const arrow::LargeListArray& list,
                                                     int64_t row);
FromBatchResult<std::vector<float>> list_f32_values(const arrow::LargeListArray& list, int64_t row);

FromBatchResult<std::vector<SpectrumRow>> spectra_from_batches(
    const std::vector<arrow::RecordBatch>& batches);
FromBatchResult<std::vector<ChromatogramRow>> chromatograms_from_batches(
    const std::vector<arrow::RecordBatch>& batches);
FromBatchResult<std::vector<RunRow>> runs_from_batches(
    const std::vector<arrow::RecordBatch>& batches);

}  // namespace kevrilon
