// Small plan nodes and builders that scans put around their reads.
//
//   TorvoFilterExec::try_new(expr, input)        a logical filter planned over the input
//   sort_exprs_from_ordering(ordering, ds, in)   sort keys for the requested ordering
//   project_output_columns(plan, {"id", "_score"})  a search's output columns, in order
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
#include "torvo/core/projection.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/expression.h"
#include "torvo/sql/query_error.h"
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
  std::string debug_string() const override;
  std::vector<bool> benefits_from_input_partitioning() const override { return {true}; }
  // The rows are counted by the inner filter, which a walk over children() never reaches.
  std::optional<query::exec::MetricsSet> metrics() const override { return filter_->metrics(); }
  // Whole-plan statistics are not estimated here, whatever the input knows; the estimate of a
  // partition is the filter's.
  query::Result<query::exec::Statistics> statistics() const override {
    return query::exec::Statistics::new_unknown(*schema());
  }

 private:
  TorvoFilterExec(query::ExprRef expr, std::shared_ptr<const query::exec::FilterExec> filter);
  query::ExprRef expr_;
  std::shared_ptr<const query::exec::FilterExec> filter_;
};

// The fragments for which an index answer can be trusted: those that every index the
// expression searches has indexed (under And, Or and Not alike). An index missing from `indices`,
// or without a recorded fragment set, covers nothing.
RoaringBitmap index_expression_coverage(const index::ScalarIndexExpr& expr,
                                        const std::vector<table::IndexMetadata>& indices);

// The same coverage for a plan whose indexes were already found: a searched index that is not
// listed, or lists no fragments, is an internal error.
Result<RoaringBitmap> index_expr_fragment_coverage(const index::ScalarIndexExpr& expr,
                                                   const std::vector<table::IndexMetadata>& indices);

struct FragmentsByCoverage {
  std::vector<table::Fragment> covered;
  std::vector<table::Fragment> uncovered;
};

// Splits `fragments` (keeping their order) into those the expression's indexes all cover and
// the rest.
Result<FragmentsByCoverage> partition_fragments_by_coverage(
    const index::ScalarIndexExpr& expr, const std::vector<table::IndexMetadata>& indices,
    const std::vector<table::Fragment>& fragments);

struct OrderingEntry {
  std::string column;  // a field path; matched exactly, else ignoring ASCII case
  bool ascending = true;
  bool nulls_first = false;
};

// The column (or nested field) `name` of the dataset, as an expression over `input`.
Result<query::PhysicalExprRef> column_physical_expr(const std::string& name,
                                                    const std::vector<Field>& fields,
                                                    const arrow::SchemaRef& input);

// The stored top-level column of each ordering entry, in order; an entry that names no column
// of the table: InvalidInput "Column <name> does not exist".
Result<std::vector<std::string>> ordering_columns(const std::vector<OrderingEntry>& ordering,
                                                  const Schema& schema);

// The stored top-level columns that a search's filter, its query filter (reading
// `query_filter_columns`) and its ordering read from the rows it found: the search takes them
// in one go, for those rows, before either filter runs. An ordering entry that names no column:
// as ordering_columns.
Result<std::vector<std::string>> columns_read_after_search(
    const Schema& schema, const std::optional<query::ExprRef>& filter,
    const std::vector<std::string>& query_filter_columns,
    const std::vector<OrderingEntry>& ordering);

Result<query::exec::LexOrdering> sort_exprs_from_ordering(
    const std::vector<OrderingEntry>& ordering, const Dataset& dataset,
    const query::exec::ExecutionPlan& input);

// A query-engine result as one of ours.
template <class T>
Result<T> from_query(query::Result<T> r) {
  if (!r) return fail(sql::from_query_error(r.error()));
  return std::move(*r);
}

// The table's top-level column holding the column path.
std::string top_level_column(const Schema& schema, const std::string& column);

// What a take by row id fetches for the columns `names`: the table's `fields` and the row
// versions that `names` holds (a take leaves out what its input already carries).
Projection take_projection(const std::shared_ptr<const Dataset>& dataset,
                           const std::vector<Field>& fields,
                           const std::vector<std::string>& names);

// `plan` with _rowaddr and _rowoffset appended where `names` holds them and the plan lacks them.
// A search's rows carry only their row id: the address is the id itself, or the version's row-id
// index maps it when the table has stable row ids; the offset counts the version's live rows
// before that address. Nothing is read for them.
Result<query::exec::ExecutionPlanRef> with_row_columns(
    const std::shared_ptr<const Dataset>& dataset, query::exec::ExecutionPlanRef plan,
    const std::vector<std::string>& names);

// The plan's columns `output` names, in that order, as a search's final plan; a name the plan
// lacks fails with "Column <name> does not exist".
Result<query::exec::ExecutionPlanRef> project_output_columns(query::exec::ExecutionPlanRef plan,
                                                             const std::vector<std::string>& output);
// The same where `output` may name a field below a top-level column of `table` by its path
// (is_field_path_column): that column is computed from the plan's top-level column, named for
// the path.
Result<query::exec::ExecutionPlanRef> project_output_columns(query::exec::ExecutionPlanRef plan,
                                                             const std::vector<std::string>& output,
                                                             const Schema& table);

}  // namespace torvo::scan
