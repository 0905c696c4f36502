// Rows to record batches: one conversion per table. Rows are read in place (copied into the
// batch) and leave in the order they came, in columns built exactly to the table's schema.
#pragma once

#include <span>
#include <vector>

#include "kevrilon/records/rows.h"
#include "kevrilon/records/store_error.h"
#include "platform/arrow/record_batch.h"

namespace kevrilon {

StoreResult<arrow::RecordBatch> spectra_batch(std::span<const SpectrumRow> rows);
// The same batch, taking the rows: each row's arrays and texts are freed as soon as their column
// holds them, so the rows and the batch are never held whole at once. `rows` is left empty.
StoreResult<arrow::RecordBatch> spectra_batch_consuming(std::vector<SpectrumRow>&& rows);
StoreResult<arrow::RecordBatch> chromatograms_batch(std::span<const ChromatogramRow> rows);
// The same batch, taking the rows as spectra_batch_consuming does.
StoreResult<arrow::RecordBatch> chromatograms_batch_consuming(std::vector<ChromatogramRow>&& rows);
StoreResult<arrow::RecordBatch> run_batch(const RunRow& row);

}  // namespace kevrilon
