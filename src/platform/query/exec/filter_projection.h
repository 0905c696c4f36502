// Filter (keep rows where a boolean predicate is true) and projection (compute, reorder and
// rename columns).
//
//   auto f = FilterExec::make(predicate, input).value();
//   auto p = ProjectionExec::make({{col_expr, "renamed"}}, input).value();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/exec/basic_nodes.h"

namespace query::exec {

// Holds a predicate already checked against its input, plus an optional row limit. Instances come
// from make or with_fetch, since the constructor is private and checks nothing itself.
class FilterExec final : public ExecBase {
 public:
  // Plan error "Filter predicate must return BOOLEAN values, got <type>" for other types.
  static Result<std::shared_ptr<const FilterExec>> make(PhysicalExprRef predicate,
                                                        ExecutionPlanRef input,
                                                        std::optional<int64_t> fetch = {});
  const PhysicalExprRef& predicate() const { return predicate_; }
  const ExecutionPlanRef& input() const { return input_; }
  std::string fmt_as(DisplayFormatType format) const override;
  std::string_view name() const override { return "FilterExec"; }
  // One entry for the single child: rows are dropped but never reordered.
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  // Estimated from the input's: at most as many rows, every figure inexact.
  Result<Statistics> partition_statistics(std::optional<int> partition) const override;
  // Returns a new node with the given limit in place of the old one; this node is not changed.
  std::optional<ExecutionPlanRef> with_fetch(std::optional<int64_t> limit) const override;
  std::optional<int64_t> fetch() const override { return fetch_; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kLowerEqual; }

 private:
  FilterExec(PlanProperties props, PhysicalExprRef predicate, ExecutionPlanRef input,
             std::optional<int64_t> fetch)
      : ExecBase(std::move(props)),
        predicate_(std::move(predicate)),
        input_(std::move(input)),
        fetch_(fetch) {}
  PhysicalExprRef predicate_;
  ExecutionPlanRef input_;
  // The most rows each partition's stream returns; empty means no limit.
  std::optional<int64_t> fetch_;
};

// Evaluates its expressions on each input batch and gives back one batch with the same number of
// rows. Row order and count never change, which is what the order, limit and cardinality answers
// below rest on.
class ProjectionExec final : public ExecBase {
 public:
  using NamedExpr = std::pair<PhysicalExprRef, std::string>;
  // Fails when the output field of an expression cannot be worked out from the input schema. The
  // output schema keeps the input schema's metadata.
  static Result<std::shared_ptr<const ProjectionExec>> make(std::vector<NamedExpr> exprs,
                                                            ExecutionPlanRef input);
  const std::vector<NamedExpr>& expr() const { return exprs_; }
  const ExecutionPlanRef& input() const { return input_; }
  std::string fmt_as(DisplayFormatType format) const override;
  std::string_view name() const override { return "ProjectionExec"; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> c) const override;
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;
  Result<Statistics> partition_statistics(std::optional<int> partition) const override;
  // Each input row gives exactly one output row, so the first n output rows need only the first n
  // input rows.
  bool supports_limit_pushdown() const override { return true; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::kEqual; }

 private:
  ProjectionExec(PlanProperties props, std::vector<NamedExpr> exprs, ExecutionPlanRef input)
      : ExecBase(std::move(props)), exprs_(std::move(exprs)), input_(std::move(input)) {}
  // Entry i computes output column i; the string is that column's output name.
  std::vector<NamedExpr> exprs_;
  ExecutionPlanRef input_;
};

}  // namespace query::exec
