// Recursive-descent parser of the engine's SQL: one query statement and its expressions.
//
//   auto stmt = parse_statement("SELECT 1 FROM t WHERE x = 1");   // tokenizes, then parses
//   auto expr = parse_expression("a + 1");                         // a bare expression
//
// Exactly one statement is read; tokens after its end are not examined. Every recursive step
// (statement, query, sub-expression, data type) counts against the nesting limit, so no input
// recurses without bound. Trailing commas in lists are refused. Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/query/parser/ast.h"
#include "platform/query/parser/parser_error.h"
#include "platform/query/parser/tokenizer.h"

namespace query::sql {

struct ParserOptions {
  size_t recursion_limit = 50;
  // A chain such as `a OR b OR c ...` parses without recursion but builds a tree one level
  // deeper per operator, and everything that walks the tree (copies, rendering, planning)
  // recurses; bounding the operators of a statement bounds that depth.
  size_t max_operators = 2000;
};

template <class T>
using ParseResult = base::Result<T, ParserError>;

// One statement from the front of `tokens` (an end token is assumed after the last).
ParseResult<Statement> parse_statement(const std::vector<Token>& tokens,
                                       const ParserOptions& options = {});
ParseResult<Statement> parse_statement(std::string_view sql, const ParserOptions& options = {});

// One expression from the front of `tokens`; like statements, the rest is not examined.
ParseResult<Expr> parse_expression(const std::vector<Token>& tokens,
                                   const ParserOptions& options = {});
ParseResult<Expr> parse_expression(std::string_view sql, const ParserOptions& options = {});

// An expression read from the front of the input, and where it ended, so that a caller can
// refuse (or go on reading) what follows it.
struct ExprPrefix {
  Expr expr;
  size_t next_token = 0;  // index of the first token after the expression
  Location end;           // that token's location; its offset is where the rest of the text begins
  bool at_end = false;    // nothing but the end of the input follows
};

// From token `first` on, as if the tokens before it were not there (no copy of the rest is made);
// next_token still counts from the front of `tokens`.
ParseResult<ExprPrefix> parse_expression_prefix(const std::vector<Token>& tokens,
                                                const ParserOptions& options = {},
                                                size_t first = 0);
ParseResult<ExprPrefix> parse_expression_prefix(std::string_view sql,
                                                const ParserOptions& options = {});

// The precedence levels of the grammar (higher binds tighter).
namespace prec {
inline constexpr int kOr = 5;
inline constexpr int kAnd = 10;
inline constexpr int kUnaryNot = 15;
inline constexpr int kPgOther = 16;
inline constexpr int kIs = 17;
inline constexpr int kLike = 19;
inline constexpr int kBetween = 20;  // also IN and the comparisons
inline constexpr int kEq = 20;
inline constexpr int kPipe = 21;
inline constexpr int kCaret = 22;  // also << and >>
inline constexpr int kAmpersand = 23;
inline constexpr int kXor = 24;
inline constexpr int kPlusMinus = 30;
inline constexpr int kMulDivMod = 40;  // also || and DIV; the operand of unary + - ~
inline constexpr int kAtTimeZone = 41;
inline constexpr int kDoubleColon = 50;  // also [ ] subscripts and COLLATE
inline constexpr int kPeriod = 100;
inline constexpr int kAtom = 1000;
}  // namespace prec

int precedence(BinaryOperator op);

}  // namespace query::sql
