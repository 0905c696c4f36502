// From the parser's syntax tree to logical expressions.
//
//   SqlToExpr conv(schema, &registry);
//   ExprRef e = TRY(conv.convert(ast_expr));       one expression
//   ExprRef f = TRY(parse_filter("x > 1 AND y IS NULL", schema, registry));   parse + convert
//   ExprRef p = TRY(parse_expression_text("x + 1", schema, registry));        a projection
// Columns resolve case-insensitively (an exact match first, then the first ASCII-case-insensitive
// one); backtick-quoted names match exactly. Forms outside the supported set are refused with a
// NotImplemented error naming the expression.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/query/error.h"
#include "platform/query/logical/expr.h"
#include "platform/query/logical/functions.h"
#include "platform/query/parser/ast.h"

namespace query {

class SqlToExpr {
 public:
  SqlToExpr(const DFSchema& schema, const FunctionRegistry* registry)
      : schema_(schema), registry_(registry) {}
  // Unquoted column names match exactly too, as with identifier normalisation off.
  SqlToExpr& exact_column_names(bool on = true) {
    exact_column_names_ = on;
    return *this;
  }
  Result<ExprRef> convert(const sql::Expr& e) const;
  // The Arrow type of a SQL type name (INT -> Int32, DOUBLE -> Float64, ...).
  static Result<arrow::DataType> convert_type(const sql::DataType& t);

 private:
  Result<ExprRef> column(const sql::Ident& ident) const;
  Result<ExprRef> literal(const sql::Value& v, bool negative) const;
  Result<ExprRef> function(const sql::Function& f, const sql::Expr& whole) const;
  Result<ExprRef> list_literal(const sql::Array& arr, const sql::Expr& whole) const;
  // get_field(base, 'name').
  Result<ExprRef> field_of(ExprRef base, const std::string& name, const sql::Expr& whole) const;

  const DFSchema& schema_;
  const FunctionRegistry* registry_;
  bool exact_column_names_ = false;
};

// The WHERE clause of "SELECT 1 FROM t WHERE " + filter, converted (not yet coerced). The filter
// must be one expression to the end of the text (one trailing ";" allowed): anything after it
// (`x > 1 LIMIT 5`, `x > 1 garbage`) fails with "Filter is not valid: ...".
Result<ExprRef> parse_filter(std::string_view filter, const DFSchema& schema,
                             const FunctionRegistry& registry);
// The first select item of "SELECT " + expr + " FROM t", converted (not yet coerced). It must be
// an expression without alias: `x AS y`, `*` and `t.*` fail with "Expression is not valid: ...".
// Items after the first are not looked at.
Result<ExprRef> parse_expression_text(std::string_view expr, const DFSchema& schema,
                                      const FunctionRegistry& registry);

// The logical operator of a parsed binary operator; nullopt for one without a logical form.
std::optional<Operator> binary_operator(sql::BinaryOperator op);
// Hex digits to bytes; an odd count takes the first digit alone. nullopt on a non-hex digit.
std::optional<std::string> decode_hex(std::string_view text);

}  // namespace query
