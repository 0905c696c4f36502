// Helpers shared by the parser tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/query/parser/parser.h"

namespace query::sql::testing {

// Removes every Nested node (written parentheses), so trees that differ only in redundant
// parentheses compare equal.
void strip_parentheses(Expr& e);

inline Expr stripped(Expr e) {
  strip_parentheses(e);
  return e;
}

// The WHERE expression of "SELECT 1 FROM t WHERE <filter>", as the engine wraps filters.
inline ParseResult<Expr> parse_filter(std::string_view filter) {
  auto stmt = parse_statement("SELECT 1 FROM t WHERE " + std::string(filter));
  if (!stmt) return std::unexpected(stmt.error());
  const auto* select = std::get_if<Select>(&stmt->body.node);
  if (select == nullptr || !select->selection) {
    return std::unexpected(ParserError{ParserErrorKind::kParser, "not a filter", std::nullopt});
  }
  return *select->selection;
}

}  // namespace query::sql::testing

namespace query::sql {
// gtest prints trees as their SQL text.
inline void PrintTo(const Expr& e, std::ostream* os) { *os << to_sql(e); }
}  // namespace query::sql
