// Reading the rows of one fragment: its data files joined column-wise, the deleted rows left
// out, and the system columns a read asks for appended in the order _rowid, _rowaddr,
// _row_last_updated_at_version, _row_created_at_version, _rowoffset.
//
//   FileFragment fragment(dataset, dataset->manifest().fragments->at(0), 0);
//   TRY_ASSIGN(arrow::RecordBatch rows, fragment.read(projection, {.with_row_id = true}));
#pragma once

#include <cstdint>
#include <memory>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/fragment.h"

namespace torvo {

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
  Result<uint64_t> physical_rows() const;
  // The fragment's deletions through the dataset's cache; null without a deletion file.
  Result<std::shared_ptr<const DeletionVector>> get_deletion_vector() const;
  // The recorded count of deleted rows, else the deletion file's (read through the cache).
  Result<uint64_t> deleted_row_count() const;
  Result<uint64_t> count_physical_minus_deleted() const;
  // Live rows: physical rows less deleted ones, from metadata where it records both.
  Result<uint64_t> count_rows() const;

  // Every live row of the projection (`projection` null: the whole schema).
  Result<arrow::RecordBatch> read(const Schema* projection, const ReadOptions& options) const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  table::Fragment fragment_;
  size_t index_;
};

}  // namespace torvo
