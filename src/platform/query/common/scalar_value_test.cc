/*
 * Checks that a scalar keeps its type, value and nullness on the way out of an array and back, and
 * that equality, hashing, ordering and text follow from type and value together. The round trip
 * drives from_array, to_array and to_array_of against one another over the sample arrays. The
 * later tests use hand-made scalars to pin single rules: typed nulls, NaN, decimals, bounds, mixed
 * types, copying of nested rows and dictionary key limits. The tests share no state, so they can
 * run in any order.
 */
#include "platform/query/common/scalar_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_map>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"

namespace query {
namespace {

using arrow::DataType;

// Every element of every type becomes a scalar and back, alone, repeated and all together.
TEST(ScalarValueTest, RoundTripsEveryTypeThroughArrays) {
  for (const auto& [name, array] : arrow::testing::sample_arrays()) {
    SCOPED_TRACE(name);
    std::vector<ScalarValue> scalars;
    // A dictionary key that points at a null value is a null scalar.
    auto nulls = array->logical_nulls();
    for (int64_t i = 0; i < array->length(); ++i) {
      ASSERT_OK_AND_ASSIGN(ScalarValue s, ScalarValue::from_array(*array, i));
      EXPECT_EQ(s.data_type(), array->type());
      // An array without nulls may give no null buffer at all, so has_value() has to come before
      // the dereference.
      EXPECT_EQ(s.is_null(), nulls.has_value() && nulls->is_null(i));
      ASSERT_OK_AND_ASSIGN(arrow::ArrayRef three, s.to_array(3));
      ASSERT_EQ(three->length(), 3);
      for (int64_t r = 0; r < 3; ++r) {
        // Rows are compared as one-element slices, so nested and dictionary kinds go through the
        // same check as flat ones.
        EXPECT_ARRAYS_EQUAL(array->slice(i, 1), three->slice(r, 1));
        ASSERT_OK_AND_ASSIGN(ScalarValue back, ScalarValue::from_array(*three, r));
        EXPECT_EQ(back, s);
        EXPECT_EQ(back.hash(), s.hash());
      }
      scalars.push_back(std::move(s));
    }
    ASSERT_OK_AND_ASSIGN(arrow::ArrayRef rebuilt, ScalarValue::to_array_of(scalars));
    EXPECT_ARRAYS_EQUAL(array, rebuilt);
    // Zero copies must still give an array, not an error. Reading scalars[0] requires every sample
    // array to have at least one element.
    ASSERT_OK_AND_ASSIGN(arrow::ArrayRef empty, scalars[0].to_array(0));
    EXPECT_EQ(empty->length(), 0);
  }
}

TEST(ScalarValueTest, Display) {
  struct Case {
    ScalarValue value;
    std::string_view text;
  };
  // The expected texts pin the less obvious cases: the largest uint64 would print as -1 if read as
  // signed, bytes print as two hex digits each, and the unscaled decimal 12345 with scale 2 prints
  // as 123.45.
  const Case cases[] = {
      {ScalarValue::int64(300), "300"},
      {ScalarValue::int64(-7), "-7"},
      {ScalarValue::from<arrow::UInt64Type>(18446744073709551615ull, DataType::uint64()),
       "18446744073709551615"},
      {ScalarValue::utf8("it's \"raw\""), "it's \"raw\""},
      {ScalarValue::binary(std::string("\x01\xff", 2)), "01ff"},
      {ScalarValue::boolean(true), "true"},
      {ScalarValue::float64(1.5), "1.5"},
      {ScalarValue::from<arrow::Decimal128Type>(12345, DataType::decimal128(10, 2)), "123.45"},
      {ScalarValue::int64(std::nullopt), "NULL"},
      {ScalarValue(), "NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.to_string(), c.text);
}

TEST(ScalarValueTest, EqualityAndHashAreByTypeAndValue) {
  std::unordered_map<ScalarValue, int> keys;
  // The first two keys are both the number 1 and the next two are both null; only their types keep
  // them apart, which is why five entries remain.
  keys[ScalarValue::int64(1)] = 1;
  keys[ScalarValue::from<arrow::Int32Type>(1, DataType::int32())] = 2;
  keys[ScalarValue::int64(std::nullopt)] = 3;
  keys[ScalarValue::utf8(std::nullopt)] = 4;
  keys[ScalarValue::float64(std::nan(""))] = 5;
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys.at(ScalarValue::int64(1)), 1);
  EXPECT_EQ(keys.at(ScalarValue::float64(std::nan(""))), 5);  // NaN finds itself
  EXPECT_EQ(keys.at(ScalarValue::utf8(std::nullopt)), 4);
  EXPECT_NE(ScalarValue::utf8("a"), ScalarValue::binary("a"));
}

TEST(ScalarValueTest, PartialCompareWithinOneType) {
  using O = std::partial_ordering;
  EXPECT_EQ(ScalarValue::int64(1).partial_compare(ScalarValue::int64(2)), O::less);
  EXPECT_EQ(ScalarValue::utf8("b").partial_compare(ScalarValue::utf8("a")), O::greater);
  // A null's fixed bytes read as zero, so comparing them without looking at validity would put 0
  // above -5 and give greater.
  EXPECT_EQ(ScalarValue::int64(std::nullopt).partial_compare(ScalarValue::int64(-5)), O::less);
  // Unlike ==, which goes by bits, ordering treats NaN numerically: the optional is engaged and
  // holds unordered, which is distinct from the nullopt for mismatched types below.
  EXPECT_EQ(ScalarValue::float64(std::nan("")).partial_compare(ScalarValue::float64(1)),
            O::unordered);
  auto d = [](int64_t v) {
    return ScalarValue::from<arrow::Decimal128Type>(v, DataType::decimal128(10, 2));
  };
  // With scale 2 these are -1.00 and 0.05, so the comparison must respect the sign of the 128-bit
  // value.
  EXPECT_EQ(d(-100).partial_compare(d(5)), O::less);
  EXPECT_EQ(ScalarValue::int64(1).partial_compare(ScalarValue::float64(1)), std::nullopt);
}

TEST(ScalarValueTest, TypedNulls) {
  ASSERT_OK_AND_ASSIGN(ScalarValue list_null,
                       ScalarValue::null_of(DataType::list(DataType::int32())));
  EXPECT_TRUE(list_null.is_null());
  ASSERT_OK_AND_ASSIGN(arrow::ArrayRef nulls, list_null.to_array(4));
  EXPECT_EQ(nulls->null_count(), 4);
  auto view = ScalarValue::null_of(DataType::utf8_view());
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().kind(), QueryErrorKind::kNotImplemented);
}

TEST(ScalarValueTest, ElementAccessIsChecked) {
  auto ints = arrow::testing::json_array(DataType::int64(), "[1, 2]");
  // Valid indexes are 0 and 1, so 2 is the first one past the end.
  auto r = ScalarValue::from_array(*ints, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Internal error: index 2 out of bounds for an array of 2 rows");
  auto mixed = ScalarValue::to_array_of(
      std::vector<ScalarValue>{ScalarValue::int64(1), ScalarValue::utf8("x")});
  ASSERT_FALSE(mixed.has_value());
}

// A nested element is copied out, so a scalar never pins the buffers of a large batch.
TEST(ScalarValueTest, NestedElementsDoNotKeepTheSourceAlive) {
  std::string json = "[";
  for (int i = 0; i < 10000; ++i) json += (i ? ", " : "") + std::string("[1, 2, 3]");
  json += "]";
  auto lists = arrow::testing::json_array(DataType::list(DataType::int64()), json);
  ASSERT_OK_AND_ASSIGN(ScalarValue s, ScalarValue::from_array(*lists, 5000));
  // The source holds 10000 * 3 * 8 = 240000 bytes of list values while one row needs 24, so a
  // scalar that counted the shared buffers would far exceed this limit.
  EXPECT_LT(s.heap_size(), 4096u);
  EXPECT_EQ(s.to_string(), s.one_row()->to_string());
}

TEST(ScalarValueTest, DictionaryArraysShareEntries) {
  ASSERT_OK_AND_ASSIGN(ScalarValue s,
                       ScalarValue::dictionary(DataType::int8(), ScalarValue::utf8("x")));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayRef many, s.to_array(8192));  // one entry, all keys 0
  ASSERT_EQ(many->length(), 8192);
  ASSERT_OK_AND_ASSIGN(ScalarValue back, ScalarValue::from_array(*many, 8191));
  EXPECT_EQ(back, s);
  std::vector<ScalarValue> distinct;
  // Int8 keys reach only 127, so at most 128 distinct entries (0 to 127) can be addressed and 300
  // must be refused, not wrapped.
  for (int i = 0; i < 300; ++i) {
    ASSERT_OK_AND_ASSIGN(
        ScalarValue d,
        ScalarValue::dictionary(DataType::int8(), ScalarValue::utf8(std::to_string(i))));
    distinct.push_back(std::move(d));
  }
  auto overflow = ScalarValue::to_array_of(distinct);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().to_string(),
            "Execution error: 300 distinct values do not fit the keys of Dictionary(Int8, Utf8)");
}

}  // namespace
}  // namespace query
