#include "torvo/sql/sql_text.h"

#include <fmt/format.h>

#include <vector>

#include "platform/query/parser/parser.h"
#include "platform/query/parser/tokenizer.h"

namespace torvo::sql {
namespace {

namespace qs = query::sql;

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
  // Double quotes make a string everywhere but in front of "(": no string can be called, and
  // "UPPER"(x) names the function by the quoted text, which the engine then looks up as written.
  for (size_t i = 0; i + 1 < tokens->size(); ++i) {
    qs::Token& t = (*tokens)[i];
    if (t.kind == qs::TokenKind::kDoubleQuoted &&
        (*tokens)[i + 1].kind == qs::TokenKind::kLParen) {
      t.kind = qs::TokenKind::kWord;
      t.quote = '"';
    }
  }
  return std::move(*tokens);
}

// Whether the expression starting at token `first` runs to `end_tokens` (the tokens the wrapping
// put after the text), with at most one ";" in between.
bool expression_reaches(const std::vector<qs::Token>& tokens, size_t first,
                        const std::vector<std::string_view>& end_tokens, bool allow_semicolon) {
  if (first >= tokens.size()) return false;
  auto prefix = qs::parse_expression_prefix(tokens, dialect_options(), first);
  if (!prefix) return false;
  size_t i = prefix->next_token;
  if (allow_semicolon && i < tokens.size() && tokens[i].kind == qs::TokenKind::kSemicolon) ++i;
  for (std::string_view word : end_tokens) {
    if (i >= tokens.size() || tokens[i].kind != qs::TokenKind::kWord || tokens[i].value != word) {
      return false;
    }
    ++i;
  }
  return i < tokens.size() && tokens[i].kind == qs::TokenKind::kEof;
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
  // "SELECT 1 FROM t WHERE" are the first five tokens; the filter must end where the text does.
  if (!shape_ok || !expression_reaches(tokens, 5, {}, /*allow_semicolon=*/true)) {
    return fail(TorvoError::invalid_input(fmt::format("Filter is not valid: {}", filter)));
  }
  return *select->selection;
}

Result<qs::Expr> parse_sql_expr_text(std::string_view expr) {
  const std::string sql = "SELECT " + std::string(expr) + " FROM t";
  TRY_ASSIGN(auto tokens, tokenize_statement(sql));
  TRY_ASSIGN(qs::Statement stmt, parse_tokens(sql, tokens));
  const auto* select = std::get_if<qs::Select>(&stmt.body.node);
  // Several comma-separated expressions, or clauses after the expression, are refused rather
  // than cut down to the first expression: dropping the rest unseen would compute something the
  // caller did not write.
  const bool shape_ok = select && select->projection.size() == 1 &&
                        select->projection[0].kind == qs::SelectItemKind::kExpr &&
                        select->projection[0].expr && !select->projection[0].alias &&
                        !select->selection && is_plain_select_clause(*select) &&
                        from_is_t(*select) && !stmt.limit && !stmt.offset &&
                        stmt.order_by.empty();
  if (!shape_ok || !expression_reaches(tokens, 1, {"FROM", "t"}, /*allow_semicolon=*/false)) {
    return fail(TorvoError::invalid_input(fmt::format("Expression is not valid: {}", expr)));
  }
  return *select->projection[0].expr;
}

}  // namespace torvo::sql
