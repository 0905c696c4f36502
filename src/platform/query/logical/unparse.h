// Logical expression -> SQL text that the parser reads back.
//
//   std::string sql = TRY(expr_to_sql(e));          "((x > 5) AND (s LIKE 'a%'))"
// Every operation is fully parenthesised (no pretty-printing); identifiers are quoted with
// backticks when the dialect says so (by default: anything but lower-case letters, digits and
// '_' not starting with a digit, or a keyword-like clash is the caller's concern). Expressions
// without a SQL form (aggregates with FILTER, nested literals) are an error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/query/error.h"
#include "platform/query/logical/expr.h"

namespace query {

struct UnparseDialect {
  // Whether an identifier must be quoted; default: unless it is simple and lower-case.
  std::function<bool(std::string_view)> needs_quotes;
  static UnparseDialect standard();
};

Result<std::string> expr_to_sql(const Expr& e,
                                const UnparseDialect& dialect = UnparseDialect::standard());
// The SQL name of a type in a CAST (DOUBLE, VARCHAR, TEXT, BIGINT, INTEGER, DATE, TIMESTAMP ...).
Result<std::string> type_to_sql(const arrow::DataType& t);

}  // namespace query
