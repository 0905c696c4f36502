// Reading chosen rows of one fragment: by physical row offset, or a run of offsets, with the
// deleted rows left out and the system columns appended when asked for.
//
//   TRY_ASSIGN(auto taker, FragmentTaker::open(*dataset, fragment, projection,
//                                              {.with_row_addr = true}));
//   TRY_ASSIGN(auto rows, taker->take_offsets(offsets));  // ascending; equal neighbours allowed
//   TRY_ASSIGN(auto run, taker->read_range(10, 20));
// The output schema is the projection's fields followed by the requested system columns. An
// opened taker is immutable and may serve several takes at once.
//
// A taker of one vector column alone (a fixed-size list of fixed-width values) or of one number
// column alone, without system columns, reads its rows one by one until the rows so taken would
// have cost about as much as reading the fragment's whole column; from then on the whole column
// is read once, kept in the table's index cache (keyed by the data files, which never change),
// and takes copy their rows from it. Takes that name a deleted row read as before. A large kept
// column lives in memory advised for huge pages, where scattered rows cost fewer TLB misses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/io/read_batch_params.h"
#include "torvo/table/fragment.h"

namespace torvo::take {

struct TakeColumns {
  bool with_row_id = false;
  bool with_row_addr = false;
  // The versions that created and last updated each row; null for a fragment that records none.
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
};

// The Arrow schema of a fragment take: projection fields, then _rowid, _rowaddr,
// _row_last_updated_at_version and _row_created_at_version.
Result<arrow::SchemaRef> take_output_schema(const Schema& projection, TakeColumns columns);

// A fragment's row versions as runs: the end offset of each run and its version. A fragment that
// records none (or whose record does not decode) is not `recorded`: each of its rows counts as
// created and last updated at version 1, as a scan answers.
struct RowVersionRuns {
  bool recorded = false;
  std::vector<uint64_t> ends;
  std::vector<uint64_t> versions;
};

class FragmentTaker {
 public:
  // Opens the fragment's data files that hold projected fields; reads its deletions and, for
  // _rowid, its row-id sequence, and for the version columns the fragment's version runs
  // (versions kept in another file are refused).
  static Result<std::shared_ptr<const FragmentTaker>> open(const Dataset& dataset,
                                                           const table::Fragment& fragment,
                                                           const Schema& projection,
                                                           TakeColumns columns,
                                                           const FragmentReadConfig& config = {});

  // See take_offsets / read_range below.
  Result<arrow::RecordBatch> take_offsets(std::span<const uint32_t> offsets) const;
  // `end` is 64-bit: the range after the last offset, 2^32 - 1, ends at 2^32.
  Result<arrow::RecordBatch> read_range(uint32_t start, uint64_t end) const;

  // True when takes copy their rows from the kept whole column (no read request).
  bool keeps_whole_column() const;
  // The kept whole column to copy the rows at `offsets` from (positions as offsets: none of
  // them deleted, all within the fragment), read now if this take tips the balance; null when
  // the take must read them (take_offsets does either).
  Result<std::shared_ptr<const arrow::RecordBatch>> whole_column_for(
      std::span<const uint32_t> offsets) const;

  const arrow::SchemaRef& output_schema() const { return output_schema_; }
  uint64_t fragment_id() const { return fragment_id_; }
  const Schema& projection() const { return projection_; }

 private:
  Result<arrow::RecordBatch> take_sorted(std::span<const uint32_t> requested,
                                         const std::optional<io::ReadBatchParams>& range) const;
  Result<arrow::RecordBatch> read_unique(const io::ReadBatchParams& params,
                                         std::span<const uint32_t> offsets) const;
  // The fragment's whole column from the index cache, read now if this take tips the balance
  // (see above); null while rows are still cheaper taken one by one.
  Result<std::shared_ptr<const arrow::RecordBatch>> whole_column(size_t rows_wanted) const;

  uint64_t fragment_id_ = 0;
  Schema projection_;
  TakeColumns columns_;
  arrow::SchemaRef output_schema_;
  std::vector<Reader> readers_;
  uint64_t addressable_rows_ = 0;
  std::shared_ptr<const DeletionVector> deletions_;
  std::shared_ptr<const table::RowIdSequence> row_ids_;
  RowVersionRuns last_updated_, created_;
  // Where the whole column is kept; unset when this taker never keeps it.
  std::optional<TorvoCache> kept_in_;
  std::string kept_key_;
  mutable std::atomic<uint64_t> rows_taken_apart_{0};
  mutable std::atomic<bool> never_whole_{false};
};

// The rows at `offsets`, in that order; a run of equal neighbours is read once and repeated.
// Deleted rows are left out. An offset at or beyond the fragment's stored rows is refused with
// "Invalid read params ... for fragment with N addressable rows".
Result<arrow::RecordBatch> take_offsets(const Dataset& dataset, const table::Fragment& fragment,
                                        const Schema& projection, TakeColumns columns,
                                        std::span<const uint32_t> offsets);

// The live rows of [start, end).
Result<arrow::RecordBatch> read_range(const Dataset& dataset, const table::Fragment& fragment,
                                      const Schema& projection, TakeColumns columns, uint32_t start,
                                      uint64_t end);

}  // namespace torvo::take
