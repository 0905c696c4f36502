// Rows to record batches: one conversion per table. Rows are read in place (copied into the
// batch) and leave in the order they came, in columns built exactly to the table's schema.
#pragma once

#include <span>

#include "kevrilon/records/rows.h"
#include "kevrilon/records/store_error.h"
#include "platform/arrow/record_batch.h"

namespace kevrilon {

StoreResult<arrow::RecordBatch> spectra_batch(std::span<const SpectrumRow> rows);
StoreResult<arrow::RecordBatch> chromatograms_batch(std::span<const ChromatogramRow> rows);
StoreResult<arrow::RecordBatch> run_batch(const RunRow& row);

}  // namespace kevrilon
