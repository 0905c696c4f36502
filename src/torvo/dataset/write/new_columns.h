// Adding columns whose values the caller supplies: a function that maps each batch of existing
// rows to a batch of new values, or a stream of the new values for every row in table order.
// Each fragment gets one new data file holding the new columns for all its rows; the existing
// files are not rewritten.
//
//   TRY_ASSIGN(auto ds2, add_columns_by_function(ds, [](const arrow::RecordBatch& rows) {
//     return doubled(rows);                      // the rows read: "mz" and _rowaddr
//   }, doubled_schema, std::vector<std::string>{"mz"}));
//   TRY_ASSIGN(auto ds3, add_columns_from_stream(ds2, std::move(values)));
//
// A checkpoint lets a long function resume: the batches and fragments it stored are taken from
// it instead of computed again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/fragment.h"

namespace torvo {

// A batch of one fragment: the fragment's id (its low 32 bits) and the batch's position among
// the batches read from it.
struct BatchKey {
  uint32_t fragment_id = 0;
  uint64_t batch_index = 0;
};

// Results already computed, kept by the caller.
class NewColumnCheckpoint {
 public:
  virtual ~NewColumnCheckpoint() = default;
  virtual Result<std::optional<arrow::RecordBatch>> cached_batch(const BatchKey& key) = 0;
  virtual Result<void> store_batch(const BatchKey& key, arrow::RecordBatch batch) = 0;
  virtual Result<std::optional<table::Fragment>> cached_fragment(uint32_t fragment_id) = 0;
  virtual Result<void> store_fragment(table::Fragment fragment) = 0;
};

// A table's schema with new columns merged in, and the part of it their new files hold.
struct NewColumns {
  Schema schema;        // the whole new schema
  Schema write_schema;  // the new fields, with the existing structs they add sub-columns to
  arrow::SchemaRef write_arrow;
};

// `fields` merged into the table's schema: a field of an existing name may only bring new
// sub-columns of a struct (outside lists); new fields get ids above every id in use, and with
// `all_nullable` become nullable.
Result<NewColumns> merge_new_columns(const Dataset& dataset, const std::vector<arrow::Field>& fields,
                                     bool all_nullable);

using NewColumnFunction = std::function<Result<arrow::RecordBatch>(const arrow::RecordBatch&)>;

// New columns of `output_schema` computed by `function` from the existing columns
// `read_columns` (absent: every column) of each batch of live rows; `_rowaddr` comes last in
// every batch. A name the table has already may only bring sub-columns of a struct.
Result<std::shared_ptr<Dataset>> add_columns_by_function(
    std::shared_ptr<const Dataset> dataset, NewColumnFunction function,
    arrow::SchemaRef output_schema, std::optional<std::vector<std::string>> read_columns,
    std::shared_ptr<NewColumnCheckpoint> checkpoint = nullptr,
    std::optional<uint32_t> batch_size = std::nullopt);

// New columns whose values `stream` yields for every live row, in the order of the fragments
// and of their rows; it must yield exactly as many rows as the table holds. The stream serves
// a blocking reader of batches as well: every pull here blocks, so a reader needs no thread of
// its own to be driven, and one entry takes both. Each kind of source (expressions, a function,
// a stream) has an entry of its own rather than one argument of several kinds, so each takes
// only the settings it uses.
Result<std::shared_ptr<Dataset>> add_columns_from_stream(
    std::shared_ptr<const Dataset> dataset, query::exec::SendableRecordBatchStream stream,
    std::optional<uint32_t> batch_size = std::nullopt);

}  // namespace torvo
