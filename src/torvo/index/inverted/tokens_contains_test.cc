// contains_tokens filters through the full-text index's parser.
#include "torvo/index/inverted/tokens_contains.h"

#include <gtest/gtest.h>

#include "platform/query/logical/functions.h"
#include "torvo/sql/contains_tokens.h"

namespace torvo::index {
namespace {

query::ExprRef call(query::ScalarUDFRef f, std::vector<query::ExprRef> args) {
  return query::make(query::ScalarFunction{std::move(f), std::move(args)});
}

TEST(TokensContainsTest, ParserTable) {
  auto body = query::make(query::Column{std::nullopt, "body"});
  auto text = query::lit(query::ScalarValue::utf8("quick fox"));
  auto contains_tokens = sql::contains_tokens_udf();
  auto other = query::FunctionRegistry::with_builtins().scalar("contains");
  InvertedIndexParams exact;
  exact.lower_case = exact.stem = exact.remove_stop_words = exact.ascii_folding = false;
  exact.max_token_length.reset();
  struct Case {
    std::string name;
    query::ExprRef expr;
    arrow::DataType type;
    std::optional<InvertedIndexParams> params;
    std::optional<bool> recheck;  // absent: not an index search
  };
  const Case cases[] = {
      {"plain", call(contains_tokens, {body, text}), arrow::DataType::utf8(), std::nullopt, false},
      {"large column", call(contains_tokens, {body, text}), arrow::DataType::large_utf8(),
       std::nullopt, false},
      {"default tokenizer finds a superset", call(contains_tokens, {body, text}),
       arrow::DataType::utf8(), InvertedIndexParams(), true},
      {"exact tokenizer", call(contains_tokens, {body, text}), arrow::DataType::utf8(), exact,
       false},
      {"only stop words", call(contains_tokens, {body, query::lit(query::ScalarValue::utf8("the a"))}),
       arrow::DataType::utf8(), InvertedIndexParams(), std::nullopt},
      {"three arguments", call(contains_tokens, {body, text, text}), arrow::DataType::utf8(),
       std::nullopt, std::nullopt},
      {"column argument", call(contains_tokens, {body, body}), arrow::DataType::utf8(),
       std::nullopt, std::nullopt},
      {"null text",
       call(contains_tokens, {body, query::lit(query::ScalarValue::utf8(std::nullopt))}),
       arrow::DataType::utf8(), std::nullopt, std::nullopt},
      {"other function", call(other, {body, text}), arrow::DataType::utf8(), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    FtsQueryParser parser("body_idx", c.params);
    auto r = parser.parse_function("body", c.type, std::get<query::ScalarFunction>(c.expr->node));
    ASSERT_EQ(r.has_value(), c.recheck.has_value()) << c.name;
    if (!r) continue;
    const auto& search = std::get<ScalarIndexSearch>(r->index_expr->node);
    EXPECT_EQ(search.column, "body");
    EXPECT_EQ(search.index_name, "body_idx");
    EXPECT_EQ(search.needs_recheck, *c.recheck) << c.name;
    EXPECT_TRUE(search.query->query_equals(TokensContains("quick fox"))) << c.name;
    EXPECT_FALSE(r->residual_filter);
  }
  EXPECT_FALSE(TokensContains("a").query_equals(TokensContains("b")));
  EXPECT_EQ(TokensContains("q\"x").debug_string(), "TokensContains(\"q\\\"x\")");
  EXPECT_EQ(TokensContains("ab").format_for_column("body"),
            call(contains_tokens, {body, query::lit(query::ScalarValue::utf8("ab"))})->to_string());
}

}  // namespace
}  // namespace torvo::index
