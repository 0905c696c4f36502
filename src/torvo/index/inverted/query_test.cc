/*
 * Pins the text and the equality of full-text queries. Expected strings are compared exactly,
 * apart from one prefix check and one search in an error message, so a renamed field, another
 * field order or changed spacing fails here. Number and text formatting is exercised through query
 * records, not by calling the formatters directly.
 */
#include "torvo/index/inverted/query.h"

#include <gtest/gtest.h>

#include <cmath>

namespace torvo::index {
namespace {

// The first case spells out a whole match record; later ones splice in hello.debug_string() on the
// expected side. A change inside the match record therefore fails the first case alone, and the
// others check what is printed around it.
TEST(FtsQueryTest, DebugAndDisplayTexts) {
  const MatchQuery hello = MatchQuery::from_text("hello", "title");
  BooleanQuery boolean;
  // Covers an absent column and quotes that need escaping within one nested node.
  boolean.must.emplace_back(PhraseQuery{std::nullopt, "a \"b\"", 2});
  const FtsQuery boost(BoostQuery{FtsQuery(hello), FtsQuery(PhraseQuery{"t", "x", 0}), 0.25f});
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {hello.debug_string(),
       "MatchQuery { column: Some(\"title\"), terms: \"hello\", boost: 1.0, fuzziness: Some(0), "
       "max_expansions: 50, operator: Or, prefix_length: 0 }"},
      {FtsQuery(boolean).debug_string(),
       "Boolean(BooleanQuery { should: [], must: [Phrase(PhraseQuery { column: None, terms: "
       "\"a \\\"b\\\"\", slop: 2 })], must_not: [] })"},
      {FtsQuery(BooleanQuery{}).display(), "Boolean(must=[], should=[])"},
      {boost.display(),
       "Boosting(positive=Match(" + hello.debug_string() +
           "), negative=Phrase(PhraseQuery { column: Some(\"t\"), terms: \"x\", slop: 0 }), "
           "negative_boost=0.25)"},
      {FullTextSearchQuery{FtsQuery(hello), std::nullopt, std::nullopt}.debug_string(),
       "FullTextSearchQuery { query: Match(" + hello.debug_string() +
           "), limit: None, wand_factor: None }"},
      {FullTextSearchQuery{FtsQuery(hello), 10, 1.5f}.debug_string(),
       "FullTextSearchQuery { query: Match(" + hello.debug_string() +
           "), limit: Some(10), wand_factor: Some(1.5) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The pretty form: each field on its own line, four more spaces per level, a comma after every
// item; empty lists stay [] and an optional value opens its own level.
TEST(FtsQueryTest, PrettyDebugText) {
  BooleanQuery boolean;
  boolean.must.emplace_back(MatchQuery::from_text("hello", "title"));
  const FullTextSearchQuery query{FtsQuery(BoostQuery{FtsQuery(boolean),
                                                      FtsQuery(PhraseQuery{std::nullopt, "x", 1}),
                                                      0.5f}),
                                  std::nullopt, 2.0f};
  // Line breaks and leading spaces in the raw string are part of the expected text, so the literal
  // must not be reindented. The match fields sit eight levels deep, hence 32 spaces before
  // `column`.
  EXPECT_EQ(query.debug_string(true),
            R"(FullTextSearchQuery {
    query: Boost(
        BoostQuery {
            positive: Boolean(
                BooleanQuery {
                    should: [],
                    must: [
                        Match(
                            MatchQuery {
                                column: Some(
                                    "title",
                                ),
                                terms: "hello",
                                boost: 1.0,
                                fuzziness: Some(
                                    0,
                                ),
                                max_expansions: 50,
                                operator: Or,
                                prefix_length: 0,
                            },
                        ),
                    ],
                    must_not: [],
                },
            ),
            negative: Phrase(
                PhraseQuery {
                    column: None,
                    terms: "x",
                    slop: 1,
                },
            ),
            negative_boost: 0.5,
        },
    ),
    limit: None,
    wand_factor: Some(
        2.0,
    ),
})");
  const auto multi = MultiMatchQuery::from_text("a", {"b"});
  ASSERT_TRUE(multi.has_value());
  // A multi-match lists bare match records, not Match(...) nodes.
  EXPECT_TRUE(FtsQuery(*multi).debug_string(true).starts_with(
      "MultiMatch(\n    MultiMatchQuery {\n        match_queries: [\n            MatchQuery {\n"
      "                column: Some(\n                    \"b\",\n"))
      << FtsQuery(*multi).debug_string(true);
}

// Boosts print in their shortest digits, plain between 1e-4 and 1e16, with an exponent outside;
// texts escape quotes, backslashes, the common controls by letter and the rest by code point.
TEST(FtsQueryTest, PrintedNumbersAndTexts) {
  struct NumberCase {
    float value;
    const char* want;
  };
  // 1e-4 and 1e-5, like 1e15 and 1e16, lie on either side of a switch to exponents. 123456789 is
  // not a float: the nearest one is 123456792, and the shortest digits that read back as it are
  // 1.2345679, so it prints as 123456790.0.
  const NumberCase numbers[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {0.0001f, "0.0001"},
      {1e-5f, "1e-5"},
      {2.5e-7f, "2.5e-7"},
      {1e16f, "1e16"},
      {1e15f, "1000000000000000.0"},
      {-3e20f, "-3e20"},
      {123.456f, "123.456"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216.0"},
      {123456789.0f, "123456790.0"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {std::nanf(""), "NaN"},
      {-INFINITY, "-inf"},
  };
  for (const auto& c : numbers) {
    // The value travels as negative_boost. Empty Boolean queries fill both sides because FtsQuery
    // has no default constructor.
    const FtsQuery q(BoostQuery{FtsQuery(BooleanQuery{}), FtsQuery(BooleanQuery{}), c.value});
    EXPECT_EQ(q.debug_string(),
              "Boost(BoostQuery { positive: Boolean(BooleanQuery { should: [], "
              "must: [], must_not: [] }), negative: Boolean(BooleanQuery { "
              "should: [], must: [], must_not: [] }), negative_boost: " +
                  std::string(c.want) + " })");
  }
  struct TextCase {
    // A std::string, not a C string, because one case holds a NUL byte in the middle.
    std::string terms;
    const char* want;
  };
  // The NUL case passes its length explicitly: 3 letters, NUL, 3 letters and one control byte make
  // 8, where a plain literal would stop after "nul". The last case shows that printable non-ASCII
  // letters and single quotes stay as they are.
  const TextCase texts[] = {
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"a\\b\tc\rd", R"("a\\b\tc\rd")"},
      {std::string("nul\0one\x01", 8), R"("nul\0one\u{1}")"},
      {"del\x7f esc\x1b", R"("del\u{7f} esc\u{1b}")"},
      {"zero\u200bwidth\u0085", R"("zero\u{200b}width\u{85}")"},
      {"caf\u00e9 \u4e2d 'q'", "\"caf\u00e9 \u4e2d 'q'\""},
  };
  for (const auto& c : texts) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((PhraseQuery{std::nullopt, c.terms, 0}).debug_string(),
              std::string("PhraseQuery { column: None, terms: ") + c.want + ", slop: 0 }");
  }
}

TEST(FtsQueryTest, MultiMatchAndEquality) {
  auto multi = MultiMatchQuery::from_text("q", {"a", "b"});
  ASSERT_TRUE(multi.has_value());
  // Stops the test before the index below could run past the end.
  ASSERT_EQ(multi->match_queries.size(), 2u);
  EXPECT_EQ(multi->match_queries[1].column, "b");
  auto none = MultiMatchQuery::from_text("q", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().to_string().find("Cannot create MultiMatchQuery with no columns"),
            std::string::npos);

  const FtsQuery tree(BoostQuery{FtsQuery(*multi), FtsQuery(BooleanQuery{}), 0.5f});
  // The copy shares the Boost record with `tree`, yet equality still compares it field by field.
  const FtsQuery copy = tree;
  EXPECT_TRUE(tree == copy);
  // Both sides match up to negative_boost, so the comparison has to reach the last field to tell
  // them apart.
  EXPECT_FALSE(tree == FtsQuery(BoostQuery{FtsQuery(*multi), FtsQuery(BooleanQuery{}), 0.4f}));
  // The single match equals the first entry of `multi`, but nodes of different kinds are never
  // equal.
  EXPECT_FALSE(FtsQuery(MatchQuery::from_text("q", "a")) == FtsQuery(*multi));
  const float nan = std::nanf("");
  // Query and limit are identical on both sides, so the NaN alone makes them unequal.
  EXPECT_FALSE((FullTextSearchQuery{tree, 5, nan} == FullTextSearchQuery{tree, 5, nan}));
  EXPECT_TRUE((FullTextSearchQuery{tree, 5, 2.0f} == FullTextSearchQuery{copy, 5, 2.0f}));
  EXPECT_FALSE((FullTextSearchQuery{tree, 5, 2.0f} == FullTextSearchQuery{copy, 6, 2.0f}));
}

}  // namespace
}  // namespace torvo::index
