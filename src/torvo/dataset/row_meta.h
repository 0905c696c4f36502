// System columns and deletions of a fragment read, batch by batch.
//
//   auto options = std::make_shared<const RowMetaOptions>(RowMetaOptions{
//       .selection = ReadBatchParams::RangeFull{}, .deletion_vector = deletions,
//       .with_row_id = true});
//   auto rows = wrap_with_row_meta(merge_batch_streams(std::move(per_file)), 7, options);
//   while (auto batch = rows->next()) ...
//
// The columns asked for are appended in the order _rowid, _rowaddr,
// _row_last_updated_at_version, _row_created_at_version. Deleted rows are dropped, or in null
// mode kept with every column but _rowid and _rowaddr turned null.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "torvo/core/deletion_vector.h"
#include "torvo/core/error.h"
#include "torvo/file/reading.h"
#include "torvo/io/read_batch_params.h"
#include "torvo/table/row_ids.h"
#include "torvo/table/row_versions.h"

namespace torvo {

using RowVersionSequence = std::vector<table::RowDatasetVersionRun>;

struct RowMetaOptions {
  // The rows of the whole read, by fragment position; batches cover its entries in order.
  io::ReadBatchParams selection{io::ReadBatchParams::RangeFull{}};
  std::shared_ptr<const DeletionVector> deletion_vector;  // NoDeletions counts as none
  std::shared_ptr<const table::RowIdSequence> row_id_sequence;
  std::shared_ptr<const RowVersionSequence> last_updated_at_version_sequence;
  std::shared_ptr<const RowVersionSequence> created_at_version_sequence;
  bool with_row_id = false;
  bool with_row_addr = false;
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
  bool make_deletions_null = false;
};

// `batch_offset` is the index within `options.selection` of the batch's first row. Row ids come
// from the sequence (positions must ascend) or are the row addresses.
Result<arrow::RecordBatch> add_row_meta_columns(const arrow::RecordBatch& batch,
                                                uint32_t batch_offset, uint32_t fragment_id,
                                                const RowMetaOptions& options);

// Every column but _rowid and _rowaddr becomes null where `keep` is false (and its field
// nullable).
Result<arrow::RecordBatch> null_out_deleted_rows(const arrow::RecordBatch& batch,
                                                 const arrow::BooleanArray& keep);
// `column` (named `name`, for the error) with its rows null where `keep` is false.
Result<arrow::ArrayRef> null_out_rows(const arrow::ArrayRef& column, std::string_view name,
                                      const arrow::BooleanArray& keep);

// The batches' columns side by side (the first's first); a struct column that several batches
// hold becomes one, its children merged. Refused when their row counts differ.
// REQUIRES: at least one batch.
Result<arrow::RecordBatch> join_batches(std::vector<arrow::RecordBatch> batches);

// One batch from each stream at a time, their columns side by side (stream 0's first); ends as
// soon as any stream ends, and after the first failed read. REQUIRES: at least one stream.
std::unique_ptr<file::BatchStream> merge_batch_streams(
    std::vector<std::unique_ptr<file::BatchStream>> streams);

// The batches of `input` through add_row_meta_columns, each at the running row offset (which
// wraps at 2^32). A batch whose own step fails is reported and the stream goes on with the
// next one; a failure of the input is reported and ends the stream.
std::unique_ptr<file::BatchStream> wrap_with_row_meta(std::unique_ptr<file::BatchStream> input,
                                                      uint32_t fragment_id,
                                                      std::shared_ptr<const RowMetaOptions> options);

}  // namespace torvo
