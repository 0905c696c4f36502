#include "torvo/dataset/write/merge_insert/merge_action.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/query/logical/functions.h"
#include "torvo/core/field.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"

namespace torvo {
namespace {

query::ExprRef field_of(std::string_view relation, const std::string& name) {
  static const auto get_field = query::FunctionRegistry::with_builtins().scalar("get_field");
  return query::make(query::ScalarFunction{
      get_field, {query::col(std::string(relation)), query::lit(query::ScalarValue::utf8(name))}});
}

query::ExprRef code(MergeAction action) {
  return query::lit(query::ScalarValue::from<arrow::UInt8Type>(static_cast<uint8_t>(action),
                                                               arrow::DataType::uint8()));
}

query::ExprRef is(query::UnaryKind kind, query::ExprRef e) {
  return query::unary(kind, std::move(e));
}

}  // namespace

query::Result<MergeAction> planned_merge_action_in_plan(uint8_t code) {
  auto action = sql::merge_insert_action_from_code(code);
  if (!action) {
    return query::fail(query::QueryError::internal(
        fmt::format("Invalid action code {}: {}", code, action.error().to_string())));
  }
  return *action;
}

Result<MergeAction> planned_merge_action(uint8_t code) {
  auto action = planned_merge_action_in_plan(code);
  if (!action) return fail(TorvoError::internal(action.error().message()));
  return *action;
}

Result<void> check_boolean_condition(const sql::FilterPlanner& planner,
                                     const query::ExprRef& condition, std::string_view what) {
  TRY_ASSIGN(query::ExprRef simplified, planner.optimize_expr(condition));
  TRY_ASSIGN(query::PhysicalExprRef physical, planner.create_physical_expr(simplified));
  auto type = physical->data_type(*planner.schema());
  if (!type) return fail(sql::from_query_error(type.error()));
  if (type->id() == arrow::TypeId::kBoolean) return {};
  return fail(TorvoError::invalid_input(fmt::format(
      "Merge insert conditions must be expressions that return a boolean value, received {} ({}) "
      "which has data type {}",
      what, simplified->to_string(), type->to_string())));
}

namespace {

arrow::Field without_key_marks(const arrow::Field& f) {
  arrow::Metadata metadata = f.metadata();
  for (std::string_view key : {kPrimaryKeyPositionKey, kPrimaryKeyKey}) {
    if (auto at = metadata.find(key); at != metadata.end()) metadata.erase(at);
  }
  arrow::Field out = f.with_metadata(std::move(metadata));
  if (f.type().id() != arrow::TypeId::kStruct) return out;
  std::vector<arrow::Field> children;
  for (const auto& child : f.type().fields()) children.push_back(without_key_marks(child));
  return out.with_type(arrow::DataType::struct_(std::move(children)));
}

}  // namespace

arrow::Field joined_side_field(const arrow::Field& f) {
  return without_key_marks(f).with_nullable(true);
}

Result<query::ExprRef> qualify_columns(const query::ExprRef& expr, std::string_view relation) {
  auto out =
      query::transform_up(expr, [&](const query::ExprRef& e) -> query::Result<query::ExprRef> {
        const auto* column = e->as<query::Column>();
        if (!column || column->relation) return e;
        return field_of(relation, column->name);
      });
  if (!out) return fail(sql::from_query_error(out.error()));
  return *out;
}

Result<query::ExprRef> build_action_expr(const MergeInsertParams& params,
                                         const arrow::SchemaRef& joined) {
  using UK = query::UnaryKind;
  // K: every key of the source row is set. T: the row has a target row.
  query::ExprRef keys;
  for (const auto& k : params.on) {
    auto set = is(UK::kIsNotNull, field_of("source", k));
    keys = keys ? query::and_(std::move(keys), std::move(set)) : std::move(set);
  }
  if (!keys) return fail(TorvoError::invalid_input("A merge insert needs at least one key"));
  const auto target = is(UK::kIsNotNull, field_of("target", "_rowaddr"));
  const auto matched = query::and_(keys, target);
  // A row without a target row comes from the source, whatever its key holds: a source row
  // whose key is null matches nothing, and with inserts on it is inserted, not dropped unseen.
  const auto not_matched = is(UK::kIsNull, field_of("target", "_rowaddr"));
  // A target row whose key is null is not matched by any source row either, so a delete of the
  // rows the source does not match deletes it: a null key matches nothing on either side, as a
  // null-keyed source row is inserted above, and an SQL MERGE deletes such a row too. Keeping it
  // would make the one row no source can reach the one row the delete cannot reach either.
  const auto by_source = query::and_(target, is(UK::kIsNotTrue, keys));

  std::vector<std::pair<query::ExprRef, query::ExprRef>> branches;
  if (params.insert_not_matched) branches.emplace_back(not_matched, code(MergeAction::kInsert));
  switch (params.when_matched.kind) {
    case WhenMatched::Kind::kUpdateAll:
      branches.emplace_back(matched, code(MergeAction::kUpdate));
      break;
    case WhenMatched::Kind::kUpdateIf: {
      sql::FilterPlanner planner(joined);
      const auto parse_failure = [](const TorvoError& error) {
        return TorvoError::invalid_input("Failed to parse UpdateIf condition: " + error.to_string());
      };
      auto condition = planner.parse_filter(params.when_matched.condition);
      if (!condition) return fail(parse_failure(condition.error()));
      // The joined rows hold the relations as the struct columns "source" and "target", so the
      // condition is resolved against them here, where the plan's own resolution would come
      // later: a name neither relation has fails now, as a condition that does not parse. Its
      // type is checked here too, for a message that names the condition.
      if (auto resolved = planner.optimize_expr(*condition); !resolved) {
        return fail(parse_failure(resolved.error()));
      } else if (auto physical = planner.create_physical_expr(*resolved); !physical) {
        return fail(parse_failure(physical.error()));
      }
      TRY(check_boolean_condition(planner, *condition, "a 'when matched update if' expression"));
      branches.emplace_back(query::and_(matched, std::move(*condition)),
                            code(MergeAction::kUpdate));
      break;
    }
    case WhenMatched::Kind::kFail:
      branches.emplace_back(matched, code(MergeAction::kFail));
      break;
    case WhenMatched::Kind::kDelete:
      branches.emplace_back(matched, code(MergeAction::kDelete));
      break;
    case WhenMatched::Kind::kDoNothing:
      break;
  }
  const auto& delete_rule = params.delete_not_matched_by_source;
  switch (delete_rule.kind) {
    case WhenNotMatchedBySource::Kind::kKeep:
      break;
    case WhenNotMatchedBySource::Kind::kDelete:
      branches.emplace_back(by_source, code(MergeAction::kDelete));
      break;
    case WhenNotMatchedBySource::Kind::kDeleteIf: {
      TRY_ASSIGN(auto condition, qualify_columns(delete_rule.condition, "target"));
      branches.emplace_back(query::and_(by_source, std::move(condition)),
                            code(MergeAction::kDelete));
      break;
    }
  }
  return query::make(query::Case{std::move(branches), code(MergeAction::kNothing)});
}

}  // namespace torvo
