#include "torvo/sql/sql_text.h"

#include <fmt/format.h>

#include <vector>

#include "platform/query/parser/parser.h"
#include "platform/query/parser/tokenizer.h"

namespace torvo::sql {
namespace {

namespace qs = query::sql;

// A LIMIT no caller writes: it is appended after the text to learn whether the statement parser
// consumed every token of it.
constexpr std::string_view kEndMarker = "9187201950435737471";

qs::ParserOptions dialect_options() {
  qs::ParserOptions o;
  o.recursion_limit = 50;
  return o;
}

Result<std::vector<qs::Token>> tokenize_statement(std::string_view sql) {
  auto tokens = qs::tokenize(sql);
  if (!tokens) {
    return fail(TorvoError::invalid_input(
        fmt::format("Error tokenizing statement: {} ({})", sql, tokens.error().to_string())));
  }
  return std::move(*tokens);
}

// Whether the statement parser reads `tokens` to their end: the tokens (one trailing ";"
// dropped) are parsed again followed by the end marker, which only a statement that reached it
// can carry as its LIMIT.
bool reads_to_end(std::vector<qs::Token> tokens) {
  if (!tokens.empty() && tokens.back().kind == qs::TokenKind::kEof) tokens.pop_back();
  if (!tokens.empty() && tokens.back().kind == qs::TokenKind::kSemicolon) tokens.pop_back();
  qs::Token limit;
  limit.kind = qs::TokenKind::kWord;
  limit.value = "LIMIT";
  qs::Token number;
  number.kind = qs::TokenKind::kNumber;
  number.value = std::string(kEndMarker);
  tokens.push_back(limit);
  tokens.push_back(number);
  tokens.push_back(qs::Token{});
  auto stmt = qs::parse_statement(tokens, dialect_options());
  if (!stmt || stmt->offset || !stmt->order_by.empty() || !stmt->limit) return false;
  const auto* lit = stmt->limit->as<qs::Literal>();
  return lit && lit->value.kind == qs::ValueKind::kNumber && lit->value.text == kEndMarker;
}

Result<qs::Statement> parse_tokens(std::string_view sql, const std::vector<qs::Token>& tokens) {
  auto stmt = qs::parse_statement(tokens, dialect_options());
  if (!stmt) {
    return fail(TorvoError::invalid_input(
        fmt::format("Error parsing statement: {} ({})", sql, stmt.error().to_string())));
  }
  return std::move(*stmt);
}

bool is_plain_select_clause(const qs::Select& s) {
  return !s.distinct && s.group_by.empty() && !s.having;
}

// FROM t and nothing else.
bool from_is_t(const qs::Select& s) {
  return s.from.size() == 1 && s.from[0].name.size() == 1 && s.from[0].name[0].value == "t" &&
         !s.from[0].subquery && !s.from[0].alias;
}

}  // namespace

Result<qs::Statement> parse_statement(std::string_view sql) {
  TRY_ASSIGN(auto tokens, tokenize_statement(sql));
  return parse_tokens(sql, tokens);
}

Result<qs::Expr> parse_sql_filter(std::string_view filter) {
  const std::string sql = "SELECT 1 FROM t WHERE " + std::string(filter);
  TRY_ASSIGN(auto tokens, tokenize_statement(sql));
  TRY_ASSIGN(qs::Statement stmt, parse_tokens(sql, tokens));
  const auto* select = std::get_if<qs::Select>(&stmt.body.node);
  const bool shape_ok = select && select->selection && is_plain_select_clause(*select) &&
                        from_is_t(*select) && !stmt.limit && !stmt.offset &&
                        stmt.order_by.empty();
  if (!shape_ok || !reads_to_end(std::move(tokens))) {
    return fail(TorvoError::invalid_input(fmt::format("Filter is not valid: {}", filter)));
  }
  return *select->selection;
}

Result<qs::Expr> parse_sql_expr_text(std::string_view expr) {
  const std::string sql = "SELECT " + std::string(expr) + " FROM t";
  TRY_ASSIGN(auto tokens, tokenize_statement(sql));
  TRY_ASSIGN(qs::Statement stmt, parse_tokens(sql, tokens));
  const auto* select = std::get_if<qs::Select>(&stmt.body.node);
  const bool shape_ok = select && select->projection.size() == 1 &&
                        select->projection[0].kind == qs::SelectItemKind::kExpr &&
                        select->projection[0].expr && !select->projection[0].alias &&
                        !select->selection && is_plain_select_clause(*select) &&
                        from_is_t(*select) && !stmt.limit && !stmt.offset &&
                        stmt.order_by.empty();
  if (!shape_ok || !reads_to_end(std::move(tokens))) {
    return fail(TorvoError::invalid_input(fmt::format("Expression is not valid: {}", expr)));
  }
  return *select->projection[0].expr;
}

}  // namespace torvo::sql
