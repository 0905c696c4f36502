#include <fmt/format.h>

#include "platform/query/exec/aggregate.h"
#include "platform/query/physical/aggregate.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/scan/scanner_parts.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;

namespace {

// The aggregation node computes count, min and max of one argument each (count of none counts
// the rows), skipping nulls. The settings of a call that would change its answer beyond that are
// refused by name rather than passed over. DISTINCT leaves a minimum or a maximum as it is, and
// the order the rows come in changes none of the three.
Result<void> check_aggregate_call(const query::AggregateFunction& f, const query::Expr& call) {
  const auto refuse = [&](std::string_view why) -> Result<void> {
    return fail(TorvoError::not_supported(
        fmt::format("Aggregate {} is not supported: {}", call.to_string(), why)));
  };
  if (f.distinct && f.func == query::AggregateKind::kCount) {
    return refuse("a count of distinct values");
  }
  if (f.filter) return refuse("a FILTER clause");
  if (f.null_treatment == query::NullTreatment::kRespectNulls) return refuse("RESPECT NULLS");
  if (f.args.size() > 1) return refuse("more than one argument");
  if (f.args.empty() && f.func != query::AggregateKind::kCount) return refuse("no argument");
  return {};
}

}  // namespace

Result<qe::ExecutionPlanRef> plan_aggregate(const ScanAggregate& aggregate,
                                            qe::ExecutionPlanRef input) {
  const auto schema = input->schema();
  sql::FilterPlanner planner(schema);
  std::vector<qe::AggregateExec::NamedExpr> group_by;
  // Group keys and arguments have their operand types reconciled as a filter's are: `a > 0` of an
  // Int32 column compares two Int32s, not two types the evaluation refuses.
  for (const auto& expr : aggregate.group_by) {
    TRY_ASSIGN(auto optimized, planner.optimize_expr(expr));
    TRY_ASSIGN(auto physical, planner.create_physical_expr(optimized));
    group_by.emplace_back(std::move(physical), expr->to_string());
  }
  std::vector<qe::AggregateExprRef> aggregates;
  for (const auto& expr : aggregate.aggregates) {
    TRY_ASSIGN(auto coerced, coerce_aggregate_expr(expr, schema));
    // The outermost alias names the column; without one, the call's text does.
    const auto* outer = coerced->as<query::Alias>();
    std::string name = outer ? outer->name : coerced->to_string();
    const query::Expr* call = coerced.get();
    while (const auto* a = call->as<query::Alias>()) call = a->expr.get();
    const auto& f = *call->as<query::AggregateFunction>();
    TRY(check_aggregate_call(f, *call));
    query::PhysicalExprRef arg;
    if (f.args.empty()) {
      TRY_ASSIGN(arg, planner.create_physical_expr(query::lit(query::ScalarValue::int64(1))));
    } else {
      TRY_ASSIGN(auto optimized, planner.optimize_expr(f.args.front()));
      TRY_ASSIGN(arg, planner.create_physical_expr(optimized));
    }
    switch (f.func) {
      case query::AggregateKind::kCount:
        aggregates.push_back(qe::AggregateExpr::count(std::move(arg), std::move(name)));
        break;
      case query::AggregateKind::kMin:
        aggregates.push_back(qe::AggregateExpr::min(std::move(arg), std::move(name)));
        break;
      case query::AggregateKind::kMax:
        aggregates.push_back(qe::AggregateExpr::max(std::move(arg), std::move(name)));
        break;
    }
  }
  auto node = qe::AggregateExec::make(std::move(group_by), std::move(aggregates), std::move(input));
  if (!node) return fail(sql::from_query_error(node.error()));
  return qe::ExecutionPlanRef(*node);
}

// An aggregate's output is its groups and values: the settings that shape output rows have no
// rows to shape, so they are refused with it rather than passed over. The row id an aggregate
// over deleted rows needs is read, not output.
Result<void> check_aggregate_output(const ScanRequest& request) {
  if (!request.aggregate) return {};
  std::string_view setting;
  if (!request.columns.empty()) {
    setting = "columns";
  } else if (request.expressions) {
    setting = "expressions";
  } else if (request.with_row_id && !request.include_deleted_rows) {
    setting = "with_row_id";
  } else if (request.with_row_address) {
    setting = "with_row_address";
  } else if (request.strict_batch_size) {
    setting = "strict_batch_size";
  } else {
    return {};
  }
  return fail(TorvoError::invalid_input(fmt::format(
      "Cannot use {} with aggregate: the output is the aggregate's groups and values", setting)));
}

Result<query::ExprRef> coerce_aggregate_expr(const query::ExprRef& expr,
                                             const arrow::SchemaRef& schema) {
  if (const auto* a = expr->as<query::Alias>()) {
    TRY_ASSIGN(auto inner, coerce_aggregate_expr(a->expr, schema));
    return query::alias(std::move(inner), a->name);
  }
  if (const auto* call = expr->as<query::AggregateFunction>()) {
    // A call of several arguments is left as it is: the plan refuses it by name (no aggregate
    // here takes more than one), with a clearer text than a signature mismatch.
    if (call->args.size() != 1) return expr;
    // Each argument typed against the schema, then cast to what the function's signature
    // accepts (a dictionary's values for min and max); one it accepts none of is refused there.
    const query::DFSchema df(schema);
    std::vector<arrow::Field> fields;
    for (size_t i = 0; i < call->args.size(); ++i) {
      auto type = query::data_type(*call->args[i], df);
      if (!type) return fail(sql::from_query_error(type.error()));
      fields.emplace_back("arg_" + std::to_string(i), std::move(*type), true);
    }
    auto accepted = query::coerce_aggregate_fields(query::aggregate_udf(call->func), fields);
    if (!accepted) return fail(sql::from_query_error(accepted.error()));
    query::AggregateFunction coerced = *call;
    for (size_t i = 0; i < coerced.args.size(); ++i) {
      if ((*accepted)[i].type() == fields[i].type()) continue;
      auto cast = query::cast_to(coerced.args[i], (*accepted)[i].type(), df);
      if (!cast) return fail(sql::from_query_error(cast.error()));
      coerced.args[i] = std::move(*cast);
    }
    return query::make(std::move(coerced));
  }
  // Refused rather than left out of the plan: a caller that asked for an output would get fewer
  // columns than it named, with no word of why. Named by its kind ("Column", "BinaryExpr"): the
  // message says what was given instead of a call, not the whole expression.
  return fail(TorvoError::invalid_input(
      fmt::format("Expected aggregate function expression, got {}", expr->kind_name())));
}

}  // namespace torvo::scan
