// The read node at the bottom of every scan plan: reads chosen row ranges of a table's
// fragments, applies a residual filter per fragment, and cuts the rows to a range counted before
// the filter and to one counted after it.
//
//   FilteredReadOptions o;
//   o.columns = {"id", "mz", "_rowid"};
//   o.full_filter = TRY(planner.parse_filter("mz > 400"));
//   o.scan_range_after_filter = RowRange{0, 100};          // the first 100 matching rows
//   o.early_read = EarlyRead::kFilterColumns;              // "id" is read for matching rows only
//   TRY_ASSIGN(auto node, FilteredReadExec::try_new(dataset, std::move(o)));
//
// Batches come out in fragment order and, within a fragment, in row order. Up to the read-ahead
// fragments are read at once, each a couple of batches ahead of the consumer; a consumer that
// stops pulling (a limit met) stops the reading there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "platform/query/logical/expr.h"
#include "platform/runtime/once.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/core/debug_text.h"
#include "torvo/core/deletion_vector.h"
#include "torvo/core/error.h"
#include "torvo/core/row_addr_mask.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/expression.h"
#include "torvo/dataset/scan/row_ranges.h"
#include "torvo/table/fragment.h"

namespace torvo::scan {

struct BoundFilter;  // filter_template.h

// Which columns a filtered read decodes before its filter. The rest are decoded afterwards, for
// the matching rows only.
enum class EarlyRead : uint8_t {
  kAll,            // every requested column (few rows filtered out, or no filter)
  kFilterColumns,  // only what the filter reads (selective filters over wide rows)
  // Besides the filter's columns, blob columns and fixed-width ones narrower than 10 bytes on
  // local and in-memory stores, 1,000 bytes on others: a row of them costs little more to
  // decode than to find again.
  kByWidth,
  kAllExcept,  // every requested column but those whose field ids `late_field_ids` lists
};

struct FilteredReadOptions {
  std::optional<RowRange> scan_range_before_filter;
  std::optional<RowRange> scan_range_after_filter;
  // Deleted rows kept in the output; the read itself refuses it, and no range goes with it.
  bool with_deleted_rows = false;
  std::optional<uint32_t> batch_size;
  // Absent: every fragment of the dataset, in manifest order.
  std::optional<std::vector<table::Fragment>> fragments;
  // Output columns in order: top-level field names and the system columns _rowid, _rowaddr,
  // _rowoffset. Names, as the scan planner hands them on, rather than field ids and a flag per
  // system column: the output keeps the order they are named in, a system column between two
  // fields included, which a set of ids and flags does not record.
  std::vector<std::string> columns;
  // Applied to fragments an index answers exactly; `full_filter` to every other one.
  std::optional<query::ExprRef> refine_filter;
  std::optional<query::ExprRef> full_filter;
  // The template `full_filter` was put together from, when it is that very expression: its
  // compiled form is kept with the template.
  std::shared_ptr<const BoundFilter> bound_filter;
  EarlyRead early_read = EarlyRead::kAll;
  std::vector<int32_t> late_field_ids;  // kAllExcept: top-level fields decoded after the filter
  // Fragments read at once, ahead of the consumer; absent: TORVO_DEFAULT_FRAGMENT_READAHEAD,
  // else twice the store's I/O parallelism.
  std::optional<uint64_t> fragment_readahead;
  // Bytes read ahead of the consumer; absent: 32 MiB per I/O thread of the store.
  std::optional<uint64_t> io_buffer_size_bytes;
  // Output partitions sharing the read: each takes the next batch when it asks, so their
  // batches together are the read's, once each, but no longer in plan order. 1: one partition
  // in plan order. This count is the whole threading setting: how many fragments are read at
  // once is fragment_readahead's and the byte budget's, for one partition as for several, so
  // a single partition carries no thread count of its own.
  uint32_t output_partitions = 1;

  // FilteredReadOptions { scan_range_before_filter: Some(0..10), ..., io_buffer_size_bytes: None }
  DebugValue debug_value() const;
  std::string debug_string(bool alternate = false) const { return debug_value().render(alternate); }
};

// The filter split of the scanner: the refine and full parts replace what the options held,
// absent included; the index part is not the options' business.
FilteredReadOptions with_filter_plan(FilteredReadOptions options,
                                     const index::IndexFilterPlan& plan);
// Refused once deleted rows are asked for: row positions would then count them.
Result<FilteredReadOptions> with_scan_range_before_filter(FilteredReadOptions options,
                                                          RowRange range);
// Refused once either range is set.
Result<FilteredReadOptions> with_deleted_rows(FilteredReadOptions options);

// What a scalar-index search answered for the covered fragments.
struct IndexLookupResult {
  enum class Kind : uint8_t {
    kExact,    // the selected rows are exactly the matching rows
    kAtMost,   // the matching rows are among the selected ones
    kAtLeast,  // every selected row matches
  };
  Kind kind = Kind::kExact;
  RowAddrMask mask = RowAddrMask::block_list({});
  RoaringBitmap fragments_covered;
};

// The index answer as the batch an index search node yields: two rows of "result" (the mask:
// row 0 a block list, row 1 an allow list, the other null), "discriminant" (the kind: 0 exact,
// 1 at most, 2 at least) and "fragments_covered" (row 0: a portable Roaring bitmap).
const arrow::SchemaRef& index_result_schema();
Result<arrow::RecordBatch> serialize_index_result(const IndexLookupResult& result);
// Columns are read by position.
Result<IndexLookupResult> decode_index_result(const arrow::RecordBatch& batch);

// The per-fragment facts the planning works on.
struct LoadedFragment {
  table::Fragment fragment;
  std::shared_ptr<const DeletionVector> deletions;  // null: none
  uint64_t physical_rows = 0;
  uint64_t num_rows = 0;  // live rows
};

// Which ranges of which fragment are read, with which filter, and which after-filter range is
// still to apply to the output.
struct FilteredReadPlan {
  std::map<uint32_t, std::vector<RowRange>> rows;
  std::unordered_map<uint32_t, query::ExprRef> filters;
  // Of the rows read, those that go on (before any filter): an exact index answer scattered
  // over many short ranges is read in one pass over its span and its rows picked out here.
  std::unordered_map<uint32_t, std::vector<RowRange>> kept;
  std::optional<RowRange> scan_range_after_filter;

  // FilteredReadInternalPlan { rows: {0: [0..10]}, filters: {}, kept: {},
  // scan_range_after_filter: None }
  DebugValue debug_value() const;
  std::string debug_string(bool alternate = false) const { return debug_value().render(alternate); }
};

FilteredReadPlan plan_filtered_read(const std::vector<LoadedFragment>& fragments,
                                    const FilteredReadOptions& options,
                                    const IndexLookupResult* index);

// Live rows before each fragment of the version, in manifest order, then the total. Fragments
// whose counts the manifest does not record are counted from their files.
Result<std::vector<uint64_t>> live_row_starts(const Dataset& dataset);

// Rows per batch when the options give none: TORVO_DEFAULT_BATCH_SIZE, else the larger of a
// quarter of the store's block size and 8,192.
uint32_t default_batch_size(const io::ObjectStore& store);
// Fragments read at once: `configured` (0 counts as 1), else TORVO_DEFAULT_FRAGMENT_READAHEAD,
// else twice the store's I/O parallelism.
uint64_t fragment_readahead(std::optional<uint64_t> configured, const io::ObjectStore& store);
// Bytes of read data a scan holds at once when the options give none: 32 MiB for each of the
// store's parallel reads, held at 2^64 - 1.
uint64_t default_read_buffer_bytes(const io::ObjectStore& store);
// Threads for fragment readers. They block on I/O and on their consumers, so the pool grows
// instead of letting one scan's readers hold up another's.
runtime::ThreadPool& reader_pool();

class FilteredReadExec final : public query::exec::ExecBase {
 public:
  // Refuses an empty column list, unknown columns, and an after-filter range without a filter
  // or index. `index_input`, when given, yields the index answer (index_result_schema()) as its
  // first batch; it is run once per node, by the first execution, before anything is read.
  static Result<std::shared_ptr<const FilteredReadExec>> try_new(
      std::shared_ptr<const Dataset> dataset, FilteredReadOptions options,
      query::exec::ExecutionPlanRef index_input = nullptr);
  struct Setup;
  // The same for a read laid out as the read of `like` (setup()) is, which the caller vouches
  // for: a read of the same version (and kind of store) with the same columns, early-read
  // policy and filter template, no refine filter on either, whose filter differs in its
  // literals alone. Its columns are not worked out again; its filter is compiled for it.
  static Result<std::shared_ptr<const FilteredReadExec>> try_new_like(
      const std::shared_ptr<const Setup>& like, std::shared_ptr<const Dataset> dataset,
      FilteredReadOptions options, query::exec::ExecutionPlanRef index_input = nullptr);
  // Which columns the read decodes when, and its compiled filters.
  const std::shared_ptr<const Setup>& setup() const { return setup_; }

  const FilteredReadOptions& options() const { return options_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  // The requested data columns decoded after the filter, for its matching rows only.
  std::vector<std::string> late_columns() const;

  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "FilteredReadExec"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override;
  std::vector<bool> maintains_input_order() const override;
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  // The partitions of one execution share one read; executing a partition again starts a fresh
  // read from the start. The plan of the read (which ranges of which fragments, with which
  // filter) is made by the first execution that reads and kept for every later one.
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  // A limit becomes the before-filter range (no filter) or the after-filter range.
  std::optional<query::exec::ExecutionPlanRef> with_fetch(
      std::optional<int64_t> limit) const override;
  std::optional<int64_t> fetch() const override;
  // From the recorded row counts (an error when a fragment lacks them): exact without a filter,
  // an upper bound with one; a partition of several gets an even share, as an estimate.
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;

  // FilteredReadExec { options: FilteredReadOptions { .. }, index_input: None,
  // plan: OnceCell { value: None }, running_stream: Mutex { data: None } }
  // Never waits: a running stream whose lock another holds shows as "<locked>".
  DebugValue debug_value() const;
  std::string debug_string(bool alternate) const { return debug_value().render(alternate); }
  std::string debug_string() const override { return debug_string(false); }

  struct Run;
  // The plan of the read with the per-fragment facts it was made from.
  struct Planned;

 private:
  FilteredReadExec(query::exec::PlanProperties props, std::shared_ptr<const Dataset> dataset,
                   FilteredReadOptions options, std::shared_ptr<const Setup> setup,
                   query::exec::ExecutionPlanRef index_input);
  static Result<std::shared_ptr<const FilteredReadExec>> make(
      std::shared_ptr<const Dataset> dataset, FilteredReadOptions options,
      query::exec::ExecutionPlanRef index_input, const Setup* layout);

  // "Mutex { data: .. }" of the running-stream slot; defined where a run is.
  DebugValue running_stream_value() const;

  std::shared_ptr<const Dataset> dataset_;
  FilteredReadOptions options_;
  std::shared_ptr<const Setup> setup_;
  query::exec::ExecutionPlanRef index_input_;
  // Set once, by the first execution whose planning succeeds; a node made from this one
  // (with_new_children, with_fetch) starts with an empty one of its own.
  mutable runtime::OnceCell<std::shared_ptr<const Planned>> plan_;
  query::exec::ExecutionSlot<Run> runs_;
};

}  // namespace torvo::scan
