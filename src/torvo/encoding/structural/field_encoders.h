// Write side of nested columns in 2.1+ files: one encoder per field, built from the field's
// type. Struct, list, map and fixed-size-list encoders write no column of their own: they push
// their layer (validity, offsets) on the collector and hand the child values down; a leaf
// encoder buffers its arrays with their collectors and encodes them as one page.
//
//   ColumnIndexCounter counter;
//   auto enc = make_structural_field_encoder(field, version, counter, options);
//   enc->maybe_encode(array, external) / flush(external) -> page jobs, each encoding on the CPU
//   pool (layout in `EncodedPage::layout`); finish(external). Blob values go to `external`,
//   outside the pages.
#pragma once

#include <memory>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/field.h"
#include "torvo/encoding/structural/field_decoder.h"
#include "torvo/encoding/structural/page_encoder.h"
#include "torvo/encoding/structural/rep_def.h"
#include "torvo/encoding/v2/field_encoders.h"

namespace torvo::encoding {

// One leaf page on its way from the CPU pool.
using LayoutPageJob = Pending<LayoutPage>;

class StructuralEncoder {
 public:
  virtual ~StructuralEncoder() = default;
  // A leaf returns at most one job per call; callers wait on the jobs in the order returned.
  virtual Result<std::vector<LayoutPageJob>> maybe_encode(const arrow::ArrayRef& array,
                                                          OutOfLineBuffers& external,
                                                          RepDefCollector collector,
                                                          uint64_t row_number,
                                                          uint64_t num_rows) = 0;
  virtual Result<std::vector<LayoutPageJob>> flush(OutOfLineBuffers& external) = 0;
  virtual uint32_t num_columns() const = 0;
};

// Types stored as one leaf column: flat types, fixed-size lists of them, dictionaries of them.
bool is_primitive_like(const arrow::DataType& type);

Result<std::unique_ptr<StructuralEncoder>> create_structural_encoder(
    const Field& field, TorvoFileVersion version,
    std::shared_ptr<const CompressionStrategy> compression, ColumnIndexCounter& counter,
    const EncoderOptions& options);

// Refuses the rows a blob v2 encoder cannot describe (an unknown kind, the URIs of one array
// past 2 GiB, children missing or of other types), with the encoder's texts; a writer asks
// before any encoder takes a batch.
Result<void> check_blob_v2_rows(const arrow::Array& array);

// A top-level field's encoder as the file writer drives it: a fresh collector per array, row
// numbers counted from the file's first row.
Result<std::unique_ptr<FieldEncoder>> make_structural_field_encoder(const Field& field,
                                                                    TorvoFileVersion version,
                                                                    ColumnIndexCounter& counter,
                                                                    const EncoderOptions& options);

// Pages of every leaf column kept in memory instead of a file (tests, benchmarks, fuzzing).
struct PagesInMemory {
  std::vector<StructuralColumn> columns;                       // buffer positions left empty
  std::vector<std::vector<std::vector<TorvoBuffer>>> buffers;  // column, page, buffer
  std::vector<uint8_t> external;  // out-of-line buffers, padded, from position 0
  uint64_t num_rows = 0;
};
Result<PagesInMemory> encode_in_memory(const arrow::Schema& schema,
                                       std::span<const arrow::RecordBatch> batches,
                                       TorvoFileVersion version,
                                       const EncoderOptions& options = {});

}  // namespace torvo::encoding
