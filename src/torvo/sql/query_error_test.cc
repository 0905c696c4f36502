/*
 * Runs both conversions over hand-made errors and compares kind, location, source and text. One
 * table covers engine errors turning into TorvoError variants; the round-trip test sends
 * TorvoErrors through External and Arrow and expects equal values back. The round-trip test hands
 * in a second location besides kLoc, which must not replace the one an error already has.
 */
#include "torvo/sql/query_error.h"

#include <gtest/gtest.h>

#include <string>

namespace torvo::sql {
namespace {

const Location kLoc{"src/x.cc", 12, 5};

TEST(QueryErrorConversionTest, EachEngineKindMapsToItsVariant) {
  struct Case {
    query::QueryError error;
    TorvoErrorKind kind;
    // True where the conversion boxes the engine error as the source; schema and execution keep
    // its text instead, and the Arrow case converts the inner Arrow error.
    bool source_is_engine_error;
  };
  // The last entry wraps an execution error in a context yet expects IO, because the conversion
  // looks at the outermost kind and does not search inside.
  const Case cases[] = {
      {query::QueryError::plan("no table t"), TorvoErrorKind::kInvalidInput, true},
      {query::QueryError::configuration("bad key"), TorvoErrorKind::kInvalidInput, true},
      {query::QueryError::not_implemented("LATERAL"), TorvoErrorKind::kNotSupported, true},
      {query::QueryError::schema("dup"), TorvoErrorKind::kSchema, false},
      {query::QueryError::execution("boom"), TorvoErrorKind::kExecution, false},
      {query::QueryError::arrow(arrow::ArrowError::compute("overflow")), TorvoErrorKind::kArrow,
       false},
      {query::QueryError::io("disk"), TorvoErrorKind::kIO, true},
      {query::QueryError::object_store("gone"), TorvoErrorKind::kIO, true},
      {query::QueryError::internal("bug"), TorvoErrorKind::kIO, true},
      {query::QueryError::resources_exhausted("mem"), TorvoErrorKind::kIO, true},
      {query::QueryError::join("panicked"), TorvoErrorKind::kIO, true},
      {query::QueryError::context("while scanning", query::QueryError::execution("x")),
       TorvoErrorKind::kIO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    TorvoError e = from_query_error(c.error, kLoc);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.location(), std::optional<Location>(kLoc));
    const query::QueryError* source = unbox<query::QueryError>(e.source());
    if (c.source_is_engine_error) {
      ASSERT_NE(source, nullptr);
      EXPECT_EQ(*source, c.error);
    } else {
      EXPECT_EQ(source, nullptr);
    }
  }
}

TEST(QueryErrorConversionTest, DisplayTexts) {
  EXPECT_EQ(from_query_error(query::QueryError::schema("dup"), kLoc).to_string(),
            TorvoError::schema("Schema error: dup", kLoc).to_string());
  // Two prefixes: the first belongs to TorvoError, the second is already in the engine's
  // to_string() text. The location comes last.
  EXPECT_EQ(from_query_error(query::QueryError::execution("boom"), kLoc).to_string(),
            "Query Execution error: Execution error: boom, src/x.cc:12:5");
  // The Arrow error inside is converted as Arrow errors are: no engine prefix.
  EXPECT_EQ(
      from_query_error(query::QueryError::arrow(arrow::ArrowError::compute("o")), kLoc).to_string(),
      TorvoError(arrow::ArrowError::compute("o"), kLoc).to_string());
  EXPECT_EQ(from_query_error(query::QueryError::plan("no table t"), kLoc).to_string(),
            TorvoError::invalid_input("Error during planning: no table t", kLoc).to_string());
}

TEST(QueryErrorConversionTest, EngineErrorsComeBackWhole) {
  const TorvoError kinds[] = {
      TorvoError::invalid_input("bad", kLoc),
      TorvoError::schema("bad field", kLoc),
      TorvoError::external(box_text("theirs")),
      TorvoError::io(box_error(IoError{IoErrorKind::kUnexpectedEof, "eof"}), kLoc),
      TorvoError::not_found("f", kLoc),
      TorvoError::stop(),
      TorvoError::field_not_found({"a", {"b"}}),
  };
  // Differs from kLoc, so an error stamped with the caller's location would no longer carry the
  // one it started with.
  const Location elsewhere{"elsewhere.cc", 1, 1};
  for (const TorvoError& e : kinds) {
    SCOPED_TRACE(e.to_string());
    query::QueryError q = to_query_error(e);
    EXPECT_EQ(q.kind(), query::QueryErrorKind::kExternal);
    EXPECT_EQ(q.message(), e.to_string());
    EXPECT_EQ(from_query_error(q, elsewhere), e);
  }
  // Also when the engine passed it on as an Arrow error.
  TorvoError original = TorvoError::not_found("f", kLoc);
  // This goes through the Arrow case, not External, so getting the original back relies on the
  // TorvoError constructor that takes an ArrowError.
  EXPECT_EQ(from_query_error(query::QueryError::arrow(original.to_arrow()), elsewhere), original);
}

TEST(QueryErrorConversionTest, ForeignExternalErrorsBecomeExternal) {
  // A payload type that is not TorvoError, so the downcast in the External case misses and the
  // engine error gets wrapped.
  struct Theirs {
    std::string to_string() const { return "their text"; }
  };
  TorvoError e = from_query_error(query::QueryError::external(Theirs{}), kLoc);
  EXPECT_EQ(e.kind(), TorvoErrorKind::kExternal);
  EXPECT_EQ(e.to_string(), "their text");
}

}  // namespace
}  // namespace torvo::sql
