// Execution nodes that add row-position system columns to a plan's batches.
//
//   AddRowOffsetExec: appends _rowoffset (position among the live rows of the version) computed
//     from the input's _rowaddr with a table built once per plan:
//       TRY_ASSIGN(auto table, compute_frag_id_to_offset(*dataset));
//       TRY_ASSIGN(auto node, AddRowOffsetExec::try_new(input, table));
//   AddRowAddrExec: inserts _rowaddr at a position, from the input's _rowid (through the
//     version's row-id index when the table has stable row ids):
//       TRY_ASSIGN(auto node, AddRowAddrExec::try_new(input, dataset, /*rowaddr_pos=*/1));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/query/exec/plan.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/take/row_offsets.h"

namespace torvo::take {

class AddRowOffsetExec final : public query::exec::ExecutionPlan {
 public:
  // Internal errors "Input plan does not have a _rowaddr column" and "Input plan already has a
  // _rowoffset column".
  static Result<std::shared_ptr<const AddRowOffsetExec>> try_new(
      query::exec::ExecutionPlanRef input, std::shared_ptr<const FragOffsets> table);
  AddRowOffsetExec(query::exec::ExecutionPlanRef input, size_t row_addr_pos,
                   std::shared_ptr<const FragOffsets> table, query::exec::PlanProperties props);

  std::string debug_string() const override;
  std::string fmt_as(query::exec::DisplayFormatType) const override { return "AddRowOffsetExec"; }
  std::string_view name() const override { return "AddRowOffsetExec"; }
  const query::exec::PlanProperties& properties() const override { return properties_; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  query::Result<query::exec::Statistics> statistics() const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override {
    return input_->partition_statistics(partition);
  }
  bool supports_limit_pushdown() const override { return true; }
  query::exec::CardinalityEffect cardinality_effect() const override {
    return query::exec::CardinalityEffect::kEqual;
  }

 private:
  query::exec::ExecutionPlanRef input_;
  size_t row_addr_pos_;
  std::shared_ptr<const FragOffsets> table_;
  query::exec::PlanProperties properties_;
};

class AddRowAddrExec final : public query::exec::ExecutionPlan {
 public:
  // Internal error "rowid field not found in input schema"; a position beyond the input's
  // fields is refused.
  static query::Result<std::shared_ptr<const AddRowAddrExec>> try_new(
      query::exec::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
      size_t rowaddr_pos);
  AddRowAddrExec(query::exec::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                 size_t rowid_pos, size_t rowaddr_pos, arrow::SchemaRef output_schema,
                 query::exec::PlanProperties props);

  std::string debug_string() const override;
  std::string fmt_as(query::exec::DisplayFormatType) const override { return "AddRowAddrExec"; }
  std::string_view name() const override { return "AddRowAddrExec"; }
  arrow::SchemaRef schema() const override { return output_schema_; }
  const query::exec::PlanProperties& properties() const override { return properties_; }
  std::vector<bool> maintains_input_order() const override { return {false}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  std::optional<query::exec::MetricsSet> metrics() const override { return metrics_.clone_inner(); }
  query::Result<query::exec::Statistics> statistics() const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;

 private:
  query::exec::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  size_t rowid_pos_;
  size_t rowaddr_pos_;
  arrow::SchemaRef output_schema_;
  query::exec::PlanProperties properties_;
  query::exec::ExecutionPlanMetricsSet metrics_;
};

}  // namespace torvo::take
