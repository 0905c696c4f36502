// Query results back into row records: the reverse of batches.h. Every text and list is
// copied, so the records outlive the batches. A required column that is missing or of another
// Arrow type is an internal failure (stored data breaks the table's schema); an optional one
// reads as absent for that batch.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The columns spectrum_columns reads, and all a window's answer needs of a spectra batch.
inline constexpr std::string_view kSpectrumColumnNames[] = {
    "run_id", "scan_num", "native_id", "ms_level", "rt", "tic", "precursor_mz", "mz", "intensity"};

// The columns of a spectra batch that a window answer hands back, read in place: no row is
// copied. Required and optional columns, and the list columns' item types and every row's
// offsets, are checked as spectra_from_batches checks them, with the same failures.
struct SpectrumColumns {
  const arrow::StringArray* run_id = nullptr;
  const arrow::UInt32Array* scan_num = nullptr;
  const arrow::UInt8Array* ms_level = nullptr;
  const arrow::Float64Array* rt = nullptr;  // optional ones: null when absent
  const arrow::Float64Array* tic = nullptr;
  const arrow::Float64Array* precursor_mz = nullptr;
  const arrow::StringArray* native_id = nullptr;
  std::shared_ptr<const arrow::LargeListArray> mz;
  std::shared_ptr<const arrow::LargeListArray> intensity;
  const arrow::Float64Array* mz_items = nullptr;  // null only when the batch has no rows
  const arrow::Float32Array* intensity_items = nullptr;

  std::span<const double> mz_of(int64_t row) const;
  std::span<const float> intensity_of(int64_t row) const;
};

FromBatchResult<SpectrumColumns> spectrum_columns(const arrow::RecordBatch& batch);

// Where one row lives among a list of batches.
struct RowPosition {
  uint32_t batch = 0;
  int64_t row = 0;
};

// Every row of the batches (of level `ms_level` only, when given), in batch then row order,
// stably sorted by scan number and cut to `limit`: the order spectra_from_batches then
// sort_by_scan_and_limit give.
std::vector<RowPosition> rows_by_scan(const std::vector<SpectrumColumns>& batches,
                                      std::optional<uint64_t> limit,
                                      std::optional<uint8_t> ms_level = std::nullopt);
FromBatchResult<std::vector<ChromatogramRow>> chromatograms_from_batches(
    const std::vector<arrow::RecordBatch>& batches);
FromBatchResult<std::vector<RunRow>> runs_from_batches(
    const std::vector<arrow::RecordBatch>& batches);

}  // namespace kevrilon
