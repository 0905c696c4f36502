// Keyword tests shared by the parser and the renderer.
#pragma once

#include <optional>
#include <string_view>

#include "platform/query/parser/ast.h"

namespace query::sql {

// Words that never stand as a bare identifier in an expression (they end or join clauses).
bool is_reserved_word(std::string_view word);

// The data type a type keyword starts, if `word` is one (INT, DATE, TIMESTAMP, ...).
std::optional<DataTypeKind> type_keyword(std::string_view word);

}  // namespace query::sql
