/*
 * Turns a vector of SQL tokens into a statement or expression tree, using recursive descent for
 * clauses and precedence climbing for operators. The public functions tokenize text when given
 * text, make sure the list ends in an end marker, and run a Parser on a stack sized for the
 * nesting limit. Inside it, query() works down through set_expr() and select() to expr(), where
 * prefix() reads an operand and continue_infix() keeps attaching operators to it. Parsing methods
 * share one forward cursor, one nesting budget and one operator count, and the first error travels
 * straight back to the caller.
 */
#include "platform/query/parser/parser.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/query/common/stack.h"
#include "platform/query/parser/keywords.h"

namespace query::sql {

namespace {

// interval_unit() compares whole words with these entries, ignoring case, so the order here does
// not affect the result. A unit needs both its singular and its plural listed to be recognised in
// both forms.
constexpr std::string_view kIntervalUnits[] = {
    "YEAR",         "YEARS",       "MONTH",        "MONTHS",     "WEEK",
    "WEEKS",        "DAY",         "DAYS",         "HOUR",       "HOURS",
    "MINUTE",       "MINUTES",     "SECOND",       "SECONDS",    "MILLISECOND",
    "MILLISECONDS", "MICROSECOND", "MICROSECONDS", "NANOSECOND", "NANOSECONDS",
};

// The kind of literal a token is by itself (words TRUE, FALSE and NULL aside).
std::optional<ValueKind> literal_kind(TokenKind kind) {
  switch (kind) {
    case TokenKind::kNumber:
      return ValueKind::kNumber;
    case TokenKind::kSingleQuoted:
      return ValueKind::kSingleQuotedString;
    case TokenKind::kDoubleQuoted:
      return ValueKind::kDoubleQuotedString;
    case TokenKind::kDollarQuoted:
      return ValueKind::kDollarQuotedString;
    case TokenKind::kEscapedString:
      return ValueKind::kEscapedString;
    case TokenKind::kUnicodeString:
      return ValueKind::kUnicodeString;
    case TokenKind::kNationalString:
      return ValueKind::kNationalString;
    case TokenKind::kHexString:
      return ValueKind::kHexString;
    case TokenKind::kByteString:
      return ValueKind::kByteString;
    case TokenKind::kPlaceholder:
      return ValueKind::kPlaceholder;
    default:
      return std::nullopt;
  }
}

// Tells without consuming anything whether value() would accept the token, so the two must list
// the same literals. A quoted word such as "NULL" is an identifier and not a value.
bool is_value_token(const Token& t) {
  if (literal_kind(t.kind)) return true;
  return t.kind == TokenKind::kWord && t.quote == 0 &&
         (base::ascii_iequals(t.value, "TRUE") || base::ascii_iequals(t.value, "FALSE") ||
          base::ascii_iequals(t.value, "NULL"));
}

// Covers operators that have a token kind of their own; word operators such as OR or DIV are
// matched in next_precedence() and infix(). The two spellings of equality, and likewise of
// inequality, fold into one operator, so the tree does not say which was written.
std::optional<BinaryOperator> binary_operator_of(TokenKind kind) {
  switch (kind) {
    case TokenKind::kPlus:
      return BinaryOperator::kPlus;
    case TokenKind::kMinus:
      return BinaryOperator::kMinus;
    case TokenKind::kMul:
      return BinaryOperator::kMultiply;
    case TokenKind::kDiv:
      return BinaryOperator::kDivide;
    case TokenKind::kMod:
      return BinaryOperator::kModulo;
    case TokenKind::kStringConcat:
      return BinaryOperator::kStringConcat;
    case TokenKind::kGt:
      return BinaryOperator::kGt;
    case TokenKind::kLt:
      return BinaryOperator::kLt;
    case TokenKind::kGtEq:
      return BinaryOperator::kGtEq;
    case TokenKind::kLtEq:
      return BinaryOperator::kLtEq;
    case TokenKind::kSpaceship:
      return BinaryOperator::kSpaceship;
    case TokenKind::kEq:
    case TokenKind::kDoubleEq:
      return BinaryOperator::kEq;
    case TokenKind::kNeq:
    case TokenKind::kLtGt:
      return BinaryOperator::kNotEq;
    case TokenKind::kPipe:
      return BinaryOperator::kBitwiseOr;
    case TokenKind::kAmpersand:
      return BinaryOperator::kBitwiseAnd;
    case TokenKind::kCaret:
      return BinaryOperator::kBitwiseXor;
    case TokenKind::kShiftLeft:
      return BinaryOperator::kPGBitwiseShiftLeft;
    case TokenKind::kShiftRight:
      return BinaryOperator::kPGBitwiseShiftRight;
    case TokenKind::kArrow:
      return BinaryOperator::kArrow;
    case TokenKind::kLongArrow:
      return BinaryOperator::kLongArrow;
    case TokenKind::kArrowAt:
      return BinaryOperator::kArrowAt;
    default:
      return std::nullopt;
  }
}

// Decides whether binary() may read ANY, SOME or ALL after the operator; `a + ANY (...)` does not
// get that reading.
bool is_comparison(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::kGt:
    case BinaryOperator::kLt:
    case BinaryOperator::kGtEq:
    case BinaryOperator::kLtEq:
    case BinaryOperator::kEq:
    case BinaryOperator::kNotEq:
    case BinaryOperator::kSpaceship:
      return true;
    default:
      return false;
  }
}

// Node types are wrapped in the variant first and in Expr second; the node is moved in, so callers
// hand over the subtrees they have built.
template <class T>
Expr make(T node) {
  return Expr{Expr::Node(std::move(node))};
}

// A cursor over a token list it does not own. The list must outlive the parser, hold at least one
// token and end in kEof, because peek() and next() lean on that last token instead of reporting
// the end. checked_tokens() provides such a list.
class Parser {
 public:
  // Reads from token `first` on; the parser never looks behind where it started.
  Parser(const std::vector<Token>& tokens, const ParserOptions& options, size_t first = 0)
      : tokens_(tokens),
        pos_(first),
        remaining_depth_(options.recursion_limit),
        max_operators_(options.max_operators) {}

  // Nesting levels add up along the call path: statement() takes one, query() another and each
  // subexpr() one more. `SELECT 1` therefore already needs a recursion limit of 3.
  ParseResult<Statement> statement() {
    TRY(enter());
    // The guard has to come after enter() has succeeded. A failed enter() takes no level, and a
    // guard created before it would give back one that was never taken.
    Exit exit{this};
    if (peek_word("SELECT") || peek_word("VALUES") || peek().kind == TokenKind::kLParen) {
      return query();
    }
    return expected("an SQL statement");
  }

  // Precedence 0 lets every operator in. Reading stops at the first token that cannot continue the
  // expression and leaves it unread, which is how clause words such as FROM or THEN end an
  // expression without special handling.
  ParseResult<Expr> expr() { return subexpr(0); }
  size_t token_index() const { return pos_; }

 private:
  // ---- token access ---------------------------------------------------------------------------

  // Balances enter(): gives the nesting level back when a recursive step returns.
  struct Exit {
    Parser* p;
    ~Exit() { ++p->remaining_depth_; }
  };
  ParseResult<void> enter() {
    // The test comes before the decrement because the counter is unsigned and would wrap from 0 to
    // a huge limit.
    if (remaining_depth_ == 0) {
      return std::unexpected(ParserError{ParserErrorKind::kRecursionLimitExceeded,
                                         "recursion limit exceeded", peek().location});
    }
    --remaining_depth_;
    return {};
  }

  // Looking past the end yields the last token, kEof, so callers can look several tokens ahead
  // without checking bounds. The reference points into the token list, not to the cursor, and so
  // stays valid after next().
  const Token& peek(size_t ahead = 0) const {
    size_t at = pos_ + ahead;
    return at < tokens_.size() ? tokens_[at] : tokens_.back();
  }
  const Token& next() {
    const Token& t = peek();
    // The cursor never leaves the last token: at the end next() returns kEof again and again, and
    // a loop has to stop on the token kind and not on the position. An empty list would make
    // size() - 1 wrap.
    if (pos_ < tokens_.size() - 1) ++pos_;
    return t;
  }
  bool peek_kind(TokenKind kind, size_t ahead = 0) const { return peek(ahead).kind == kind; }
  // The quote test keeps a quoted word from acting as a keyword: "from" in double quotes can name
  // a column where a bare FROM starts a clause.
  bool peek_word(std::string_view kw, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == TokenKind::kWord && t.quote == 0 && base::ascii_iequals(t.value, kw);
  }
  bool accept_word(std::string_view kw) {
    if (!peek_word(kw)) return false;
    next();
    return true;
  }
  bool accept(TokenKind kind) {
    if (!peek_kind(kind)) return false;
    next();
    return true;
  }

  // Builds the error from the token under the cursor, so call it before consuming the token that
  // is at fault. The bare std::unexpected converts to whichever ParseResult the caller returns.
  std::unexpected<ParserError> expected(std::string_view what) const {
    return std::unexpected(ParserError{
        ParserErrorKind::kParser, fmt::format("Expected: {}, found: {}", what, peek().to_sql()),
        peek().location});
  }
  ParseResult<void> expect(TokenKind kind, std::string_view what) {
    if (!accept(kind)) return expected(what);
    return {};
  }
  ParseResult<void> expect_word(std::string_view kw) {
    if (!accept_word(kw)) return expected(kw);
    return {};
  }

  // Comma-separated list of at least one element; a trailing comma fails in the element parser.
  template <class F>
  auto comma_list(F&& element)
      -> ParseResult<std::vector<typename decltype(element())::value_type>> {
    // The element type is taken from element()'s result type inside decltype, which does not run
    // it, so no token is consumed by naming the type.
    std::vector<typename decltype(element())::value_type> out;
    do {
      TRY_ASSIGN(auto item, element());
      out.push_back(std::move(item));
    } while (accept(TokenKind::kComma));
    return out;
  }
  ParseResult<std::vector<Expr>> expr_list() {
    return comma_list([&] { return expr(); });
  }

  // ---- statements -------------------------------------------------------------------------------

  ParseResult<Query> query() {
    // Subqueries come back through here, so each one costs a nesting level. The trailing clauses
    // are looked for in a fixed order: ORDER BY, LIMIT, OFFSET.
    TRY(enter());
    Exit exit{this};
    Query q;
    TRY_ASSIGN(q.body, set_expr());
    if (accept_word("ORDER")) {
      TRY(expect_word("BY"));
      TRY_ASSIGN(q.order_by, comma_list([&] { return order_by_expr(); }));
    }
    if (accept_word("LIMIT")) {
      // LIMIT ALL leaves q.limit unset, the same result as having no LIMIT clause.
      if (!accept_word("ALL")) {
        TRY_ASSIGN(q.limit, expr());
      }
    }
    if (accept_word("OFFSET")) {
      TRY_ASSIGN(q.offset, expr());
      // ROWS and ROW are optional filler after the offset; one of them is consumed if present and
      // not recorded.
      if (!accept_word("ROWS")) accept_word("ROW");
    }
    return q;
  }

  ParseResult<SetExpr> set_expr() {
    // The loop folds to the left: `a UNION b EXCEPT c` first makes (a UNION b), which then becomes
    // the left side of EXCEPT. Operands come from set_primary(), so a different grouping takes
    // parentheses.
    TRY_ASSIGN(SetExpr left, set_primary());
    while (true) {
      SetOperator op;
      if (accept_word("UNION")) {
        op = SetOperator::kUnion;
      } else if (accept_word("EXCEPT")) {
        op = SetOperator::kExcept;
      } else if (accept_word("INTERSECT")) {
        op = SetOperator::kIntersect;
      } else {
        return left;
      }
      // Three states are kept apart: true for ALL, false for a written DISTINCT, and empty when
      // neither word appears.
      std::optional<bool> all;
      if (accept_word("ALL")) {
        all = true;
      } else if (accept_word("DISTINCT")) {
        all = false;
      }
      TRY_ASSIGN(SetExpr right, set_primary());
      left = SetExpr{SetOperation{op, all, std::move(left), std::move(right)}};
    }
  }

  ParseResult<SetExpr> set_primary() {
    // SELECT is only peeked at because select() consumes the word itself, whereas VALUES is
    // consumed here.
    if (peek_word("SELECT")) {
      TRY_ASSIGN(Select s, select());
      return SetExpr{std::move(s)};
    }
    if (accept_word("VALUES")) {
      Values v;
      // Every row needs parentheses and at least one expression, so `VALUES ()` fails in
      // expr_list(). Row lengths are not compared here: `VALUES (1), (2, 3)` parses.
      TRY_ASSIGN(v.rows, comma_list([&]() -> ParseResult<std::vector<Expr>> {
                   TRY(expect(TokenKind::kLParen, "("));
                   TRY_ASSIGN(auto row, expr_list());
                   TRY(expect(TokenKind::kRParen, ")"));
                   return row;
                 }));
      return SetExpr{std::move(v)};
    }
    if (accept(TokenKind::kLParen)) {
      // Going back to query() instead of set_expr() lets a parenthesised operand carry its own
      // ORDER BY, LIMIT and OFFSET, as in `(SELECT a FROM t LIMIT 1) UNION SELECT 2`.
      TRY_ASSIGN(Query inner, query());
      TRY(expect(TokenKind::kRParen, ")"));
      return SetExpr{Box<Query>(std::move(inner))};
    }
    return expected("SELECT, VALUES, or a subquery in the query body");
  }

  ParseResult<Select> select() {
    TRY(expect_word("SELECT"));
    Select s;
    if (accept_word("DISTINCT")) {
      s.distinct = true;
    } else {
      // ALL is the default, so it is consumed and leaves no trace in the tree.
      accept_word("ALL");
    }
    TRY_ASSIGN(s.projection, comma_list([&] { return select_item(); }));
    if (accept_word("FROM")) {
      TRY_ASSIGN(s.from, comma_list([&] { return table_ref(); }));
    }
    if (accept_word("WHERE")) {
      TRY_ASSIGN(s.selection, expr());
    }
    if (accept_word("GROUP")) {
      TRY(expect_word("BY"));
      TRY_ASSIGN(s.group_by, expr_list());
    }
    if (accept_word("HAVING")) {
      TRY_ASSIGN(s.having, expr());
    }
    return s;
  }

  // How many tokens `a.b.*` spans from here, or 0 when no qualified wildcard starts here.
  size_t qualified_wildcard_length() const {
    // Pure lookahead, two tokens per name. For `a.b.*` the star is not at 2, i becomes 2, the star
    // is found at 4 and the result is 5. For `a.b * 2` the word b is not followed by a period, so
    // the loop ends with 0 and the star stays a multiplication.
    size_t i = 0;
    while (peek_kind(TokenKind::kWord, i) && peek_kind(TokenKind::kPeriod, i + 1)) {
      if (peek_kind(TokenKind::kMul, i + 2)) return i + 3;
      i += 2;
    }
    return 0;
  }
  ObjectName qualified_wildcard(size_t length) {
    ObjectName name;
    // `length` must come from qualified_wildcard_length(), since nothing is checked again here.
    // With 5 tokens, i takes the values 0 and 2, reading two names with their periods, and the
    // star is taken after the loop.
    for (size_t i = 0; i + 1 < length; i += 2) {
      const Token& t = next();
      name.push_back(Ident{t.value, t.quote});
      next();  // '.'
    }
    next();  // '*'
    return name;
  }

  ParseResult<SelectItem> select_item() {
    SelectItem item;
    // Both wildcard forms must be tried before expr(), because prefix() rejects a star as the
    // start of an expression. They return before the alias step, so a wildcard takes no alias.
    if (accept(TokenKind::kMul)) {
      item.kind = SelectItemKind::kWildcard;
      return item;
    }
    if (size_t n = qualified_wildcard_length(); n > 0) {
      item.kind = SelectItemKind::kQualifiedWildcard;
      item.qualifier = qualified_wildcard(n);
      return item;
    }
    TRY_ASSIGN(item.expr, expr());
    TRY_ASSIGN(item.alias, optional_alias());
    return item;
  }

  // `AS name`, or a bare word that does not start the next clause.
  ParseResult<std::optional<Ident>> optional_alias() {
    // After AS any word will do, even a reserved one, because identifier() does not look at
    // reserved words. Without AS, a bare reserved word is left for the clause that follows.
    if (accept_word("AS")) {
      TRY_ASSIGN(Ident id, identifier());
      return std::optional<Ident>(std::move(id));
    }
    const Token& t = peek();
    if (t.kind == TokenKind::kWord && (t.quote != 0 || !is_alias_reserved(t.value))) {
      next();
      return std::optional<Ident>(Ident{t.value, t.quote});
    }
    return std::optional<Ident>();
  }
  static bool is_alias_reserved(std::string_view w) {
    // These words are refused as bare aliases on top of those is_reserved_word() knows. In `FROM t
    // CROSS ...`, CROSS stays unread instead of becoming an alias of t. Quoted, or after AS, they
    // still work as aliases.
    constexpr std::string_view kMore[] = {
        "INTO",    "WINDOW", "FETCH",   "QUALIFY", "LEFT",   "RIGHT", "INNER",
        "OUTER",   "FULL",   "CROSS",   "NATURAL", "USING",  "XOR",   "DIV",
        "COLLATE", "AT",     "SIMILAR", "RLIKE",   "REGEXP", "ROWS",  "ROW"};
    if (is_reserved_word(w)) return true;
    for (std::string_view m : kMore) {
      if (base::ascii_iequals(w, m)) return true;
    }
    return false;
  }

  ParseResult<TableRef> table_ref() {
    TableRef ref;
    // A parenthesis here always opens a subquery, so `FROM (t)` fails in set_primary() instead of
    // naming table t.
    if (accept(TokenKind::kLParen)) {
      TRY_ASSIGN(Query q, query());
      TRY(expect(TokenKind::kRParen, ")"));
      ref.subquery = Box<Query>(std::move(q));
    } else {
      TRY_ASSIGN(ref.name, object_name());
    }
    TRY_ASSIGN(ref.alias, optional_alias());
    return ref;
  }

  ParseResult<OrderByExpr> order_by_expr() {
    OrderByExpr o;
    TRY_ASSIGN(o.expr, expr());
    // asc and nulls_first are set only when the query spells the choice out, so a default stays
    // distinguishable from an explicit ASC.
    if (accept_word("ASC")) {
      o.asc = true;
    } else if (accept_word("DESC")) {
      o.asc = false;
    }
    if (accept_word("NULLS")) {
      if (accept_word("FIRST")) {
        o.nulls_first = true;
      } else if (accept_word("LAST")) {
        o.nulls_first = false;
      } else {
        return expected("FIRST or LAST");
      }
    }
    return o;
  }

  // Accepts any word token, quoted or bare, reserved or not. Callers that must leave clause words
  // alone have to test for them first, as optional_alias() does.
  ParseResult<Ident> identifier() {
    const Token& t = peek();
    if (t.kind != TokenKind::kWord) return expected("identifier");
    next();
    return Ident{t.value, t.quote};
  }

  ParseResult<ObjectName> object_name() {
    ObjectName name;
    do {
      TRY_ASSIGN(Ident id, identifier());
      name.push_back(std::move(id));
    } while (accept(TokenKind::kPeriod));
    return name;
  }

  // ---- expressions ------------------------------------------------------------------------------

  ParseResult<Expr> subexpr(int precedence) {
    // Each operand costs a nesting level, which is what bounds recursion through parentheses,
    // function arguments and chains of prefix operators.
    TRY(enter());
    Exit exit{this};
    TRY_ASSIGN(Expr e, prefix());
    return continue_infix(std::move(e), precedence);
  }

  // Applies the infix operators that bind tighter than `precedence` to `e`.
  ParseResult<Expr> continue_infix(Expr e, int precedence) {
    while (true) {
      // An operator is taken only if it binds strictly tighter than `precedence`, which makes
      // equal operators group to the left. In `a - b - c` the right operand of the first minus is
      // read at kPlusMinus, so the second minus ends it and the outer loop builds (a - b) - c. A
      // result of 0 from next_precedence() ends the loop at any level.
      int next_prec = next_precedence();
      if (precedence >= next_prec) return e;
      // A chain such as `1 + 1 + 1` grows the tree by one level per operator in this loop without
      // recursing deeper, so the nesting limit does not see it; this count does. It runs over
      // everything the parser reads: with a maximum of 3, the fourth operator fails.
      if (++operators_ > max_operators_) {
        return std::unexpected(ParserError{
            ParserErrorKind::kRecursionLimitExceeded,
            fmt::format("statement has more than {} operators", max_operators_), peek().location});
      }
      TRY_ASSIGN(e, infix(std::move(e), next_prec));
    }
  }

  // Returns 0 when the next token cannot continue an expression. Whatever gets a non-zero answer
  // here must have a branch in infix(), which relies on this lookahead and skips some of the words
  // unchecked.
  int next_precedence() const {
    const Token& t = peek();
    if (auto op = binary_operator_of(t.kind)) return precedence(*op);
    switch (t.kind) {
      case TokenKind::kDoubleColon:
      case TokenKind::kLBracket:
        return prec::kDoubleColon;
      case TokenKind::kPeriod:
        return prec::kPeriod;
      case TokenKind::kWord:
        break;
      default:
        return 0;
    }
    // A quoted word is never an operator, so in `a "or"` it is left to be read as an alias.
    if (t.quote != 0) return 0;
    if (peek_word("OR")) return prec::kOr;
    if (peek_word("AND")) return prec::kAnd;
    if (peek_word("XOR")) return prec::kXor;
    if (peek_word("DIV")) return prec::kMulDivMod;
    if (peek_word("IS")) return prec::kIs;
    if (peek_word("IN") || peek_word("BETWEEN")) return prec::kBetween;
    if (peek_like(0)) return prec::kLike;
    // NOT after an operand counts only together with the word behind it, and then takes that
    // operator's level. Any other NOT ends the expression.
    if (peek_word("NOT")) {
      if (peek_word("IN", 1) || peek_word("BETWEEN", 1)) return prec::kBetween;
      if (peek_like(1)) return prec::kLike;
      return 0;
    }
    // All three words are checked here, so a lone AT does not count as an operator and infix() can
    // skip TIME and ZONE without looking at them.
    if (peek_word("AT") && peek_word("TIME", 1) && peek_word("ZONE", 2)) return prec::kAtTimeZone;
    if (peek_word("COLLATE")) return prec::kDoubleColon;
    if (peek_word("MEMBER") && peek_word("OF", 1)) return prec::kEq;
    return 0;
  }
  // `ahead` lets the same test serve both `a LIKE b` and `a NOT LIKE b`. SIMILAR counts only when
  // TO follows it.
  bool peek_like(size_t ahead) const {
    return peek_word("LIKE", ahead) || peek_word("ILIKE", ahead) ||
           (peek_word("SIMILAR", ahead) && peek_word("TO", ahead + 1)) ||
           peek_word("RLIKE", ahead) || peek_word("REGEXP", ahead);
  }

  // Consumes the operator that next_precedence() has just recognised and builds the node around
  // `left`. `precedence` is that operator's own level, passed on so that binary() can read the
  // right operand with it.
  ParseResult<Expr> infix(Expr left, int precedence) {
    const Token& t = peek();
    if (auto op = binary_operator_of(t.kind)) {
      next();
      return binary(std::move(left), *op, precedence);
    }
    if (accept(TokenKind::kDoubleColon)) {
      TRY_ASSIGN(DataType type, data_type());
      return make(Cast{CastKind::kDoubleColon, std::move(left), std::move(type), std::nullopt});
    }
    if (accept(TokenKind::kLBracket)) {
      TRY_ASSIGN(Subscript sub, subscript());
      return append_step(std::move(left), AccessStep{std::nullopt, std::move(sub)});
    }
    // Dotted names are already gathered in word_prefix(), so this branch serves operands that are
    // not plain names, such as `(a).b` or `f(x).b`.
    if (accept(TokenKind::kPeriod)) {
      TRY_ASSIGN(Ident id, identifier());
      return append_step(std::move(left), AccessStep{std::move(id), {}});
    }
    if (accept_word("OR")) return binary(std::move(left), BinaryOperator::kOr, precedence);
    if (accept_word("AND")) return binary(std::move(left), BinaryOperator::kAnd, precedence);
    if (accept_word("XOR")) return binary(std::move(left), BinaryOperator::kXor, precedence);
    if (accept_word("DIV")) {
      return binary(std::move(left), BinaryOperator::kMyIntegerDivide, precedence);
    }
    if (accept_word("IS")) return is_test(std::move(left));
    if (accept_word("AT")) {
      next();  // TIME
      next();  // ZONE
      TRY_ASSIGN(Expr zone, subexpr(prec::kAtTimeZone));
      return make(AtTimeZone{std::move(left), std::move(zone)});
    }
    if (accept_word("COLLATE")) {
      TRY_ASSIGN(ObjectName name, object_name());
      return make(Collate{std::move(left), std::move(name)});
    }
    if (accept_word("MEMBER")) {
      next();  // OF
      TRY(expect(TokenKind::kLParen, "("));
      TRY_ASSIGN(Expr array, expr());
      TRY(expect(TokenKind::kRParen, ")"));
      return make(MemberOf{std::move(left), std::move(array)});
    }
    // next_precedence() lets NOT through only before IN, BETWEEN or one of the LIKE family, so the
    // word after it is already known to fit a branch below.
    bool negated = accept_word("NOT");
    if (accept_word("IN")) return in(std::move(left), negated);
    if (accept_word("BETWEEN")) {
      // Both bounds are read at kBetween, not with expr(), so that AND is not swallowed as a
      // logical operator. In `x BETWEEN 1 AND 2 AND y` the first AND separates the bounds and the
      // second is left for the caller's loop.
      TRY_ASSIGN(Expr low, subexpr(prec::kBetween));
      TRY(expect_word("AND"));
      TRY_ASSIGN(Expr high, subexpr(prec::kBetween));
      return make(Between{std::move(left), negated, std::move(low), std::move(high)});
    }
    MatchKind kind;
    if (accept_word("LIKE")) {
      kind = MatchKind::kLike;
    } else if (accept_word("ILIKE")) {
      kind = MatchKind::kILike;
    } else if (accept_word("SIMILAR")) {
      next();  // TO
      kind = MatchKind::kSimilarTo;
    } else if (accept_word("RLIKE")) {
      kind = MatchKind::kRLike;
    } else if (accept_word("REGEXP")) {
      kind = MatchKind::kRegexp;
    } else {
      // Reached when a word has a precedence in next_precedence() but no branch here, so a
      // mismatch between the two surfaces as a parse error.
      return expected("an infix operator");
    }
    TRY_ASSIGN(Expr pattern, subexpr(prec::kLike));
    std::optional<Value> escape;
    // ESCAPE has no precedence of its own, so it ends the pattern and is still unread here. After
    // RLIKE and REGEXP it is not consumed.
    if ((kind == MatchKind::kLike || kind == MatchKind::kILike || kind == MatchKind::kSimilarTo) &&
        accept_word("ESCAPE")) {
      TRY_ASSIGN(escape, value());
    }
    return make(Like{kind, negated, std::move(left), std::move(pattern), std::move(escape)});
  }

  ParseResult<Expr> binary(Expr left, BinaryOperator op, int precedence) {
    // The operator itself is already consumed. The parenthesis test comes first because without it
    // `a = any` compares with a column called any. ANY and SOME end up the same, with `all` false.
    if (is_comparison(op) && peek_kind(TokenKind::kLParen, 1) &&
        (peek_word("ANY") || peek_word("SOME") || peek_word("ALL"))) {
      bool all = peek_word("ALL");
      next();
      next();  // '('
      Expr right;
      // The parentheses hold either a query, wrapped as a Subquery, or one expression, for example
      // an array to compare with.
      if (peek_word("SELECT") || peek_word("VALUES")) {
        TRY_ASSIGN(Query q, query());
        right = make(Subquery{std::move(q)});
      } else {
        TRY_ASSIGN(right, expr());
      }
      TRY(expect(TokenKind::kRParen, ")"));
      return make(AnyAll{std::move(left), op, all, std::move(right)});
    }
    // Reading the right side at the operator's own level is what makes operators of the same level
    // group to the left.
    TRY_ASSIGN(Expr right, subexpr(precedence));
    return make(BinaryOp{std::move(left), op, std::move(right)});
  }

  ParseResult<Expr> is_test(Expr left) {
    bool negated = accept_word("NOT");
    IsKind kind;
    if (accept_word("NULL")) {
      kind = negated ? IsKind::kNotNull : IsKind::kNull;
    } else if (accept_word("TRUE")) {
      kind = negated ? IsKind::kNotTrue : IsKind::kTrue;
    } else if (accept_word("FALSE")) {
      kind = negated ? IsKind::kNotFalse : IsKind::kFalse;
    } else if (accept_word("UNKNOWN")) {
      // The form name counts only if NORMALIZED follows it, so both words are checked before
      // either is consumed. `IS NFC` alone falls through to the error with NFC still under the
      // cursor.
      kind = negated ? IsKind::kNotUnknown : IsKind::kUnknown;
    } else if (peek_word("NORMALIZED") ||
               (peek_word("NORMALIZED", 1) &&
                (peek_word("NFC") || peek_word("NFD") || peek_word("NFKC") || peek_word("NFKD")))) {
      std::optional<std::string> form;
      if (!peek_word("NORMALIZED")) form = next().value;
      next();
      return make(IsNormalized{std::move(left), std::move(form), negated});
    } else if (accept_word("DISTINCT")) {
      TRY(expect_word("FROM"));
      // The right side is read at kIs, so looser operators after it stay outside: in `a IS
      // DISTINCT FROM b AND c`, AND joins the whole test with c.
      TRY_ASSIGN(Expr right, subexpr(prec::kIs));
      return make(IsDistinctFrom{std::move(left), negated, std::move(right)});
    } else {
      return expected("[NOT] NULL | TRUE | FALSE | UNKNOWN | DISTINCT FROM | NORMALIZED after IS");
    }
    return make(IsTest{kind, std::move(left)});
  }

  ParseResult<Expr> in(Expr left, bool negated) {
    if (accept_word("UNNEST")) {
      TRY(expect(TokenKind::kLParen, "("));
      TRY_ASSIGN(Expr array, expr());
      TRY(expect(TokenKind::kRParen, ")"));
      return make(InUnnest{std::move(left), std::move(array), negated});
    }
    TRY(expect(TokenKind::kLParen, "("));
    // A query directly inside the parentheses makes an InSubquery. With doubled parentheses, `IN
    // ((SELECT 1))`, the next token is another parenthesis, so the result is an InList with one
    // Subquery item. `IN ()` fails because expr_list() needs an element.
    if (peek_word("SELECT") || peek_word("VALUES")) {
      TRY_ASSIGN(Query q, query());
      TRY(expect(TokenKind::kRParen, ")"));
      return make(InSubquery{std::move(left), std::move(q), negated});
    }
    TRY_ASSIGN(auto list, expr_list());
    TRY(expect(TokenKind::kRParen, ")"));
    return make(InList{std::move(left), std::move(list), negated});
  }

  // The lower bound of a slice is kept in `index`. `[1]` sets only index; `[1:2:3]` sets index 1,
  // upper 2 and stride 3; `[:2]` sets only upper; `[:]` sets is_slice and no bounds.
  ParseResult<Subscript> subscript() {
    Subscript sub;
    // Two adjacent colons arrive as a single kDoubleColon token, so this spelling needs a branch
    // of its own ahead of the single-colon case.
    if (accept(TokenKind::kDoubleColon)) {  // [::stride]
      sub.is_slice = true;
      if (!peek_kind(TokenKind::kRBracket)) {
        TRY_ASSIGN(Expr stride, expr());
        sub.stride = Box<Expr>(std::move(stride));
      }
      TRY(expect(TokenKind::kRBracket, "]"));
      return sub;
    }
    if (accept(TokenKind::kColon)) {
      sub.is_slice = true;
    } else {
      TRY_ASSIGN(Expr index, expr());
      sub.index = Box<Expr>(std::move(index));
      sub.is_slice = accept(TokenKind::kColon);
    }
    if (sub.is_slice) {
      if (!peek_kind(TokenKind::kRBracket) && !peek_kind(TokenKind::kColon)) {
        TRY_ASSIGN(Expr upper, expr());
        sub.upper = Box<Expr>(std::move(upper));
      }
      if (accept(TokenKind::kColon) && !peek_kind(TokenKind::kRBracket)) {
        TRY_ASSIGN(Expr stride, expr());
        sub.stride = Box<Expr>(std::move(stride));
      }
    }
    TRY(expect(TokenKind::kRBracket, "]"));
    return sub;
  }

  // Steps on the same operand are collected in one node: `f(x)[1].b` becomes a single access on
  // f(x) with a chain of two steps. Parentheses break the chain, because the root of `(a[1])[2]`
  // is a Nested node, and a new access is built around it.
  static Expr append_step(Expr root, AccessStep step) {
    if (auto* access = std::get_if<CompoundFieldAccess>(&root.node)) {
      access->chain.push_back(std::move(step));
      return root;
    }
    std::vector<AccessStep> chain;
    chain.push_back(std::move(step));
    return make(CompoundFieldAccess{std::move(root), std::move(chain)});
  }

  // Reads exactly one literal token and no sign, so `-1` is not a value here; signs are handled by
  // prefix(). On failure nothing has been consumed.
  ParseResult<Value> value() {
    const Token& t = peek();
    if (auto kind = literal_kind(t.kind)) {
      Value v{*kind, t.value, t.tag};
      next();
      return v;
    }
    if (t.kind == TokenKind::kWord && t.quote == 0) {
      if (accept_word("TRUE")) return Value::boolean(true);
      if (accept_word("FALSE")) return Value::boolean(false);
      if (accept_word("NULL")) return Value::null();
    }
    return expected("a value");
  }

  ParseResult<Expr> prefix() {
    const Token& t = peek();
    if (literal_kind(t.kind)) {
      TRY_ASSIGN(Value v, value());
      return make(Literal{std::move(v)});
    }
    switch (t.kind) {
      case TokenKind::kWord:
        return word_prefix();
      case TokenKind::kMinus:
      case TokenKind::kPlus:
      case TokenKind::kTilde: {
        UnaryOperator op = t.kind == TokenKind::kMinus  ? UnaryOperator::kMinus
                           : t.kind == TokenKind::kPlus ? UnaryOperator::kPlus
                                                        : UnaryOperator::kPGBitwiseNot;
        next();
        // The operand stops at operators of the binding level. `-a * b` is therefore (-a) * b,
        // since the star does not bind tighter than kMulDivMod. The tilde uses kPlusMinus instead,
        // so `~a + b` is (~a) + b.
        int binding = op == UnaryOperator::kPGBitwiseNot ? prec::kPlusMinus : prec::kMulDivMod;
        TRY_ASSIGN(Expr operand, subexpr(binding));
        return make(UnaryOp{op, std::move(operand)});
      }
      case TokenKind::kLParen: {
        next();
        if (peek_word("SELECT") || peek_word("VALUES")) {
          TRY_ASSIGN(Query q, query());
          TRY(expect(TokenKind::kRParen, ")"));
          return make(Subquery{std::move(q)});
        }
        TRY_ASSIGN(auto items, expr_list());
        TRY(expect(TokenKind::kRParen, ")"));
        // One item keeps its parentheses in the tree as Nested, while several form a Tuple. `()`
        // is an error because expr_list() needs at least one item.
        if (items.size() == 1) return make(Nested{std::move(items[0])});
        return make(Tuple{std::move(items)});
      }
      case TokenKind::kLBracket: {
        next();
        return array_items(false);
      }
      default:
        return expected("an expression");
    }
  }

  ParseResult<Expr> array_items(bool named) {
    std::vector<Expr> items;
    // The check makes an empty array possible, since expr_list() would fail on the closing
    // bracket. `named` records whether the ARRAY word was written.
    if (!peek_kind(TokenKind::kRBracket)) {
      TRY_ASSIGN(items, expr_list());
    }
    TRY(expect(TokenKind::kRBracket, "]"));
    return make(Array{std::move(items), named});
  }

  // The order of the tests matters: special forms come first, then the reserved-word check, and
  // what is left is a name or an ordinary call. Quoted words skip all special forms and go
  // straight to the name.
  ParseResult<Expr> word_prefix() {
    const Token& t = peek();
    if (t.quote == 0) {
      bool call = peek_kind(TokenKind::kLParen, 1);
      if (peek_word("TRUE") || peek_word("FALSE") || peek_word("NULL")) {
        TRY_ASSIGN(Value v, value());
        return make(Literal{std::move(v)});
      }
      if (peek_word("NOT")) {
        next();
        // NOT EXISTS (...) is folded into one negated Exists node. In any other case NOT wraps an
        // operand read at kUnaryNot.
        if (peek_word("EXISTS") && peek_kind(TokenKind::kLParen, 1)) {
          next();
          return exists(true);
        }
        TRY_ASSIGN(Expr operand, subexpr(prec::kUnaryNot));
        return make(UnaryOp{UnaryOperator::kNot, std::move(operand)});
      }
      if (peek_word("CASE")) return case_expr();
      // INTERVAL starts an interval only when a literal or a parenthesis follows; otherwise the
      // word goes on through the remaining tests.
      if (peek_word("INTERVAL") && (is_value_token(peek(1)) || peek_kind(TokenKind::kLParen, 1))) {
        return interval();
      }
      // These words are special only directly before a parenthesis. The handlers rely on that and
      // skip the word and the parenthesis unchecked, except exists(), which starts at the
      // parenthesis.
      if (call) {
        if (peek_word("CAST")) return cast(CastKind::kCast);
        if (peek_word("TRY_CAST")) return cast(CastKind::kTryCast);
        if (peek_word("SAFE_CAST")) return cast(CastKind::kSafeCast);
        if (peek_word("EXISTS")) {
          next();
          return exists(false);
        }
        if (peek_word("EXTRACT")) return extract();
        if (peek_word("CEIL") || peek_word("FLOOR")) return ceil_floor();
        if (peek_word("POSITION")) return position();
        if (peek_word("SUBSTRING")) return substring();
        if (peek_word("TRIM")) return trim();
        if (peek_word("CONVERT")) return convert();
        if (peek_word("MATCH")) return match_against();
      }
      if (peek_word("ARRAY") && peek_kind(TokenKind::kLBracket, 1)) {
        next();
        next();
        return array_items(true);
      }
      // A type name may also be a column name: `DATE '2020-01-01'` is a typed literal, while in
      // `date + 1` the trial reading fails, the cursor goes back and the word is read again
      // further down.
      if (type_keyword(t.value) && !peek_word("INTERVAL") && !peek_word("ARRAY")) {
        if (auto r = attempt(&Parser::typed_string)) return std::move(*r);
      }
      // Without parentheses these become a call with ArgsKind::kNone, which keeps them apart from
      // a call with an empty argument list. They come before the reserved-word check so that being
      // reserved would not stop them.
      if (!call && (peek_word("CURRENT_DATE") || peek_word("CURRENT_TIME") ||
                    peek_word("CURRENT_TIMESTAMP") || peek_word("LOCALTIME") ||
                    peek_word("LOCALTIMESTAMP"))) {
        next();
        Function f;
        f.name = {Ident{t.value, 0}};
        f.args_kind = ArgsKind::kNone;
        return make(std::move(f));
      }
      if (is_reserved_word(t.value)) return expected("an expression");
      // A word with a leading underscore directly before a single-quoted string belongs to that
      // string, as in `_latin1 'abc'`. Before anything else such a word is an ordinary name.
      if (t.value.starts_with('_') && peek_kind(TokenKind::kSingleQuoted, 1)) {
        std::string introducer = next().value;
        TRY_ASSIGN(Value v, value());
        return make(IntroducedString{std::move(introducer), std::move(v)});
      }
    }
    // Identifier, compound identifier or function call.
    ObjectName parts;
    parts.push_back(Ident{t.value, t.quote});
    next();
    // A period is taken only together with a word after it, and that word may be reserved. The
    // whole dotted name is gathered before looking for a parenthesis, so `s.f(x)` calls a function
    // with a two-part name.
    while (peek_kind(TokenKind::kPeriod) && peek_kind(TokenKind::kWord, 1)) {
      next();
      const Token& part = next();
      parts.push_back(Ident{part.value, part.quote});
    }
    if (peek_kind(TokenKind::kLParen)) return function(std::move(parts));
    if (parts.size() == 1) return make(Identifier{std::move(parts[0])});
    return make(CompoundIdentifier{std::move(parts)});
  }

  // Runs an alternative reading; on failure rewinds and reports nothing, so the caller can fall
  // back to the plain reading. The nesting limit still applies inside.
  std::optional<Expr> attempt(ParseResult<Expr> (Parser::*alternative)()) {
    // Only the cursor needs resetting: the Exit guards have already given back the nesting levels
    // while the failed reading returned. operators_ is not rewound, so an alternative that reads
    // operators would still have them counted.
    size_t saved = pos_;
    auto r = (this->*alternative)();
    if (r.has_value()) return std::move(r).value();
    pos_ = saved;
    return std::nullopt;
  }

  ParseResult<Expr> typed_string() {
    // The whole type comes first, with precision and time zone, so `TIMESTAMP(3) WITH TIME ZONE
    // '...'` works as well as a single-word type.
    TRY_ASSIGN(DataType type, data_type());
    if (type.kind == DataTypeKind::kCustom || !is_value_token(peek())) {
      return expected("a literal after the type name");
    }
    TRY_ASSIGN(Value v, value());
    return make(TypedString{std::move(type), std::move(v)});
  }

  ParseResult<Expr> function(ObjectName name) {
    Function f;
    f.name = std::move(name);
    TRY(expect(TokenKind::kLParen, "("));
    // A query standing directly in the call, as in `f(SELECT 1)`, is kept as the subquery and
    // leaves the argument list empty. `f()` skips the list altogether, since comma_list() needs an
    // element.
    if (peek_word("SELECT") || peek_word("VALUES")) {
      TRY_ASSIGN(Query q, query());
      f.args_kind = ArgsKind::kSubquery;
      f.subquery = Box<Query>(std::move(q));
    } else if (!peek_kind(TokenKind::kRParen)) {
      if (accept_word("DISTINCT")) {
        f.distinct = true;
      } else {
        accept_word("ALL");
      }
      TRY_ASSIGN(f.args, comma_list([&] { return function_arg(); }));
    }
    return function_tail(std::move(f));
  }

  // A call whose first argument was read already (CEIL(x, 2), POSITION(a, b)): the remaining
  // arguments, then the tail of the call.
  ParseResult<Expr> call_with_first_arg(Ident name, Expr first) {
    // The caller has consumed the name, the opening parenthesis and the first argument; the cursor
    // is on a comma or the closing parenthesis. The result is an ordinary Function, not the
    // special node of that name.
    Function f;
    f.name = {std::move(name)};
    f.args.push_back(FunctionArg{std::nullopt, Box<Expr>(std::move(first))});
    while (accept(TokenKind::kComma)) {
      TRY_ASSIGN(FunctionArg arg, function_arg());
      f.args.push_back(std::move(arg));
    }
    return function_tail(std::move(f));
  }

  // `)` [FILTER (WHERE ...)] [OVER ...]
  ParseResult<Expr> function_tail(Function f) {
    TRY(expect(TokenKind::kRParen, ")"));
    // FILTER counts only with a parenthesis behind it, so in `count(x) filter` the word is still
    // free to be an alias.
    if (peek_word("FILTER") && peek_kind(TokenKind::kLParen, 1)) {
      next();
      next();
      TRY(expect_word("WHERE"));
      TRY_ASSIGN(Expr filter, expr());
      TRY(expect(TokenKind::kRParen, ")"));
      f.filter = Box<Expr>(std::move(filter));
    }
    if (accept_word("OVER")) {
      WindowSpec w;
      // A word after OVER refers to a window by name; otherwise a parenthesised definition must
      // follow, and both of its parts may be missing, as in `OVER ()`.
      if (peek_kind(TokenKind::kWord)) {
        TRY_ASSIGN(w.name, identifier());
      } else {
        TRY(expect(TokenKind::kLParen, "("));
        if (accept_word("PARTITION")) {
          TRY(expect_word("BY"));
          TRY_ASSIGN(w.partition_by, expr_list());
        }
        if (accept_word("ORDER")) {
          TRY(expect_word("BY"));
          TRY_ASSIGN(w.order_by, comma_list([&] { return order_by_expr(); }));
        }
        TRY(expect(TokenKind::kRParen, ")"));
      }
      f.over = Box<WindowSpec>(std::move(w));
    }
    return make(std::move(f));
  }

  ParseResult<FunctionArg> function_arg() {
    // The argument starts out as a wildcard, so the star case has nothing more to set; the other
    // cases overwrite it. The name is handled first, which lets a named argument be a wildcard
    // too.
    FunctionArg arg{std::nullopt, WildcardArg{}};
    if (peek_kind(TokenKind::kWord) && peek_kind(TokenKind::kRArrow, 1)) {
      const Token& name = next();
      arg.name = Ident{name.value, name.quote};
      next();
    }
    if (accept(TokenKind::kMul)) return arg;
    if (size_t n = qualified_wildcard_length(); n > 0) {
      arg.arg = QualifiedWildcardArg{qualified_wildcard(n)};
      return arg;
    }
    TRY_ASSIGN(Expr e, expr());
    arg.arg = Box<Expr>(std::move(e));
    return arg;
  }

  ParseResult<Expr> cast(CastKind kind) {
    next();
    next();  // '('
    // expr() stops by itself at AS because that word has no precedence. The format, if present,
    // must be a literal and not an expression.
    TRY_ASSIGN(Expr e, expr());
    TRY(expect_word("AS"));
    TRY_ASSIGN(DataType type, data_type());
    std::optional<Value> format;
    if (accept_word("FORMAT")) {
      TRY_ASSIGN(format, value());
    }
    TRY(expect(TokenKind::kRParen, ")"));
    return make(Cast{kind, std::move(e), std::move(type), std::move(format)});
  }

  ParseResult<Expr> exists(bool negated) {
    TRY(expect(TokenKind::kLParen, "("));
    TRY_ASSIGN(Query q, query());
    TRY(expect(TokenKind::kRParen, ")"));
    return make(Exists{std::move(q), negated});
  }

  ParseResult<Expr> extract() {
    next();
    next();  // '('
    // The field may be a word or a single-quoted string. Its text is kept as written and the tree
    // does not record which of the two it was.
    const Token& f = peek();
    if (f.kind != TokenKind::kWord && f.kind != TokenKind::kSingleQuoted) {
      return expected("date/time field");
    }
    std::string field = f.value;
    next();
    TRY(expect_word("FROM"));
    TRY_ASSIGN(Expr e, expr());
    TRY(expect(TokenKind::kRParen, ")"));
    return make(Extract{std::move(field), std::move(e)});
  }

  ParseResult<Expr> ceil_floor() {
    bool is_floor = peek_word("FLOOR");
    Ident name{next().value, 0};
    next();  // '('
    TRY_ASSIGN(Expr e, expr());
    // Three forms split after the first expression: `CEIL(x)` and `CEIL(x TO DAY)` become
    // CeilFloor, while `CEIL(x, 2)` becomes a plain function call under the name as spelled in the
    // query.
    if (peek_kind(TokenKind::kComma)) return call_with_first_arg(std::move(name), std::move(e));
    std::optional<std::string> field;
    if (accept_word("TO")) {
      TRY_ASSIGN(Ident unit, identifier());
      field = unit.value;
    }
    TRY(expect(TokenKind::kRParen, ")"));
    return make(CeilFloor{is_floor, std::move(e), std::move(field)});
  }

  ParseResult<Expr> position() {
    Ident name{next().value, 0};
    next();  // '('
    // The needle is read at kBetween so that IN is not taken as the membership operator, which has
    // that same level.
    TRY_ASSIGN(Expr needle, subexpr(prec::kBetween));
    if (!accept_word("IN")) {
      // Without IN this is an ordinary call, and the first argument may have been cut short at a
      // looser operator. Resuming at level 0 completes it, so the OR in `POSITION(a OR b, c)`
      // still joins the first argument.
      TRY_ASSIGN(Expr first, continue_infix(std::move(needle), 0));
      return call_with_first_arg(std::move(name), std::move(first));
    }
    TRY_ASSIGN(Expr haystack, expr());
    TRY(expect(TokenKind::kRParen, ")"));
    return make(Position{std::move(needle), std::move(haystack)});
  }

  ParseResult<Expr> substring() {
    next();
    next();  // '('
    TRY_ASSIGN(Expr e, expr());
    // comma_form records the spelling, since `SUBSTRING(s, 2, 3)` and `SUBSTRING(s FROM 2 FOR 3)`
    // fill the same fields. Only the keyword form can give a length without a start: `SUBSTRING(s
    // FOR 3)`.
    Substring s{std::move(e), std::nullopt, std::nullopt, false};
    if (accept(TokenKind::kComma)) {
      s.comma_form = true;
      TRY_ASSIGN(Expr from, expr());
      s.from = Box<Expr>(std::move(from));
      if (accept(TokenKind::kComma)) {
        TRY_ASSIGN(Expr length, expr());
        s.length = Box<Expr>(std::move(length));
      }
    } else {
      if (accept_word("FROM")) {
        TRY_ASSIGN(Expr from, expr());
        s.from = Box<Expr>(std::move(from));
      }
      if (accept_word("FOR")) {
        TRY_ASSIGN(Expr length, expr());
        s.length = Box<Expr>(std::move(length));
      }
    }
    TRY(expect(TokenKind::kRParen, ")"));
    return make(std::move(s));
  }

  ParseResult<Expr> trim() {
    next();
    next();  // '('
    TrimWhere where = TrimWhere::kNone;
    if (accept_word("BOTH")) {
      where = TrimWhere::kBoth;
    } else if (accept_word("LEADING")) {
      where = TrimWhere::kLeading;
    } else if (accept_word("TRAILING")) {
      where = TrimWhere::kTrailing;
    }
    std::optional<Box<Expr>> what;
    std::vector<Expr> characters;
    Expr target;
    // Handles `TRIM(BOTH FROM x)`, where no characters are named and the target follows at once.
    if (where != TrimWhere::kNone && accept_word("FROM")) {
      TRY_ASSIGN(target, expr());
    } else {
      // What this expression means depends on the next token: before FROM it is the text to strip,
      // otherwise it is the target. After BOTH, LEADING or TRAILING, FROM is required; without
      // them a comma may introduce a list of characters.
      TRY_ASSIGN(Expr first, expr());
      if (accept_word("FROM")) {
        what = Box<Expr>(std::move(first));
        TRY_ASSIGN(target, expr());
      } else if (where != TrimWhere::kNone) {
        return expected("FROM");
      } else {
        target = std::move(first);
        if (accept(TokenKind::kComma)) {
          TRY_ASSIGN(characters, expr_list());
        }
      }
    }
    TRY(expect(TokenKind::kRParen, ")"));
    return make(Trim{where, std::move(what), std::move(target), std::move(characters)});
  }

  ParseResult<Expr> convert() {
    next();
    next();  // '('
    TRY_ASSIGN(Expr e, expr());
    Convert c{std::move(e), std::nullopt, {}};
    // Either a type or a character set is filled in, never both, so later code can tell the two
    // forms apart by which one is present.
    if (accept(TokenKind::kComma)) {
      TRY_ASSIGN(c.type, data_type());
    } else if (accept_word("USING")) {
      TRY_ASSIGN(c.charset, object_name());
    } else {
      return expected(", or USING");
    }
    TRY(expect(TokenKind::kRParen, ")"));
    return make(std::move(c));
  }

  ParseResult<Expr> match_against() {
    next();
    next();  // '('
    MatchAgainst m;
    TRY_ASSIGN(m.columns, comma_list([&] { return object_name(); }));
    TRY(expect(TokenKind::kRParen, ")"));
    TRY(expect_word("AGAINST"));
    TRY(expect(TokenKind::kLParen, "("));
    // Reading a bare literal and not an expression matters: expr() would take the IN of `IN
    // BOOLEAN MODE` as a membership operator.
    TRY_ASSIGN(m.match_value, value());
    // The longest phrase must come first. If `IN NATURAL LANGUAGE MODE` were tried before it, it
    // would match the start of the longer one and leave WITH QUERY EXPANSION where the closing
    // parenthesis is expected.
    constexpr std::string_view kModifiers[] = {"IN NATURAL LANGUAGE MODE WITH QUERY EXPANSION",
                                               "IN NATURAL LANGUAGE MODE", "IN BOOLEAN MODE",
                                               "WITH QUERY EXPANSION"};
    for (std::string_view modifier : kModifiers) {
      if (accept_words(modifier)) {
        m.modifier = std::string(modifier);
        break;
      }
    }
    TRY(expect(TokenKind::kRParen, ")"));
    return make(std::move(m));
  }

  // Accepts a space-separated run of keywords, or nothing.
  bool accept_words(std::string_view words) {
    // All words are compared by lookahead before any is consumed, so a partial match leaves the
    // cursor alone and the next phrase can be tried from the same place.
    size_t ahead = 0;
    size_t start = 0;
    while (start < words.size()) {
      size_t end = words.find(' ', start);
      if (end == std::string_view::npos) end = words.size();
      if (!peek_word(words.substr(start, end - start), ahead)) return false;
      ++ahead;
      start = end + 1;
    }
    for (size_t i = 0; i < ahead; ++i) next();
    return true;
  }

  ParseResult<Expr> case_expr() {
    next();
    Case c;
    // Anything other than WHEN after CASE is the operand to compare with: `CASE x WHEN 1 THEN 2
    // END` has one, `CASE WHEN x THEN 2 END` does not. At least one WHEN branch is required.
    if (!peek_word("WHEN")) {
      TRY_ASSIGN(Expr operand, expr());
      c.operand = Box<Expr>(std::move(operand));
    }
    TRY(expect_word("WHEN"));
    do {
      TRY_ASSIGN(Expr condition, expr());
      TRY(expect_word("THEN"));
      TRY_ASSIGN(Expr result, expr());
      c.branches.push_back(CaseWhen{std::move(condition), std::move(result)});
    } while (accept_word("WHEN"));
    if (accept_word("ELSE")) {
      TRY_ASSIGN(Expr else_result, expr());
      c.else_result = Box<Expr>(std::move(else_result));
    }
    TRY(expect_word("END"));
    return make(std::move(c));
  }

  std::optional<std::string> interval_unit() {
    for (std::string_view unit : kIntervalUnits) {
      if (peek_word(unit)) return next().value;
    }
    return std::nullopt;
  }

  ParseResult<Expr> interval() {
    next();
    // prefix() reads one operand and no infix operators, so `INTERVAL '1 day' + d` adds d to the
    // interval. It takes no nesting level itself, but word_prefix() comes here only before a
    // literal or a parenthesis, and what is inside a parenthesis is counted.
    TRY_ASSIGN(Expr v, prefix());
    Interval i{std::move(v), interval_unit(), std::nullopt};
    // TO is tried only after a first unit, and then a second unit is mandatory, as in `INTERVAL
    // '1-2' YEAR TO MONTH`.
    if (i.leading_field && accept_word("TO")) {
      i.last_field = interval_unit();
      if (!i.last_field) return expected("an interval unit");
    }
    return make(std::move(i));
  }

  // ---- data types -------------------------------------------------------------------------------

  ParseResult<uint64_t> unsigned_number() {
    const Token& t = peek();
    uint64_t v = 0;
    if (t.kind != TokenKind::kNumber) return expected("literal int");
    auto [end, ec] = std::from_chars(t.value.data(), t.value.data() + t.value.size(), v);
    // The whole token must convert: `1.5` stops at the point and is refused, and so is a number
    // too large for 64 bits. The token is consumed only after success, so the error shows the
    // number itself.
    if (ec != std::errc() || end != t.value.data() + t.value.size()) {
      return expected("literal int");
    }
    next();
    return v;
  }

  // `(n)` after a type name, when present.
  ParseResult<void> optional_precision(DataType& type) {
    if (!accept(TokenKind::kLParen)) return {};
    TRY_ASSIGN(type.precision, unsigned_number());
    TRY(expect(TokenKind::kRParen, ")"));
    return {};
  }

  ParseResult<DataType> data_type() {
    // A level is taken here because ARRAY<...> calls data_type() again for its element.
    TRY(enter());
    Exit exit{this};
    const Token& t = peek();
    if (t.kind != TokenKind::kWord) return expected("a data type name");
    DataType type;
    // A quoted name skips the keyword lookup, so a quoted "int" is a custom type.
    auto known = t.quote == 0 ? type_keyword(t.value) : std::nullopt;
    if (!known) {
      type.kind = DataTypeKind::kCustom;
      TRY_ASSIGN(type.custom_name, object_name());
      // Modifiers of custom types are kept as SQL text, one token each: `geometry(point, 4326)`
      // stores two strings. Empty parentheses, a trailing comma and the end of input are refused.
      if (accept(TokenKind::kLParen)) {
        do {
          const Token& m = peek();
          if (m.kind == TokenKind::kRParen || m.kind == TokenKind::kEof) {
            return expected("type modifiers");
          }
          type.custom_modifiers.push_back(m.to_sql());
          next();
        } while (accept(TokenKind::kComma));
        TRY(expect(TokenKind::kRParen, ")"));
      }
      return array_suffix(std::move(type));
    }
    next();
    type.kind = *known;
    switch (*known) {
      case DataTypeKind::kInt:
      case DataTypeKind::kInteger:
      case DataTypeKind::kTinyInt:
      case DataTypeKind::kSmallInt:
      case DataTypeKind::kBigInt:
        TRY(optional_precision(type));
        type.is_unsigned = accept_word("UNSIGNED");
        break;
      case DataTypeKind::kDouble:
        if (accept_word("PRECISION")) type.kind = DataTypeKind::kDoublePrecision;
        break;
      case DataTypeKind::kCharacter:
        // VARYING has to be read before the length, because in `CHARACTER VARYING(10)` the
        // parenthesis follows the second word.
        if (accept_word("VARYING")) type.kind = DataTypeKind::kCharacterVarying;
        TRY(optional_precision(type));
        break;
      case DataTypeKind::kFloat:
      case DataTypeKind::kString:
      case DataTypeKind::kVarchar:
      case DataTypeKind::kChar:
      case DataTypeKind::kBinary:
      case DataTypeKind::kVarbinary:
        TRY(optional_precision(type));
        break;
      case DataTypeKind::kTime:
      case DataTypeKind::kDatetime:
      case DataTypeKind::kTimestamp:
      case DataTypeKind::kTimestampTz:
        TRY(optional_precision(type));
        // Only TIME and TIMESTAMP take a zone clause. Once WITH or WITHOUT is seen, TIME ZONE is
        // mandatory; the word is not handed back for another reading.
        if (*known != DataTypeKind::kDatetime && *known != DataTypeKind::kTimestampTz) {
          if (peek_word("WITH") || peek_word("WITHOUT")) {
            type.time_zone = peek_word("WITH") ? TimeZoneClause::kWith : TimeZoneClause::kWithout;
            next();
            TRY(expect_word("TIME"));
            TRY(expect_word("ZONE"));
          }
        }
        break;
      case DataTypeKind::kDecimal:
      case DataTypeKind::kNumeric:
      case DataTypeKind::kDec:
        if (accept(TokenKind::kLParen)) {
          TRY_ASSIGN(type.precision, unsigned_number());
          if (accept(TokenKind::kComma)) {
            // The minus is a separate token and unsigned_number() takes no sign, so it is read
            // here: `NUMERIC(5, -2)` gives precision 5 and scale -2.
            bool negative = accept(TokenKind::kMinus);
            TRY_ASSIGN(uint64_t scale, unsigned_number());
            type.scale = negative ? -static_cast<int64_t>(scale) : static_cast<int64_t>(scale);
          }
          TRY(expect(TokenKind::kRParen, ")"));
        }
        break;
      case DataTypeKind::kArray:
        if (accept(TokenKind::kLt)) {
          TRY_ASSIGN(DataType inner, data_type());
          type.element.push_back(std::move(inner));
          TRY(expect(TokenKind::kGt, ">"));
        } else {
          return expected("<");
        }
        break;
      default:
        break;
    }
    return array_suffix(std::move(type));
  }

  // T[] (any number of times).
  ParseResult<DataType> array_suffix(DataType type) {
    // Both brackets must be adjacent, so in `x::int[1]` the type ends at int and the bracket is
    // then read as a subscript on the cast. Each pair wraps the type so far: `INT[][]` is an array
    // of arrays of INT. bracket_array marks this spelling as opposed to ARRAY<...>.
    while (peek_kind(TokenKind::kLBracket) && peek_kind(TokenKind::kRBracket, 1)) {
      next();
      next();
      DataType array;
      array.kind = DataTypeKind::kArray;
      array.bracket_array = true;
      array.element.push_back(std::move(type));
      type = std::move(array);
    }
    return type;
  }

  const std::vector<Token>& tokens_;
  size_t pos_ = 0;
  size_t remaining_depth_;
  size_t max_operators_;
  size_t operators_ = 0;
};

const std::vector<Token>& checked_tokens(const std::vector<Token>& tokens,
                                         std::vector<Token>& storage) {
  // A list that already ends in kEof is used as it is, without a copy. Otherwise the copy lives in
  // `storage`, which must outlive the returned reference; an empty input becomes a list holding
  // just the appended token.
  if (!tokens.empty() && tokens.back().kind == TokenKind::kEof) return tokens;
  storage = tokens;
  storage.push_back(Token{});
  return storage;
}

}  // namespace

// Higher values bind tighter, and operators sharing a level group from the left: `a || b * c` is
// (a || b) * c, because both operators are at kMulDivMod. An operator missing from this switch
// would get 0, and continue_infix() would never take it.
int precedence(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::kOr:
      return prec::kOr;
    case BinaryOperator::kAnd:
      return prec::kAnd;
    case BinaryOperator::kXor:
      return prec::kXor;
    case BinaryOperator::kGt:
    case BinaryOperator::kLt:
    case BinaryOperator::kGtEq:
    case BinaryOperator::kLtEq:
    case BinaryOperator::kSpaceship:
    case BinaryOperator::kEq:
    case BinaryOperator::kNotEq:
      return prec::kEq;
    case BinaryOperator::kBitwiseOr:
      return prec::kPipe;
    case BinaryOperator::kBitwiseXor:
    case BinaryOperator::kPGBitwiseShiftLeft:
    case BinaryOperator::kPGBitwiseShiftRight:
      return prec::kCaret;
    case BinaryOperator::kBitwiseAnd:
      return prec::kAmpersand;
    case BinaryOperator::kPlus:
    case BinaryOperator::kMinus:
      return prec::kPlusMinus;
    case BinaryOperator::kMultiply:
    case BinaryOperator::kDivide:
    case BinaryOperator::kModulo:
    case BinaryOperator::kStringConcat:
    case BinaryOperator::kMyIntegerDivide:
      return prec::kMulDivMod;
    case BinaryOperator::kArrow:
    case BinaryOperator::kLongArrow:
    case BinaryOperator::kArrowAt:
      return prec::kPgOther;
  }
  return 0;
}

namespace {

// Each level of nesting costs the recursive descent a few KiB of stack; a statement nested to
// the limit may need more than a worker thread has, and then parses on a fresh stack.
size_t stack_need(const ParserOptions& options) {
  // Reserves 8 KiB per allowed level, multiplied by the frame scale, on top of the low-water mark.
  // A limit of 50 with a scale of 1 asks for 400 KiB beyond that mark. Larger frames in the
  // recursive methods call for a larger figure here.
  return stack_low_water() + options.recursion_limit * (size_t{8} << 10) * stack_frame_scale();
}

}  // namespace

ParseResult<Statement> parse_statement(const std::vector<Token>& tokens,
                                       const ParserOptions& options) {
  return with_stack(stack_need(options), [&]() -> ParseResult<Statement> {
    // Declared before the Parser, which keeps only a reference to the list it is given.
    std::vector<Token> storage;
    return Parser(checked_tokens(tokens, storage), options).statement();
  });
}

ParseResult<Statement> parse_statement(std::string_view sql, const ParserOptions& options) {
  // A tokenizer error is returned from here and no parsing is attempted.
  TRY_ASSIGN(auto tokens, tokenize(sql));
  return parse_statement(tokens, options);
}

ParseResult<Expr> parse_expression(const std::vector<Token>& tokens, const ParserOptions& options) {
  return with_stack(stack_need(options), [&]() -> ParseResult<Expr> {
    std::vector<Token> storage;
    return Parser(checked_tokens(tokens, storage), options).expr();
  });
}

ParseResult<Expr> parse_expression(std::string_view sql, const ParserOptions& options) {
  TRY_ASSIGN(auto tokens, tokenize(sql));
  return parse_expression(tokens, options);
}

ParseResult<ExprPrefix> parse_expression_prefix(const std::vector<Token>& tokens,
                                                const ParserOptions& options, size_t first) {
  // A start beyond the list is parsed as empty input, so the caller gets an ordinary parse error
  // and the cursor never starts out of range. The recursion ends there, as the inner call does not
  // pass `first` on.
  if (first > 0 && first >= tokens.size()) {
    return parse_expression_prefix(std::vector<Token>(), options);
  }
  return with_stack(stack_need(options), [&]() -> ParseResult<ExprPrefix> {
    std::vector<Token> storage;
    const std::vector<Token>& checked = checked_tokens(tokens, storage);
    Parser parser(checked, options, first);
    TRY_ASSIGN(Expr e, parser.expr());
    // The index refers to the checked list. If the caller's tokens had no end marker, it can equal
    // their size: for the single token `a` the result is next_token 1 with at_end true, so test
    // at_end before indexing with it.
    ExprPrefix out{std::move(e), parser.token_index(), checked[parser.token_index()].location, false};
    out.at_end = checked[out.next_token].kind == TokenKind::kEof;
    return out;
  });
}

ParseResult<ExprPrefix> parse_expression_prefix(std::string_view sql,
                                                const ParserOptions& options) {
  TRY_ASSIGN(auto tokens, tokenize(sql));
  return parse_expression_prefix(tokens, options);
}

}  // namespace query::sql
