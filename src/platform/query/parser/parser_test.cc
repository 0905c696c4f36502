/*
 * Pins the behaviour of the SQL parser and of the renderer `to_sql` by running text through both
 * and comparing the trees and strings that come back. The tests are mostly tables of cases walked
 * by a loop: text is parsed, the resulting tree is checked for shape, rendered, and often parsed
 * again to show that nothing was lost on the way. Filters go through `parse_filter`, which reads
 * them in WHERE position, while the limit and prefix tests call the parser entry points directly.
 * Later tests cover error positions, the nesting and operator limits, and random input. The tests
 * share no state, so their order does not matter.
 */
#include "platform/query/parser/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/query/parser/test_util.h"

namespace query::sql {
namespace {

using testing::parse_filter;
using testing::stripped;

// Names the node at the root of an expression by using the index of the variant's active
// alternative as a subscript into the table. The table must therefore list the names in the order
// in which `Expr::Node` declares its alternatives; a new node type needs its name inserted at the
// matching position.
std::string_view kind_name(const Expr& e) {
  static constexpr std::string_view kNames[] = {
      "Identifier",
      "CompoundIdentifier",
      "CompoundFieldAccess",
      "IsTest",
      "IsDistinctFrom",
      "InList",
      "InSubquery",
      "InUnnest",
      "Between",
      "BinaryOp",
      "Like",
      "AnyAll",
      "UnaryOp",
      "Cast",
      "AtTimeZone",
      "Collate",
      "Extract",
      "CeilFloor",
      "Position",
      "Substring",
      "Trim",
      "Nested",
      "Literal",
      "TypedString",
      "Function",
      "Case",
      "Exists",
      "Subquery",
      "Tuple",
      "Array",
      "Interval",
      "Convert",
      "IsNormalized",
      "IntroducedString",
      "MemberOf",
      "MatchAgainst",
  };
  // This catches a node type added or removed without its name, which could otherwise send the
  // subscript below past the end of the table. It compares counts only: two names in the wrong
  // order still compile and show up as mismatched kinds in the test tables.
  static_assert(std::size(kNames) == std::variant_size_v<Expr::Node>);
  return kNames[e.node.index()];
}

// Every form of the grammar: the node it parses to and the SQL it renders back to.
// A field of a typed literal is rendered with the literal in parentheses: its text may end in a
// number, which a bare ".x" would extend into a decimal point (a fuzzer's find).
TEST(ParserTest, AFieldOfATypedLiteralRendersToTextThatReadsBackAlike) {
  // The second text is split into two literals because a `\x` escape takes in as many hex digits
  // as follow it. Written in one piece, `\x01EC` would be a single escape, with E and C swallowed
  // as digits.
  for (std::string_view text : {"DEC 0 . x",
                                "\"a0 . O?c\" ==\r\rDEC\r 0 . OTUUUUUU\x01"
                                "EC\r"}) {
    SCOPED_TRACE(text);
    auto e = parse_expression(text);
    ASSERT_TRUE(e.has_value());
    const std::string sql = to_sql(*e);
    auto again = parse_expression(sql);
    ASSERT_TRUE(again.has_value()) << sql;
    // Text is compared here rather than trees, since the parentheses added by the first rendering
    // are read back as part of the second tree. Rendering must have settled by then: a second pass
    // adds no further parentheses.
    EXPECT_EQ(to_sql(*again), sql);
  }
  EXPECT_EQ(to_sql(*parse_expression("DEC 0 . x")), "(DEC 0).x");
}

TEST(ParserTest, EveryFormParsesAndRendersBack) {
  // `filter` is the input, `kind` the expected name of the root node only, and `sql` the exact
  // rendering. Nodes below the root are checked indirectly, through the rendering and the second
  // parse.
  struct Case {
    std::string_view filter, kind, sql;
  };
  // The last column differs from the first where rendering picks one spelling for several: `==`
  // becomes `=`, `!=` becomes `<>`, SOME becomes ANY, `0x1f` becomes `X'1f'`, and keywords turn to
  // upper case. Identifiers keep their case and quotes. Neighbouring rows also mark where a form
  // changes kind: `CEIL(x)` has a node of its own but `CEIL(x, 2)` is an ordinary Function, and
  // `date` alone is an Identifier while `DATE 5` is a TypedString.
  const Case cases[] = {
      {"x", "Identifier", "x"},
      {"`my col`", "Identifier", "`my col`"},
      {"date", "Identifier", "date"},
      {"@var", "Identifier", "@var"},
      {"a.b.c", "CompoundIdentifier", "a.b.c"},
      {"`a.b`.C", "CompoundIdentifier", "`a.b`.C"},
      {"s['k'].m", "CompoundFieldAccess", "s['k'].m"},
      {"s[\"k\"]", "CompoundFieldAccess", "s[\"k\"]"},
      {"a.b[1][x + 1]", "CompoundFieldAccess", "a.b[1][x + 1]"},
      {"tags[1:2]", "CompoundFieldAccess", "tags[1:2]"},
      {"tags[:2:1]", "CompoundFieldAccess", "tags[:2:1]"},
      {"tags[1:]", "CompoundFieldAccess", "tags[1:]"},
      {"(s).x", "CompoundFieldAccess", "(s).x"},
      {"(0).x", "CompoundFieldAccess", "(0).x"},
      {"f(x)[0]", "CompoundFieldAccess", "f(x)[0]"},
      {"x IS NULL", "IsTest", "x IS NULL"},
      {"x is not null", "IsTest", "x IS NOT NULL"},
      {"x IS TRUE", "IsTest", "x IS TRUE"},
      {"x IS NOT TRUE", "IsTest", "x IS NOT TRUE"},
      {"x IS FALSE", "IsTest", "x IS FALSE"},
      {"x IS NOT FALSE", "IsTest", "x IS NOT FALSE"},
      {"x IS UNKNOWN", "IsTest", "x IS UNKNOWN"},
      {"x IS NOT UNKNOWN", "IsTest", "x IS NOT UNKNOWN"},
      {"a IS DISTINCT FROM b", "IsDistinctFrom", "a IS DISTINCT FROM b"},
      {"a IS NOT DISTINCT FROM b", "IsDistinctFrom", "a IS NOT DISTINCT FROM b"},
      {"x IN (1, 2)", "InList", "x IN (1, 2)"},
      {"x NOT IN ('a')", "InList", "x NOT IN ('a')"},
      {"x IN (SELECT y FROM u)", "InSubquery", "x IN (SELECT y FROM u)"},
      {"x NOT IN UNNEST(arr)", "InUnnest", "x NOT IN UNNEST(arr)"},
      {"x BETWEEN 1 AND 5", "Between", "x BETWEEN 1 AND 5"},
      {"x NOT BETWEEN 1 AND 5", "Between", "x NOT BETWEEN 1 AND 5"},
      {"s LIKE 'a!%' ESCAPE '!'", "Like", "s LIKE 'a!%' ESCAPE '!'"},
      {"s NOT ILIKE 'ab%'", "Like", "s NOT ILIKE 'ab%'"},
      {"s LIKE 'a' ESCAPE 5", "Like", "s LIKE 'a' ESCAPE 5"},
      {"s SIMILAR TO 'a' ESCAPE ''", "Like", "s SIMILAR TO 'a' ESCAPE ''"},
      {"s RLIKE 'a.*'", "Like", "s RLIKE 'a.*'"},
      {"s NOT REGEXP 'a'", "Like", "s NOT REGEXP 'a'"},
      {"x = ANY(arr)", "AnyAll", "x = ANY(arr)"},
      {"x > ALL(SELECT y FROM u)", "AnyAll", "x > ALL(SELECT y FROM u)"},
      {"x <> SOME(arr)", "AnyAll", "x <> ANY(arr)"},
      {"NOT x", "UnaryOp", "NOT x"},
      {"~x", "UnaryOp", "~x"},
      {"+5", "UnaryOp", "+5"},
      {"-x", "UnaryOp", "-x"},
      {"- -5", "UnaryOp", "- -5"},
      {"CAST(x AS INT)", "Cast", "CAST(x AS INT)"},
      {"TRY_CAST(x AS bigint unsigned)", "Cast", "TRY_CAST(x AS BIGINT UNSIGNED)"},
      {"SAFE_CAST(x AS DECIMAL(10,2))", "Cast", "SAFE_CAST(x AS DECIMAL(10,2))"},
      {"CAST(x AS STRING FORMAT 'f')", "Cast", "CAST(x AS STRING FORMAT 'f')"},
      {"CAST(x AS INT(11))", "Cast", "CAST(x AS INT(11))"},
      {"CAST(x AS DOUBLE PRECISION)", "Cast", "CAST(x AS DOUBLE PRECISION)"},
      {"CAST(x AS TIMESTAMP(9) WITH TIME ZONE)", "Cast", "CAST(x AS TIMESTAMP(9) WITH TIME ZONE)"},
      {"CAST(x AS TIMESTAMPTZ)", "Cast", "CAST(x AS TIMESTAMPTZ)"},
      {"CAST(x AS INT[])", "Cast", "CAST(x AS INT[])"},
      {"CAST(x AS ARRAY<VARCHAR(3)>)", "Cast", "CAST(x AS ARRAY<VARCHAR(3)>)"},
      {"CAST(x AS my.type(1, 'a'))", "Cast", "CAST(x AS my.type(1, 'a'))"},
      {"x::TIMESTAMP(3)", "Cast", "x::TIMESTAMP(3)"},
      {"x::JSONB", "Cast", "x::JSONB"},
      {"ts AT TIME ZONE 'UTC'", "AtTimeZone", "ts AT TIME ZONE 'UTC'"},
      {"name COLLATE de_DE", "Collate", "name COLLATE de_DE"},
      {"EXTRACT(YEAR FROM ts)", "Extract", "EXTRACT(YEAR FROM ts)"},
      {"CEIL(x)", "CeilFloor", "CEIL(x)"},
      {"floor(x TO DAY)", "CeilFloor", "FLOOR(x TO DAY)"},
      {"CEIL(x, 2)", "Function", "CEIL(x, 2)"},
      {"POSITION('a' IN s)", "Position", "POSITION('a' IN s)"},
      {"POSITION(a, b)", "Function", "POSITION(a, b)"},
      {"SUBSTRING(s FROM 1 FOR 2)", "Substring", "SUBSTRING(s FROM 1 FOR 2)"},
      {"SUBSTRING(s, 1, 2)", "Substring", "SUBSTRING(s, 1, 2)"},
      {"TRIM(BOTH 'x' FROM s)", "Trim", "TRIM(BOTH 'x' FROM s)"},
      {"TRIM(LEADING FROM s)", "Trim", "TRIM(LEADING FROM s)"},
      {"TRIM('x' FROM s)", "Trim", "TRIM('x' FROM s)"},
      {"TRIM(s, 'x', 'y')", "Trim", "TRIM(s, 'x', 'y')"},
      {"((x))", "Nested", "((x))"},
      {"12", "Literal", "12"},
      {"9223372036854775808", "Literal", "9223372036854775808"},
      {"1.5e-3", "Literal", "1.5e-3"},
      {"'it''s'", "Literal", "'it''s'"},
      {"\"say \"\"hi\"\"\"", "Literal", "\"say \"\"hi\"\"\""},
      {"X'ABC'", "Literal", "X'ABC'"},
      {"X'zz'", "Literal", "X'zz'"},
      {"0x1f", "Literal", "X'1f'"},
      {"N'n'", "Literal", "N'n'"},
      {"E'a\\nb\\\\'", "Literal", "E'a\\nb\\\\'"},
      {"U&'u'", "Literal", "U&'u'"},
      {"B'01'", "Literal", "B'01'"},
      {"$t$body$t$", "Literal", "$t$body$t$"},
      {"true", "Literal", "TRUE"},
      {"FALSE", "Literal", "FALSE"},
      {"null", "Literal", "NULL"},
      {"$1", "Literal", "$1"},
      {"?", "Literal", "?"},
      {"DATE '2024-02-30'", "TypedString", "DATE '2024-02-30'"},
      {"TIMESTAMP '2024-01-01 00:00:00'", "TypedString", "TIMESTAMP '2024-01-01 00:00:00'"},
      {"JSONB '{\"a\": 1}'", "TypedString", "JSONB '{\"a\": 1}'"},
      {"DATE 5", "TypedString", "DATE 5"},
      {"upper(x)", "Function", "upper(x)"},
      {"`UPPER`(x)", "Function", "`UPPER`(x)"},
      {"a.is_valid(x)", "Function", "a.is_valid(x)"},
      {"count(*)", "Function", "count(*)"},
      {"count(DISTINCT x)", "Function", "count(DISTINCT x)"},
      {"f(t.*)", "Function", "f(t.*)"},
      {"is_valid(name => x)", "Function", "is_valid(name => x)"},
      {"f()", "Function", "f()"},
      {"f(SELECT 1)", "Function", "f(SELECT 1)"},
      {"sum(x) FILTER (WHERE x > 0)", "Function", "sum(x) FILTER (WHERE x > 0)"},
      {"rank() OVER (PARTITION BY a ORDER BY b DESC NULLS LAST)", "Function",
       "rank() OVER (PARTITION BY a ORDER BY b DESC NULLS LAST)"},
      {"rank() OVER w", "Function", "rank() OVER w"},
      {"CURRENT_TIMESTAMP", "Function", "CURRENT_TIMESTAMP"},
      {"CASE WHEN a THEN 1 ELSE 2 END", "Case", "CASE WHEN a THEN 1 ELSE 2 END"},
      {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "Case",
       "CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END"},
      {"EXISTS (SELECT 1)", "Exists", "EXISTS (SELECT 1)"},
      {"NOT EXISTS (SELECT 1 FROM u WHERE u.a = 1)", "Exists",
       "NOT EXISTS (SELECT 1 FROM u WHERE u.a = 1)"},
      {"(SELECT max(x) FROM u)", "Subquery", "(SELECT max(x) FROM u)"},
      {"(a, 'b')", "Tuple", "(a, 'b')"},
      {"[1, -2, 3]", "Array", "[1, -2, 3]"},
      {"[]", "Array", "[]"},
      {"ARRAY[1]", "Array", "ARRAY[1]"},
      {"INTERVAL '1' DAY", "Interval", "INTERVAL '1' DAY"},
      {"INTERVAL '1-2' YEAR TO MONTH", "Interval", "INTERVAL '1-2' YEAR TO MONTH"},
      {"CONVERT(x, INT)", "Convert", "CONVERT(x, INT)"},
      {"CONVERT(s USING utf8mb4)", "Convert", "CONVERT(s USING utf8mb4)"},
      {"s IS NOT NFKC NORMALIZED", "IsNormalized", "s IS NOT NFKC NORMALIZED"},
      {"s IS NORMALIZED", "IsNormalized", "s IS NORMALIZED"},
      {"_utf8'abc'", "IntroducedString", "_utf8'abc'"},
      {"x MEMBER OF(arr)", "MemberOf", "x MEMBER OF(arr)"},
      {"MATCH (a, t.b) AGAINST ('text' IN BOOLEAN MODE)", "MatchAgainst",
       "MATCH (a, t.b) AGAINST ('text' IN BOOLEAN MODE)"},
      {"x == 1", "BinaryOp", "x = 1"},
      {"x != 1", "BinaryOp", "x <> 1"},
      {"a XOR b", "BinaryOp", "a XOR b"},
      {"a <=> b", "BinaryOp", "a <=> b"},
      {"a DIV b", "BinaryOp", "a DIV b"},
      {"a & b | c ^ d", "BinaryOp", "a & b | c ^ d"},
      {"_rowaddr >> 32", "BinaryOp", "_rowaddr >> 32"},
      {"a << 2", "BinaryOp", "a << 2"},
      {"j -> 'k'", "BinaryOp", "j -> 'k'"},
      {"j ->> 'k'", "BinaryOp", "j ->> 'k'"},
      {"a <@ b", "BinaryOp", "a <@ b"},
      {"a || b % c", "BinaryOp", "a || b % c"},
      {"\"abc\" = name", "BinaryOp", "\"abc\" = name"},
      {"ñame >= 数据", "BinaryOp", "ñame >= 数据"},
  };
  for (const Case& c : cases) {
    auto e = parse_filter(c.filter);
    ASSERT_TRUE(e.has_value()) << c.filter << ": " << e.error().to_string();
    EXPECT_EQ(kind_name(*e), c.kind) << c.filter;
    EXPECT_EQ(to_sql(*e), c.sql) << c.filter;
    // The rendered text is parsed again and must give an equal tree, with no stripping of
    // parentheses. A row whose rendering adds parentheses the input lacked would fail here, so
    // such forms need a test of their own, like the one for fields of typed literals.
    auto again = parse_filter(to_sql(*e));
    ASSERT_TRUE(again.has_value()) << c.sql;
    EXPECT_EQ(*again, *e) << c.sql;
  }
}

TEST(ParserTest, LiteralsKeepTheirTextAndKind) {
  struct Case {
    std::string_view filter;
    ValueKind kind;
    std::string_view text;
  };
  // The expected text is the content after quotes and escapes are resolved. A doubled quote folds
  // into one, so `'it''s'` holds `it's`. A backslash means something only in the E form: `'a\nb'`
  // keeps four characters, backslash included, while `E'a\tb'` holds three, with a real tab in the
  // middle. Numbers and hex digits stay as written, even an odd count of digits as in `ABC`.
  const Case cases[] = {
      {"'it''s'", ValueKind::kSingleQuotedString, "it's"},
      {R"('a\nb')", ValueKind::kSingleQuotedString, R"(a\nb)"},
      {R"("x""y")", ValueKind::kDoubleQuotedString, "x\"y"},
      {"X'ABC'", ValueKind::kHexString, "ABC"},
      {"1e3", ValueKind::kNumber, "1e3"},
      {"E'a\\tb'", ValueKind::kEscapedString, "a\tb"},
  };
  for (const Case& c : cases) {
    auto e = parse_filter(c.filter);
    ASSERT_TRUE(e.has_value()) << c.filter;
    const Literal* lit = e->as<Literal>();
    // `as` gives a null pointer when the node is of another type, so this has to stop the test
    // before the literal is read.
    ASSERT_NE(lit, nullptr) << c.filter;
    EXPECT_EQ(lit->value.kind, c.kind) << c.filter;
    EXPECT_EQ(lit->value.text, c.text) << c.filter;
  }
  // A backtick identifier is one name, never split at dots.
  auto col = parse_filter("`a.b` > 1");
  ASSERT_TRUE(col.has_value());
  // Comparing against a whole Identifier node checks the name, the quote character and the node
  // type at once; a name split at the dot would have become a CompoundIdentifier.
  EXPECT_EQ(*col->as<BinaryOp>()->left, (Expr{Identifier{Ident{"a.b", '`'}}}));
}

// Each text parses to the same tree as its fully parenthesised form.
TEST(ParserTest, PrecedenceAndAssociativity) {
  struct Case {
    std::string_view text, explicit_form;
  };
  // Several rows are surprising and deliberate. LIKE (19) is looser than `=` (20), so `a LIKE b =
  // c` gives LIKE the whole comparison as its right side, while in `a = b LIKE c` the comparison
  // is complete first. XOR (24) is tighter than `=`, so `a = 1 XOR b` groups `1 XOR b`. The unary
  // operators differ too: `-a * b` negates only `a`, but `~a * b` inverts the product, though both
  // stop before a `+`. Levels changed in `prec` will show up here.
  const Case cases[] = {
      {"a OR b AND c", "a OR (b AND c)"},
      {"a AND b OR c", "(a AND b) OR c"},
      {"a OR b OR c", "(a OR b) OR c"},
      {"NOT a = b", "NOT (a = b)"},
      {"NOT a AND b", "(NOT a) AND b"},
      {"NOT NOT a", "NOT (NOT a)"},
      {"a = b IS NULL", "(a = b) IS NULL"},
      {"a IS NOT NULL AND b", "(a IS NOT NULL) AND b"},
      {"a + b * c", "a + (b * c)"},
      {"a - b - c", "(a - b) - c"},
      {"a / b * c % d", "((a / b) * c) % d"},
      {"a = b = c", "(a = b) = c"},
      {"a < b + 1", "a < (b + 1)"},
      {"-a * b", "(-a) * b"},
      {"-a + b", "(-a) + b"},
      {"-a::INT", "-(a::INT)"},
      {"-a[1]", "-(a[1])"},
      {"~a + b", "(~a) + b"},
      {"~a * b", "~(a * b)"},
      {"a || b = c", "(a || b) = c"},
      {"a || b + c", "(a || b) + c"},
      {"x BETWEEN 1 AND 2 AND y", "(x BETWEEN 1 AND 2) AND y"},
      {"x BETWEEN a + 1 AND b * 2", "x BETWEEN (a + 1) AND (b * 2)"},
      {"x NOT BETWEEN 1 AND 2 OR y", "(x NOT BETWEEN 1 AND 2) OR y"},
      {"a LIKE b = c", "a LIKE (b = c)"},
      {"a = b LIKE c", "(a = b) LIKE c"},
      {"a LIKE 'x' AND b", "(a LIKE 'x') AND b"},
      {"a IN (1) = TRUE", "(a IN (1)) = TRUE"},
      {"a = b IN (1)", "(a = b) IN (1)"},
      {"a & b | c", "(a & b) | c"},
      {"a | b & c", "a | (b & c)"},
      {"a + b & c", "(a + b) & c"},
      {"a ^ b | c", "(a ^ b) | c"},
      {"a XOR b AND c", "(a XOR b) AND c"},
      {"a = 1 XOR b", "a = (1 XOR b)"},
      {"a -> 'k' = b", "a -> ('k' = b)"},
      {"ts AT TIME ZONE 'UTC' = x", "(ts AT TIME ZONE 'UTC') = x"},
      {"a + b::INT", "a + (b::INT)"},
      {"a::INT::BIGINT", "(a::INT)::BIGINT"},
      {"a IS DISTINCT FROM b AND c", "(a IS DISTINCT FROM b) AND c"},
      {"a = ANY(x) OR b", "(a = ANY(x)) OR b"},
  };
  for (const Case& c : cases) {
    auto implicit_tree = parse_filter(c.text);
    auto explicit_tree = parse_filter(c.explicit_form);
    ASSERT_TRUE(implicit_tree.has_value()) << c.text;
    ASSERT_TRUE(explicit_tree.has_value()) << c.explicit_form;
    // Only the explicit tree is stripped, because its grouping parentheses are nodes that the
    // implicit tree does not have. The parentheses in rows such as `a IN (1) = TRUE` belong to the
    // IN or ANY form itself and are no grouping.
    EXPECT_EQ(*implicit_tree, stripped(*explicit_tree)) << c.text;
    // And the renderer writes the implicit tree without parentheses the parse did not need.
    EXPECT_EQ(to_sql(*implicit_tree), c.text) << c.text;
  }
}

// Filters are read as the WHERE of "SELECT 1 FROM t WHERE <filter>"; what follows the statement
// is not looked at.
TEST(ParserTest, TextAfterTheStatementIsNotExamined) {
  // The inputs leave the WHERE expression in different ways. LIMIT and ORDER BY are further
  // clauses of the same statement, whereas a semicolon, a stray word or an unmatched `)` ends the
  // statement. In each case the filter comes back as `x = 1` with no error, so a caller of this
  // form cannot tell that text was left over; the prefix form exists for that.
  const std::string_view filters[] = {
      "x = 1 LIMIT 5",    "x = 1; DROP TABLE t", "x = 1 garbage",
      "x = 1) OR (y = 2", "x = 1 ORDER BY y",    "x==1 -- trailing comment",
  };
  for (std::string_view f : filters) {
    auto e = parse_filter(f);
    ASSERT_TRUE(e.has_value()) << f;
    EXPECT_EQ(to_sql(*e), "x = 1") << f;
  }
}

// The prefix form says where the expression stopped, so that a caller can refuse the rest.
TEST(ParserTest, ExpressionPrefixReportsWhereItEnded) {
  struct Case {
    std::string text;
    std::string expr;
    size_t rest;  // byte offset of what follows
    bool at_end;
  };
  // `rest` is the start of the next token, not the end of the last one read, so blanks and
  // comments are skipped: LIMIT starts at 6 although `x = 1` ends at 5, and the trailing comment
  // moves the end to 24, the length of the text. Offsets count bytes: in the last row `é` takes
  // two, which puts `garbage` at 10 where counting characters would give 9.
  const Case cases[] = {
      {"x = 1", "x = 1", 5, true},
      {"x = 1 LIMIT 5", "x = 1", 6, false},
      {"x = 1; DROP TABLE t", "x = 1", 5, false},
      {"x = 1) OR (y = 2", "x = 1", 5, false},
      {"x==1 -- trailing comment", "x = 1", 24, true},
      {"a + b * c  ", "a + b * c", 11, true},
      {"'é' || s garbage", "'é' || s", 10, false},
  };
  for (const Case& c : cases) {
    auto p = parse_expression_prefix(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(to_sql(p->expr), c.expr) << c.text;
    EXPECT_EQ(p->end.offset, c.rest) << c.text;
    EXPECT_EQ(p->at_end, c.at_end) << c.text;
  }
  // An unfinished expression and an empty input are errors, not prefixes of length zero, so a
  // returned prefix has an expression in it.
  EXPECT_FALSE(parse_expression_prefix("x = ").has_value());
  EXPECT_FALSE(parse_expression_prefix("").has_value());
}

// Reading from a token on answers as reading a copy of the tokens from there: the same
// expression, end, error and position (counted from the front of the whole list).
TEST(ParserTest, ExpressionPrefixFromATokenReadsAsTheRestAlone) {
  // The texts are chosen so that many starting points fall in the middle of something: on an
  // operator, on a closing parenthesis, on a keyword. Errors are therefore compared about as
  // thoroughly as successes, and the empty text covers a list with nothing to start from.
  for (const std::string text : {"SELECT 1 FROM t WHERE x = 1 AND (y < 2.5 OR s = 'a'); trailing",
                                 "a b = = ) (", "SELECT x FROM t", "f(a, b) IS NOT NULL", ""}) {
    auto tokenized = tokenize(text);
    ASSERT_TRUE(tokenized.has_value()) << text;
    const std::vector<Token>& tokens = *tokenized;
    // The loop goes two steps beyond the last token, to `size()` and `size() + 1`. Starting there
    // must act like an empty list, not read outside the vector.
    for (size_t first = 0; first <= tokens.size() + 1; ++first) {
      SCOPED_TRACE(text + " from " + std::to_string(first));
      std::vector<Token> rest;
      // For a start at or past the end, `rest` stays empty; forming `tokens.begin() + first`
      // beyond the end would be undefined behaviour.
      if (first < tokens.size()) {
        rest.assign(tokens.begin() + static_cast<long>(first), tokens.end());
      }
      auto alone = parse_expression_prefix(rest);
      auto within = parse_expression_prefix(tokens, {}, first);
      ASSERT_EQ(within.has_value(), alone.has_value());
      if (!alone) {
        // Error equality covers kind, message and location. The locations can agree because the
        // copied tokens still carry their positions in the full text.
        EXPECT_TRUE(within.error() == alone.error()) << within.error().to_string();
        continue;
      }
      EXPECT_EQ(to_sql(within->expr), to_sql(alone->expr));
      // The index is the one field that needs shifting: the copy counts from its own front, the
      // call with `first` from the front of the whole list. If the copy starts at token 5 and
      // stops at its token 3, the other call reports 8. The end offset comes from the token itself
      // and is the same in both.
      EXPECT_EQ(within->next_token, alone->next_token + first);
      EXPECT_EQ(within->end.offset, alone->end.offset);
      EXPECT_EQ(within->at_end, alone->at_end);
    }
  }
}

TEST(ParserTest, StatementShapes) {
  // Parses a statement and hands back its body. It returns a value, so it has to use EXPECT, since
  // the ASSERT macros need a function returning void; after a failed parse the default SetExpr
  // lets the checks below run and fail normally.
  auto body_of = [](std::string_view sql) {
    auto stmt = parse_statement(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    return stmt ? stmt->body : SetExpr{};
  };
  // A set operation is not a plain SELECT, so the filter shape check can refuse it.
  EXPECT_TRUE(std::holds_alternative<SetOperation>(
      body_of("SELECT 1 FROM t WHERE 1 = 1 UNION SELECT 2").node));
  EXPECT_TRUE(std::holds_alternative<Values>(body_of("VALUES (1, 2), (3, 4)").node));
  // A query in parentheses stays a boxed inner Query instead of being unwrapped into a Select, so
  // code that looks for a plain SELECT must not expect one here.
  EXPECT_TRUE(std::holds_alternative<Box<Query>>(body_of("(SELECT 1)").node));

  struct ItemCase {
    std::string_view expr;
    SelectItemKind kind;
    bool aliased;
    std::string_view first;
  };
  // An alias needs no AS, so any word that may serve as a name after an expression is taken as
  // one: `x garbage` is a column with an alias, not an error. The rendering writes the AS out. For
  // `a, b` only the first item is examined.
  const ItemCase items[] = {
      {"a, b", SelectItemKind::kExpr, false, "a"},
      {"x AS y", SelectItemKind::kExpr, true, "x AS y"},
      {"x y", SelectItemKind::kExpr, true, "x AS y"},
      {"x garbage", SelectItemKind::kExpr, true, "x AS garbage"},
      {"*", SelectItemKind::kWildcard, false, "*"},
      {"t.*", SelectItemKind::kQualifiedWildcard, false, "t.*"},
      {"a + 1", SelectItemKind::kExpr, false, "a + 1"},
  };
  for (const ItemCase& c : items) {
    auto stmt = parse_statement("SELECT " + std::string(c.expr) + " FROM t");
    ASSERT_TRUE(stmt.has_value()) << c.expr;
    const Select* select = std::get_if<Select>(&stmt->body.node);
    ASSERT_NE(select, nullptr);
    ASSERT_FALSE(select->projection.empty());
    const SelectItem& first = select->projection.front();
    EXPECT_EQ(first.kind, c.kind) << c.expr;
    EXPECT_EQ(first.alias.has_value(), c.aliased) << c.expr;
    // `SELECT ` is 7 characters long, so the first item's rendering starts at index 7. Only as
    // many characters as `first` has are compared, which leaves out the rest of the list and the
    // FROM clause.
    EXPECT_EQ(to_sql(*stmt).substr(7, c.first.size()), c.first) << c.expr;
  }

  // These queries are already written in the renderer's own spelling, so the output must equal the
  // input character for character; a query added here has to use that spelling too.
  const std::string_view queries[] = {
      "SELECT DISTINCT a, b AS c FROM t AS u, (SELECT 1) AS v WHERE a > 1 GROUP BY a, b "
      "HAVING count(*) > 1 ORDER BY a DESC NULLS FIRST, b LIMIT 10 OFFSET 5",
      "SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3",
      "VALUES (1, 'a'), (2, NULL)",
  };
  for (std::string_view q : queries) {
    auto stmt = parse_statement(q);
    ASSERT_TRUE(stmt.has_value()) << q << ": " << stmt.error().to_string();
    EXPECT_EQ(to_sql(*stmt), q);
  }
}

TEST(ParserTest, ErrorsNameTheOffendingToken) {
  struct Case {
    std::string_view sql;
    ParserErrorKind kind;
    std::string_view message;
    uint32_t column;
  };
  using K = ParserErrorKind;
  // Columns count from 1 and point at the token that could not be used. `SELECT 1 FROM t WHERE `
  // has 22 characters, so an input ending there fails at column 23, one past its last character;
  // in `x IN (1, 2,)` the `)` is character 12 of the filter, hence 34. An unterminated string is
  // reported at its opening quote (column 30), not where the text ran out. The messages are
  // compared whole, so rewording one means changing its row.
  const Case cases[] = {
      {"SELECT 1 FROM t WHERE ", K::kParser, "Expected: an expression, found: EOF", 23},
      {"SELECT 1 FROM t WHERE name = 'abc", K::kTokenizer,
       "Unterminated string literal at Line: 1, Column: 30", 30},
      {"SELECT 1 FROM t WHERE x IN (1, 2,)", K::kParser, "Expected: an expression, found: )", 34},
      {"SELECT 1 FROM t WHERE f(a,)", K::kParser, "Expected: an expression, found: )", 27},
      {"SELECT a, FROM t", K::kParser, "Expected: an expression, found: FROM", 11},
      {"SELECT FROM t", K::kParser, "Expected: an expression, found: FROM", 8},
      {"SELECT 1 FROM t WHERE x IN ()", K::kParser, "Expected: an expression, found: )", 29},
      {"SELECT 1 FROM t WHERE x BETWEEN 1", K::kParser, "Expected: AND, found: EOF", 34},
      {"SELECT 1 FROM t WHERE x IS 5", K::kParser,
       "Expected: [NOT] NULL | TRUE | FALSE | UNKNOWN | DISTINCT FROM | NORMALIZED after IS, "
       "found: 5",
       28},
      {"SELECT 1 FROM t WHERE CAST(x AS)", K::kParser, "Expected: a data type name, found: )", 32},
      {"SELECT 1 FROM t WHERE CAST(x AS DECIMAL(a))", K::kParser, "Expected: literal int, found: a",
       41},
      {"SELECT 1 FROM t WHERE CASE WHEN a THEN 1", K::kParser, "Expected: END, found: EOF", 41},
      {"SELECT 1 FROM t WHERE (a", K::kParser, "Expected: ), found: EOF", 25},
      {"SELECT 1 FROM t WHERE a[1", K::kParser, "Expected: ], found: EOF", 26},
      {"SELECT 1 FROM t WHERE x = \\", K::kParser, "Expected: an expression, found: \\", 27},
      {"SELECT 1 FROM t WHERE a LIKE 'b' ESCAPE c", K::kParser, "Expected: a value, found: c", 41},
      {"SELECT 1 FROM t WHERE a.", K::kParser, "Expected: identifier, found: EOF", 25},
      {"SELECT 1 FROM t WHERE x = WHERE", K::kParser, "Expected: an expression, found: WHERE", 27},
      {"DELETE FROM t", K::kParser, "Expected: an SQL statement, found: DELETE", 1},
      {"SELECT 1 UNION", K::kParser,
       "Expected: SELECT, VALUES, or a subquery in the query body, found: EOF", 15},
  };
  for (const Case& c : cases) {
    auto stmt = parse_statement(c.sql);
    ASSERT_FALSE(stmt.has_value()) << c.sql;
    EXPECT_EQ(stmt.error().kind, c.kind) << c.sql;
    EXPECT_EQ(stmt.error().message, c.message) << c.sql;
    // The location is optional, so its presence is asserted before the column is read from it.
    ASSERT_TRUE(stmt.error().location.has_value()) << c.sql;
    EXPECT_EQ(stmt.error().location->column, c.column) << c.sql;
  }
}

// Joins `n` copies of `s`; zero or a negative count gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParserTest, NestingLimit) {
  // A bare expression spends one level per sub-expression: k parentheses need k + 1 levels.
  auto nested = [](int k) { return repeat("(", k) + "x" + repeat(")", k); };
  // With the default limit of 50, 49 parentheses plus the `x` inside use exactly 50 levels and
  // pass; one more pair needs 51 and fails.
  EXPECT_TRUE(parse_expression(nested(49)).has_value());
  auto too_deep = parse_expression(nested(50));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, ParserErrorKind::kRecursionLimitExceeded);
  EXPECT_EQ(too_deep.error().to_string(), "sql parser error: recursion limit exceeded");

  // Inside the filter statement the statement, query and WHERE levels count too.
  EXPECT_TRUE(parse_filter(nested(40)).has_value());
  EXPECT_FALSE(parse_filter(nested(60)).has_value());
  // The limit belongs to the call: 150 parentheses need 151 levels, refused by default but
  // accepted with 200.
  ParserOptions wide;
  wide.recursion_limit = 200;
  EXPECT_TRUE(parse_expression(nested(150), wide).has_value());

  // Every recursive form is bounded, whatever the input.
  const std::string deep_inputs[] = {
      repeat("NOT ", 5000) + "x",  repeat("- ", 5000) + "x",
      repeat("~", 5000) + "x",     repeat("(", 100000),
      repeat("f(", 5000),          repeat("CAST(", 5000),
      repeat("x IN (", 5000),      repeat("a[", 5000),
      repeat("CASE WHEN ", 5000),  "CAST(x AS " + repeat("ARRAY<", 5000),
      repeat("(SELECT ", 5000),    repeat("EXISTS (SELECT ", 5000),
      repeat("CEIL(", 5000),       repeat("POSITION(", 5000),
      repeat("x BETWEEN (", 5000),
  };
  for (const std::string& input : deep_inputs) {
    auto r = parse_expression(input);
    // Just the first 20 characters go into the failure message, as the inputs run to 100,000
    // characters and more.
    ASSERT_FALSE(r.has_value()) << input.substr(0, 20);
    EXPECT_EQ(r.error().kind, ParserErrorKind::kRecursionLimitExceeded)
        << input.substr(0, 20) << r.error().message;
  }
}

TEST(ParserTest, LongFlatInputsParse) {
  // Chains of operators at one level do not nest the parser, but each operator makes the tree
  // one level deeper, so a statement holds at most 2,000 of them.
  std::string chain = "x = 0" + repeat(" OR x = 1", 999);
  auto e = parse_filter(chain);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(to_sql(*e), chain);
  // Exactly 2,000 additions, the deepest tree of this shape the default options allow; the `+ x`
  // appended further down is the one too many.
  std::string deepest = "x" + repeat(" + x", 2000);
  auto sum = parse_expression(deepest);
  ASSERT_TRUE(sum.has_value());
  Expr copy = *sum;  // copies, comparisons and rendering recurse over the full depth
  EXPECT_EQ(copy, *sum);
  EXPECT_EQ(to_sql(copy), deepest);
  auto too_many = parse_expression(deepest + " + x");
  ASSERT_FALSE(too_many.has_value());
  // Too many operators gives the same error kind as too deep nesting, so only the message tells
  // the two limits apart.
  EXPECT_EQ(too_many.error().kind, ParserErrorKind::kRecursionLimitExceeded);
  EXPECT_EQ(too_many.error().message, "statement has more than 2000 operators");
  // List elements sit side by side in one node and deepen nothing, so 20,000 commas touch neither
  // limit. The size is 20,001 because of the leading 0.
  std::string list = "x IN (0" + repeat(", 1", 20000) + ")";
  auto in = parse_filter(list);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->as<InList>()->list.size(), 20001u);
  // Huge literals are kept as written.
  std::string digits = repeat("9", 10000);
  auto big = parse_filter("x = " + digits);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->as<BinaryOp>()->right->as<Literal>()->value.text, digits);
  std::string text(1 << 20, 'a');
  auto str = parse_filter("s = '" + text + "'");
  ASSERT_TRUE(str.has_value());
  EXPECT_EQ(str->as<BinaryOp>()->right->as<Literal>()->value.text, text);
}

// Random bytes and random token soup must give a tree or an error, never a crash or a hang.
TEST(ParserTest, ArbitraryInputNeverCrashes) {
  // The seed is fixed, so a failure comes back on the next run. The generator's sequence is set by
  // the C++ standard, and plain `%` is used below because the library's distributions may give
  // different values on different platforms.
  std::mt19937 rng(20261217);
  // Fragments the grammar knows, so that the soup gets past the tokenizer and reaches deep into
  // the parser, which random bytes seldom do. FROM is listed twice and so comes up twice as often
  // as the others.
  const std::string_view pieces[] = {
      "(",      ")",      "[",    "]",      ",",    ".",   "::",    "=",     "NOT",     "IN",
      "IS",     "NULL",   "AND",  "OR",     "x",    "1",   "'s'",   "\"d\"", "`q`",     "CAST",
      "AS",     "INT",    "CASE", "WHEN",   "THEN", "END", "-",     "*",     "BETWEEN", "LIKE",
      "ESCAPE", "SELECT", "FROM", "WHERE",  "f",    "=>",  ":",     "||",    "DATE",    "INTERVAL",
      "DAY",    "TRIM",   "FROM", "EXISTS", "ANY",  "ALL", "UNION", "$$",
  };
  for (int i = 0; i < 3000; ++i) {
    std::string input;
    int n = static_cast<int>(rng() % 40);
    // Even rounds use raw bytes, zero bytes and broken UTF-8 included; odd rounds use fragments.
    // `n` runs from 0 to 39, so empty input occurs as well.
    if (i % 2 == 0) {
      for (int j = 0; j < n; ++j) input.push_back(static_cast<char>(rng() % 256));
    } else {
      for (int j = 0; j < n; ++j) {
        input += pieces[rng() % std::size(pieces)];
        // The blank keeps neighbouring fragments apart; without it `x` and `1` would merge into
        // the name `x1`.
        input += " ";
      }
    }
    // A tree or an error are both fine here; what counts is that the call returns.
    auto stmt = parse_statement("SELECT 1 FROM t WHERE " + input);
    auto expr = parse_expression(input);
    if (expr) {
      // Whatever parses must render to text that parses to the same tree (allowing for the
      // parentheses that the rendering adds).
      ParserOptions deeper;
      // Added parentheses cost levels when the text is read again, so an expression that just
      // fitted into 50 levels could fail the second time under the default limit.
      deeper.recursion_limit = 1000;
      auto again = parse_expression(to_sql(*expr), deeper);
      ASSERT_TRUE(again.has_value()) << input << " -> " << to_sql(*expr);
      // Both sides are stripped, since the random input may hold grouping parentheses of its own
      // besides those the rendering adds.
      EXPECT_EQ(stripped(*again), stripped(*expr)) << input;
    }
  }
}

TEST(ParserTest, OperatorNamesAndDebugRenderings) {
  EXPECT_EQ(operator_name(UnaryOperator::kPlus), "Plus");
  EXPECT_EQ(operator_name(UnaryOperator::kPGBitwiseNot), "PGBitwiseNot");
  EXPECT_EQ(operator_name(UnaryOperator::kQuestionPipe), "QuestionPipe");
  EXPECT_EQ(to_sql(BinaryOperator::kXor), "XOR");
  EXPECT_EQ(to_sql(BinaryOperator::kMyIntegerDivide), "DIV");

  // Reads a type by wrapping it in a CAST and taking the type out of the resulting node. A failed
  // parse is recorded and gives a default DataType, so the comparison that follows fails without
  // dereferencing an empty result.
  auto type_of = [](std::string_view sql) {
    auto e = parse_filter("CAST(x AS " + std::string(sql) + ")");
    EXPECT_TRUE(e.has_value()) << sql;
    return e ? e->as<Cast>()->type : DataType{};
  };
  // An optional length or precision is written as `Some(n)`, and type names are normalised:
  // `VARCHAR` prints as `Varchar` and lower-case `uuid` as `Uuid`. The comparison is exact, spaces
  // included.
  EXPECT_EQ(debug_string(type_of("VARCHAR(10)")), "Varchar(Some(10))");
  EXPECT_EQ(debug_string(type_of("TIMESTAMP(3) WITH TIME ZONE")),
            "Timestamp(Some(3), WithTimeZone)");
  EXPECT_EQ(debug_string(type_of("INT UNSIGNED")), "Int(Unsigned)");
  EXPECT_EQ(debug_string(type_of("uuid")), "Uuid");

  // One call covers a qualified name, a named argument and a wildcard argument, so the checks
  // below can print the parts separately and then together.
  auto call = parse_filter("a.is_valid(name => x, *)");
  ASSERT_TRUE(call.has_value());
  const Function* f = call->as<Function>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(debug_string(f->name),
            "[Ident { value: \"a\", quote_style: None }, "
            "Ident { value: \"is_valid\", quote_style: None }]");
  EXPECT_EQ(debug_string(f->args[0]),
            "Named { name: [Ident { value: \"name\", quote_style: None }], arg: Expr(x) }");
  // The debug form of a whole call is its argument list alone: neither `a` nor `is_valid` appears
  // in it, so a caller that wants the name has to print `f->name` as well.
  EXPECT_EQ(debug_string(*f),
            "List([Named { name: [Ident { value: \"name\", quote_style: None }], arg: Expr(x) }, "
            "Unnamed(Wildcard)])");
}

}  // namespace
}  // namespace query::sql
