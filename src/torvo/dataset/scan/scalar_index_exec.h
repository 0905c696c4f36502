// The index search of a scan: answers the index part of a filter from scalar indexes. As a plan
// node it yields the answer as one two-row batch (index_result_schema()); the filtered read takes
// it from answer() instead, with the same metrics and errors and no batch between them.
//
//   auto search = std::make_shared<ScalarIndexExec>(dataset, expr, loader, indices);
//   TRY_ASSIGN(auto read, FilteredReadExec::try_new(dataset, options, search));
#pragma once

#include <memory>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/index/expression.h"
#include "torvo/table/records.h"

namespace torvo::scan {

class ScalarIndexExec final : public query::exec::ExecBase {
 public:
  // `loader` opens the indexes the expression searches; `indices` (the version's index list)
  // tells which fragments each covers. `few_rows` > 0 lets an AND whose left side selects at
  // most that many rows answer with them as a superset (see evaluate_index_expr): only for a
  // reader that applies the whole filter to the rows of an answer that is not exact.
  ScalarIndexExec(std::shared_ptr<const Dataset> dataset, index::ScalarIndexExprRef expr,
                  std::shared_ptr<index::IndexLoader> loader,
                  std::vector<table::IndexMetadata> indices, uint64_t few_rows = 0);
  // The same with the list shared, as a version keeps it.
  ScalarIndexExec(std::shared_ptr<const Dataset> dataset, index::ScalarIndexExprRef expr,
                  std::shared_ptr<index::IndexLoader> loader,
                  std::shared_ptr<const std::vector<table::IndexMetadata>> indices,
                  uint64_t few_rows = 0);

  const index::ScalarIndexExprRef& expr() const { return expr_; }
  // "ScalarIndexQuery: query=..." (tree: "ScalarIndexQuery", then "query=...").
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  // "ScalarIndexExec { dataset: Dataset { .. }, expr: Query(..), properties: .., metrics: [..] }"
  std::string debug_string() const override;
  std::string_view name() const override { return "ScalarIndexExec"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  // One batch: the evaluated expression and the fragments it covers.
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  // The answer execute()'s batch holds, searched and metered as that batch's first poll is.
  query::Result<IndexLookupResult> answer(int partition) const;

 private:
  struct SearchMetrics;
  query::Result<IndexLookupResult> search(const SearchMetrics& metrics) const;

  std::shared_ptr<const Dataset> dataset_;
  index::ScalarIndexExprRef expr_;
  std::shared_ptr<index::IndexLoader> loader_;
  std::shared_ptr<const std::vector<table::IndexMetadata>> indices_;  // never null
  uint64_t few_rows_ = 0;
};

}  // namespace torvo::scan
