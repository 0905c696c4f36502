/*
 * Checks the exact texts users read and the conversions between error types. The conversion tests
 * wrap an Error in engine, Arrow and query-engine layers and expect the original kind back, then
 * check that errors which began outside the layer land in Torvo, Arrow or External.
 */
#include "torvodb/error.h"

#include <gtest/gtest.h>

#include "torvo/sql/query_error.h"

namespace torvodb {
namespace {

TEST(ErrorTest, DisplayTexts) {
  // The expected text is built from this error's own to_string, so the test fixes only the prefix
  // and not the engine's wording.
  const auto engine = torvo::TorvoError::internal("boom");
  struct Case {
    Error error;
    std::string text;
  };
  // The number 13 in the directory case is the Linux value for permission denied. The last two
  // cases contrast External, which shows its boxed text, with Other, which hides it.
  const Case cases[] = {
      {Error::invalid_table_name("a/b", "bad"), "Invalid table name (\"a/b\"): bad"},
      {Error::invalid_input("x"), "Invalid input, x"},
      {Error::table_not_found("t", nullptr), "Table 't' was not found"},
      {Error::database_already_exists("d"), "Database 'd' already exists."},
      {Error::embedding_function_not_found("f", "r"), "Embedding function 'f' was not found. : r"},
      {Error::create_dir("/x", std::make_error_code(std::errc::permission_denied)),
       "Unable to created torvo dataset at /x: Permission denied (os error 13)"},
      {Error::not_supported("m"), "TorvoDBError: not supported: m"},
      {Error::torvo(engine), "torvo error: " + engine.to_string()},
      {Error::external(torvo::box_text("inner text")), "inner text"},
      {Error::other("only this", torvo::box_text("hidden")), "only this"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_EQ(Error::schema("s").description(), "Error :: Schema");
  EXPECT_EQ(poisoned_lock_error().to_string(),
            "Runtime error: poisoned lock: another task failed inside");
}

TEST(ErrorTest, LayerErrorSurvivesEngineAndQueryWrappers) {
  // Error -> engine External -> query-engine External -> back: the same TableNotFound.
  Error original = Error::table_not_found("spectra", torvo::box_text("gone"));
  torvo::TorvoError engine = torvo::TorvoError::external(torvo::box_error(original));
  query::QueryError q = torvo::sql::to_query_error(engine);
  Error back = from_query(q);
  EXPECT_EQ(back.kind(), ErrorKind::kTableNotFound);
  EXPECT_EQ(back.name(), "spectra");

  // Through an Arrow external error and a wrapped engine error too.
  Error via_arrow = from_arrow(
      arrow::ArrowError::external(torvo::TorvoError::wrapped(torvo::box_error(original))));
  // The path is from_arrow, from_torvo for the wrapped engine error, then from_boxed, which finds
  // the Error.
  EXPECT_EQ(via_arrow.kind(), ErrorKind::kTableNotFound);

  // An engine External error in its Arrow form (as an engine stream hands it on) as well.
  Error via_engine_arrow = from_arrow(engine.to_arrow());
  EXPECT_EQ(via_engine_arrow.kind(), ErrorKind::kTableNotFound);
  // The query error here has the Arrow kind, so this takes the other branch of from_query, through
  // from_arrow.
  EXPECT_EQ(from_query(query::QueryError::arrow(engine.to_arrow())).kind(),
            ErrorKind::kTableNotFound);

  // External layers around an Error are peeled.
  Error nested = from_boxed(torvo::box_error(Error::external(torvo::box_error(original))));
  // from_boxed meets the External first and calls itself on the box inside, which holds the
  // original.
  EXPECT_EQ(nested.kind(), ErrorKind::kTableNotFound);
}

TEST(ErrorTest, ForeignErrorsConvertByKind) {
  // The engine's own invalid-input error becomes Torvo, not this layer's kInvalidInput: the engine
  // kind is not mapped across.
  EXPECT_EQ(from_torvo(torvo::TorvoError::invalid_input("x")).kind(), ErrorKind::kTorvo);
  EXPECT_EQ(from_arrow(arrow::ArrowError::schema("s")).kind(), ErrorKind::kArrow);
  EXPECT_EQ(from_query(query::QueryError::arrow(arrow::ArrowError::cast("c"))).kind(),
            ErrorKind::kArrow);
  auto plan = query::QueryError::plan("no such column");
  Error e = from_query(plan);
  EXPECT_EQ(e.kind(), ErrorKind::kExternal);
  // The texts match because the held query error supplies its own text and External puts nothing
  // before it.
  EXPECT_EQ(e.to_string(), plan.to_string());
  // An unknown boxed type stays whole.
  EXPECT_EQ(from_boxed(torvo::box_text("odd")).kind(), ErrorKind::kExternal);
}

}  // namespace
}  // namespace torvodb
