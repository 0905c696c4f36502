// Single-pass hash aggregation: one grouping set, count / min / max aggregates.
//
//   auto agg = AggregateExec::make({{col_k, "k"}},
//                                  {AggregateExpr::count(col_v, "count(v)"),
//                                   AggregateExpr::min(col_v, "min(v)")},
//                                  input).value();
// Reads every input partition into one output partition; without group-by it yields exactly one
// row (count 0, min and max null over no rows). Null group keys form one group.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/exec/basic_nodes.h"

namespace query::exec {

// One aggregate call as the plan describes it: function, argument and output column name. It holds
// no running state; the accumulators live in the stream that executes the plan.
class AggregateExpr {
 public:
  // A new kind needs its own branch in to_string() and udf_of(), which treat whatever is neither
  // count nor min as max, and a look at field().
  enum class Kind { kCount, kMin, kMax };
  // count(expr) counts non-null values; count over a literal counts rows.
  static std::shared_ptr<const AggregateExpr> count(PhysicalExprRef arg, std::string name);
  // min and max give null for a group with no non-null value. Their argument type must be
  // row-encodable, which field() checks.
  static std::shared_ptr<const AggregateExpr> min(PhysicalExprRef arg, std::string name);
  static std::shared_ptr<const AggregateExpr> max(PhysicalExprRef arg, std::string name);

  AggregateExpr(Kind kind, PhysicalExprRef arg, std::string name)
      : kind_(kind), arg_(std::move(arg)), name_(std::move(name)) {}
  Kind kind() const { return kind_; }
  const PhysicalExprRef& arg() const { return arg_; }
  const std::string& name() const { return name_; }
  Result<arrow::Field> field(const arrow::Schema& input) const;
  std::string to_string() const;

 private:
  Kind kind_;
  PhysicalExprRef arg_;
  std::string name_;
};
using AggregateExprRef = std::shared_ptr<const AggregateExpr>;

class AggregateExec final : public ExecBase {
 public:
  using NamedExpr = std::pair<PhysicalExprRef, std::string>;
  // The constructor is private, so a node exists only after its key and argument types were
  // accepted here.
  static Result<std::shared_ptr<const AggregateExec>> make(std::vector<NamedExpr> group_by,
                                                           std::vector<AggregateExprRef> aggr,
                                                           ExecutionPlanRef input);
  const std::vector<NamedExpr>& group_expr() const { return group_by_; }
  const std::vector<AggregateExprRef>& aggr_expr() const { return aggr_; }
  const ExecutionPlanRef& input() const { return input_; }
  // Schema the key and argument expressions are resolved against, as opposed to schema(), which
  // describes the result.
  const arrow::SchemaRef& input_schema() const { return input_schema_; }
  std::string fmt_as(DisplayFormatType format) const override;
  std::string_view name() const override { return "AggregateExec"; }
  // Rows of one group may sit in different input partitions, and this node has no step that merges
  // partial results, so the input has to meet in one place.
  std::vector<Distribution> required_input_distribution() const override {
    return {Distribution::single_partition()};
  }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  // Goes through make() again, so types are rechecked and the output schema is rebuilt for the new
  // child.
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  Result<Statistics> partition_statistics(std::optional<int> partition) const override;
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kLowerEqual; }

 private:
  AggregateExec(PlanProperties props, std::vector<NamedExpr> group_by,
                std::vector<AggregateExprRef> aggr, ExecutionPlanRef input)
      : ExecBase(std::move(props)),
        group_by_(std::move(group_by)),
        aggr_(std::move(aggr)),
        input_(std::move(input)),
        input_schema_(input_->schema()) {}
  std::vector<NamedExpr> group_by_;
  std::vector<AggregateExprRef> aggr_;
  ExecutionPlanRef input_;
  // Declared after input_ because the constructor fills it from input_, the parameter having been
  // moved away by then.
  arrow::SchemaRef input_schema_;
};

}  // namespace query::exec
