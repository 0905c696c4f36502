// Small plan nodes and builders that scans put around their reads.
//
//   TorvoFilterExec::try_new(expr, input)        a logical filter planned over the input
//   AddRowOffsetExec::try_new(input, offsets)    _rowoffset from the input's _rowaddr
//   compute_frag_id_to_offset(dataset)           fragment id -> live rows before it, deletions
//   sort_exprs_from_ordering(ordering, ds, in)   sort keys for the requested ordering
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/filter_projection.h"
#include "platform/query/logical/expr.h"
#include "torvo/core/deletion_vector.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/expression.h"
#include "torvo/table/records.h"

namespace torvo::scan {

// The engine's filter node over a filter given as a logical expression; shows that expression.
class TorvoFilterExec final : public query::exec::ExecBase {
 public:
  static Result<std::shared_ptr<const TorvoFilterExec>> try_new(
      query::ExprRef expr, query::exec::ExecutionPlanRef input);
  const query::ExprRef& expr() const { return expr_; }
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "TorvoFilterExec"; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<query::exec::ExecutionPlanRef> children() const override;
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override {
    return filter_->partition_statistics(partition);
  }
  query::exec::CardinalityEffect cardinality_effect() const override {
    return query::exec::CardinalityEffect::kLowerEqual;
  }

 private:
  TorvoFilterExec(query::ExprRef expr, std::shared_ptr<const query::exec::FilterExec> filter);
  query::ExprRef expr_;
  std::shared_ptr<const query::exec::FilterExec> filter_;
};

struct FragInfo {
  uint64_t row_offset = 0;  // live rows of the fragments before this one
  std::shared_ptr<const DeletionVector> deletion_vector;  // null: no deletion file
};
using FragIdToOffset = std::unordered_map<uint32_t, FragInfo>;

Result<std::shared_ptr<const FragIdToOffset>> compute_frag_id_to_offset(const Dataset& dataset);

// Row addresses -> positions among the live rows of the version. An address of a deleted row
// gives the position of the next live row of its fragment.
Result<arrow::ArrayRef> compute_row_offsets(const arrow::UInt64Array& row_addrs,
                                            const FragIdToOffset& table);

class AddRowOffsetExec final : public query::exec::ExecBase {
 public:
  // Needs a _rowaddr column in the input and no _rowoffset.
  static Result<std::shared_ptr<const AddRowOffsetExec>> try_new(
      query::exec::ExecutionPlanRef input, std::shared_ptr<const FragIdToOffset> table);
  std::string fmt_as(query::exec::DisplayFormatType) const override { return "AddRowOffsetExec"; }
  std::string_view name() const override { return "AddRowOffsetExec"; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override {
    return input_->partition_statistics(partition);
  }
  bool supports_limit_pushdown() const override { return true; }
  query::exec::CardinalityEffect cardinality_effect() const override {
    return query::exec::CardinalityEffect::kEqual;
  }

 private:
  AddRowOffsetExec(query::exec::PlanProperties props, query::exec::ExecutionPlanRef input,
                   int row_addr_pos, std::shared_ptr<const FragIdToOffset> table)
      : ExecBase(std::move(props)),
        input_(std::move(input)),
        row_addr_pos_(row_addr_pos),
        table_(std::move(table)) {}
  query::exec::ExecutionPlanRef input_;
  int row_addr_pos_;
  std::shared_ptr<const FragIdToOffset> table_;
};

// The fragments for which an index answer can be trusted: those that every index the
// expression searches has indexed (under And, Or and Not alike). An index missing from `indices`,
// or without a recorded fragment set, covers nothing.
RoaringBitmap index_expression_coverage(const index::ScalarIndexExpr& expr,
                                        const std::vector<table::IndexMetadata>& indices);

struct OrderingEntry {
  std::string column;  // a field path; matched exactly, else ignoring ASCII case
  bool ascending = true;
  bool nulls_first = false;
};

// The column (or nested field) `name` of the dataset, as an expression over `input`.
Result<query::PhysicalExprRef> column_physical_expr(const std::string& name,
                                                    const std::vector<Field>& fields,
                                                    const arrow::SchemaRef& input);

Result<query::exec::LexOrdering> sort_exprs_from_ordering(
    const std::vector<OrderingEntry>& ordering, const Dataset& dataset,
    const query::exec::ExecutionPlan& input);

}  // namespace torvo::scan
