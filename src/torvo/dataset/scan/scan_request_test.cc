/*
 * Checks the request setters by driving them against a two-row in-memory table and reading back
 * what they stored or refused. The vector tests go through a fixture whose request lives for the
 * whole test, so a later call meets what an earlier one left; that is how a refused query is shown
 * to change nothing. Full-text and Substrait setters are held to the same request state, while the
 * type helpers and the planned filter are tested on plain values without a table. One test also
 * plans a scan, tying the stored query to the plan it leads to.
 */
#include "torvo/dataset/scan/scan_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/elementwise/cast.h"
#include "platform/query/exec/plan.h"
#include "torvo/dataset/table_test_util.h"

namespace torvo::scan {
namespace {

using arrow::DataType;
using ::testing::HasSubstr;

// An empty list is allowed and gives a zero-length array, which the case of an empty query vector
// relies on.
arrow::ArrayRef floats(std::vector<float> values) {
  return arrow::Float32Array::from_values(std::span<const float>(values));
}

// The number of lists follows from the values: 16 floats with dim 8 make two vectors.
arrow::ArrayRef vectors(arrow::ArrayRef values, int32_t dim) {
  return *arrow::FixedSizeListArray::make(arrow::Field("item", values->type(), true), dim, values);
}

// Lists of float values, one list per entry.
arrow::ArrayRef float_lists(const std::vector<std::vector<float>>& lists) {
  // Values go into the child builder first, and append(true) then closes them off as one list.
  // Lists of 8, 7 and 8 values therefore get the offsets 0, 8, 15 and 23, and lengths may differ,
  // which a fixed-size list could not express.
  arrow::ListBuilder builder(std::make_unique<arrow::Float32Builder>());
  for (const auto& list : lists) {
    for (float v : list) builder.values_as<arrow::Float32Builder>().append(v);
    builder.append(true);
  }
  return *builder.finish();
}

// Consecutive values make positions traceable after flattening or slicing: seq(8, 10) is 10 to 17.
std::vector<float> seq(size_t n, float start = 0) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = start + static_cast<float>(i);
  return out;
}

// Two rows: vec (8 Float32), half (4 Float16), bytes (4 UInt8), multi (lists of 8-Float32
// vectors), text, plain (Float32).
class ScanRequestTest : public ::testing::Test {
 protected:
  // Each column has to come to exactly two rows, because the batch below is given its row count by
  // hand: 16 values in vectors of 8, or 8 values in vectors of 4. A fatal failure here keeps the
  // test body from running, so tests may use dataset_ without checking it.
  void SetUp() override {
    auto half = *arrow::compute::cast(floats(seq(8)), DataType::float16());
    auto bytes = arrow::UInt8Array::from_values(std::vector<uint8_t>(8, 1));
    // Three builders are nested: lists, vectors of 8, floats. The inner append has to close the
    // vector before the outer one closes the row; each row ends up as a list holding one vector.
    arrow::ListBuilder multi(std::make_unique<arrow::FixedSizeListBuilder>(
        std::make_unique<arrow::Float32Builder>(), 8));
    for (int row = 0; row < 2; ++row) {
      auto& fsl = multi.values_as<arrow::FixedSizeListBuilder>();
      for (float v : seq(8)) fsl.values_as<arrow::Float32Builder>().append(v);
      fsl.append(true);
      multi.append(true);
    }
    std::vector<arrow::ArrayRef> columns = {vectors(floats(seq(16)), 8),
                                            vectors(half, 4),
                                            vectors(bytes, 4),
                                            *multi.finish(),
                                            arrow::StringArray::from_values({"a", "b"}),
                                            floats({1, 2})};
    std::vector<arrow::Field> fields;
    // Paired with the columns by position, so the two lists must keep the same order and length.
    const char* names[] = {"vec", "half", "bytes", "multi", "text", "plain"};
    for (size_t i = 0; i < columns.size(); ++i) {
      fields.emplace_back(names[i], columns[i]->type(), true);
    }
    auto batch = arrow::RecordBatch::make_unchecked(arrow::Schema::make(std::move(fields)),
                                                    std::move(columns), 2);
    ASSERT_TRUE(table_.append({batch}).has_value());
    auto ds = table_.open();
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    dataset_ = *ds;
  }

  // Works on the fixture's own request, so successive calls in a test replace or keep the same
  // stored query.
  Result<void> set(const std::string& column, const arrow::ArrayRef& key, size_t k = 5) {
    return set_vector_query(request_, *dataset_, column, key, k);
  }

  // Declared before dataset_, so it is destroyed after the dataset opened from it.
  testing::TestTable table_ = testing::memory_table("scan-request");
  std::shared_ptr<Dataset> dataset_;
  ScanRequest request_;
};

// The key has the column's dimension and element type already, so nothing is converted; beyond
// column, key and k, the fields show the defaults of a new query.
TEST_F(ScanRequestTest, StoresTheQueryWithItsDefaults) {
  ASSERT_TRUE(set("vec", floats(seq(8)), 1).has_value());
  ASSERT_TRUE(request_.nearest.has_value());
  const Query& q = *request_.nearest;
  EXPECT_EQ(q.column, "vec");
  EXPECT_EQ(q.k, 1u);
  EXPECT_EQ(q.key->length(), 8);
  EXPECT_EQ(q.minimum_nprobes, 1u);
  EXPECT_TRUE(q.use_index);
  EXPECT_EQ(q.dist_q_c, 0.0f);
  // Tests whether each optional is present, not its value: a bound set to 0 would fail here too.
  EXPECT_FALSE(q.lower_bound || q.upper_bound || q.maximum_nprobes || q.ef || q.refine_factor ||
               q.metric_type);
  // Without a vector index the scan computes every row's distance.
  auto plan = plan_scan(dataset_, request_);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // The metric is unset in the query, yet the plan names l2: planning supplies it.
  EXPECT_NE(query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault)
                .find("KNNVectorDistance: metric=l2"),
            std::string::npos);
}

TEST_F(ScanRequestTest, RefusedQueriesLeaveTheRequestAsItWas) {
  // The first query differs from the cases below in both key (1 to 8, not from 0) and k (3, not 5
  // or 0), so an overwrite by a refused one would show.
  ASSERT_TRUE(set("vec", floats(seq(8, 1)), 3).has_value());
  const arrow::ArrayRef kept_key = request_.nearest->key;
  struct Case {
    const char* name;
    std::string column;
    arrow::ArrayRef key;
    size_t k;
    TorvoErrorKind kind;
    std::string text;
  };
  // Each case passes the checks that come before the one it aims at. The first breaks two rules
  // and fixes their order: k is refused before the column is looked up. The short second list gets
  // past the first list of 8 and fails on its 7. The fixed-size lists of 4 hold 8 values in all,
  // so they are refused only because the list size, not the total, is compared with the dimension.
  // Four floats fit the byte column's dimension and so reach the element type check.
  const std::vector<Case> cases = {
      {"k 0 before the column", "missing", floats(seq(8)), 0, TorvoErrorKind::kInvalidInput,
       "k must be positive"},
      {"empty", "vec", floats({}), 5, TorvoErrorKind::kInvalidInput,
       "Query vector must have non-zero length"},
      {"missing column", "missing", floats(seq(8)), 5, TorvoErrorKind::kIndex,
       "column missing does not exist in schema"},
      {"not a vector", "plain", floats(seq(8)), 5, TorvoErrorKind::kInvalidInput,
       "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but Float32"},
      {"short", "vec", floats(seq(4)), 5, TorvoErrorKind::kInvalidInput,
       "query dim(4) doesn't match the column vec vector dim(8)"},
      {"multivector on plain vectors", "vec", vectors(floats(seq(16)), 8), 5,
       TorvoErrorKind::kInvalidInput, "Query is multivector but column vec("},
      {"second list short", "multi", float_lists({seq(8), seq(7), seq(8)}), 5,
       TorvoErrorKind::kInvalidInput, "query dim(7) doesn't match the column multi vector dim(8)"},
      {"fixed-size lists of 4", "multi", vectors(floats(seq(8)), 4), 5,
       TorvoErrorKind::kInvalidInput, "query dim(4) doesn't match the column multi vector dim(8)"},
      {"floats on bytes", "bytes", floats(seq(4)), 5, TorvoErrorKind::kInvalidInput,
       "Column bytes has element type UInt8 and the query vector is Float32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = set(c.column, c.key, c.k);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_THAT(r.error().to_string(), HasSubstr(c.text));
    // Fatal, since the next lines dereference the query.
    ASSERT_TRUE(request_.nearest.has_value());
    EXPECT_EQ(request_.nearest->key, kept_key);
    EXPECT_EQ(request_.nearest->k, 3u);
  }
  // The table's case matches this message up to the column's type; this matches what follows the
  // type.
  auto multi = set("vec", vectors(floats(seq(16)), 8));
  EXPECT_THAT(multi.error().to_string(), HasSubstr(")is not multivector"));
  // A missing column names the schema in its display form, one field a line, as the index
  // lookups of the same column do.
  std::string text;
  for (const auto& f : dataset_->manifest().schema.fields) text += f.to_string() + "\n";
  EXPECT_THAT(set("missing", floats(seq(8)), 5).error().to_string(),
              HasSubstr("column missing does not exist in schema " + text));
}

TEST_F(ScanRequestTest, MultivectorQueriesAreFlattenedAndFloatsConverted) {
  ASSERT_TRUE(set("multi", float_lists({seq(8), seq(8, 10), seq(8, 20)})).has_value());
  // Three lists of 8 become one run of 24 values, so the value at 8 is the first of the second
  // list, 10. The number of vectors is no longer stored, but follows from length and dimension.
  EXPECT_EQ(request_.nearest->key->length(), 24);
  EXPECT_EQ(request_.nearest->key->type(), DataType::float32());
  EXPECT_EQ(request_.nearest->key->as<arrow::Float32Array>().value(8), 10.0f);

  // A slice of a fixed-size-list query keeps only its own vectors.
  auto sliced = vectors(floats(seq(24)), 8)->slice(1, 2);
  // Skipping one vector of 8 puts the first kept value at 8, and two vectors leave 16 values.
  // Taking the child values without the slice's offset would give 24 values starting at 0.
  ASSERT_TRUE(set("multi", sliced).has_value());
  EXPECT_EQ(request_.nearest->key->length(), 16);
  EXPECT_EQ(request_.nearest->key->as<arrow::Float32Array>().value(0), 8.0f);

  // One plain vector of the right length, differing from the column only in float width, so it is
  // cast to Float16 rather than refused as the floats on bytes are.
  ASSERT_TRUE(set("half", floats({1, 2, 3, 4})).has_value());
  EXPECT_EQ(request_.nearest->key->type(), DataType::float16());
  EXPECT_EQ(request_.nearest->key->length(), 4);
}

TEST_F(ScanRequestTest, FragmentScansNeedPrefilter) {
  // Naming even all the fragments counts as a fragment scan: the check asks only whether the list
  // is set.
  request_.fragments = *dataset_->manifest().fragments;
  auto r = set("vec", floats(seq(8)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kNotSupported);
  EXPECT_THAT(r.error().to_string(),
              HasSubstr("This operation is not supported for fragment scan"));
  // The fragments stay set, so prefilter alone makes the difference.
  request_.prefilter = true;
  EXPECT_TRUE(set("vec", floats(seq(8))).has_value());
}

TEST_F(ScanRequestTest, FullTextQueriesNameExistingColumns) {
  using index::BooleanQuery;
  using index::FtsQuery;
  using index::MatchQuery;
  // The phrase names no column and adds nothing to the names collected, so only "text" is looked
  // up.
  BooleanQuery ok{{FtsQuery(MatchQuery::from_text("a", "text"))},
                  {FtsQuery(index::PhraseQuery{std::nullopt, "a b", 0})},
                  {}};
  ASSERT_TRUE(set_full_text_query(request_, *dataset_,
                                  index::FullTextSearchQuery{FtsQuery(ok), 10, std::nullopt})
                  .has_value());
  ASSERT_TRUE(request_.full_text_query.has_value());
  EXPECT_EQ(request_.full_text_query->limit, 10);

  // The unknown column sits inside a nested query, so it is found only if the boolean query's
  // lists are walked. Its limit of 5 differs from the stored 10 to reveal an overwrite.
  BooleanQuery bad{{}, {FtsQuery(MatchQuery::from_text("a", "nope"))}, {}};
  auto r = set_full_text_query(request_, *dataset_,
                               index::FullTextSearchQuery{FtsQuery(bad), 5, std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().to_string(), HasSubstr("Column nope not found"));
  EXPECT_EQ(request_.full_text_query->limit, 10);  // unchanged

  // No column named: nothing to check.
  ScanRequest fresh;
  EXPECT_TRUE(set_full_text_query(
                  fresh, *dataset_,
                  index::FullTextSearchQuery{FtsQuery(MatchQuery::from_text("a", std::nullopt)),
                                             std::nullopt, std::nullopt})
                  .has_value());
}

TEST(VectorTypeTest, ElementTypesAndDimensions) {
  const DataType f32_8 = DataType::fixed_size_list(DataType::float32(), 8);
  struct Case {
    DataType type;
    // None marks a type that must be refused; only then is the error text compared, as a
    // substring.
    std::optional<DataType> element;
    std::string error;
  };
  // A list is a vector column only when its items are fixed-size lists, and a large list is
  // refused even then. For a list of plain floats the error names the item type, Float32, not the
  // list.
  const std::vector<Case> cases = {
      {f32_8, DataType::float32(), ""},
      {DataType::fixed_size_list(DataType::uint8(), 4), DataType::uint8(), ""},
      {DataType::fixed_size_list(DataType::int8(), 4), DataType::int8(), ""},
      {DataType::list(DataType::fixed_size_list(DataType::float16(), 4)), DataType::float16(), ""},
      {DataType::fixed_size_list(DataType::int32(), 4), std::nullopt,
       "vector element is not expected type (Float16/Float32/Float64 or UInt8): Int32"},
      {DataType::float32(), std::nullopt, "but Float32"},
      {DataType::list(DataType::float32()), std::nullopt, "but Float32"},
      {DataType::large_list(f32_8), std::nullopt, "but LargeList"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.to_string());
    auto element = vector_element_type(c.type);
    if (c.element) {
      ASSERT_TRUE(element.has_value()) << element.error().to_string();
      EXPECT_EQ(*element, *c.element);
    } else {
      ASSERT_FALSE(element.has_value());
      EXPECT_THAT(element.error().to_string(), HasSubstr(c.error));
    }
  }
  // For a multivector column the dimension is the inner list's size, as the outer list's length
  // varies by row.
  EXPECT_EQ(*vector_dimension(f32_8), 8u);
  EXPECT_EQ(*vector_dimension(DataType::list(DataType::fixed_size_list(DataType::float32(), 4))),
            4u);
}

TEST(PlannedFilterTest, DroppingTheIndexPartRefinesWithTheWholeFilter) {
  PlannedFilter filter;
  // Two different expressions, so that the refine part being replaced by the whole filter can be
  // seen.
  filter.full_expr = query::col("a");
  filter.refine_expr = query::col("b");
  filter.index_expr = index::ScalarIndexExpr{};
  Query q;
  q.column = "vec";
  filter.search_filter = q;
  // Both accessors read one variant, so holding a vector search means the full-text one is none.
  EXPECT_EQ(filter.vector_search_filter()->column, "vec");
  EXPECT_FALSE(filter.full_text_search_filter().has_value());
  filter.drop_index_part();
  EXPECT_FALSE(filter.index_expr.has_value());
  EXPECT_EQ(filter.refine_expr, filter.full_expr);
  EXPECT_TRUE(filter.refine_only);
  // The empty plan stays empty but for its mark.
  PlannedFilter empty;
  empty.drop_index_part();
  EXPECT_FALSE(empty.refine_expr.has_value());
  EXPECT_FALSE(empty.full_expr.has_value());
  // A refine-only plan of a filter: applied to the rows whole, no index part.
  const auto made = PlannedFilter::refine_only_of(query::col("c"));
  EXPECT_TRUE(made.refine_only);
  EXPECT_FALSE(made.index_expr.has_value());
  ASSERT_TRUE(made.refine_expr.has_value() && made.full_expr.has_value());
  EXPECT_EQ((*made.refine_expr)->to_string(), "c");
  EXPECT_EQ((*made.full_expr)->to_string(), "c");
}

TEST(ScanRequestSubstraitTest, ReplacesTheFilter) {
  ScanRequest request;
  // All three other forms are set at once, so that leaving any one of them in place would fail.
  request.filter = "x > 1";
  request.filter_expr = query::col("x");
  request.shaped_filter = std::make_shared<const FilterShape>(*filter_shape("x > 1"));
  // The explicit length makes the string from a byte count instead of reading up to a terminator,
  // as binary content needs.
  set_substrait_filter(request, std::string("\x01\x02", 2));
  EXPECT_FALSE(request.filter.has_value());
  EXPECT_FALSE(request.filter_expr.has_value());
  EXPECT_EQ(request.shaped_filter, nullptr);
  EXPECT_EQ(request.substrait_filter, std::string("\x01\x02", 2));
}

}  // namespace
}  // namespace torvo::scan
