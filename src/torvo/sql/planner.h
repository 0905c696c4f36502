// The filter planner: filter and expression texts over one table's Arrow schema become typed
// expressions of the query engine.
//
//   FilterPlanner planner(schema);                       // one per operation: builds a session
//   ExprRef f = TRY(planner.parse_filter("rt >= 10 AND run_id = 'a''b'"));
//   f = TRY(planner.optimize_expr(f));                   // simplified, operand types reconciled
//   PhysicalExprRef p = TRY(planner.create_physical_expr(f));
//   ExprRef e = TRY(planner.parse_expr("a.b + 1"));      // a projected expression
//   columns_in_expr(e)                                   // {"a.b"}: the column paths it reads
// Literals take the type of the column they meet wherever they stand (`rt >= 10` on a Float32
// column compares with Float32 10, `rt = 0.1` with 0.1f, the value the column stores for 0.1); a
// literal outside the column type's range (300 for an Int8) or of another kind is refused.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/type.h"
#include "platform/query/logical/expr.h"
#include "platform/query/logical/functions.h"
#include "platform/query/parser/ast.h"
#include "platform/query/physical/expr.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"

namespace torvo::sql {

using query::ExprRef;

// What function lookups see while text is converted: the engine's built-ins and the storage
// engine's own functions, looked up by exact name.
struct PlanningContext {
  query::FunctionRegistry registry;
  // "_cast_list_f16" is answered by the planner itself, with a new function object each time.
  query::ScalarUDFRef scalar(std::string_view name) const;
  // Filter texts name no tables: "Attempt to reference inner table {name} not supported".
  query::Result<void> get_table_source(std::string_view name) const;
  // Variables (@name) have no types here.
  std::optional<arrow::DataType> get_variable_type(std::string_view name) const;
};

PlanningContext new_planning_context();
// One context for the whole process, built on first use: its functions never change after.
const PlanningContext& shared_planning_context();
// The engine's built-in functions plus contains_tokens and the json_* functions.
query::FunctionRegistry new_function_registry();

// The name of the top-level field that `text` means: an exact match, else the first field equal
// to it ignoring ASCII letter case, else `text` itself.
std::string resolve_column_name(const arrow::Schema& schema, std::string_view text);

// One clause of `column op literal AND column op literal ...`: a column named by a bare
// identifier, a comparison and the literal's value as the text reads it (Int64, Float64, Utf8).
struct ColumnComparison {
  std::string_view column;
  query::Operator op;
  const query::ScalarValue* value;
};

class FilterPlanner {
 public:
  explicit FilterPlanner(arrow::SchemaRef schema);
  // `converted` is `Schema::try_from_arrow(*schema)`, made once by a caller that plans over the
  // same schema again and again.
  FilterPlanner(arrow::SchemaRef schema, std::shared_ptr<const Schema> converted);

  const arrow::SchemaRef& schema() const { return schema_; }
  const PlanningContext& context() const { return *context_; }

  // Fails with "Error resolving filter expression {text}: {error}" when a literal cannot take
  // the type of the column it meets.
  Result<ExprRef> parse_filter(std::string_view filter) const;
  // What parse_filter gives for the text `c1 op1 v1 AND c2 op2 v2 ...` of `clauses` (AND taken
  // from the left), built without text; nullopt where parse_filter would fail (a literal that
  // does not take its column's type), so the caller plans the text for the failure.
  std::optional<ExprRef> comparisons_filter(std::span<const ColumnComparison> clauses) const;
  // A text that names a column (in any ASCII case) is that column, never parsed as SQL.
  Result<ExprRef> parse_expr(std::string_view expr) const;
  // Simplified (column-left comparisons, constants folded, short IN lists expanded) and
  // type-coerced against the schema.
  Result<ExprRef> optimize_expr(ExprRef expr) const;
  Result<query::PhysicalExprRef> create_physical_expr(const ExprRef& expr) const;

  // The syntax-tree expression as a logical expression (no literal resolution).
  Result<ExprRef> parse_sql_expr(const query::sql::Expr& node) const;
  Result<arrow::DataType> arrow_type_from_sql(const query::sql::DataType& type) const;

 private:
  Result<ExprRef> column_from_identifiers(const std::vector<query::sql::Ident>& parts) const;
  Result<ExprRef> literal_from_value(const query::sql::Value& value) const;
  Result<ExprRef> literal_from_number(const std::string& text, bool negative) const;
  Result<ExprRef> json_text_to_binary_literal(std::string_view text) const;
  Result<ExprRef> list_literal_from_array(const std::vector<query::sql::Expr>& items) const;
  Result<ExprRef> resolve_field_access(ExprRef base, const query::ScalarValue* name,
                                       const ExprRef* index) const;
  Result<ExprRef> plan_function_call(const query::sql::Expr& node,
                                     const query::sql::Function& call) const;
  Result<std::shared_ptr<const Schema>> converted_schema() const;

  const PlanningContext* context_;  // shared_planning_context()
  arrow::SchemaRef schema_;
  std::shared_ptr<const Schema> converted_;  // may be null: converted on each parse
};

// Literals meeting a column (or nested field) in a binary operation, BETWEEN or IN list take
// that field's type; fails with "Received literal {e} and could not convert to literal of type
// '{T}'".
Result<ExprRef> resolve_expr_literals(const ExprRef& expr, const Schema& schema);

// regexp_match(...) calls, which yield a list, become `regexp_match(...) IS NOT NULL`.
// Binary operands, NOT and null tests are searched; a match already under a null test is kept.
ExprRef coerce_filter_type_to_boolean(const ExprRef& expr);
ExprRef regexp_match_to_filter(const ExprRef& expr);

// The column paths an expression reads ("x", "s.a.b", "s.`a.b`"), ascending, without duplicates.
std::vector<std::string> columns_in_expr(const ExprRef& expr);
// The same over two lists of expressions together.
std::vector<std::string> columns_in_exprs(const std::vector<ExprRef>& first,
                                          const std::vector<ExprRef>& second);
// A column path ("s.a", "s.`a.b`") as a column with nested field accesses.
Result<ExprRef> field_path_to_expr(std::string_view path);

}  // namespace torvo::sql
