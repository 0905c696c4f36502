// Filter and expression texts read with the engine's SQL dialect.
//
//   parse_sql_filter("rt >= 10 AND ms_level = 2")   the WHERE expression of
//                                                    "SELECT 1 FROM t WHERE " + text
//   parse_sql_expr_text("a + 1")                     the select item of "SELECT " + text + " FROM t"
// Text is never parsed alone, so the statement grammar decides where an expression may end.
// Anything left after the expression (one trailing ";" aside) is refused: `x = 1 garbage` or
// `x = 1) OR (y = 2` must not quietly become `x = 1` in a delete condition.
#pragma once

#include <string_view>

#include "platform/query/parser/ast.h"
#include "torvo/core/error.h"

namespace torvo::sql {

// One statement; fails with "Error tokenizing statement: ..." or "Error parsing statement: ...".
Result<query::sql::Statement> parse_statement(std::string_view sql);
Result<query::sql::Expr> parse_sql_filter(std::string_view filter);
Result<query::sql::Expr> parse_sql_expr_text(std::string_view expr);

}  // namespace torvo::sql
