/*
 * Checks that JSON literals become arrays of the requested type and that values a type cannot hold
 * are refused with a parse error. The first test runs a table through array_from_json, validates
 * each result in full and compares its printed form; the second matches error kinds and message
 * text. The expected strings come from Array::to_string, so they change with the formatter as well
 * as with the parser.
 */
#include "platform/arrow/json_array.h"

#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/test_util.h"

namespace arrow::testing {
namespace {

TEST(JsonArrayTest, LiteralsMatchTheSampleOfEveryType) {
  // Each sample's own text form, read back as JSON, gives an equal array for the kinds whose
  // printed form is valid JSON.
  const struct {
    DataType type;
    std::string_view json;
    // This differs from the JSON where the type fixes the form: at scale 2 the string "1.5" prints
    // as 1.50 and the integer 7 as 7.00, and a struct member left out of its object prints as
    // null.
    std::string_view printed;
  } kCases[] = {
      {DataType::int8(), "[1, null, -128]", "[1, null, -128]"},
      {DataType::uint64(), "[18446744073709551615]", "[18446744073709551615]"},
      {DataType::float64(), "[1.5, \"NaN\", \"-Infinity\"]", "[1.5, nan, -inf]"},
      {DataType::float16(), "[0.5, 65504]", "[0.5, 65504]"},
      {DataType::decimal128(10, 2), "[\"1.5\", \"-0.01\", 7]", "[1.50, -0.01, 7.00]"},
      {DataType::decimal256(40, 0), "[\"-123456789012345678901234567890\"]",
       "[-123456789012345678901234567890]"},
      {DataType::utf8(), "[\"a\", null, \"\"]", "[\"a\", null, \"\"]"},
      {DataType::fixed_size_binary(2), "[\"ab\"]", "[\"ab\"]"},
      {DataType::interval(IntervalUnit::kMonthDayNano), "[[1, 2, 3]]", "[1m2d3ns]"},
      {DataType::list(DataType::int32()), "[[1, 2], null, []]", "[[1, 2], null, []]"},
      {DataType::fixed_size_list(DataType::utf8(), 2), "[[\"a\", null], null]",
       "[[\"a\", null], null]"},
      {DataType::struct_(
           {Field("x", DataType::int32(), true), Field("y", DataType::boolean(), true)}),
       "[{\"x\": 1}, null, {\"y\": true, \"x\": 2}]", "[{x: 1, y: null}, null, {x: 2, y: true}]"},
      {DataType::map(DataType::utf8(), DataType::int32()), "[[[\"k\", 1]], []]",
       "[[{key: \"k\", value: 1}], []]"},
      {DataType::dictionary(DataType::int16(), DataType::utf8()), "[\"b\", \"a\", null, \"b\"]",
       "[\"b\", \"a\", null, \"b\"]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type.to_string());
    ASSERT_OK_AND_ASSIGN(ArrayRef a, array_from_json(c.type, c.json));
    ASSERT_OK(a->validate_full());
    EXPECT_EQ(a->type(), c.type);
    EXPECT_EQ(a->to_string(), c.printed);
  }
  // to_string decodes the keys and so cannot show a value stored twice. The dictionary is read
  // directly here: three rows leave two entries, in order of first appearance.
  auto dict = json_array(DataType::dictionary(DataType::int16(), DataType::utf8()),
                         "[\"b\", \"a\", \"b\"]");
  EXPECT_EQ(dict->as<DictionaryArray>().dictionary()->to_string(), "[\"b\", \"a\"]");
}

TEST(JsonArrayTest, RefusesValuesThatDoNotFit) {
  // Int8 ends at 127, so 128 is the first value above its range.
  EXPECT_ARROW_ERROR(array_from_json(DataType::int8(), "[128]"), ArrowErrorKind::kParse,
                     "JSON value 128 does not fit type Int8");
  // Two fraction digits do not fit scale 1; the value is refused, not rounded.
  EXPECT_ARROW_ERROR(array_from_json(DataType::decimal128(5, 1), "[\"1.25\"]"),
                     ArrowErrorKind::kParse, "does not fit type Decimal128(5, 1)");
  EXPECT_ARROW_ERROR(array_from_json(DataType::fixed_size_list(DataType::int8(), 2), "[[1]]"),
                     ArrowErrorKind::kParse, "does not fit");
  EXPECT_ARROW_ERROR(array_from_json(DataType::utf8(), "[1"), ArrowErrorKind::kParse,
                     "not valid JSON");
}

}  // namespace
}  // namespace arrow::testing
