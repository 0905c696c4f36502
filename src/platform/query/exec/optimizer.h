// Physical optimizer rules: plan -> plan rewrites run in order.
//
//   std::vector<PhysicalOptimizerRuleRef> rules{std::make_shared<LimitPushdown>()};
//   ExecutionPlanRef better = optimize_physical(plan, rules, config).value();
//   auto rewritten = transform_down(plan, [](const ExecutionPlanRef& n) -> Result<Transformed> {
//     ...return Transformed::no(n) or Transformed::yes(new_node)...
//   });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/query/exec/plan.h"

namespace query::exec {

class PhysicalOptimizerRule {
 public:
  virtual ~PhysicalOptimizerRule() = default;
  virtual std::string debug_string() const { return std::string(name()); }
  virtual Result<ExecutionPlanRef> optimize(ExecutionPlanRef plan,
                                            const ConfigOptions& config) const = 0;
  virtual std::string_view name() const = 0;
  // Whether the rule must leave the plan's schema unchanged (checked by optimize_physical).
  virtual bool schema_check() const { return true; }
};
using PhysicalOptimizerRuleRef = std::shared_ptr<const PhysicalOptimizerRule>;

// Runs the rules in order, each on the previous result; the first failure ends the run.
Result<ExecutionPlanRef> optimize_physical(ExecutionPlanRef plan,
                                           const std::vector<PhysicalOptimizerRuleRef>& rules,
                                           const ConfigOptions& config);

struct Transformed {
  ExecutionPlanRef plan;
  bool changed = false;
  static Transformed yes(ExecutionPlanRef p) { return {std::move(p), true}; }
  static Transformed no(ExecutionPlanRef p) { return {std::move(p), false}; }
};

// Applies `f` to a node, then to the children of what it returned, rebuilding a node through
// with_new_children when one of its children changed.
Result<Transformed> transform_down(
    const ExecutionPlanRef& plan,
    const std::function<Result<Transformed>(const ExecutionPlanRef&)>& f);

// Moves a global limit's skip + fetch into nodes that can absorb a limit (sort -> top-k, filter,
// batch coalescing, merges, scans) through nodes that pass rows on unchanged (projection, union,
// repartition). The limit node stays unless skip is 0 and a single-partition node directly
// below it took the whole fetch.
class LimitPushdown final : public PhysicalOptimizerRule {
 public:
  Result<ExecutionPlanRef> optimize(ExecutionPlanRef plan,
                                    const ConfigOptions& config) const override;
  std::string_view name() const override { return "LimitPushdown"; }
};

}  // namespace query::exec
