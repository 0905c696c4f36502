// contains_tokens filters through the full-text index's parser.
#include "torvo/index/inverted/tokens_contains.h"

#include <gtest/gtest.h>

#include "platform/query/logical/functions.h"
#include "torvo/sql/contains_tokens.h"

namespace torvo::index {
namespace {

// Shared by the accepted and the declined rows of the table, so the function and its argument list
// can be varied one at a time.
query::ExprRef call(query::ScalarUDFRef f, std::vector<query::ExprRef> args) {
  return query::make(query::ScalarFunction{std::move(f), std::move(args)});
}

// Runs parse_function on each row of a table and checks three things: whether the call becomes an
// index search, whether that search is rechecked, and which text it carries. The lines after the
// loop check TokensContains by itself.
TEST(TokensContainsTest, ParserTable) {
  auto body = query::make(query::Column{std::nullopt, "body"});
  auto text = query::lit(query::ScalarValue::utf8("quick fox"));
  auto contains_tokens = sql::contains_tokens_udf();
  auto other = query::FunctionRegistry::with_builtins().scalar("contains");
  InvertedIndexParams exact;
  // With these four steps off and no length limit, needs_recheck rests on the token count alone:
  // "quick fox" is two tokens for the index and two for split_tokens, so no recheck.
  exact.lower_case = exact.stem = exact.remove_stop_words = exact.ascii_folding = false;
  exact.max_token_length.reset();
  struct Case {
    std::string name;
    query::ExprRef expr;
    arrow::DataType type;
    std::optional<InvertedIndexParams> params;
    std::optional<bool> recheck;  // absent: not an index search
    // The search carries the literal's text unchanged, including tokens the index drops, because a
    // recheck needs the whole text.
    std::string searched = "quick fox";
  };
  InvertedIndexParams whitespace = exact, raw = exact, keeps_words = InvertedIndexParams();
  whitespace.base_tokenizer = "whitespace";
  raw.base_tokenizer = "raw";
  keeps_words.stem = keeps_words.remove_stop_words = false;  // still lower case, 40 bytes at most
  InvertedIndexParams limited = exact;
  // The tokens of "quick fox" are 5 and 3 bytes long, so this limit drops neither and the counts
  // stay equal.
  limited.max_token_length = 40;
  auto with_text = [&](std::string t) {
    return call(contains_tokens, {body, query::lit(query::ScalarValue::utf8(std::move(t)))});
  };
  // Longer than the 40 bytes of both limited tokenizers. Alone it leaves no token, so the parser
  // declines; after "fox" it leaves one token of two, and the unequal counts ask for a recheck.
  const std::string long_token(50, 'q');
  const auto utf8 = arrow::DataType::utf8();
  const Case cases[] = {
      {"exact tokenizer", call(contains_tokens, {body, text}), utf8, exact, false},
      {"large column", call(contains_tokens, {body, text}), arrow::DataType::large_utf8(), exact,
       false},
      {"default tokenizer finds a superset", call(contains_tokens, {body, text}), utf8,
       InvertedIndexParams(), true},
      {"unknown tokenizer", call(contains_tokens, {body, text}), utf8, std::nullopt, std::nullopt},
      {"whitespace tokens are not the function's", call(contains_tokens, {body, text}), utf8,
       whitespace, std::nullopt},
      {"raw tokens are not the function's", call(contains_tokens, {body, text}), utf8, raw,
       std::nullopt},
      {"empty text", with_text(""), utf8, exact, std::nullopt},
      {"only separators", with_text(" ,"), utf8, exact, std::nullopt},
      {"only stop words", with_text("the a"), utf8, InvertedIndexParams(), std::nullopt},
      {"only an over-long token", with_text(long_token), utf8, keeps_words, std::nullopt},
      {"a length limit no token reaches", call(contains_tokens, {body, text}), utf8, limited,
       false},
      {"an over-long token beside a kept one", with_text("fox " + long_token), utf8, limited, true,
       "fox " + long_token},
      {"three arguments", call(contains_tokens, {body, text, text}), utf8, exact, std::nullopt},
      {"column argument", call(contains_tokens, {body, body}), utf8, exact, std::nullopt},
      {"null text",
       call(contains_tokens, {body, query::lit(query::ScalarValue::utf8(std::nullopt))}), utf8,
       exact, std::nullopt},
      {"other function", call(other, {body, text}), utf8, exact, std::nullopt},
  };
  for (const auto& c : cases) {
    FtsQueryParser parser("body_idx", c.params);
    auto r = parser.parse_function("body", c.type, std::get<query::ScalarFunction>(c.expr->node));
    // Stops the test on a mismatch, since the lines below read both optionals.
    ASSERT_EQ(r.has_value(), c.recheck.has_value()) << c.name;
    if (!r) continue;
    const auto& search = std::get<ScalarIndexSearch>(r->index_expr->node);
    EXPECT_EQ(search.column, "body");
    EXPECT_EQ(search.index_name, "body_idx");
    EXPECT_EQ(search.needs_recheck, *c.recheck) << c.name;
    EXPECT_TRUE(search.query->query_equals(TokensContains(c.searched))) << c.name;
    // Doubtful rows are marked by needs_recheck on the search itself, with no second filter beside
    // it.
    EXPECT_FALSE(r->residual_filter);
  }
  EXPECT_FALSE(TokensContains("a").query_equals(TokensContains("b")));
  EXPECT_EQ(TokensContains("q\"x").debug_string(), "TokensContains(\"q\\\"x\")");
  EXPECT_EQ(TokensContains("\x01\x7f").debug_string(), "TokensContains(\"\\u{1}\\u{7f}\")");
  // format_for_column prints what to_sql_expr builds, so it must match the same call put together
  // by hand.
  EXPECT_EQ(TokensContains("ab").format_for_column("body"),
            call(contains_tokens, {body, query::lit(query::ScalarValue::utf8("ab"))})->to_string());
}

}  // namespace
}  // namespace torvo::index
