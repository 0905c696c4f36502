#include "torvo/dataset/scan/scalar_index_exec.h"

#include <chrono>

#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/scan/plan_nodes.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;

// The index answer's kinds are sent by number.
static_assert(static_cast<int>(index::SearchResult::Kind::kExact) ==
              static_cast<int>(IndexLookupResult::Kind::kExact));
static_assert(static_cast<int>(index::SearchResult::Kind::kAtMost) ==
              static_cast<int>(IndexLookupResult::Kind::kAtMost));
static_assert(static_cast<int>(index::SearchResult::Kind::kAtLeast) ==
              static_cast<int>(IndexLookupResult::Kind::kAtLeast));

ScalarIndexExec::ScalarIndexExec(std::shared_ptr<const Dataset> dataset,
                                 index::ScalarIndexExprRef expr,
                                 std::shared_ptr<index::IndexLoader> loader,
                                 std::vector<table::IndexMetadata> indices, uint64_t few_rows)
    : ExecBase(qe::PlanProperties(qe::EquivalenceProperties(index_result_schema()),
                                  qe::Partitioning::round_robin_batch(1),
                                  qe::EmissionType::kIncremental, qe::Boundedness::kBounded)),
      dataset_(std::move(dataset)),
      expr_(std::move(expr)),
      loader_(std::move(loader)),
      indices_(std::move(indices)),
      few_rows_(few_rows) {}

std::string ScalarIndexExec::fmt_as(qe::DisplayFormatType format) const {
  if (format == qe::DisplayFormatType::kTreeRender) {
    return "ScalarIndexQuery\nquery=" + expr_->to_string();
  }
  return "ScalarIndexQuery: query=" + expr_->to_string();
}

query::Result<qe::ExecutionPlanRef> ScalarIndexExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (!children.empty()) {
    return std::unexpected(query::QueryError::internal("ScalarIndexExec does not have children"));
  }
  return std::static_pointer_cast<const qe::ExecutionPlan>(shared_from_this());
}

query::Result<qe::SendableRecordBatchStream> ScalarIndexExec::execute(
    int partition, const qe::TaskContextRef& /*context*/) const {
  TRY(qe::check_partition(*this, partition));
  qe::MetricBuilder metrics(metrics_, 0);
  auto indices_loaded = metrics.counter("indices_loaded");
  auto parts_loaded = metrics.counter("parts_loaded");
  auto comparisons = metrics.counter("index_comparisons");
  auto search_time = metrics.subset_time("search_time");
  auto done = std::make_shared<bool>(false);
  auto self = std::static_pointer_cast<const ScalarIndexExec>(shared_from_this());
  auto search = std::make_unique<qe::FunctionStream>(
      index_result_schema(),
      [self, done, indices_loaded, parts_loaded, comparisons,
       search_time]() -> query::Result<std::optional<arrow::RecordBatch>> {
        if (*done) return std::nullopt;
        *done = true;
        index::IndexSearchMetrics counters;
        auto start = std::chrono::steady_clock::now();
        auto evaluated = index::evaluate_index_expr(*self->expr_, *self->loader_, &counters,
                                                    self->few_rows_);
        search_time->add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
        indices_loaded->add(static_cast<int64_t>(counters.indices_loaded.load()));
        parts_loaded->add(static_cast<int64_t>(counters.parts_loaded.load()));
        comparisons->add(static_cast<int64_t>(counters.index_comparisons.load()));
        if (!evaluated) return std::unexpected(sql::to_query_error(evaluated.error()));
        IndexLookupResult answer;
        answer.kind = static_cast<IndexLookupResult::Kind>(evaluated->kind);
        answer.mask = std::move(evaluated->mask);
        answer.fragments_covered = index_expression_coverage(*self->expr_, self->indices_);
        auto batch = serialize_index_result(answer);
        if (!batch) return std::unexpected(sql::to_query_error(batch.error()));
        return std::move(*batch);
      });
  return qe::SendableRecordBatchStream(std::make_unique<MeteredBatchStream>(
      index_result_schema(), std::move(search), partition, metrics_));
}

}  // namespace torvo::scan
