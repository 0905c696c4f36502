// Giving an existing fragment new values for some of its columns, in one new data file, without
// touching its other data files: the fragment's live rows are handed out batch by batch, the
// caller hands back a batch of new values for each, and the updater writes them with a
// placeholder row at every deleted position, so that the new file lines up row for row with
// the fragment's other files.
//
//   TRY_ASSIGN(auto updater, FragmentUpdater::open(dataset, fragment, {"v"}, write_schema));
//   while (true) {
//     TRY_ASSIGN(const arrow::RecordBatch* rows, updater.next());   // "v" and _rowaddr
//     if (!rows) break;
//     TRY(updater.update(new_values_for(*rows)));                    // the write schema's columns
//   }
//   TRY_ASSIGN(table::Fragment updated, updater.finish());           // one more data file
//
// Placeholder rows copy the batch's first row; their offsets stay in the deletion file, so no
// reader ever sees them. A new legacy data file is batched as the fragment's first file is; the
// fragment's other files may be cut otherwise (readers line files up by rows, not batches).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/deletion_vector.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/fragment_writer.h"
#include "torvo/table/fragment.h"

namespace torvo {

// Where a fragment's deleted rows are, and the step that puts blanks back at them.
class BlankFiller {
 public:
  BlankFiller() = default;
  // `deleted`: ascending physical offsets. `expected_batch_size`: set when the fragment's batch
  // layout is fixed (legacy data files), so every filled batch but the last must have it.
  BlankFiller(std::vector<uint32_t> deleted, std::optional<uint32_t> expected_batch_size)
      : deleted_(std::move(deleted)), expected_batch_size_(expected_batch_size) {}

  // The batch of new values for the next live rows, with a blank at every deleted offset in
  // its physical range (a deleted row right after its last row joins it, unless the expected
  // size is reached). A batch without rows that deleted rows fall into is NotSupported.
  Result<arrow::RecordBatch> add_blanks(arrow::RecordBatch batch);

  // Physical offset at which the next batch starts.
  uint32_t rows_passed() const { return rows_passed_; }
  // Whether deleted offsets remain that no batch has covered yet.
  bool pending() const { return next_ < deleted_.size(); }

 private:
  std::vector<uint32_t> deleted_;
  size_t next_ = 0;
  std::optional<uint32_t> expected_batch_size_;
  uint32_t rows_passed_ = 0;
};

class FragmentUpdater {
 public:
  // Reads `read_columns` of the fragment's live rows (_rowid and _rowaddr, when named, after the
  // others; _rowaddr alone when no data column is named) in batches of `batch_size` rows
  // (absent: the scan default). Each other name is a field path: "s.a" reads the struct column
  // s with only its child a, and paths into one column share it; the new file holds
  // `write_schema`'s fields with their ids in the table's schema. Without a write schema it is
  // inferred from the first batch of new values: the table's schema merged with the batch's
  // columns, new columns numbered above every field id of the table, parent before children
  // (final_schema()).
  static Result<FragmentUpdater> open(std::shared_ptr<const Dataset> dataset,
                                      table::Fragment fragment,
                                      std::vector<std::string> read_columns,
                                      std::optional<Schema> write_schema,
                                      std::optional<uint32_t> batch_size = std::nullopt);

  FragmentUpdater(FragmentUpdater&&) = default;
  FragmentUpdater& operator=(FragmentUpdater&&) = default;

  // The next batch of existing rows, or null at the end; valid until the next call.
  Result<const arrow::RecordBatch*> next();
  // New values for the rows `next` returned last, in their order and number; exactly once for
  // each batch, once any batch has new values (a second update of one batch, or one after a
  // batch left without them, is refused).
  Result<void> update(arrow::RecordBatch replacement);
  // The fragment's record with the new data file last in its files (unchanged when nothing was
  // written). Once a file is being written, every batch must have had its new values: the end
  // of the fragment is read here if the caller stopped at the last batch, and a batch left
  // over is refused.
  Result<table::Fragment> finish();

  // Bytes of the finished data file (0 before finish or when none was written).
  uint64_t bytes_written() const { return bytes_written_; }
  // The table's schema with the columns written, once inferred from the first new values.
  const std::optional<Schema>& final_schema() const { return final_schema_; }

 private:
  FragmentUpdater() = default;
  // The new values placed among the blanks and written.
  Result<void> write_update(arrow::RecordBatch replacement);
  // The batch's struct columns cut to the children the read's paths named.
  Result<void> cut_structs(arrow::RecordBatch& batch) const;

  std::shared_ptr<const Dataset> dataset_;
  table::Fragment fragment_;
  std::optional<Schema> write_schema_;
  std::optional<Schema> final_schema_;
  query::exec::SendableRecordBatchStream input_;
  std::optional<arrow::RecordBatch> last_input_;
  std::unique_ptr<FragmentFileWriter> writer_;
  BlankFiller blanks_;
  bool finished_ = false;
  // Whether the last batch handed out has had its new values; whether a batch was handed out
  // without them; whether an update failed part-way.
  bool last_updated_ = false;
  bool skipped_ = false;
  bool broken_ = false;
  uint64_t bytes_written_ = 0;
  // The fields of the first batch of new values.
  std::optional<std::vector<arrow::Field>> input_fields_;
  // The read's top-level columns that keep only some of their descendants, as kept.
  std::vector<Field> cut_fields_;
  // Rows per batch of the new file, for a fragment of legacy data files.
  std::optional<uint64_t> legacy_batch_size_;
};

}  // namespace torvo
