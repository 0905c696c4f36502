// Planning of nearest-neighbour scans: through the column's vector index when it has a usable
// one (its partitions searched, candidates refined with exact distances, rows of fragments the
// index does not cover searched exactly and merged in), else by an exact distance computation
// over the rows.
//
//   ScanRequest req;
//   TRY(set_vector_query(req, *dataset, "vec", key, 10));
//   req.filter = "mz > 400";
//   req.prefilter = true;             // the 10 nearest among the rows that pass
//   TRY_ASSIGN(auto plan, plan_scan(dataset, req));   // columns..., _distance
//
// Ties in distance are broken by the smaller _rowid; lower_bound is inclusive, upper_bound
// exclusive.
#pragma once

#include <memory>
#include <optional>

#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/plan.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/scan/vector_query.h"
#include "torvo/index/expression.h"

namespace torvo::scan {

// The arguments of a search, whatever path answers it: k at least 1 and at most the largest
// signed 64-bit count (k x refine_factor too), a maximum number of probes, when given, of at
// least 1, and a query vector of present, finite values.
Result<void> check_search_arguments(const Query& query);

// The input gathered into batches of the scan's batch size (TORVO_DEFAULT_BATCH_SIZE, read at
// each call, else the request's, else the larger of 8192 and a quarter of the store's block
// size): what every take of a search's columns reads from.
std::shared_ptr<query::exec::CoalesceBatchesExec> gathered(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request,
    query::exec::ExecutionPlanRef input);

// The aggregate of a search's rows (the request carries one), the columns it reads taken for
// them first.
Result<query::exec::ExecutionPlanRef> aggregate_search_rows(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request,
    query::exec::ExecutionPlanRef plan);
// The columns a search's output reads: the request's (every column of the table when it names
// none), or what its output expressions read, which are then planned into `expressions`.
Result<std::vector<std::string>> search_output_columns(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request,
    std::optional<sql::ProjectionPlan>& expressions);

// The whole plan of a scan request carrying `nearest`.
Result<query::exec::ExecutionPlanRef> plan_nearest_scan(std::shared_ptr<const Dataset> dataset,
                                                        const ScanRequest& request);

// The k nearest rows of the search, by ascending (_distance, _rowid): _distance, _rowid and what
// was read on the way. `filter`: applied before the rows are chosen.
Result<query::exec::ExecutionPlanRef> plan_vector_search(
    std::shared_ptr<const Dataset> dataset, const ScanRequest& request, const Query& query,
    const std::optional<query::ExprRef>& filter);

// The exact top k of `input` (which carries the query's column and _rowid) under the query's
// metric (absent: the column's default), with the distance bounds applied.
Result<query::exec::ExecutionPlanRef> plan_exact_vector_search(const Dataset& dataset,
                                                               query::exec::ExecutionPlanRef input,
                                                               const Query& query);

}  // namespace torvo::scan
