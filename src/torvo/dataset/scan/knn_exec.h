// Exact nearest-neighbour search nodes: the distance of every row's vector to a query vector
// (KNNVectorDistanceExec), and the merge of per-query-vector results into one score per row for
// a column holding several vectors per row (MultivectorScoringExec).
//
//   TRY_ASSIGN(auto knn, KNNVectorDistanceExec::try_new(scan, "vec", key, DistanceType::kL2));
//   // every batch of `scan` comes out with a last column _distance, rows without one dropped
//
// Neither node sorts nor cuts to k: the planner puts a sort with a fetch above them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/basic_nodes.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/vector_query.h"
#include "torvo/linalg/distance_type.h"

namespace torvo::scan {

// k x factor rows: the rows a search of k with that over-fetch keeps, at most the largest count
// a plan node fetches (2^63 - 1).
size_t fetch_count(size_t k, size_t factor);

// _distance (Float32, nullable) then _rowid (UInt64, nullable): the rows of an index search.
const arrow::SchemaRef& knn_result_schema();

// L2, cosine and dot take Int8 and float vectors; hamming takes UInt8 vectors only.
Result<void> check_distance_type_for_element(linalg::DistanceType type,
                                             const arrow::DataType& element);
// The metric of a search that names none: hamming for UInt8 vectors, else L2.
linalg::DistanceType default_distance_type(const arrow::DataType& element);

// The batch's column named `column`, else the nested field the path names.
Result<arrow::ArrayRef> batch_column_by_field_path(const arrow::RecordBatch& batch,
                                                   const std::string& column);

// One value per row of a list-of-vectors column: 1 minus the sum, over the query vectors, of the
// best similarity (1 - distance; for hamming the bit distance) to the row's vectors. NaN for a
// row without vectors (`valid` false).
arrow::Result<arrow::ArrayRef> multivector_row_distances(const arrow::Array& query,
                                                         const arrow::ListArray& vectors,
                                                         linalg::DistanceType type,
                                                         const std::vector<bool>& valid);

// The batch with its _distance (if any) replaced by the distance of each row's vector to the
// query, as the last column: null for a single-vector row without a vector (or without a row
// id), NaN for such a multivector row.
Result<arrow::RecordBatch> compute_batch_distances(const arrow::ArrayRef& query,
                                                   linalg::DistanceType type,
                                                   const std::string& column,
                                                   arrow::RecordBatch batch);

class KNNVectorDistanceExec final : public query::exec::ExecBase {
 public:
  static Result<std::shared_ptr<const KNNVectorDistanceExec>> try_new(
      query::exec::ExecutionPlanRef input, const std::string& column, arrow::ArrayRef query,
      linalg::DistanceType type);
  // As try_new, over rows that lack the column (a search's candidates, named by _rowid or
  // _rowaddr): the node takes each row's vector itself, and reads it in place where the row's
  // fragment keeps the column whole. Its output holds the input's columns and _distance only.
  static Result<std::shared_ptr<const KNNVectorDistanceExec>> try_new_taking(
      query::exec::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
      const std::string& column, arrow::ArrayRef query, linalg::DistanceType type);

  const std::string& column() const { return column_; }
  linalg::DistanceType distance_type() const { return type_; }
  std::string debug_string() const override;
  // "KNNVectorDistance: metric=l2" (tree: "KNNVectorDistance", then "metric=l2").
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "KNNVectorDistanceExec"; }
  arrow::SchemaRef schema() const override { return output_schema_; }
  std::vector<bool> maintains_input_order() const override { return {false}; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  // Batches in input order; up to the CPU thread count of them computed at once.
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;

 private:
  KNNVectorDistanceExec(query::exec::ExecutionPlanRef input, std::string column,
                        arrow::ArrayRef query, linalg::DistanceType type,
                        arrow::SchemaRef output_schema);

  query::exec::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;  // set when the node takes the vectors itself
  arrow::ArrayRef query_;
  std::string column_;
  linalg::DistanceType type_;
  arrow::SchemaRef output_schema_;
};

// Rows of several per-query-vector searches (each sorted by _distance) scored together: a row's
// score is the sum over the results of its similarity there, or that result's lowest similarity
// when it is absent; _distance = number of inputs - score. One batch, rows in no order.
class MultivectorScoringExec final : public query::exec::ExecBase {
 public:
  static std::shared_ptr<const MultivectorScoringExec> try_new(
      std::vector<query::exec::ExecutionPlanRef> inputs, Query query);

  std::string debug_string() const override;
  // "MultivectorScoring: k=10".
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "MultivectorScoringExec"; }
  std::vector<query::exec::Distribution> required_input_distribution() const override;
  std::vector<bool> maintains_input_order() const override;
  std::vector<bool> benefits_from_input_partitioning() const override;
  std::vector<query::exec::ExecutionPlanRef> children() const override { return inputs_; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  std::optional<query::exec::MetricsSet> metrics() const override { return std::nullopt; }
  // About k x refine_factor rows, every column unknown.
  query::Result<query::exec::Statistics> statistics() const override;
  // Unknown; the node has the one partition 0.
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;

 private:
  MultivectorScoringExec(std::vector<query::exec::ExecutionPlanRef> inputs, Query query);
  std::vector<query::exec::ExecutionPlanRef> inputs_;
  Query query_;
};

}  // namespace torvo::scan
