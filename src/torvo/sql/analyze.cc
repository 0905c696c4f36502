#include "torvo/sql/analyze.h"

#include "platform/query/exec/basic_nodes.h"
#include "torvo/sql/traced.h"

namespace torvo::sql {

Result<std::string> analyze_plan(query::exec::ExecutionPlanRef plan,
                                 const PlanExecutionOptions& options) {
  auto traced = std::make_shared<const TracedExec>(std::move(plan), TraceSpan{});
  auto schema = traced->schema();
  auto analyze = std::make_shared<const query::exec::AnalyzeExec>(true, true, traced, schema);
  auto session = new_session_context(options);
  auto stream = analyze->execute(0, session->task_ctx());
  if (!stream) {
    return fail(
        TorvoError::io(box_text("Failed to execute analyze plan: " + stream.error().to_string())));
  }
  // Drained to the end: rows and errors alike are dropped. A stream that only repeats its
  // error is treated as ended.
  int errors_in_a_row = 0;
  while (errors_in_a_row < 1000) {
    auto item = (*stream)->next();
    if (item && !*item) break;
    errors_in_a_row = item ? 0 : errors_in_a_row + 1;
  }
  return plan_metrics_display(*analyze);
}

}  // namespace torvo::sql
