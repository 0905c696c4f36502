// TakeExec: fetches, for the rows its input names by _rowaddr or _rowid, the projected columns
// (and row version columns) the input does not carry, and emits the input's columns with the
// fetched ones merged in.
//
//   TRY_ASSIGN(auto take, TakeExec::try_new(dataset, filtered, projection));
//   ExecutionPlanRef plan = take ? *take : filtered;   // nothing to take: keep the input
// Input columns keep their positions (a struct gains its missing children in table order);
// wholly new columns follow them. Each partition takes up to the CPU thread count of batches at
// once and emits them in input order. A row the version no longer holds (deleted, or a row id
// the table lacks) is dropped when named by _rowid and fails the batch when named by _rowaddr.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/exec/plan.h"
#include "torvo/core/projection.h"
#include "torvo/dataset/dataset.h"

namespace torvo::take {

class TakeExec final : public query::exec::ExecutionPlan {
 public:
  // Nothing to take (nullopt) when the input already carries every projected data column.
  static query::Result<std::optional<std::shared_ptr<const TakeExec>>> try_new(
      std::shared_ptr<const Dataset> dataset, query::exec::ExecutionPlanRef input,
      Projection projection);

  std::string debug_string() const override;
  // "Take: columns=\"a, (b)\"": fetched columns (and structs gaining children) in parentheses.
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "TakeExec"; }
  arrow::SchemaRef schema() const override { return output_schema_; }
  const query::exec::PlanProperties& properties() const override { return properties_; }
  std::vector<bool> maintains_input_order() const override { return {false}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  // Redoes construction over the new child; nothing to take returns the child itself.
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  std::optional<query::exec::MetricsSet> metrics() const override { return metrics_.clone_inner(); }
  query::Result<query::exec::Statistics> statistics() const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;
  bool supports_limit_pushdown() const override { return true; }

  const Schema& schema_to_take() const { return *schema_to_take_; }
  const Projection& output_projection() const { return output_projection_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }

  struct Parts;
  explicit TakeExec(Parts parts);

 private:
  std::shared_ptr<const Dataset> dataset_;
  Projection output_projection_;
  std::shared_ptr<const Schema> schema_to_take_;
  arrow::SchemaRef output_schema_;
  query::exec::ExecutionPlanRef input_;
  query::exec::PlanProperties properties_;
  query::exec::ExecutionPlanMetricsSet metrics_;
};

struct TakeSharedState;

// The takes of one column for a node that needs it only in passing (a refine reads each
// candidate's vector once, for its distance): where every row of a batch lies in a fragment
// that keeps the column whole, the node reads the rows in place; otherwise it takes the batch
// as TakeExec would.
//
//   TRY_ASSIGN(auto taker, PassingTake::make(dataset, field, input->schema(), metrics, 0));
//   TRY_ASSIGN(auto rows, taker->kept_rows(batch));
//   if (!rows) TRY_ASSIGN(auto taken, taker->take(batch));  // the input's columns + the field
class PassingTake {
 public:
  // `column`: a top-level field of the table that the input lacks.
  static Result<std::shared_ptr<const PassingTake>> make(
      std::shared_ptr<const Dataset> dataset, const Field& column,
      const arrow::SchemaRef& input_schema, const query::exec::ExecutionPlanMetricsSet& metrics,
      int partition);

  // The batch's columns, then the column's values of its rows (named by _rowaddr, else _rowid).
  Result<arrow::RecordBatch> take(const arrow::RecordBatch& batch) const;

  // Where the batch's rows' values lie, in input order, when each of them can be read in place
  // from a kept whole column (no row deleted, none missing, no null value); nullopt otherwise.
  struct KeptRows {
    std::vector<const uint8_t*> rows;
    size_t row_bytes = 0;  // of one row's value
    std::vector<std::shared_ptr<const arrow::RecordBatch>> held;  // keeps the rows alive
  };
  Result<std::optional<KeptRows>> kept_rows(const arrow::RecordBatch& batch) const;

  explicit PassingTake(std::shared_ptr<TakeSharedState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<TakeSharedState> state_;
};

struct TakeExec::Parts {
  std::shared_ptr<const Dataset> dataset;
  Projection output_projection;
  std::shared_ptr<const Schema> schema_to_take;
  arrow::SchemaRef output_schema;
  query::exec::ExecutionPlanRef input;
  query::exec::PlanProperties properties;
};

}  // namespace torvo::take
