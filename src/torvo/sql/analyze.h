// Running a plan to the end with every node recording its metrics, for the plan's report.
#pragma once

#include <string>

#include "platform/query/exec/plan.h"
#include "torvo/core/error.h"
#include "torvo/sql/session.h"

namespace torvo::sql {

// Runs `plan` under an analysis node (rows and run-time errors are dropped) and returns one
// line per node with its elapsed time and metrics. Failing to start is
// IO "Failed to execute analyze plan: ...".
Result<std::string> analyze_plan(query::exec::ExecutionPlanRef plan,
                                 const PlanExecutionOptions& options);

}  // namespace torvo::sql
