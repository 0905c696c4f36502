// Equi-join by hashing: the whole left side is collected into a hash table first (collect-left),
// then each right partition is probed against it.
//
//   auto j = HashJoinExec::make(left, right, {{col_l, col_r}}, JoinType::kFull,
//                               PartitionMode::kCollectLeft,
//                               NullEquality::kNullEqualsNull).value();
// Output: left columns then right columns; the side an outer join pads with nulls is made
// nullable. Output partitions are the right side's. Unmatched left rows (left and full joins)
// come out once, from the last right partition to finish. The build side is held under a memory
// reservation ("HashJoinInput", cannot spill); a refusal fails the join with ResourcesExhausted.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/query/exec/basic_nodes.h"

namespace query::exec {

enum class JoinType { kInner, kLeft, kRight, kFull };
enum class PartitionMode { kCollectLeft };
enum class NullEquality { kNullEqualsNothing, kNullEqualsNull };

std::string_view join_type_name(JoinType t);

class HashJoinExec final : public ExecBase {
 public:
  using JoinOn = std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>>;
  // Plan error when `on` is empty or a key pair has different types.
  static Result<std::shared_ptr<const HashJoinExec>> make(ExecutionPlanRef left,
                                                          ExecutionPlanRef right, JoinOn on,
                                                          JoinType join_type, PartitionMode mode,
                                                          NullEquality null_equality);
  const ExecutionPlanRef& left() const { return left_; }
  const ExecutionPlanRef& right() const { return right_; }
  const JoinOn& on() const { return on_; }
  JoinType join_type() const { return join_type_; }
  NullEquality null_equality() const { return null_equality_; }
  std::string fmt_as(DisplayFormatType format) const override;
  std::string_view name() const override { return "HashJoinExec"; }
  std::vector<Distribution> required_input_distribution() const override {
    return {Distribution::single_partition(), Distribution::unspecified()};
  }
  std::vector<bool> maintains_input_order() const override { return {false, false}; }
  std::vector<ExecutionPlanRef> children() const override { return {left_, right_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<ExecutionPlanRef> reset_state() const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;

  struct Run;

 private:
  HashJoinExec(PlanProperties props, ExecutionPlanRef left, ExecutionPlanRef right, JoinOn on,
               JoinType join_type, NullEquality null_equality)
      : ExecBase(std::move(props)),
        left_(std::move(left)),
        right_(std::move(right)),
        on_(std::move(on)),
        join_type_(join_type),
        null_equality_(null_equality) {}
  ExecutionPlanRef left_;
  ExecutionPlanRef right_;
  JoinOn on_;
  JoinType join_type_;
  NullEquality null_equality_;
  ExecutionSlot<Run> runs_;
};

}  // namespace query::exec
