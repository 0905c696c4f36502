/*
 * Checks the three renderings of each query alternative, the equality of full-text searches, and
 * the rows that evaluate_query() picks from a batch. The renderings are compared with literal
 * text, so a change of wording in any form shows up here. The evaluation test works out its
 * expected rows from the values themselves, with and without nulls.
 */
#include "torvo/index/scalar_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "platform/arrow/builder.h"
#include "torvo/index/training_data.h"

namespace torvo::index {
namespace {

using query::ScalarValue;

// Two calls differ in nothing but the factor, so an inequality between hello(1.5f) and hello()
// comes from that field alone.
FullTextSearchQuery hello(std::optional<float> wand = std::nullopt) {
  return {FtsQuery(MatchQuery::from_text("hello", "body")), 10, wand};
}

// Each query's debug text, its form over a column and its expression over the same column (in
// the query engine's debug display, literals with their types).
TEST(SargableQueryTest, TextForms) {
  struct Case {
    std::shared_ptr<const SargableQuery> query;
    std::string debug, formatted, sql;
  };
  const auto i = [](int64_t v) { return ScalarValue::int64(v); };
  // Taken from the query itself, so the full-text case checks what is put around the display text
  // and not the text.
  const std::string match = FtsQuery(MatchQuery::from_text("hello", "body")).display();
  // The LIKE cases cover an escaped '_', a LargeUtf8 prefix that keeps its type, and a non-text
  // value, where the column form appends '%' but the expression does not.
  const std::vector<Case> cases = {
      {SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()),
       "Range(Unbounded, Unbounded)", "true", "Boolean(true)"},
      {SargableQuery::range(RangeBound::included(i(1)), RangeBound::included(i(5))),
       "Range(Included(Int64(1)), Included(Int64(5)))", "c >= 1 && c <= 5", "c BETWEEN Int64(1) AND Int64(5)"},
      {SargableQuery::range(RangeBound::excluded(i(1)), RangeBound::unbounded()),
       "Range(Excluded(Int64(1)), Unbounded)", "c > 1", "c > Int64(1)"},
      {SargableQuery::is_in({}), "IsIn([])", "c IN []", "c IN ([])"},
      {SargableQuery::is_in({i(1), i(2)}), "IsIn([Int64(1), Int64(2)])",
       "c IN [1,2]", "c IN ([Int64(1), Int64(2)])"},
      {SargableQuery::equals(i(3)), "Equals(Int64(3))", "c = 3", "c = Int64(3)"},
      {SargableQuery::is_null(), "IsNull", "c IS NULL", "c IS NULL"},
      {SargableQuery::full_text_search(hello()), "FullTextSearch(" + hello().debug_string() + ")",
       "fts(" + match + ")", "c LIKE Utf8(\"" + match + "\")"},
      {SargableQuery::like_prefix(ScalarValue::utf8("a_b")), "LikePrefix(Utf8(\"a_b\"))", "c LIKE 'a_b%'",
       "c LIKE Utf8(\"a\\_b%\") ESCAPE '\\'"},
      {SargableQuery::like_prefix(*ScalarValue::from_bytes("ab", arrow::DataType::large_utf8())),
       "LikePrefix(LargeUtf8(\"ab\"))", "c LIKE 'ab%'", "c LIKE LargeUtf8(\"ab%\") ESCAPE '\\'"},
      {SargableQuery::like_prefix(ScalarValue::int64(7)), "LikePrefix(Int64(7))", "c LIKE '7%'",
       "c LIKE Int64(7) ESCAPE '\\'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.query->debug_string(), c.debug);
    EXPECT_EQ(c.query->format_for_column("c"), c.formatted);
    EXPECT_EQ(c.query->to_sql_expr("c")->to_string(), c.sql);
  }
}

TEST(SargableQueryTest, FullTextSearchEquality) {
  const auto a = SargableQuery::full_text_search(hello(1.5f));
  EXPECT_TRUE(a->query_equals(*SargableQuery::full_text_search(hello(1.5f))));
  EXPECT_FALSE(a->query_equals(*SargableQuery::full_text_search(hello())));
  EXPECT_FALSE(a->query_equals(*SargableQuery::equals(ScalarValue::utf8("hello"))));
  // A copy with only the limit changed shows that the limit counts in equality.
  FullTextSearchQuery other = hello(1.5f);
  other.limit = 11;
  EXPECT_FALSE(a->query_equals(*SargableQuery::full_text_search(other)));
  // Comparing the query with itself also shows that equality has no shortcut for the same object.
  const auto nan = SargableQuery::full_text_search(hello(std::nanf("")));
  EXPECT_FALSE(nan->query_equals(*nan)) << "a NaN factor equals nothing";
}

// A range over a batch that starts inside its buffers (a slice) picks the rows whose values lie
// in it, over whole 64-bit words and a part word; with nulls in the batch, those are listed apart.
TEST(EvaluateQueryTest, PicksTheRowsOfASlicedBatch) {
  for (bool with_nulls : {false, true}) {
    SCOPED_TRACE(with_nulls ? "with nulls" : "no nulls");
    arrow::Int64Builder values;
    for (int64_t v = 0; v < 300; ++v) {
      // Makes 7, 57, 107, 157, 207 and 257 null. The first and last lie outside the queried range,
      // the other four inside it.
      if (with_nulls && v % 50 == 7) {
        values.append_null();
      } else {
        values.append(v);
      }
    }
    std::vector<uint64_t> ids(300);
    std::iota(ids.begin(), ids.end(), 0);
    auto batch = arrow::RecordBatch::make(
        training_schema(arrow::DataType::int64()),
        {values.finish().value(), arrow::UInt64Array::from_values(ids)});
    ASSERT_TRUE(batch.has_value());
    // Offset 5 is no multiple of 8, so the validity bits start in the middle of a byte; 290 rows
    // make four words of 64 and a rest of 34.
    const auto slice = batch->slice(5, 290);  // values 5 to 294
    // Selects values 20 to 230, which are slice rows 15 to 225: 211 rows without nulls, 207 with
    // them.
    auto q = SargableQuery::range(RangeBound::included(ScalarValue::int64(20)),
                                  RangeBound::excluded(ScalarValue::int64(231)));
    std::vector<int64_t> selected, nulls;
    // Both lists hold positions within the slice, not row ids: position 0 is the row with value 5.
    ASSERT_TRUE(evaluate_query(*q, slice, "value", selected, nulls).has_value());
    std::vector<int64_t> want_selected, want_nulls;
    for (int64_t row = 0; row < 290; ++row) {
      const int64_t v = row + 5;
      // Nullness is tested before the range, so a null row is expected among the nulls wherever it
      // lies, as row 2 (value 7) is.
      if (with_nulls && v % 50 == 7) {
        want_nulls.push_back(row);
      } else if (v >= 20 && v < 231) {
        want_selected.push_back(row);
      }
    }
    EXPECT_EQ(selected, want_selected);
    EXPECT_EQ(nulls, want_nulls);
  }
}

}  // namespace
}  // namespace torvo::index
