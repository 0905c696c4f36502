// Rewrites of scan plans, run after a plan is built (in the order of scan_optimizer_rules()):
//
//   CoalesceTake        a take over a take (or over a batch coalescing over a take) becomes one
//                       take over the inner take's input, with a projection restoring the outer
//                       take's column order where the merged take orders them differently
//   SimplifyProjection  a projection that passes every input column through unchanged is
//                       removed
//
//   TRY_ASSIGN(plan, query::exec::optimize_physical(plan, scan_optimizer_rules(), config));
#pragma once

#include <string_view>
#include <vector>

#include "platform/query/exec/optimizer.h"
#include "torvo/core/error.h"

namespace torvo::take {

class CoalesceTake final : public query::exec::PhysicalOptimizerRule {
 public:
  std::string debug_string() const override { return "CoalesceTake"; }
  query::Result<query::exec::ExecutionPlanRef> optimize(
      query::exec::ExecutionPlanRef plan, const query::exec::ConfigOptions& config) const override;
  std::string_view name() const override { return "coalesce_take"; }
};

class SimplifyProjection final : public query::exec::PhysicalOptimizerRule {
 public:
  std::string debug_string() const override { return "SimplifyProjection"; }
  query::Result<query::exec::ExecutionPlanRef> optimize(
      query::exec::ExecutionPlanRef plan, const query::exec::ConfigOptions& config) const override;
  std::string_view name() const override { return "simplify_projection"; }
};

// CoalesceTake, SimplifyProjection, then the query engine's limit push-down.
const std::vector<query::exec::PhysicalOptimizerRuleRef>& scan_optimizer_rules();

// A scan plan after scan_optimizer_rules().
Result<query::exec::ExecutionPlanRef> optimize_scan_plan(query::exec::ExecutionPlanRef plan);

}  // namespace torvo::take
