// Execution nodes of the engine's own plans.
//
//   OneShotExec(stream)                  a leaf that hands out one already opened stream, once
//   StrictBatchSizeExec(input, 8192)     every batch exactly 8192 rows but the last of a partition
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/query/exec/plan.h"

namespace torvo::sql {

class OneShotExec final : public query::exec::ExecutionPlan {
 public:
  explicit OneShotExec(query::exec::SendableRecordBatchStream stream);
  std::string debug_string() const override;
  query::Result<query::exec::Statistics> statistics() const override;
  // "OneShotStream: columns=[a,b]" before the execution, "OneShotStream: EXHAUSTEDcolumns=[a,b]"
  // after it.
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "OneShotExec"; }
  const query::exec::PlanProperties& properties() const override { return props_; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  // The stream on the first call; "OneShotExec has already been executed" afterwards.
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;

 private:
  arrow::SchemaRef schema_;
  query::exec::PlanProperties props_;
  mutable std::mutex mu_;  // guards stream_
  mutable query::exec::SendableRecordBatchStream stream_;
};

class StrictBatchSizeExec final : public query::exec::ExecutionPlan {
 public:
  // A batch size of 0 is taken as 1: every batch must carry rows. One of 2^63 or more cuts as
  // 2^63 - 1 does (every row in one batch).
  StrictBatchSizeExec(query::exec::ExecutionPlanRef input, uint64_t batch_size);
  std::string debug_string() const override;
  std::string fmt_as(query::exec::DisplayFormatType) const override { return "StrictBatchSizeExec"; }
  std::string_view name() const override { return "StrictBatchSizeExec"; }
  const query::exec::PlanProperties& properties() const override { return input_->properties(); }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  query::Result<query::exec::Statistics> statistics() const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;
  bool supports_limit_pushdown() const override { return true; }
  query::exec::CardinalityEffect cardinality_effect() const override {
    return query::exec::CardinalityEffect::kEqual;
  }
  uint64_t batch_size() const { return batch_size_; }

 private:
  query::exec::ExecutionPlanRef input_;
  uint64_t batch_size_;
};

// Re-cuts `input` into batches of exactly `batch_size` rows (the last may be shorter).
query::exec::SendableRecordBatchStream strict_batch_size_stream(
    query::exec::SendableRecordBatchStream input, uint64_t batch_size);

}  // namespace torvo::sql
