// A filtered read of a table stored in legacy data files that uses the files' page statistics:
// each batch's filter is first simplified against that batch's statistics, a batch whose filter
// becomes false is never read, one whose filter becomes true is read whole, and any other reads
// the filter's columns, evaluates it, and reads the other projected columns for the matching rows
// only. Its output holds only matching rows, with _rowid and _rowaddr (when asked for) first.
//
//   auto scan = TorvoPushdownScanExec::make(dataset, fragments, projection, filter, config);
//   TRY_ASSIGN(auto batches, query::exec::collect(scan, context));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/logical/expr.h"
#include "platform/query/logical/simplify.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/table/manifest.h"

namespace torvo::scan {

struct PushdownScanConfig {
  size_t batch_readahead = 16;  // batch reads in flight within one fragment
  size_t fragment_readahead = 4;
  bool with_row_id = false;
  bool with_row_address = false;
  // Deleted rows come out as rows of nulls instead of being removed (the scanner never asks).
  bool make_deletions_null = false;
  // Batches of one fragment come out in batch order (else as their reads finish).
  bool ordered_output = true;
  // For the fragments' data-file readers; unset: the readers' defaults.
  std::optional<file::FileReaderOptions> file_reader_options;
};

// A fragment of local files whose page statistics leave at most this many batches to read (16
// unless changed) has them read one after another on the pulling thread, each as long as a
// wake-up of another thread; a fragment with more reads them side by side on the reader threads.
// Tests change it to compare the two ways.
std::atomic<size_t>& pushdown_batches_read_here();

// The page statistics of the fields of `projection` (nested ones included) over the data files
// of the fragment, side by side: one struct column per field with statistics, named by its id,
// one row per batch. Each file gives those of the fields it holds now (not of fields rewritten
// into a newer file), and only a file cut into the first file's batches gives any. None when no
// file holds statistics for them.
Result<std::optional<arrow::RecordBatch>> legacy_read_page_stats(const FragmentReader& reader,
                                                                 const Schema& projection);

// The columns of every batch side by side, in list order (a column of a name already there is
// merged into it); the batches must have one row count.
Result<arrow::RecordBatch> merge_batches(std::span<const arrow::RecordBatch> batches);

// The filter of each batch of a fragment, simplified against the batch's statistics. Without
// statistics, or with statistics whose row count is not the batch count, every batch keeps the
// filter as it is. `rows_per_batch` gives each batch's row count.
std::vector<query::ExprRef> batch_predicates(const query::ExprRef& filter,
                                             const Schema& predicate_projection,
                                             const std::optional<arrow::RecordBatch>& stats,
                                             const std::vector<uint64_t>& rows_per_batch);

// What a batch's statistics guarantee of each field of `predicate_projection`. Float fields get
// no bounds (the statistics leave NaN out, which IEEE comparisons do not), nor do nullable fields
// holding nulls; a nullable binary field whose minimum is "" is never known to hold no null.
std::vector<query::Guarantee> batch_guarantees(const Schema& predicate_projection,
                                               const arrow::RecordBatch& stats, int64_t batch,
                                               uint64_t batch_rows);

class TorvoPushdownScanExec final : public query::exec::ExecBase {
 public:
  // Fails with InvalidInput when the filter reads a column the dataset lacks.
  static Result<std::shared_ptr<const TorvoPushdownScanExec>> make(
      std::shared_ptr<const Dataset> dataset, table::FragmentList fragments,
      std::shared_ptr<const Schema> projection, query::ExprRef predicate,
      PushdownScanConfig config);

  const PushdownScanConfig& config() const { return config_; }
  const query::ExprRef& predicate() const { return predicate_; }

  std::string debug_string() const override;
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "TorvoPushdownScanExec"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;

 private:
  TorvoPushdownScanExec(query::exec::PlanProperties props, std::shared_ptr<const Dataset> dataset,
                        table::FragmentList fragments, std::shared_ptr<const Schema> projection,
                        std::shared_ptr<const Schema> predicate_projection,
                        query::ExprRef predicate, PushdownScanConfig config);

  std::shared_ptr<const Dataset> dataset_;
  table::FragmentList fragments_;
  std::shared_ptr<const Schema> projection_;
  std::shared_ptr<const Schema> predicate_projection_;
  query::ExprRef predicate_;
  PushdownScanConfig config_;
};

}  // namespace torvo::scan
