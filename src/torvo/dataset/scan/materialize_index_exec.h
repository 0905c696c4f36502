// A query answered wholly by scalar indexes: the ids of the selected live rows of the scanned
// fragments, as one `_rowid` column (row_id_schema()), for a take node above it to fetch columns.
//
//   auto ids = std::make_shared<MaterializeIndexExec>(dataset, expr, fragments);
//   TRY_ASSIGN(auto rows, TakeExec::try_new(dataset, ids, columns));
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "torvo/core/row_addr_mask.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/expression.h"
#include "torvo/table/records.h"

namespace torvo::scan {

class MaterializeIndexExec final : public query::exec::ExecBase {
 public:
  using Fragments = std::shared_ptr<const std::vector<table::Fragment>>;

  // `loader` opens the searched indexes, answering by row id; by default the dataset's own.
  MaterializeIndexExec(std::shared_ptr<const Dataset> dataset, index::ScalarIndexExprRef expr,
                       Fragments fragments, std::shared_ptr<index::IndexLoader> loader = nullptr);

  const index::ScalarIndexExprRef& expr() const { return expr_; }
  // "MaterializeIndex: query=..." (tree: "MaterializeIndex", then "query=...").
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  // "MaterializeIndexExec { dataset: Dataset { .. }, expr: Query(..), fragments: [0, 1],
  // properties: .., metrics: [..] }" (the fragments by id).
  std::string debug_string() const override;
  std::string_view name() const override { return "MaterializeIndexExec"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  // The whole answer is computed on the first poll, then cut to the context's batch size.
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;

  // The ids the mask selects among the rows of `fragments`: an allow list in ascending id order
  // (unless it holds whole fragments), otherwise in fragment list order, then offset order.
  static Result<std::vector<uint64_t>> mask_to_row_ids(
      const RowAddrMask& mask, const Dataset& dataset,
      const std::vector<table::Fragment>& fragments);

 private:
  std::shared_ptr<const Dataset> dataset_;
  index::ScalarIndexExprRef expr_;
  Fragments fragments_;
  std::shared_ptr<index::IndexLoader> loader_;
};

}  // namespace torvo::scan
