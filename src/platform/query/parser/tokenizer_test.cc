/*
 * Checks the tokenizer by comparing whole token streams, source positions and error reports with
 * expected values. Each test runs a table or a single input through tokenize. The lexical table
 * first passes through describe, which turns the tokens back into SQL text, so one string per case
 * covers token kinds, unescaping and requoting together. Failures are checked on the error object
 * itself.
 */
#include "platform/query/parser/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace query::sql {
namespace {

// "kind:value" per token, without the final EOF, for compact expectations.
std::string describe(std::string_view sql) {
  // A failed tokenize becomes ordinary text, so an unexpected error shows up as a readable
  // mismatch in the comparison.
  auto tokens = tokenize(sql);
  if (!tokens) return "error: " + tokens.error().message;
  std::string out;
  for (const Token& t : *tokens) {
    if (t.kind == TokenKind::kEof) break;
    if (!out.empty()) out += " ";
    out += t.to_sql();
    // The suffixes separate tokens whose SQL text alone could be mistaken for another kind: 1abc
    // gives "1/n abc/w", and a backtick-quoted word gets no suffix.
    if (t.kind == TokenKind::kWord && t.quote == 0) out += "/w";
    if (t.kind == TokenKind::kNumber) out += "/n";
  }
  return out;
}

TEST(TokenizerTest, LexicalRules) {
  struct Case {
    std::string_view sql, tokens;
  };
  // Expected text is the requoted form, not always the input: 0x1F comes back as X'1F', and the
  // backslash-escaped quote in the E string comes back doubled.
  const Case cases[] = {
      // Double quotes make a string, only backticks quote identifiers.
      {R"("abc" = `my col`)", R"("abc" = `my col`)"},
      {"'it''s'", "'it''s'"},
      {R"('a\b')", R"('a\b')"},  // backslash is ordinary
      {"`a``b`", "`a``b`"},
      {"x == 1", "x/w == 1/n"},
      // Identifier characters: start with letter, _, #, @; continue with digits and $ too.
      {"_a1 #b @c d$e", "_a1/w #b/w @c/w d$e/w"},
      {"ñame 数据 Ωmega", "ñame/w 数据/w Ωmega/w"},
      {"1abc", "1/n abc/w"},
      {"$1 ?", "$1 ?"},
      // Numbers: fractions and exponents only when digits follow.
      {"1e3 1.5e-3 .5 1. 7E+2", "1e3/n 1.5e-3/n .5/n 1./n 7E+2/n"},
      {"1e 2ex", "1/n e/w 2/n ex/w"},
      {"0x1F 0xg", "X'1F' 0/n xg/w"},
      {"X'0a' N'n' E'a\\'b' U&'u' B'01'", "X'0a' N'n' E'a''b' U&'u' B'01'"},
      {"$$a'b$$ $t$x$$y$t$", "$$a'b$$ $t$x$$y$t$"},
      // Comments are skipped.
      {"a -- note\n+ /* block\n */ b", "a/w + b/w"},
      {"a<=>b<>c!=d<=e>=f<<g>>h", "a/w <=> b/w <> c/w != d/w <= e/w >= f/w << g/w >> h/w"},
      {"a->b->>c::d||e=>f<@g", "a/w -> b/w ->> c/w :: d/w || e/w => f/w <@ g/w"},
      {"a ~ b ^ c & d | e % f ! \\", "a/w ~ b/w ^ c/w & d/w | e/w % f/w ! \\"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.sql), c.tokens) << c.sql;
}

// A Location holds a line and column counted from 1 and a byte offset counted from 0. A tab counts
// as one column, so c on the third line is at column 2.
TEST(TokenizerTest, LocationsCountLinesAndCharacters) {
  auto tokens = tokenize("a\n  ñb 'x'\n\tc");
  ASSERT_TRUE(tokens.has_value());
  // Four visible tokens plus the end token; the assertion stops the test before the indexing below
  // could run past the vector.
  ASSERT_EQ(tokens->size(), 5u);
  EXPECT_EQ((*tokens)[0].location, (Location{1, 1, 0}));
  EXPECT_EQ((*tokens)[1].location, (Location{2, 3, 4}));
  EXPECT_EQ((*tokens)[2].location, (Location{2, 6, 8}));  // ñ is one character, two bytes
  EXPECT_EQ((*tokens)[3].location, (Location{3, 2, 13}));
  EXPECT_EQ((*tokens)[4].kind, TokenKind::kEof);
}

TEST(TokenizerTest, Failures) {
  struct Case {
    std::string_view sql, message;
    Location location;
  };
  // The location is where the unfinished construct opens or where the bad byte sits. For X'ab that
  // is the quote at column 2, not the prefix, and 0xC3 is refused because a quote cannot continue
  // a two-byte sequence.
  const Case cases[] = {
      {"a = 'abc", "Unterminated string literal at Line: 1, Column: 5", {1, 5, 4}},
      {"a = \"abc", "Unterminated string literal at Line: 1, Column: 5", {1, 5, 4}},
      {"x\n`col", "Unterminated delimited identifier at Line: 2, Column: 1", {2, 1, 2}},
      {"a /* never closed",
       "Unexpected EOF while in a multi-line comment at Line: 1, Column: 3",
       {1, 3, 2}},
      {"X'ab", "Unterminated string literal at Line: 1, Column: 2", {1, 2, 1}},
      {"$tag$abc", "Unterminated dollar-quoted string at Line: 1, Column: 1", {1, 1, 0}},
      {"a = \xff", "Invalid UTF-8 byte 0xFF at Line: 1, Column: 5", {1, 5, 4}},
      {"'\xc3'", "Invalid UTF-8 byte 0xC3 at Line: 1, Column: 2", {1, 2, 1}},
      {"\xed\xa0\x80", "Invalid UTF-8 byte 0xED at Line: 1, Column: 1", {1, 1, 0}},  // surrogate
  };
  for (const Case& c : cases) {
    auto tokens = tokenize(c.sql);
    ASSERT_FALSE(tokens.has_value()) << c.sql;
    EXPECT_EQ(tokens.error().kind, ParserErrorKind::kTokenizer);
    EXPECT_EQ(tokens.error().message, c.message) << c.sql;
    EXPECT_EQ(tokens.error().location, c.location) << c.sql;
    // The prefix belongs to to_string only; message holds the bare text.
    EXPECT_EQ(tokens.error().to_string(), "sql parser error: " + std::string(c.message));
  }
}

}  // namespace
}  // namespace query::sql
