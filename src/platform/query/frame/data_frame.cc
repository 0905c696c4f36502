/*
 * Turns frame operations into logical plan nodes and, on request, into a running stream. Names
 * given by the caller are first resolved against the schema of the frame they belong to, then a
 * plan builder wraps the current plan and with_plan() pairs the result with the same session
 * state. Execution starts with execute_stream(), which optimizes and plans the tree before running
 * it. A failure at any step is returned and the original frame stays as it was.
 */
#include "platform/query/frame/data_frame.h"

#include <fmt/format.h>

#include "platform/query/frame/optimizer.h"
#include "platform/query/frame/physical_planner.h"

namespace query::frame {

namespace {

// A key or column name as given: "\"Name\"" loses its quotes, nothing else changes.
std::string unquoted(std::string_view name) {
  // The length check keeps a lone quote as it is, since it would count as both the front and the
  // back. Quotes further inside are left alone.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    return std::string(name.substr(1, name.size() - 2));
  }
  return std::string(name);
}

// The column named `name` (under any qualifier), referenced with its qualifier so that the plan
// says which side it comes from.
Result<ExprRef> qualified_column(const DFSchema& schema, const std::string& name) {
  // The lookup has no qualifier, so a name that occurs on both sides of a join fails as ambiguous.
  TRY_ASSIGN(size_t i, schema.index_of(Column{std::nullopt, name}));
  return schema.qualifier(i) ? col(*schema.qualifier(i), name) : col(name);
}

// References to every column of `schema`, qualified as they are there.
std::vector<ExprRef> all_columns(const DFSchema& schema) {
  std::vector<ExprRef> out;
  for (size_t i = 0; i < schema.size(); ++i) {
    out.push_back(schema.qualifier(i) ? col(*schema.qualifier(i), schema.field(i).name())
                                      : col(schema.field(i).name()));
  }
  return out;
}

}  // namespace

Result<DataFrame> DataFrame::alias(std::string name) const {
  TRY_ASSIGN(LogicalPlanRef p, subquery_alias(plan_, std::move(name)));
  return with_plan(std::move(p));
}

Result<DataFrame> DataFrame::select_columns(std::span<const std::string> names) const {
  std::vector<ExprRef> exprs;
  for (const std::string& n : names) {
    TRY_ASSIGN(ExprRef c, qualified_column(schema(), n));
    exprs.push_back(std::move(c));
  }
  return select(std::move(exprs));
}

Result<DataFrame> DataFrame::select(std::vector<ExprRef> exprs) const {
  TRY_ASSIGN(LogicalPlanRef p, projection(plan_, std::move(exprs)));
  return with_plan(std::move(p));
}

Result<DataFrame> DataFrame::join(const DataFrame& right, JoinType join_type,
                                  std::span<const std::string> left_keys,
                                  std::span<const std::string> right_keys) const {
  if (left_keys.size() != right_keys.size()) {
    return fail(
        QueryError::plan(fmt::format("A join needs as many left keys as right keys, got {} and {}",
                                     left_keys.size(), right_keys.size())));
  }
  std::vector<std::pair<ExprRef, ExprRef>> on;
  for (size_t i = 0; i < left_keys.size(); ++i) {
    // Each key is looked up in its own frame, so both sides may use the same key name without
    // ambiguity.
    TRY_ASSIGN(ExprRef l, qualified_column(schema(), unquoted(left_keys[i])));
    TRY_ASSIGN(ExprRef r, qualified_column(right.schema(), unquoted(right_keys[i])));
    on.emplace_back(std::move(l), std::move(r));
  }
  TRY_ASSIGN(LogicalPlanRef p, frame::join(plan_, right.plan_, std::move(on), join_type));
  return with_plan(std::move(p));
}

Result<DataFrame> DataFrame::with_column(std::string name, ExprRef expr) const {
  std::vector<ExprRef> exprs = all_columns(schema());
  bool replaced = false;
  // Stops at the first match, so of two columns named id only the left-hand one is replaced and
  // the other stays. Qualifiers play no part in the match.
  for (size_t i = 0; i < schema().size() && !replaced; ++i) {
    if (schema().field(i).name() == name) {
      // expr may itself refer to the column it replaces, because the projection is evaluated over
      // the current plan's columns.
      exprs[i] = query::alias(expr, name);
      replaced = true;
    }
  }
  if (!replaced) exprs.push_back(query::alias(std::move(expr), std::move(name)));
  return select(std::move(exprs));
}

Result<DataFrame> DataFrame::sort(std::vector<SortExpr> keys) const {
  TRY_ASSIGN(LogicalPlanRef p, frame::sort(plan_, std::move(keys)));
  return with_plan(std::move(p));
}

Result<exec::ExecutionPlanRef> DataFrame::create_physical_plan() const {
  // The plan held by the frame stays unoptimized; each call optimizes it anew.
  TRY_ASSIGN(LogicalPlanRef optimized, optimize(plan_, *state_));
  return DefaultPhysicalPlanner().create_physical_plan(optimized, *state_);
}

Result<exec::SendableRecordBatchStream> DataFrame::execute_stream() const {
  TRY_ASSIGN(exec::ExecutionPlanRef plan, create_physical_plan());
  return exec::execute_stream(plan, state_->task_ctx());
}

Result<DataFrame> read_table(const exec::SessionContext& ctx, TableProviderRef provider) {
  TRY_ASSIGN(LogicalPlanRef scan, table_scan(std::string(kUnnamedTable), std::move(provider)));
  return DataFrame(std::make_shared<const exec::SessionState>(*ctx.state()), std::move(scan));
}

}  // namespace query::frame
