// Seeing how a plan ran: a node that runs its child inside a trace span, registration of the
// named metrics the engine's nodes keep, and the text of a plan analysis.
//
//   auto traced = std::make_shared<TracedExec>(plan, span);
//   ...run it...
//   plan_metrics_display(*traced)
//     "TracedExec, elapsed=2.5ms, metrics=[]\n  ProjectionExec: elapsed=2ms, expr=[...], ..."
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/query/exec/plan.h"

namespace torvo::sql {

// A trace span: what entering and leaving it does. The default span does nothing.
struct TraceSpan {
  std::function<void()> enter;
  std::function<void()> leave;
};

class TracedExec final : public query::exec::ExecutionPlan {
 public:
  TracedExec(query::exec::ExecutionPlanRef input, TraceSpan span);
  std::string debug_string() const override { return "TracedExec"; }
  std::string fmt_as(query::exec::DisplayFormatType) const override { return "TracedExec"; }
  std::string_view name() const override { return "TracedExec"; }
  const query::exec::PlanProperties& properties() const override { return props_; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  query::Result<query::exec::Statistics> statistics() const override;

 private:
  query::exec::ExecutionPlanRef input_;
  TraceSpan span_;
  query::exec::PlanProperties props_;
};

query::exec::MetricRef new_count_metric(const query::exec::ExecutionPlanMetricsSet& set,
                                        std::string name, int partition);
query::exec::MetricRef new_gauge_metric(const query::exec::ExecutionPlanMetricsSet& set,
                                        std::string name, int partition);
query::exec::MetricRef new_time_metric(const query::exec::ExecutionPlanMetricsSet& set,
                                       std::string name, int partition);

// "1.5s", "2ms", "10µs", "0ns": the largest unit the value reaches, no trailing zeros.
std::string format_elapsed(int64_t nanoseconds);
// One line per node, two spaces of indentation per level, with each node's elapsed time (from
// the earliest start to the latest end timestamp in its subtree) and its metrics.
std::string plan_metrics_display(const query::exec::ExecutionPlan& plan);

}  // namespace torvo::sql
