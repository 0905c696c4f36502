// Reading the rows of one fragment: its data files joined column-wise, the deleted rows left
// out, and the system columns a read asks for appended in the order _rowid, _rowaddr,
// _row_last_updated_at_version, _row_created_at_version, _rowoffset.
//
//   FileFragment fragment(dataset, dataset->manifest().fragments->at(0), 0);
//   TRY_ASSIGN(arrow::RecordBatch rows, fragment.read(projection, {.with_row_id = true}));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"
#include "torvo/file/reading.h"
#include "torvo/table/fragment.h"
#include "torvo/table/row_versions.h"

namespace torvo {

// What opening a fragment reads and appends: its files opened as `files` says, and the system
// columns switched on in the order _rowid, _rowaddr, _row_last_updated_at_version,
// _row_created_at_version.
struct FragmentOpenConfig {
  bool with_row_id = false;
  bool with_row_address = false;
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
  FragmentReadConfig files;
};

// The bytes each column of the data file holds (every buffer of every page), in column order,
// with the id of the field it stores: a column no field maps to takes the id of the nearest
// mapped column before it, or 0.
std::vector<std::pair<uint32_t, uint64_t>> field_sizes(const Reader& reader);

// The reader a take goes through. With a priority p, a copy of the file's reader whose reads
// queue at base priority (p << 32) | default_priority in 8 MiB pieces, sharing the file's
// scheduler, metadata and caches; without one, the file's shared reader.
std::shared_ptr<const file::FileReader> take_reader(const Reader& reader,
                                                    std::optional<uint32_t> priority);

// The rows at `offsets` (file positions, any order, repeats kept) of the fields of `projection`
// the file holds, in batches of at most `batch_size`, read through take_reader.
Result<std::unique_ptr<file::BatchStream>> row_take(const Reader& reader,
                                                    std::span<const uint32_t> offsets,
                                                    uint32_t batch_size, const Schema& projection,
                                                    std::optional<uint32_t> priority);

// One fragment opened for one projection: its data-file readers, its deletions, row ids and
// counts, and the system columns switched on. Reads yield the output schema's columns: fields no
// data file holds read as nulls.
class FragmentReader {
 public:
  static Result<FragmentReader> make(uint64_t fragment_id,
                                     std::shared_ptr<const DeletionVector> deletion_vector,
                                     std::shared_ptr<const table::RowIdSequence> row_id_sequence,
                                     std::vector<Reader> readers, arrow::SchemaRef output_schema,
                                     uint64_t num_rows, uint64_t num_physical_rows,
                                     std::shared_ptr<const table::Fragment> fragment);

  // Each appends its column to the output schema; a name already there is refused.
  Result<void> with_row_id();
  Result<void> with_row_address();
  // Inline versions that do not decode count as none (version 1); versions kept in a file of
  // their own are refused.
  Result<void> with_row_last_updated_at_version();
  Result<void> with_row_created_at_version();

  // The rows of `selection` (fragment positions, in order) in batches of at most `batch_size`.
  Result<std::unique_ptr<file::BatchStream>> read(const io::ReadBatchParams& selection,
                                                  uint32_t batch_size) const;
  // The same as batch tasks: handing a task out schedules its reads, in row order; running it
  // decodes the batch, adds its system columns and drops its deleted rows, on any thread. The
  // tasks hold what they need, so they may outlive the reader.
  Result<std::unique_ptr<file::BatchTaskStream>> read_tasks(const io::ReadBatchParams& selection,
                                                            uint32_t batch_size) const;
  // The rows start..end in batches of at most `batch_size`: physical offsets, or, with
  // `after_deletions`, counted over the rows that remain after deletions. A range outside the
  // fragment is refused before anything is read.
  Result<std::unique_ptr<file::BatchTaskStream>> range_batch_tasks(uint32_t start, uint32_t end,
                                                                   uint32_t batch_size,
                                                                   bool after_deletions) const;
  // Every row of the fragment in batches of at most `batch_size`.
  Result<std::unique_ptr<file::BatchTaskStream>> full_batch_tasks(uint32_t batch_size) const;

  const arrow::SchemaRef& output_schema() const { return output_schema_; }
  uint64_t fragment_id() const { return fragment_id_; }
  uint64_t num_rows() const { return num_rows_; }
  uint64_t num_physical_rows() const { return num_physical_rows_; }
  const std::vector<Reader>& readers() const { return readers_; }
  // Deleted rows come back as nulls (but for _rowid and _rowaddr) instead of being dropped.
  bool make_deletions_null = false;

 private:
  Result<void> append_field(const arrow::Field& field);
  Result<std::unique_ptr<file::BatchTaskStream>> checked_read(const io::ReadBatchParams& selection,
                                                              uint32_t batch_size) const;

  uint64_t fragment_id_ = 0;
  std::shared_ptr<const DeletionVector> deletion_vector_;
  std::shared_ptr<const table::RowIdSequence> row_id_sequence_;
  std::vector<Reader> readers_;
  arrow::SchemaRef output_schema_;
  size_t data_fields_ = 0;  // the projection's share of the output schema
  uint64_t num_rows_ = 0;
  uint64_t num_physical_rows_ = 0;
  std::shared_ptr<const table::Fragment> fragment_;
  std::shared_ptr<const std::vector<table::RowDatasetVersionRun>> last_updated_, created_;
  bool with_row_id_ = false, with_row_address_ = false;
  bool with_last_updated_ = false, with_created_ = false;
};

class FileFragment {
 public:
  // `index` is the fragment's position in the manifest (for _rowoffset).
  FileFragment(std::shared_ptr<const Dataset> dataset, table::Fragment fragment, size_t index)
      : dataset_(std::move(dataset)), fragment_(std::move(fragment)), index_(index) {}

  uint64_t id() const { return fragment_.id; }
  const table::Fragment& metadata() const { return fragment_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  size_t index() const { return index_; }

  // Stored rows, deleted ones included: the recorded count, else the first data file's.
  Result<uint64_t> physical_rows() const { return physical_rows_of(*dataset_, fragment_); }
  // The same for a fragment of `dataset`'s version, with no handle made (nor the fragment
  // copied into one).
  static Result<uint64_t> physical_rows_of(const Dataset& dataset,
                                           const table::Fragment& fragment);
  // The fragment's deletions through the dataset's cache; null without a deletion file.
  Result<std::shared_ptr<const DeletionVector>> get_deletion_vector() const;
  // The recorded count of deleted rows, else the deletion file's (read through the cache).
  Result<uint64_t> deleted_row_count() const;
  Result<uint64_t> count_physical_minus_deleted() const;
  // Live rows: physical rows less deleted ones, from metadata where it records both. With a
  // filter (SQL text), the live rows that pass it, counted by a scan of this fragment that reads
  // only what the filter needs (that count is defined with the scans, in scan/scanner.cc).
  Result<uint64_t> count_rows(const std::optional<std::string>& filter = std::nullopt) const;

  // The fragment opened for `projection`: the data files that hold its fields, checked against
  // the fragment's row count.
  Result<FragmentReader> open(const Schema& projection, const FragmentOpenConfig& config) const;

  // Every live row of the projection (`projection` null: the whole schema).
  Result<arrow::RecordBatch> read(const Schema* projection, const ReadOptions& options) const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  table::Fragment fragment_;
  size_t index_;
};

}  // namespace torvo
