// Logical plan rewrites run before physical planning.
//
//   LogicalPlanRef ready = TRY(optimize(plan, state));   analyze, then optimize_projections
// analyze: type coercion of every node's expressions (casts inserted so operands, join keys and
//   function arguments agree); output names stay as they were.
// optimize_projections: each node keeps only the columns something above it uses, down to the
//   table scans' projections; extension nodes say which input columns they need
//   (necessary_children_exprs) and are rebuilt over their pruned inputs. The root's columns never
//   change, nor does any result.
// Unchanged subtrees keep their identity.
#pragma once

#include "platform/query/exec/session.h"
#include "platform/query/frame/logical_plan.h"

namespace query::frame {

Result<LogicalPlanRef> analyze(const LogicalPlanRef& plan, const exec::SessionState& state);
Result<LogicalPlanRef> optimize_projections(const LogicalPlanRef& plan);
Result<LogicalPlanRef> optimize(const LogicalPlanRef& plan, const exec::SessionState& state);

}  // namespace query::frame
