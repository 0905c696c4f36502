// Keyword tests shared by the parser and the renderer.
#pragma once

#include <optional>
#include <string_view>

#include "platform/query/parser/ast.h"

namespace query::sql {

// Words that never stand as a bare identifier in an expression (they end or join clauses).
bool is_reserved_word(std::string_view word);

// Whether `word` (ASCII lower-case letters, digits and '_', not starting with a digit) is read as
// a bare identifier where an expression starts and a comparison operator follows it. False for
// the reserved words, the type keywords and every word the parser reads otherwise in that place
// (TRUE, FALSE, NULL, NOT, CASE, INTERVAL, CAST, CURRENT_DATE, ...); it may refuse a word that
// would read as an identifier, never the other way round.
bool reads_as_identifier(std::string_view word);

// The data type a type keyword starts, if `word` is one (INT, DATE, TIMESTAMP, ...).
std::optional<DataTypeKind> type_keyword(std::string_view word);

}  // namespace query::sql
