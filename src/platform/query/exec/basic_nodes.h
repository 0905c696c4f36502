// Built-in nodes that evaluate no expressions: empty, global limit, union, round-robin
// repartition, batch coalescing, streaming-table scan and analysis.
//
//   auto u = UnionExec::make({a, b}).value();                      // partitions of a, then b
//   auto one = RepartitionExec::make(u, Partitioning::round_robin_batch(1)).value();  // merge
//   auto lim = std::make_shared<GlobalLimitExec>(one, /*skip=*/5, /*fetch=*/10);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/exec/plan.h"

namespace query::exec {

// Shared plumbing: fixed properties and a metrics set.
class ExecBase : public ExecutionPlan {
 public:
  explicit ExecBase(PlanProperties props) : props_(std::move(props)) {}
  const PlanProperties& properties() const override { return props_; }
  std::optional<MetricsSet> metrics() const override { return metrics_.clone_inner(); }

 protected:
  PlanProperties props_;
  ExecutionPlanMetricsSet metrics_;
};

// The state one execution shares among the output partitions executed for it. Asking for a
// partition a second time starts a new execution: a second stream of one partition drawing from
// the first's, partly read, would hand out only what its first reader had left.
template <class Run>
class ExecutionSlot {
 public:
  template <class Make>
  std::shared_ptr<Run> take(int partition, int partitions, const Make& make) const {
    std::lock_guard lock(mu_);
    if (!run_ || taken_[static_cast<size_t>(partition)]) {
      run_ = make();
      taken_.assign(static_cast<size_t>(partitions), false);
    }
    taken_[static_cast<size_t>(partition)] = true;
    return run_;
  }
  // The current run (null before the first execution) when the slot's lock is free at once;
  // nullopt while another holds it. Never waits, so a debug text can be made at any time.
  std::optional<std::shared_ptr<Run>> try_peek() const {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return run_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  mutable std::shared_ptr<Run> run_;
  mutable std::vector<bool> taken_;
};

class EmptyExec final : public ExecBase {
 public:
  explicit EmptyExec(arrow::SchemaRef schema, int partitions = 1);
  std::string fmt_as(DisplayFormatType) const override { return ""; }
  std::string_view name() const override { return "EmptyExec"; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  Result<Statistics> partition_statistics(std::optional<int> partition) const override;
};

// Skips `skip` rows, then passes at most `fetch` rows, over all input partitions merged.
class GlobalLimitExec final : public ExecBase {
 public:
  GlobalLimitExec(ExecutionPlanRef input, int64_t skip, std::optional<int64_t> fetch);
  const ExecutionPlanRef& input() const { return input_; }
  int64_t skip() const { return skip_; }
  std::string fmt_as(DisplayFormatType format) const override;
  std::string_view name() const override { return "GlobalLimitExec"; }
  std::vector<Distribution> required_input_distribution() const override {
    return {Distribution::single_partition()};
  }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  Result<Statistics> partition_statistics(std::optional<int> partition) const override;
  bool supports_limit_pushdown() const override { return true; }
  std::optional<int64_t> fetch() const override { return fetch_; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kLowerEqual; }

 private:
  ExecutionPlanRef input_;
  int64_t skip_;
  std::optional<int64_t> fetch_;
};

// Output partitions are the inputs' partitions in order.
class UnionExec final : public ExecBase {
 public:
  // Plan error when the inputs' column counts or types differ.
  static Result<std::shared_ptr<const UnionExec>> make(std::vector<ExecutionPlanRef> inputs);
  const std::vector<ExecutionPlanRef>& inputs() const { return inputs_; }
  std::string fmt_as(DisplayFormatType) const override { return ""; }
  std::string_view name() const override { return "UnionExec"; }
  std::vector<bool> maintains_input_order() const override;
  std::vector<ExecutionPlanRef> children() const override { return inputs_; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  Result<Statistics> partition_statistics(std::optional<int> partition) const override;
  bool supports_limit_pushdown() const override { return true; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kEqual; }

 private:
  UnionExec(PlanProperties props, std::vector<ExecutionPlanRef> inputs)
      : ExecBase(std::move(props)), inputs_(std::move(inputs)) {}
  std::vector<ExecutionPlanRef> inputs_;
};

// Round-robin by batch into N output partitions: the input partitions are read one after
// another by whichever output partition asks next, so N partitions executed concurrently share
// the input without duplicating or losing a batch. N = 1 merges all input partitions.
class RepartitionExec final : public ExecBase {
 public:
  static Result<std::shared_ptr<const RepartitionExec>> make(ExecutionPlanRef input,
                                                             Partitioning partitioning);
  const ExecutionPlanRef& input() const { return input_; }
  std::string fmt_as(DisplayFormatType format) const override;
  std::string_view name() const override { return "RepartitionExec"; }
  std::vector<bool> maintains_input_order() const override;
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<ExecutionPlanRef> reset_state() const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  Result<Statistics> partition_statistics(std::optional<int> partition) const override;
  bool supports_limit_pushdown() const override { return true; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kEqual; }

 private:
  RepartitionExec(PlanProperties props, ExecutionPlanRef input)
      : ExecBase(std::move(props)), input_(std::move(input)) {}
  struct Run;
  ExecutionPlanRef input_;
  ExecutionSlot<Run> runs_;
};

// Concatenates small batches up to `target_batch_size` rows; stops after `fetch` rows.
class CoalesceBatchesExec final : public ExecBase {
 public:
  CoalesceBatchesExec(ExecutionPlanRef input, int64_t target_batch_size,
                      std::optional<int64_t> fetch = std::nullopt);
  const ExecutionPlanRef& input() const { return input_; }
  int64_t target_batch_size() const { return target_; }
  std::string fmt_as(DisplayFormatType format) const override;
  std::string_view name() const override { return "CoalesceBatchesExec"; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  Result<Statistics> partition_statistics(std::optional<int> partition) const override;
  bool supports_limit_pushdown() const override { return true; }
  std::optional<ExecutionPlanRef> with_fetch(std::optional<int64_t> limit) const override;
  std::optional<int64_t> fetch() const override { return fetch_; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kEqual; }

 private:
  ExecutionPlanRef input_;
  int64_t target_;
  std::optional<int64_t> fetch_;
};

// One partition's source of batches; each execute() starts a fresh stream.
class PartitionStream {
 public:
  virtual ~PartitionStream() = default;
  virtual arrow::SchemaRef schema() const = 0;
  virtual Result<SendableRecordBatchStream> execute(const TaskContextRef& context) const = 0;
};
using PartitionStreamRef = std::shared_ptr<const PartitionStream>;

// A partition stream over batches held in memory.
class MemoryPartitionStream final : public PartitionStream {
 public:
  MemoryPartitionStream(arrow::SchemaRef schema, std::vector<RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  Result<SendableRecordBatchStream> execute(const TaskContextRef& context) const override;

 private:
  arrow::SchemaRef schema_;
  std::vector<RecordBatch> batches_;
};

// Scans partition streams, one output partition each; an optional projection of columns and a
// limit are applied to what they yield.
class StreamingTableExec final : public ExecBase {
 public:
  // Plan error when a partition's schema is not contained in `schema`.
  static Result<std::shared_ptr<const StreamingTableExec>> make(
      arrow::SchemaRef schema, std::vector<PartitionStreamRef> partitions,
      std::optional<std::vector<int>> projection = std::nullopt,
      std::optional<int64_t> limit = std::nullopt);
  std::string fmt_as(DisplayFormatType format) const override;
  std::string_view name() const override { return "StreamingTableExec"; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  std::optional<ExecutionPlanRef> with_fetch(std::optional<int64_t> limit) const override;
  std::optional<int64_t> fetch() const override { return limit_; }

 private:
  StreamingTableExec(PlanProperties props, std::vector<PartitionStreamRef> partitions,
                     std::optional<std::vector<int>> projection, std::optional<int64_t> limit)
      : ExecBase(std::move(props)),
        partitions_(std::move(partitions)),
        projection_(std::move(projection)),
        limit_(limit) {}
  std::vector<PartitionStreamRef> partitions_;
  std::optional<std::vector<int>> projection_;
  std::optional<int64_t> limit_;
};

// Runs its input to the end (all partitions, concurrently) while every node records metrics.
// Its one partition yields, when `schema` is two string columns, one row per plan line
// ("Plan with Metrics", indented plan), else nothing; input errors are passed on as items.
class AnalyzeExec final : public ExecBase {
 public:
  AnalyzeExec(bool verbose, bool show_statistics, ExecutionPlanRef input, arrow::SchemaRef schema);
  const ExecutionPlanRef& input() const { return input_; }
  // It describes itself by nothing: its line of the report carries only the whole run's time
  // and figures, above the plan it ran.
  std::string fmt_as(DisplayFormatType) const override { return ""; }
  std::string_view name() const override { return "AnalyzeExec"; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;

 private:
  bool verbose_;
  bool show_statistics_;
  ExecutionPlanRef input_;
};

// Wraps a child stream, counting output rows and batches in the node's baseline metrics.
SendableRecordBatchStream with_baseline(SendableRecordBatchStream inner,
                                        const ExecutionPlanMetricsSet& metrics, int partition);

}  // namespace query::exec
