/*
 * Turns a logical plan tree into an execution plan tree by recursion from the root. The entry
 * point builds a short-lived Planning object whose plan() picks a plan_node overload by node type;
 * nodes with inputs plan those first and then wrap them in their own operator. Expressions go back
 * through the planner, which coerces types before binding columns to the input's logical schema.
 * That binding needs physical columns to line up with logical ones, so plan() checks the column
 * count after every node. The first error ends the whole planning.
 */
#include "platform/query/frame/physical_planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "platform/query/exec/filter_projection.h"
#include "platform/query/exec/hash_join.h"
#include "platform/query/exec/sort.h"
#include "platform/query/frame/table_provider.h"
#include "platform/query/logical/coercion.h"

namespace query::frame {

namespace {

using exec::ExecutionPlanRef;

// The whole schema of a scanned table, every column qualified by the table name.
DFSchema table_schema(const TableScan& scan) {
  const arrow::SchemaRef full = scan.source->schema();
  std::vector<std::optional<std::string>> qualifiers(full->fields().size(), scan.table_name);
  return DFSchema(std::move(qualifiers), full->fields());
}

// `e` with its references to `table`'s columns unqualified: a provider resolves names in its own
// schema, where columns carry no table name.
Result<ExprRef> unqualified(const ExprRef& e, const std::string& table) {
  // Only references that name this table lose their qualifier: for table t, t.a becomes a, while
  // u.a and a bare a are returned as they are.
  return transform_up(e, [&](const ExprRef& n) -> Result<ExprRef> {
    const auto* c = n->as<Column>();
    if (!c || c->relation != table) return n;
    return col(c->name);
  });
}

// A fetch limit of a plan with several partitions, applied to them together.
ExecutionPlanRef limit_all(ExecutionPlanRef plan, std::optional<size_t> fetch) {
  // Partitions limited one by one can exceed the fetch together: three partitions with fetch 10
  // may yield 30 rows, which the global limit cuts to 10. A single partition is returned
  // unchanged, so the caller must already have handed the fetch to the plan.
  if (!fetch || plan->output_partition_count() <= 1) return plan;
  return std::make_shared<exec::GlobalLimitExec>(std::move(plan), 0, static_cast<int64_t>(*fetch));
}

// Holds only references to the planner, its extension list and the session, so an instance must
// not outlive the create_physical_plan call that made it.
class Planning {
 public:
  Planning(const DefaultPhysicalPlanner& planner, const std::vector<ExtensionPlannerRef>& ext,
           const exec::SessionState& state)
      : planner_(planner), ext_(ext), state_(state) {}

  Result<ExecutionPlanRef> plan(const LogicalPlanRef& logical) {
    TRY_ASSIGN(ExecutionPlanRef out,
               std::visit([&](const auto& n) { return plan_node(n); }, logical->node()));
    // Column positions of the logical schema address the physical output directly.
    const size_t want = logical->schema().size();
    // Extension planners and table providers can return a plan of any shape, and a different width
    // would shift the positions that parent nodes use. Only the count is compared, not names or
    // types.
    if (static_cast<size_t>(out->schema()->num_fields()) != want) {
      return fail(QueryError::internal(
          fmt::format("The execution plan of \"{}\" has {} columns where its logical plan has {}",
                      logical->display(), out->schema()->num_fields(), want)));
    }
    return out;
  }

 private:
  Result<PhysicalExprRef> expr(const ExprRef& e, const DFSchema& input) {
    return planner_.create_physical_expr(e, input, state_);
  }

  Result<ExecutionPlanRef> plan_node(const TableScan& scan) {
    const DFSchema full = table_schema(scan);
    std::vector<ExprRef> filters;
    for (const auto& f : scan.filters) {
      // Coerced against the whole table rather than the projection, because a filter may use a
      // column that the scan does not output.
      TRY_ASSIGN(ExprRef c, coerce(f, full));
      filters.push_back(std::move(c));
    }
    TRY_ASSIGN(auto answers, scan.source->supports_filters_pushdown(filters));
    // Answers are paired with filters by index below, so a shorter list would be read past its
    // end.
    if (answers.size() != filters.size()) {
      return fail(QueryError::internal(
          fmt::format("Table {} answered {} filter push-down questions for {} filters",
                      scan.table_name, answers.size(), filters.size())));
    }
    std::vector<ExprRef> pushed;
    std::vector<ExprRef> residual;
    for (size_t i = 0; i < filters.size(); ++i) {
      // An inexact filter lands in both lists. With answers exact, inexact, unsupported for f0,
      // f1, f2, pushed becomes f0, f1 and residual becomes f1, f2.
      if (answers[i] != TableProviderFilterPushDown::kUnsupported) {
        TRY_ASSIGN(ExprRef plain, unqualified(filters[i], scan.table_name));
        pushed.push_back(std::move(plain));
      }
      if (answers[i] != TableProviderFilterPushDown::kExact) residual.push_back(filters[i]);
    }
    if (residual.empty()) {
      TRY_ASSIGN(ExecutionPlanRef out,
                 scan.source->scan(state_, scan.projection, pushed, scan.fetch));
      return limit_all(std::move(out), scan.fetch);
    }
    // Filters applied here may need columns the projection leaves out: read them too, filter,
    // then project them away. The limit applies after the filter.
    std::vector<size_t> positions;
    if (scan.projection) {
      positions = *scan.projection;
    } else {
      for (size_t i = 0; i < full.size(); ++i) positions.push_back(i);
    }
    // The first `wanted` positions are the scan's real output; columns appended after them serve
    // the filter only. With projection [2] and a residual on column 0, positions becomes [2, 0]
    // and wanted stays 1.
    const size_t wanted = positions.size();
    for (const auto& f : residual) {
      for (const Column& c : columns_of(f)) {
        TRY_ASSIGN(size_t i, full.index_of(c));
        if (std::find(positions.begin(), positions.end(), i) == positions.end()) {
          positions.push_back(i);
        }
      }
    }
    // No limit is passed down: a provider that stopped after 10 rows could leave fewer than 10
    // after the filter although more rows match.
    TRY_ASSIGN(ExecutionPlanRef input, scan.source->scan(state_, positions, pushed, std::nullopt));
    std::vector<std::optional<std::string>> qualifiers;
    std::vector<arrow::Field> fields;
    for (size_t i : positions) {
      qualifiers.push_back(full.qualifier(i));
      fields.push_back(full.field(i));
    }
    // Describes the columns in the order they were just read, so the predicate binds to positions
    // in that plan, not in the table. Qualifiers are kept because residual filters still carry the
    // table name.
    const DFSchema read(std::move(qualifiers), std::move(fields));
    ExprRef predicate = residual.front();
    for (size_t i = 1; i < residual.size(); ++i) predicate = and_(predicate, residual[i]);
    TRY_ASSIGN(PhysicalExprRef p, expr(predicate, read));
    std::optional<int64_t> fetch;
    if (scan.fetch) fetch = static_cast<int64_t>(*scan.fetch);
    TRY_ASSIGN(auto filter, exec::FilterExec::make(std::move(p), std::move(input), fetch));
    ExecutionPlanRef filtered = limit_all(std::move(filter), scan.fetch);
    // Nothing was appended, so the filtered columns are already the requested ones and no
    // projection is needed.
    if (positions.size() == wanted) return filtered;
    std::vector<exec::ProjectionExec::NamedExpr> keep;
    for (size_t i = 0; i < wanted; ++i) {
      keep.emplace_back(column_expr(read.field(i).name(), static_cast<int>(i)),
                        read.field(i).name());
    }
    TRY_ASSIGN(auto projected, exec::ProjectionExec::make(std::move(keep), std::move(filtered)));
    return ExecutionPlanRef(std::move(projected));
  }

  // An alias adds no operator: the input's plan serves as it is, since parents resolve names in
  // the alias's logical schema and use the resulting positions.
  Result<ExecutionPlanRef> plan_node(const SubqueryAlias& alias) { return plan(alias.input); }

  Result<ExecutionPlanRef> plan_node(const Projection& proj) {
    TRY_ASSIGN(ExecutionPlanRef input, plan(proj.input));
    std::vector<exec::ProjectionExec::NamedExpr> exprs;
    for (size_t i = 0; i < proj.exprs.size(); ++i) {
      TRY_ASSIGN(PhysicalExprRef p, expr(proj.exprs[i], proj.input->schema()));
      // The output name comes from the projection's schema, not from the expression, so physical
      // names follow the logical ones.
      exprs.emplace_back(std::move(p), proj.schema->field(i).name());
    }
    TRY_ASSIGN(auto node, exec::ProjectionExec::make(std::move(exprs), std::move(input)));
    return ExecutionPlanRef(std::move(node));
  }

  Result<ExecutionPlanRef> plan_node(const Join& j) {
    TRY_ASSIGN(ExecutionPlanRef left, plan(j.left));
    TRY_ASSIGN(ExecutionPlanRef right, plan(j.right));
    // Keys are coerced here as well because a plan may arrive without having been through analyze;
    // both sides of a pair must have one type to be hashed and compared.
    TRY_ASSIGN(auto keys, coerce_join_keys(j.on, j.left->schema(), j.right->schema()));
    exec::HashJoinExec::JoinOn on;
    for (const auto& [l, r] : keys) {
      // Each side binds to its own input's schema; positions are not those of the joined row.
      TRY_ASSIGN(PhysicalExprRef pl, expr(l, j.left->schema()));
      TRY_ASSIGN(PhysicalExprRef pr, expr(r, j.right->schema()));
      on.emplace_back(std::move(pl), std::move(pr));
    }
    TRY_ASSIGN(auto node, exec::HashJoinExec::make(std::move(left), std::move(right), std::move(on),
                                                   j.join_type, exec::PartitionMode::kCollectLeft,
                                                   exec::NullEquality::kNullEqualsNothing));
    return ExecutionPlanRef(std::move(node));
  }

  Result<ExecutionPlanRef> plan_node(const Sort& s) {
    TRY_ASSIGN(ExecutionPlanRef input, plan(s.input));
    exec::LexOrdering keys;
    for (const SortExpr& k : s.exprs) {
      TRY_ASSIGN(PhysicalExprRef p, expr(k.expr, s.input->schema()));
      // The physical key stores descending, the logical one ascending, hence the negation.
      keys.push_back(exec::PhysicalSortExpr{std::move(p), !k.asc, k.nulls_first});
    }
    TRY_ASSIGN(auto node, exec::SortExec::make(std::move(keys), std::move(input)));
    return ExecutionPlanRef(std::move(node));
  }

  Result<ExecutionPlanRef> plan_node(const Extension& e) {
    const std::vector<LogicalPlanRef> inputs = e.node->inputs();
    std::vector<ExecutionPlanRef> physical;
    for (const auto& in : inputs) {
      // Inputs are planned once, before any extension planner is asked, and each planner sees the
      // same list.
      TRY_ASSIGN(ExecutionPlanRef p, plan(in));
      physical.push_back(std::move(p));
    }
    for (const ExtensionPlannerRef& x : ext_) {
      // An error from a planner ends the search at once; only nullopt passes the node on to the
      // next planner.
      TRY_ASSIGN(std::optional<ExecutionPlanRef> out,
                 x->plan_extension(planner_, *e.node, inputs, physical, state_));
      if (out) return std::move(*out);
    }
    return fail(QueryError::not_implemented(fmt::format(
        "No installed planner was able to convert the custom node to an execution plan: {}",
        e.node->name())));
  }

  const DefaultPhysicalPlanner& planner_;
  const std::vector<ExtensionPlannerRef>& ext_;
  const exec::SessionState& state_;
};

}  // namespace

Result<exec::ExecutionPlanRef> DefaultPhysicalPlanner::create_physical_plan(
    const LogicalPlanRef& plan, const exec::SessionState& state) const {
  Planning planning(*this, extension_planners_, state);
  return planning.plan(plan);
}

Result<PhysicalExprRef> DefaultPhysicalPlanner::create_physical_expr(
    const ExprRef& expr, const DFSchema& input, const exec::SessionState&) const {
  // Coercing again lets expressions from a plan that was never analyzed, or ones built by an
  // extension planner, be bound too.
  TRY_ASSIGN(ExprRef coerced, coerce(expr, input));
  // The qualified name is needed because the member function of the same name hides the free one.
  return query::create_physical_expr(coerced, input);
}

}  // namespace query::frame
