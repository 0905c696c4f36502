// From logical plans to execution plans.
//
//   DefaultPhysicalPlanner planner({std::make_shared<MyNodePlanner>()});
//   ExecutionPlanRef exec = TRY(planner.create_physical_plan(optimized_plan, state));
// Scans ask their provider; a join becomes a collect-left hash join (SQL equality of keys); a
// sort gathers every partition into one; an extension node goes to the extension planners in
// list order, the first that answers with a plan wins.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/query/exec/plan.h"
#include "platform/query/exec/session.h"
#include "platform/query/frame/logical_plan.h"

namespace query::frame {

class PhysicalPlanner {
 public:
  virtual ~PhysicalPlanner() = default;
  virtual Result<exec::ExecutionPlanRef> create_physical_plan(
      const LogicalPlanRef& plan, const exec::SessionState& state) const = 0;
  // A logical expression over `input` as a physical one (a plain column becomes a ColumnExpr).
  virtual Result<PhysicalExprRef> create_physical_expr(const ExprRef& expr, const DFSchema& input,
                                                       const exec::SessionState& state) const = 0;
};

// Plans nodes of a type the engine does not know.
class ExtensionPlanner {
 public:
  virtual ~ExtensionPlanner() = default;
  // nullopt when `node` is not one of this planner's; `physical_inputs` are the plans made for
  // `logical_inputs`, in the same order.
  virtual Result<std::optional<exec::ExecutionPlanRef>> plan_extension(
      const PhysicalPlanner& planner, const UserDefinedLogicalNode& node,
      std::span<const LogicalPlanRef> logical_inputs,
      std::span<const exec::ExecutionPlanRef> physical_inputs,
      const exec::SessionState& state) const = 0;
};
using ExtensionPlannerRef = std::shared_ptr<const ExtensionPlanner>;

class DefaultPhysicalPlanner final : public PhysicalPlanner {
 public:
  explicit DefaultPhysicalPlanner(std::vector<ExtensionPlannerRef> extension_planners = {})
      : extension_planners_(std::move(extension_planners)) {}
  // Plans `plan` as it is: optimize it first (optimizer.h) for coerced, pruned plans.
  Result<exec::ExecutionPlanRef> create_physical_plan(
      const LogicalPlanRef& plan, const exec::SessionState& state) const override;
  Result<PhysicalExprRef> create_physical_expr(const ExprRef& expr, const DFSchema& input,
                                               const exec::SessionState& state) const override;

 private:
  std::vector<ExtensionPlannerRef> extension_planners_;
};

}  // namespace query::frame
