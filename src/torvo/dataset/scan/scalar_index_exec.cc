#include "torvo/dataset/scan/scalar_index_exec.h"

#include <fmt/format.h>

#include <chrono>

#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/node_debug.h"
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
    : ScalarIndexExec(std::move(dataset), std::move(expr), std::move(loader),
                      std::make_shared<const std::vector<table::IndexMetadata>>(std::move(indices)),
                      few_rows) {}

ScalarIndexExec::ScalarIndexExec(
    std::shared_ptr<const Dataset> dataset, index::ScalarIndexExprRef expr,
    std::shared_ptr<index::IndexLoader> loader,
    std::shared_ptr<const std::vector<table::IndexMetadata>> indices, uint64_t few_rows)
    : ExecBase(qe::PlanProperties(qe::EquivalenceProperties(index_result_schema()),
                                  qe::Partitioning::round_robin_batch(1),
                                  qe::EmissionType::kIncremental, qe::Boundedness::kBounded)),
      dataset_(std::move(dataset)),
      expr_(std::move(expr)),
      loader_(std::move(loader)),
      indices_(std::move(indices)),
      few_rows_(few_rows) {}

std::string ScalarIndexExec::debug_string() const {
  return fmt::format("ScalarIndexExec {{ dataset: {}, expr: {}, properties: {}, metrics: {} }}",
                     dataset_debug_text(dataset_.get()), expr_->debug_string(),
                     properties_debug_text(props_), metrics_debug_text(metrics_));
}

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

// Registered before the output metrics, in this order, by both roads.
// Besides its two timers the node keeps the three counters of the index search: a query's
// execution summary adds them up over every node of the plan, and an indexed query would report
// no index loaded without them. Its stream is the metered one of every node that computes its own
// batches, so its own "output_batches" count stands beside the baseline one.
struct ScalarIndexExec::SearchMetrics {
  explicit SearchMetrics(const qe::ExecutionPlanMetricsSet& set)
      : indices_loaded(qe::MetricBuilder(set, 0).counter("indices_loaded")),
        parts_loaded(qe::MetricBuilder(set, 0).counter("parts_loaded")),
        comparisons(qe::MetricBuilder(set, 0).counter("index_comparisons")),
        search_time(qe::MetricBuilder(set, 0).subset_time("search_time")) {}

  qe::MetricRef indices_loaded, parts_loaded, comparisons, search_time;
};

query::Result<IndexLookupResult> ScalarIndexExec::search(const SearchMetrics& metrics) const {
  // The index library counts into its own atomics (it knows no plan metrics); they are added
  // to the node's counters once the search returns, so a read of the metrics while it runs
  // sees zeros. The search is one call that ends in the node's one batch, and the plan's
  // readers (analyze, the scan's summary) read the metrics once the stream has ended.
  index::IndexSearchMetrics counters;
  auto start = std::chrono::steady_clock::now();
  auto evaluated = index::evaluate_index_expr(*expr_, *loader_, &counters, few_rows_);
  metrics.search_time->add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
  metrics.indices_loaded->add(static_cast<int64_t>(counters.indices_loaded.load()));
  metrics.parts_loaded->add(static_cast<int64_t>(counters.parts_loaded.load()));
  metrics.comparisons->add(static_cast<int64_t>(counters.index_comparisons.load()));
  if (!evaluated) return std::unexpected(sql::to_query_error(evaluated.error()));
  IndexLookupResult answer;
  answer.kind = static_cast<IndexLookupResult::Kind>(evaluated->kind);
  answer.mask = std::move(evaluated->mask);
  // The search has just found every index it names in this list. Were one (or its fragment
  // bitmap) missing, it would cover nothing: the read then filters those fragments itself,
  // which costs time but never a wrong row, so no error is made of it here.
  answer.fragments_covered = index_expression_coverage(*expr_, *indices_);
  return answer;
}

query::Result<qe::SendableRecordBatchStream> ScalarIndexExec::execute(
    int partition, const qe::TaskContextRef& /*context*/) const {
  TRY(qe::check_partition(*this, partition));
  auto metrics = std::make_shared<const SearchMetrics>(metrics_);
  auto done = std::make_shared<bool>(false);
  auto self = std::static_pointer_cast<const ScalarIndexExec>(shared_from_this());
  // The stream yields exactly one item (the answer, or the error of the search), and says so.
  class OneItemStream final : public qe::RecordBatchStream {
   public:
    OneItemStream(std::shared_ptr<const bool> done, qe::FunctionStream inner)
        : done_(std::move(done)), inner_(std::move(inner)) {}
    arrow::SchemaRef schema() const override { return inner_.schema(); }
    query::Result<std::optional<arrow::RecordBatch>> next() override { return inner_.next(); }
    std::pair<int64_t, std::optional<int64_t>> size_hint() const override {
      const int64_t left = *done_ ? 0 : 1;
      return {left, left};
    }

   private:
    std::shared_ptr<const bool> done_;
    qe::FunctionStream inner_;
  };
  auto search = std::make_unique<OneItemStream>(
      done, qe::FunctionStream(
      index_result_schema(),
      [self, done, metrics]() -> query::Result<std::optional<arrow::RecordBatch>> {
        if (*done) return std::nullopt;
        *done = true;
        TRY_ASSIGN(auto answer, self->search(*metrics));
        auto ser_time = qe::MetricBuilder(self->metrics_, 0).subset_time("ser_time");
        auto start = std::chrono::steady_clock::now();
        auto batch = serialize_index_result(answer);
        ser_time->add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
        if (!batch) return std::unexpected(sql::to_query_error(batch.error()));
        return std::move(*batch);
      }));
  return qe::SendableRecordBatchStream(std::make_unique<MeteredBatchStream>(
      index_result_schema(), std::move(search), partition, metrics_));
}

query::Result<IndexLookupResult> ScalarIndexExec::answer(int partition) const {
  TRY(qe::check_partition(*this, partition));
  SearchMetrics metrics(metrics_);
  // The metrics MeteredBatchStream keeps for the batch: its count, two output rows, the time.
  auto batches = qe::MetricBuilder(metrics_, partition).counter("output_batches");
  qe::BaselineMetrics baseline(metrics_, partition);
  query::Result<IndexLookupResult> out;
  {
    auto timer = baseline.timer();
    out = search(metrics);
  }
  if (out) {
    // Registered as the batch road does; the answer is handed over without serializing it.
    qe::MetricBuilder(metrics_, 0).subset_time("ser_time");
    batches->add(1);
    // Its two rows as the batch road counts them; no batch is made, so no bytes are counted.
    baseline.record_output(2, 0);
  }
  return out;
}

}  // namespace torvo::scan
