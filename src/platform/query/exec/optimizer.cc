#include "platform/query/exec/optimizer.h"

#include <fmt/format.h>

#include <limits>

#include "platform/query/exec/basic_nodes.h"

namespace query::exec {

Result<ExecutionPlanRef> optimize_physical(ExecutionPlanRef plan,
                                           const std::vector<PhysicalOptimizerRuleRef>& rules,
                                           const ConfigOptions& config) {
  for (const PhysicalOptimizerRuleRef& rule : rules) {
    arrow::SchemaRef before = plan->schema();
    TRY_ASSIGN(plan, rule->optimize(plan, config));
    // A rule that kept the node's schema object kept its schema.
    if (rule->schema_check() && plan->schema() != before && !(*plan->schema() == *before)) {
      return fail(QueryError::internal(
          fmt::format("PhysicalOptimizer rule '{}' failed. Schema mismatch. Expected original "
                      "schema: {}, got new schema: {}",
                      rule->name(), before->to_string(), plan->schema()->to_string())));
    }
  }
  return plan;
}

namespace {

// `plan` over its children rewritten by `f`, rebuilt only when one of them changed.
Result<Transformed> map_children(
    Transformed plan, const std::function<Result<Transformed>(const ExecutionPlanRef&)>& f) {
  std::vector<ExecutionPlanRef> children = plan.plan->children();
  bool child_changed = false;
  for (ExecutionPlanRef& c : children) {
    TRY_ASSIGN(Transformed t, f(c));
    if (t.changed) {
      c = std::move(t.plan);
      child_changed = true;
    }
  }
  if (!child_changed) return plan;
  TRY_ASSIGN(ExecutionPlanRef rebuilt, plan.plan->with_new_children(std::move(children)));
  return Transformed::yes(std::move(rebuilt));
}

}  // namespace

Result<Transformed> transform_down(
    const ExecutionPlanRef& plan,
    const std::function<Result<Transformed>(const ExecutionPlanRef&)>& f) {
  TRY_ASSIGN(Transformed self, f(plan));
  return map_children(std::move(self),
                      [&f](const ExecutionPlanRef& c) { return transform_down(c, f); });
}

namespace {

// Gives `node` (and, through nodes that pass rows on unchanged, its descendants) a limit of
// `limit` rows per partition.
Result<Transformed> push_limit(const ExecutionPlanRef& node, int64_t limit) {
  // A nested limit may skip rows: cutting its input would change what it yields. Its own visit
  // pushes its limit further down.
  if (node->as<GlobalLimitExec>()) return Transformed::no(node);
  ExecutionPlanRef current = node;
  bool changed = false;
  bool absorbed = false;
  std::optional<int64_t> have = node->fetch();
  if (!have || *have > limit) {
    if (auto with = node->with_fetch(limit)) {
      current = *with;
      changed = absorbed = true;
    }
  } else {
    absorbed = true;  // already at least as tight
  }
  // Rows below may be cut too when this node passes them on one for one, or keeps the first
  // rows of each input partition (a merge or coalescing with its own fetch).
  bool through = current->supports_limit_pushdown() &&
                 (current->cardinality_effect() == CardinalityEffect::kEqual || absorbed);
  if (!through) return Transformed{current, changed};
  return map_children(Transformed{current, changed},
                      [limit](const ExecutionPlanRef& c) { return push_limit(c, limit); });
}

}  // namespace

Result<ExecutionPlanRef> LimitPushdown::optimize(ExecutionPlanRef plan,
                                                 const ConfigOptions&) const {
  TRY_ASSIGN(Transformed t,
             transform_down(plan, [](const ExecutionPlanRef& n) -> Result<Transformed> {
               const auto* limit = n->as<GlobalLimitExec>();
               if (!limit || !limit->fetch()) return Transformed::no(n);
               // The rows below that the limit may pass on: at most the largest count, which a
               // skip and a fetch near it would pass by wrapping around to a negative one.
               const int64_t total =
                   *limit->fetch() > std::numeric_limits<int64_t>::max() - limit->skip()
                       ? std::numeric_limits<int64_t>::max()
                       : limit->skip() + *limit->fetch();
               TRY_ASSIGN(Transformed child, push_limit(limit->input(), total));
               if (!child.changed) return Transformed::no(n);
               const ExecutionPlanRef& c = child.plan;
               if (limit->skip() == 0 && c->output_partition_count() == 1 && c->fetch() &&
                   *c->fetch() <= *limit->fetch()) {
                 return Transformed::yes(c);
               }
               return Transformed::yes(
                   std::make_shared<GlobalLimitExec>(c, limit->skip(), limit->fetch()));
             }));
  return t.plan;
}

}  // namespace query::exec
