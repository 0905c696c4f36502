// Data frames: a logical plan plus the session state it is planned and run with.
//
//   exec::SessionContext ctx;
//   DataFrame t = TRY(read_table(ctx, provider));               reads the table unnamed
//   DataFrame target = TRY(t.alias("target"));                  columns qualified "target"
//   DataFrame j = TRY(target.join(source, JoinType::kFull, keys, keys));   keys: {"\"Id\""}
//   DataFrame w = TRY(j.with_column("flag", expr));
//   SendableRecordBatchStream rows = TRY(w.execute_stream());   every partition in one stream
//   auto [state, plan] = std::move(w).into_parts();
// Every operation returns a new frame; frames are immutable and cheap to copy. Operations check
// their columns at once, so an unknown column fails where it is named.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/exec/plan.h"
#include "platform/query/exec/session.h"
#include "platform/query/frame/logical_plan.h"
#include "platform/query/frame/table_provider.h"

namespace query::frame {

class DataFrame {
 public:
  DataFrame(std::shared_ptr<const exec::SessionState> state, LogicalPlanRef plan)
      : state_(std::move(state)), plan_(std::move(plan)) {}

  const DFSchema& schema() const { return plan_->schema(); }
  const LogicalPlanRef& logical_plan() const { return plan_; }
  const std::shared_ptr<const exec::SessionState>& session_state() const { return state_; }

  // Every column qualified by `name`.
  Result<DataFrame> alias(std::string name) const;
  // Columns by name (any qualifier; a name two columns share is refused as ambiguous).
  Result<DataFrame> select_columns(std::span<const std::string> names) const;
  // Expressions over this frame's columns; see ident() for column references written as text.
  Result<DataFrame> select(std::vector<ExprRef> exprs) const;
  // Equality join of this frame (left) and `right` on key columns named as given: "\"Name\""
  // takes the name between the quotes, any other text is the name itself. The key pairs are
  // compared with SQL equality; their types must have a common comparison type.
  Result<DataFrame> join(const DataFrame& right, JoinType join_type,
                         std::span<const std::string> left_keys,
                         std::span<const std::string> right_keys) const;
  // Every column, plus `expr` named `name` (unqualified); it takes the place of the first column
  // of that name when there is one.
  Result<DataFrame> with_column(std::string name, ExprRef expr) const;
  Result<DataFrame> sort(std::vector<SortExpr> keys) const;

  // The optimized plan, planned by the default physical planner.
  Result<exec::ExecutionPlanRef> create_physical_plan() const;
  // Every output partition merged into one stream.
  Result<exec::SendableRecordBatchStream> execute_stream() const;
  std::pair<std::shared_ptr<const exec::SessionState>, LogicalPlanRef> into_parts() && {
    return {std::move(state_), std::move(plan_)};
  }

 private:
  DataFrame with_plan(LogicalPlanRef plan) const { return DataFrame(state_, std::move(plan)); }
  std::shared_ptr<const exec::SessionState> state_;
  LogicalPlanRef plan_;
};

// The provider read as an unnamed table, with a copy of the session's state.
Result<DataFrame> read_table(const exec::SessionContext& ctx, TableProviderRef provider);

}  // namespace query::frame
