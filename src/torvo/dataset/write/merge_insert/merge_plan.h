// A merge insert stated as one query: the target table joined to the source on the keys, an
// action code per joined row in `__action`, and a write node at the root that applies the codes.
//
//   TRY_ASSIGN(auto plan, create_merge_insert_plan(dataset, params, std::move(source)));
//   // FullSchemaMergeInsertExec (or DeleteOnlyMergeInsertExec) over the join
//   TRY_ASSIGN(merge_detail::StagedMerge staged, run_merge_insert_plan(plan));
//   // staged.transaction, staged.stats, staged.affected_rows: ready to commit
//
// The plan serves merges whose source holds every column of the table (in any order), and
// merges that only delete the matched rows; the write node keeps everything it produces in
// result slots that every rebuilt copy of the node shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/exec/plan.h"
#include "platform/query/frame/physical_planner.h"
#include "torvo/dataset/write/merge_insert/merge_write.h"

namespace torvo {

// What a merge-insert write node leaves behind once its output stream has run.
struct MergeWriteResults {
  // Guards every field: one lock for all, as each is written once, when the write ends, and
  // read after the plan has run, so a lock per field would keep nothing apart.
  std::mutex mu;
  std::optional<MergeStats> merge_stats;
  std::optional<table::Transaction> transaction;
  std::optional<RowAddrTreeMap> affected_rows;
  std::optional<table::KeyExistenceFilter> inserted_rows_filter;
  // The source rows a first-seen merge dropped before the join, for repeating an earlier key.
  std::shared_ptr<std::atomic<uint64_t>> skipped_source_rows;
};

// The counters of a merge-insert write node for one partition, registered in the node's
// metrics under these names; the write adds to them as its rows stream through.
struct MergeInsertMetrics {
  query::exec::MetricRef num_inserted_rows;
  query::exec::MetricRef num_updated_rows;
  query::exec::MetricRef num_deleted_rows;
  query::exec::MetricRef bytes_written;
  query::exec::MetricRef num_files_written;
  query::exec::MetricRef num_skipped_duplicates;

  static MergeInsertMetrics make(const query::exec::ExecutionPlanMetricsSet& set, int partition);
  void add(const MergeStats& counts) const;
  // The counters' values, one attempt.
  MergeStats stats() const;
};

// Where the write node finds its columns in the joined rows.
struct MergeInputLayout {
  std::vector<size_t> data_columns;  // every column but the three below, in input order
  size_t row_addr = 0;
  size_t row_id = 0;
  size_t action = 0;
  arrow::SchemaRef write_schema;  // the data columns' fields

  // Internal "Expected _rowaddr column in merge insert input" (then _rowid, then __action),
  // or "No data columns found in merge insert input".
  static query::Result<MergeInputLayout> try_new(const arrow::Schema& input);
};

// The shared part of the two write nodes: one input partition, no output columns.
class MergeInsertExecBase : public query::exec::ExecutionPlan {
 public:
  MergeInsertExecBase(query::exec::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                      MergeInsertParams params, std::shared_ptr<MergeWriteResults> results,
                      query::exec::ExecutionPlanMetricsSet metrics);

  arrow::SchemaRef schema() const override { return arrow::Schema::empty(); }
  const query::exec::PlanProperties& properties() const override { return properties_; }
  std::vector<query::exec::Distribution> required_input_distribution() const override {
    return {query::exec::Distribution::single_partition()};
  }
  std::vector<bool> maintains_input_order() const override { return {false}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  // Unknown for partition 0; an internal error for any later partition.
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;
  // The baseline metrics and the six merge counters of every partition run.
  std::optional<query::exec::MetricsSet> metrics() const override {
    return metrics_.clone_inner();
  }

  const MergeInsertParams& params() const { return params_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const std::shared_ptr<MergeWriteResults>& results() const { return results_; }

 protected:
  // "<prefix>: on=[k1, k2]", the start of both nodes' display.
  std::string on_text(std::string_view prefix) const;
  // "<name> { input: .., dataset: .., params: .., properties: .., metrics: .., merge_stats: ..,
  // transaction: .., affected_rows: .. }", the slots as their lock prints them; a node with
  // `primary_key` also shows its inserted_rows_filter slot and is_primary_key. Never waits on
  // the slots' lock, which the write holds while it fills them.
  std::string debug_text(std::string_view name, std::optional<bool> primary_key) const;

  query::exec::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  MergeInsertParams params_;
  query::exec::PlanProperties properties_;
  std::shared_ptr<MergeWriteResults> results_;
  query::exec::ExecutionPlanMetricsSet metrics_;  // shared by rebuilt copies
};

// Writes updated and inserted rows (whole rows) and deletes target rows.
class FullSchemaMergeInsertExec final : public MergeInsertExecBase {
 public:
  FullSchemaMergeInsertExec(query::exec::ExecutionPlanRef input,
                            std::shared_ptr<const Dataset> dataset, MergeInsertParams params,
                            std::shared_ptr<MergeWriteResults> results = nullptr,
                            query::exec::ExecutionPlanMetricsSet metrics = {});

  std::string debug_string() const override;
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "FullSchemaMergeInsertExec"; }
  // The copy shares the result slots and the metrics; internal "... requires exactly one
  // child" otherwise.
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  // The write runs when the returned stream is first polled; it then yields one batch without
  // rows or columns and ends.
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;

  bool is_primary_key() const { return is_primary_key_; }

 private:
  bool is_primary_key_;
};

// Only deletes the target rows the source matches: reads `_rowaddr` and `__action` alone.
class DeleteOnlyMergeInsertExec final : public MergeInsertExecBase {
 public:
  DeleteOnlyMergeInsertExec(query::exec::ExecutionPlanRef input,
                            std::shared_ptr<const Dataset> dataset, MergeInsertParams params,
                            std::shared_ptr<MergeWriteResults> results = nullptr,
                            query::exec::ExecutionPlanMetricsSet metrics = {});

  std::string debug_string() const override;
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "DeleteOnlyMergeInsertExec"; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  // Yields one batch without rows once the deletions are staged.
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
};

// Turns a MergeInsertWriteNode into its execution node: delete-only when the merge can do
// nothing but delete matched rows, the full-schema node otherwise.
class MergeInsertPlanner final : public query::frame::ExtensionPlanner {
 public:
  query::Result<std::optional<query::exec::ExecutionPlanRef>> plan_extension(
      const query::frame::PhysicalPlanner& planner,
      const query::frame::UserDefinedLogicalNode& node,
      std::span<const query::frame::LogicalPlanRef> logical_inputs,
      std::span<const query::exec::ExecutionPlanRef> physical_inputs,
      const query::exec::SessionState& state) const override;
};

// Whether a merge of a source with `source_keys` keys (or fewer) finds its target rows through
// the scalar index on its single key instead of hashing one side and reading every key of the
// table: the index exists, no target row outside the source's keys needs handling, and the
// source holds at most one key per 256 rows of the table, though always up to 1,024 keys and
// never more than 16,384. Each key found through the index costs some microseconds, each row
// read by the join some nanoseconds, and the cost per key grows with their number.
inline constexpr uint64_t kMinIndexedKeys = 1024;
inline constexpr uint64_t kMaxIndexedKeys = 16384;
inline constexpr uint64_t kTableRowsPerIndexedKey = 256;
Result<bool> joins_through_key_index(const Dataset& dataset, const MergeInsertParams& params,
                                     uint64_t source_keys);

// A source column of the table column's type, or of one that differs only in the nullability
// or metadata of nested fields: its rows are then written as the table's. A null where the
// table's field holds none is refused by the writer, as at the top level.
Result<bool> holds_table_type(const arrow::DataType& given, const arrow::DataType& table);

// Whether a merge runs as a query: not for when-matched DoNothing; the source holds the table's
// columns (any order, the same types up to nested nullability and metadata), or the merge only
// deletes matched rows and the source holds the keys; and no scalar index on the single key is
// to be used instead. Without the source's size, any such index is taken to be used; with it
// (`source_rows`), only an index the merge joins through.
Result<bool> can_use_merge_plan(const Dataset& dataset, const MergeInsertParams& params,
                                const arrow::Schema& source,
                                std::optional<uint64_t> source_rows = std::nullopt);

// The side of the merge's join that is hashed whole before the other side streams past it.
enum class MergeJoinBuild : uint8_t { kTarget = 0, kSource = 1 };

// The side to hash for a merge of `source` (every source row) into `dataset`: the source when
// it holds fewer rows than the table and the order in which the joined rows come cannot change
// the outcome; the table otherwise. The joined rows come in source order when the table is
// hashed and in table order when the source is, so a merge that fails on a match, and one that
// fails on a repeated source key its source holds, keep the table hashed: their errors name the
// first such source row.
Result<MergeJoinBuild> choose_merge_join_build(const Dataset& dataset,
                                               const MergeInsertParams& params,
                                               const arrow::RecordBatch& source);

// The optimized, planned query of the merge, hashing the `build` side of its join. Reads no
// row; the source is read when it runs. A free function of the dataset and the merge's settings
// rather than a method of a job: the job's only other state is these two, and the plan holds
// its own shares of them, so nothing is handed over or given back. A first-seen merge gets its
// repeated source keys dropped here, before the join, so that no step after it sees them (the
// merge's statistics count them back).
Result<query::exec::ExecutionPlanRef> create_merge_insert_plan(
    std::shared_ptr<const Dataset> dataset, const MergeInsertParams& params,
    query::exec::SendableRecordBatchStream source, MergeJoinBuild build = MergeJoinBuild::kTarget);

// Runs the plan's one partition and takes the write node's results, ready to commit.
Result<merge_detail::StagedMerge> run_merge_insert_plan(const query::exec::ExecutionPlanRef& plan);

}  // namespace torvo
