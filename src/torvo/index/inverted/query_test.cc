#include "torvo/index/inverted/query.h"

#include <gtest/gtest.h>

#include <cmath>

namespace torvo::index {
namespace {

TEST(FtsQueryTest, DebugAndDisplayTexts) {
  const MatchQuery hello = MatchQuery::from_text("hello", "title");
  BooleanQuery boolean;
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

TEST(FtsQueryTest, MultiMatchAndEquality) {
  auto multi = MultiMatchQuery::from_text("q", {"a", "b"});
  ASSERT_TRUE(multi.has_value());
  ASSERT_EQ(multi->match_queries.size(), 2u);
  EXPECT_EQ(multi->match_queries[1].column, "b");
  auto none = MultiMatchQuery::from_text("q", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().to_string().find("Cannot create MultiMatchQuery with no columns"),
            std::string::npos);

  const FtsQuery tree(BoostQuery{FtsQuery(*multi), FtsQuery(BooleanQuery{}), 0.5f});
  const FtsQuery copy = tree;
  EXPECT_TRUE(tree == copy);
  EXPECT_FALSE(tree == FtsQuery(BoostQuery{FtsQuery(*multi), FtsQuery(BooleanQuery{}), 0.4f}));
  EXPECT_FALSE(FtsQuery(MatchQuery::from_text("q", "a")) == FtsQuery(*multi));
  const float nan = std::nanf("");
  EXPECT_FALSE((FullTextSearchQuery{tree, 5, nan} == FullTextSearchQuery{tree, 5, nan}));
  EXPECT_TRUE((FullTextSearchQuery{tree, 5, 2.0f} == FullTextSearchQuery{copy, 5, 2.0f}));
  EXPECT_FALSE((FullTextSearchQuery{tree, 5, 2.0f} == FullTextSearchQuery{copy, 6, 2.0f}));
}

}  // namespace
}  // namespace torvo::index
