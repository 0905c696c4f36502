/*
 * Checks how query errors print, wrap foreign error objects and hand them back. Two small helpers
 * imitate a library call that fails and an engine call that forwards the failure, so the
 * conversion is exercised through TRY_ASSIGN as callers use it. The parser case runs the SQL
 * parser itself, so its expected text also depends on that parser's wording and positions.
 */
#include "platform/query/error.h"

#include <gtest/gtest.h>

#include "platform/query/parser/parser.h"

namespace query {
namespace {

// Covers the kinds built from a plain message; the Arrow, SQL parser, External and Context layouts
// are checked in the tests below.
TEST(QueryErrorTest, DisplayPrefixes) {
  struct Case {
    QueryError error;
    std::string_view text;
  };
  const Case cases[] = {
      {QueryError::execution("boom"), "Execution error: boom"},
      {QueryError::plan("no such column"), "Error during planning: no such column"},
      {QueryError::schema("dup"), "Schema error: dup"},
      {QueryError::not_implemented("x"), "This feature is not implemented: x"},
      {QueryError::internal("bug"), "Internal error: bug"},
      {QueryError::configuration("k"), "Invalid or Unsupported Configuration: k"},
      {QueryError::resources_exhausted("mem"), "Resources exhausted: mem"},
      {QueryError::io("disk"), "IO error: disk"},
      {QueryError::object_store("s3"), "Object Store error: s3"},
      {QueryError::join("panic"), "Join Error: panic"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The engine above boxes its own error into External and must get the same object back.
TEST(QueryErrorTest, ExternalRoundTripsTheWrappedObject) {
  struct EngineError {
    int code;
    std::string to_string() const { return "engine failure " + std::to_string(code); }
  };
  // No text is passed, so the message comes from EngineError::to_string().
  QueryError e = QueryError::external(EngineError{7});
  EXPECT_EQ(e.kind(), QueryErrorKind::kExternal);
  EXPECT_EQ(e.to_string(), "External error: engine failure 7");
  ASSERT_NE(e.downcast<EngineError>(), nullptr);
  EXPECT_EQ(e.downcast<EngineError>()->code, 7);
  // Asking for a type other than the stored one gives null, not a reinterpreted pointer.
  EXPECT_EQ(e.downcast<std::string>(), nullptr);
  QueryError copy = e;  // copies share the payload
  EXPECT_EQ(copy.downcast<EngineError>(), e.downcast<EngineError>());
}

arrow::Result<int> failing_arrow_call() {
  return arrow::fail(arrow::ArrowError::schema("field x not found"));
}

Result<int> engine_call() {
  // On failure the ArrowError becomes a QueryError through the implicit constructor.
  TRY_ASSIGN(int v, failing_arrow_call());
  return v;
}

// Arrow failures keep their own text under the Arrow kind, and the original stays reachable.
TEST(QueryErrorTest, WrapsArrowErrors) {
  auto r = engine_call();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), QueryErrorKind::kArrow);
  // Two prefixes: the outer one is the query kind's, the inner one belongs to the Arrow error's
  // own text.
  EXPECT_EQ(r.error().to_string(), "Arrow error: Schema error: field x not found");
  ASSERT_NE(r.error().downcast<arrow::ArrowError>(), nullptr);
  EXPECT_EQ(*r.error().downcast<arrow::ArrowError>(),
            arrow::ArrowError::schema("field x not found"));
}

TEST(QueryErrorTest, WrapsParserErrorsAndContext) {
  // The quote at the 27th character is never closed, which gives Column: 27 below.
  auto parsed = sql::parse_statement("SELECT 1 FROM t WHERE x = 'abc");
  ASSERT_FALSE(parsed.has_value());
  QueryError e = QueryError::sql_parser(parsed.error());
  EXPECT_EQ(e.kind(), QueryErrorKind::kSqlParser);
  EXPECT_EQ(e.to_string(),
            "SQL error: sql parser error: Unterminated string literal at Line: 1, Column: 27");
  ASSERT_NE(e.downcast<sql::ParserError>(), nullptr);
  EXPECT_EQ(e.downcast<sql::ParserError>()->kind, sql::ParserErrorKind::kTokenizer);

  QueryError c = QueryError::context("while planning filter", QueryError::plan("bad"));
  EXPECT_EQ(c.to_string(), "while planning filter\ncaused by\nError during planning: bad");
  ASSERT_NE(c.inner(), nullptr);
  EXPECT_EQ(*c.inner(), QueryError::plan("bad"));
  // Same context text, different inner error: equality has to look inside.
  EXPECT_NE(c, QueryError::context("while planning filter", QueryError::plan("other")));
}

}  // namespace
}  // namespace query
