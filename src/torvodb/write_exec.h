// The execution nodes of a table's add: ScannableExec reads the add's source (reporting progress
// when asked), InsertExec writes every input partition as uncommitted files and the partition
// that finishes last commits them all as one new version.
//
//   auto source = ScannableExec::make(batches, tracker);
//   auto insert = InsertExec::make(wrapper, dataset, plan_over(source), params);
//   each partition p: drain(insert->execute(p, ctx))   // one row: the rows p wrote
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "torvo/dataset/write_params.h"
#include "torvo/table/transaction.h"
#include "torvodb/consistency.h"
#include "torvodb/scannable.h"

namespace torvodb {

struct WriteProgress {
  std::optional<uint64_t> total_rows;
  std::chrono::nanoseconds elapsed{0};
  uint64_t output_rows = 0;
  uint64_t output_bytes = 0;
  uint64_t active_tasks = 0;
  uint64_t total_tasks = 1;
  bool done = false;
};

using ProgressCallback = std::function<void(const WriteProgress&)>;

// Shared by the source node and the partition tasks of one add.
class WriteProgressTracker {
 public:
  WriteProgressTracker(std::optional<uint64_t> total_rows, ProgressCallback callback)
      : total_rows_(total_rows),
        start_(std::chrono::steady_clock::now()),
        callback_(std::move(callback)) {}

  // A callback that throws fails the batch (and so the write) with a Runtime error.
  Result<void> record_batch(const arrow::RecordBatch& batch);
  // Also after a failed write. A throw here is dropped: the write's own outcome (its commit, or
  // its first error) is what the caller must see.
  void report_final_progress();

  std::atomic<uint64_t> active_tasks{0};
  std::atomic<uint64_t> total_tasks{1};

 private:
  WriteProgress snapshot_locked(bool done);  // REQUIRES: counters_mu_ held

  const std::optional<uint64_t> total_rows_;
  const std::chrono::steady_clock::time_point start_;
  // Lock order: callback_mu_, then counters_mu_; the counters are released before the call.
  std::mutex callback_mu_;
  ProgressCallback callback_;  // called only under callback_mu_
  std::mutex counters_mu_;
  uint64_t output_rows_ = 0;   // guarded by counters_mu_
  uint64_t output_bytes_ = 0;  // guarded by counters_mu_
};

// A leaf of one partition over a record-batch source; every execute scans the source anew.
class ScannableExec final : public query::exec::ExecBase {
 public:
  static std::shared_ptr<const ScannableExec> make(std::shared_ptr<const RecordBatchSource> source,
                                                   std::shared_ptr<WriteProgressTracker> progress);
  // "ScannableExec { schema: Schema { .. }, num_rows: Some(2) }"
  std::string debug_string() const override;
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "ScannableExec"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  query::Result<query::exec::Statistics> statistics() const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;

 private:
  ScannableExec(query::exec::PlanProperties props, std::shared_ptr<const RecordBatchSource> source,
                std::shared_ptr<WriteProgressTracker> progress);
  std::optional<uint64_t> num_rows_;
  mutable std::mutex source_mu_;  // held only while the source is scanned
  std::shared_ptr<const RecordBatchSource> source_;
  std::shared_ptr<WriteProgressTracker> progress_;
};

// Writes its input into the table; one output row per partition: the rows that partition wrote.
class InsertExec final : public query::exec::ExecBase {
 public:
  static std::shared_ptr<const InsertExec> make(DatasetConsistencyWrapper wrapper,
                                                DatasetPtr dataset,
                                                query::exec::ExecutionPlanRef input,
                                                torvo::WriteParams params);
  // The output schema: one non-nullable UInt64 column "count".
  static const arrow::SchemaRef& count_schema();

  // "InsertExec { ds_wrapper: .., dataset: .., input: .., write_params: .., properties: ..,
  // partial_transactions: .., metrics: .. }".
  std::string debug_string() const override;
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "InsertExec"; }
  std::vector<bool> maintains_input_order() const override { return {false}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  // The transactions of the partitions that have finished while others still write, as
  // pending_transactions_text shows them.
  std::string partial_transactions_text(bool pretty = false) const;

 private:
  struct Partials {
    std::mutex mu;                                        // leaf lock: appending and taking only
    std::vector<torvo::table::Transaction> transactions;  // guarded by mu
  };
  InsertExec(query::exec::PlanProperties props, DatasetConsistencyWrapper wrapper,
             DatasetPtr dataset, query::exec::ExecutionPlanRef input, torvo::WriteParams params);
  // Writes one partition; the last one to finish commits every partition's files.
  static query::Result<uint64_t> write_and_commit(query::exec::SendableRecordBatchStream input,
                                                  DatasetPtr dataset, torvo::WriteParams params,
                                                  std::shared_ptr<Partials> partials,
                                                  size_t partitions,
                                                  DatasetConsistencyWrapper wrapper);

  DatasetConsistencyWrapper wrapper_;
  DatasetPtr dataset_;
  query::exec::ExecutionPlanRef input_;
  torvo::WriteParams params_;
  std::shared_ptr<Partials> partials_;
};

// Transactions guarded by `mu` as "Mutex { data: [Transaction { .. }, ..], poisoned: false, .. }"
// (`pretty`: a field per line), without waiting: while another holds the lock the list is
// shown as the quoted text "<locked>".
std::string pending_transactions_text(std::mutex& mu,
                                      const std::vector<torvo::table::Transaction>& transactions,
                                      bool pretty);

}  // namespace torvodb
