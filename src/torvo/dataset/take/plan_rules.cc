#include "torvo/dataset/take/plan_rules.h"

#include <memory>
#include <typeinfo>

#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/filter_projection.h"
#include "platform/query/physical/expr.h"
#include "torvo/dataset/take/take_exec.h"
#include "torvo/sql/query_error.h"

namespace torvo::take {

namespace qe = query::exec;
using query::exec::Transformed;

namespace {

// The inner take below `outer`, directly or under one batch-coalescing node.
const TakeExec* inner_take(const TakeExec& outer) {
  const auto children = outer.children();
  const auto& input = children.front();
  if (const auto* take = input->as<TakeExec>()) return take;
  if (const auto* coalesce = input->as<qe::CoalesceBatchesExec>()) {
    return coalesce->input()->as<TakeExec>();
  }
  return nullptr;
}

query::Result<Transformed> coalesce_take(const qe::ExecutionPlanRef& node) {
  const auto* outer = node->as<TakeExec>();
  if (!outer) return Transformed::no(node);
  const TakeExec* inner = inner_take(*outer);
  if (!inner) return Transformed::no(node);
  // The outer take over the inner take's input takes, in one pass, what both took.
  TRY_ASSIGN(auto merged, outer->with_new_children({inner->children().front()}));
  const auto& want = outer->schema()->fields();
  const auto& have = merged->schema()->fields();
  bool same = true;
  for (size_t i = 0; i < std::min(want.size(), have.size()); ++i) {
    if (want[i].name() != have[i].name()) same = false;
  }
  if (same) return Transformed::yes(std::move(merged));
  std::vector<qe::ProjectionExec::NamedExpr> exprs;
  for (const auto& field : want) {
    TRY_ASSIGN(int index, merged->schema()->index_of(field.name()));
    exprs.emplace_back(std::make_shared<query::ColumnExpr>(field.name(), index), field.name());
  }
  TRY_ASSIGN(auto projection, qe::ProjectionExec::make(std::move(exprs), std::move(merged)));
  return Transformed::yes(std::move(projection));
}

query::Result<Transformed> simplify_projection(const qe::ExecutionPlanRef& node) {
  const auto* projection = node->as<qe::ProjectionExec>();
  if (!projection) return Transformed::no(node);
  const auto& input = projection->input();
  const auto in_schema = input->schema();
  const auto out_schema = projection->schema();
  if (in_schema != out_schema && !(*in_schema == *out_schema)) return Transformed::no(node);
  const auto& exprs = projection->expr();
  for (size_t i = 0; i < exprs.size(); ++i) {
    const auto* column = dynamic_cast<const query::ColumnExpr*>(exprs[i].first.get());
    if (!column || column->index() != static_cast<int>(i) || column->name() != exprs[i].second) {
      return Transformed::no(node);
    }
  }
  return Transformed::yes(input);
}

}  // namespace

query::Result<qe::ExecutionPlanRef> CoalesceTake::optimize(qe::ExecutionPlanRef plan,
                                                           const qe::ConfigOptions&) const {
  TRY_ASSIGN(auto out, qe::transform_down(plan, coalesce_take));
  return out.plan;
}

query::Result<qe::ExecutionPlanRef> SimplifyProjection::optimize(qe::ExecutionPlanRef plan,
                                                                 const qe::ConfigOptions&) const {
  TRY_ASSIGN(auto out, qe::transform_down(plan, simplify_projection));
  return out.plan;
}

namespace {

// Whether the plan holds a node one of the scan rules rewrites: a take (CoalesceTake), a
// projection (SimplifyProjection) or a global limit (LimitPushdown). Every other plan comes out
// of the rules as it went in.
// The three are final: their type tells them apart without a cast.
bool rewritable(const qe::ExecutionPlan& node) {
  const std::type_info& type = typeid(node);
  if (type == typeid(TakeExec) || type == typeid(qe::ProjectionExec) ||
      type == typeid(qe::GlobalLimitExec)) {
    return true;
  }
  for (const auto& child : node.children()) {
    if (rewritable(*child)) return true;
  }
  return false;
}

}  // namespace

// Each rule here rewrites only the nodes rewritable() looks for.
// One list for every call: the rules keep no state between plans, so new objects each time
// would change nothing but the allocations.
const std::vector<qe::PhysicalOptimizerRuleRef>& scan_optimizer_rules() {
  static const std::vector<qe::PhysicalOptimizerRuleRef> rules{
      std::make_shared<CoalesceTake>(), std::make_shared<SimplifyProjection>(),
      std::make_shared<qe::LimitPushdown>()};
  return rules;
}

Result<qe::ExecutionPlanRef> optimize_scan_plan(qe::ExecutionPlanRef plan) {
  // A filtered read with its index search below it, the usual narrow query, skips the walks.
  if (!rewritable(*plan)) return plan;
  auto out = qe::optimize_physical(std::move(plan), scan_optimizer_rules(), qe::ConfigOptions{});
  if (!out) return fail(sql::from_query_error(out.error()));
  return *out;
}

}  // namespace torvo::take
