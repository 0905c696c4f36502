// Planning of full-text scans: the query tree becomes a tree of search nodes (fts_exec.h) over
// the columns' full-text indexes, with the rows of fragments an index does not cover searched
// flat and merged in, and the output rows ordered by descending _score.
//
//   ScanRequest req;
//   req.columns = {"title"};
//   TRY(set_full_text_query(req, *dataset,
//                           FullTextSearchQuery{MatchQuery::from_text("quick fox", "body"), 10, {}}));
//   req.filter = "year > 2000";
//   req.prefilter = true;            // the 10 best among the rows that pass
//   TRY_ASSIGN(auto plan, plan_scan(dataset, req));   // title, _score
//
// A query that names no column searches every text column with a full-text index. Ties in
// _score come out by ascending _rowid.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/exec/plan.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/index/inverted/query.h"

namespace torvo::scan {

// Whether some match or phrase query of the tree names no column.
bool query_lacks_column(const index::FtsQuery& query);

// The tree with its column-less queries given `columns` (every query when `replace`): one
// column is set in place, several turn a match query into a multi-match query over them (its
// boost, operator and fuzziness kept in each) and refuse a phrase query.
Result<index::FtsQuery> fill_query_columns(const index::FtsQuery& query,
                                           const std::vector<std::string>& columns, bool replace);

// The text columns (string or list of strings, nested ones by field path) that carry a
// full-text index, in schema pre-order.
Result<std::vector<std::string>> indexed_text_columns(const Dataset& dataset);

// The search rows (_rowid, _score, best first) of `fts` over the request's fragments, at most
// the query's limit of them; `filter` chooses the rows searched.
Result<query::exec::ExecutionPlanRef> plan_full_text_search(
    std::shared_ptr<const Dataset> dataset, const ScanRequest& request,
    const index::FullTextSearchQuery& fts, const std::optional<query::ExprRef>& filter);

// The column a full-text query filter reads from the rows it filters: a match query's column
// (the indexed text column when it names none); none for other queries, which such a filter
// refuses.
Result<std::vector<std::string>> full_text_post_filter_columns(
    const Dataset& dataset, const index::FullTextSearchQuery& fts);

// The rows of `input` whose text holds a token of `fts`'s query, which must be a match query;
// its column is fetched by _rowid when the input lacks it.
Result<query::exec::ExecutionPlanRef> plan_full_text_post_filter(
    std::shared_ptr<const Dataset> dataset, query::exec::ExecutionPlanRef input,
    const index::FullTextSearchQuery& fts);

// The whole plan of a scan request carrying `full_text_query`.
Result<query::exec::ExecutionPlanRef> plan_full_text_scan(std::shared_ptr<const Dataset> dataset,
                                                          const ScanRequest& request);

}  // namespace torvo::scan
