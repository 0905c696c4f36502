// Sorting: a full sort (or top-k with a fetch) and the merge of sorted partitions.
//
//   auto s = SortExec::make({{col_a, /*descending=*/true, /*nulls_first=*/false}}, input,
//                           /*fetch=*/100).value();
//   auto m = SortPreservingMergeExec::make({{col_a}}, union_of_sorted_inputs).value();
// The sort buffers its input under a memory reservation ("ExternalSorter[p]", a spilling
// consumer): when the pool refuses, the stream yields the ResourcesExhausted error. With a fetch
// only the best `fetch` rows are kept while reading. Ties keep their input order.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/query/exec/basic_nodes.h"

namespace query::exec {

class SortExec final : public ExecBase {
 public:
  // Execution error "Unexpected empty sort expressions" for no keys. Without
  // `preserve_partitioning` every input partition goes into one sorted output partition.
  static Result<std::shared_ptr<const SortExec>> make(LexOrdering keys, ExecutionPlanRef input,
                                                      std::optional<int64_t> fetch = {},
                                                      bool preserve_partitioning = false);
  const LexOrdering& expr() const { return keys_; }
  const ExecutionPlanRef& input() const { return input_; }
  bool preserve_partitioning() const { return preserve_; }
  std::string fmt_as(DisplayFormatType format) const override;
  std::string_view name() const override { return "SortExec"; }
  std::vector<Distribution> required_input_distribution() const override;
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  Result<Statistics> partition_statistics(std::optional<int> partition) const override;
  std::optional<ExecutionPlanRef> with_fetch(std::optional<int64_t> limit) const override;
  std::optional<int64_t> fetch() const override { return fetch_; }
  CardinalityEffect cardinality_effect() const override {
    return fetch_ ? CardinalityEffect::kLowerEqual : CardinalityEffect::kEqual;
  }

 private:
  SortExec(PlanProperties props, LexOrdering keys, ExecutionPlanRef input,
           std::optional<int64_t> fetch, bool preserve)
      : ExecBase(std::move(props)),
        keys_(std::move(keys)),
        input_(std::move(input)),
        fetch_(fetch),
        preserve_(preserve) {}
  LexOrdering keys_;
  ExecutionPlanRef input_;
  std::optional<int64_t> fetch_;
  bool preserve_;
};

// Merges input partitions, each already sorted by `keys`, into one sorted partition without
// sorting again. Ties go to the lower-numbered partition.
class SortPreservingMergeExec final : public ExecBase {
 public:
  static Result<std::shared_ptr<const SortPreservingMergeExec>> make(
      LexOrdering keys, ExecutionPlanRef input, std::optional<int64_t> fetch = {});
  const LexOrdering& expr() const { return keys_; }
  const ExecutionPlanRef& input() const { return input_; }
  std::string fmt_as(DisplayFormatType format) const override;
  std::string_view name() const override { return "SortPreservingMergeExec"; }
  std::vector<std::optional<LexOrdering>> required_input_ordering() const override {
    return {keys_};
  }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  bool supports_limit_pushdown() const override { return true; }
  std::optional<ExecutionPlanRef> with_fetch(std::optional<int64_t> limit) const override;
  std::optional<int64_t> fetch() const override { return fetch_; }

 private:
  SortPreservingMergeExec(PlanProperties props, LexOrdering keys, ExecutionPlanRef input,
                          std::optional<int64_t> fetch)
      : ExecBase(std::move(props)),
        keys_(std::move(keys)),
        input_(std::move(input)),
        fetch_(fetch) {}
  LexOrdering keys_;
  ExecutionPlanRef input_;
  std::optional<int64_t> fetch_;
};

// Row positions of `batch` in the order of `keys` (stable), at most `limit` of them.
Result<std::shared_ptr<const arrow::UInt32Array>> sort_batch_indices(const RecordBatch& batch,
                                                                     const LexOrdering& keys,
                                                                     std::optional<int64_t> limit);

}  // namespace query::exec
