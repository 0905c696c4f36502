// Arrow arrays -> DataBlock -> Arrow arrays, for every type the block model takes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/elementwise/cast.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"
#include "torvo/encoding/data_block.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::Field;
using arrow::testing::json_array;
using testing::stat_of;
using testing::values_of;

// One parameter of the RoundTrip suite: a type, and its rows written as JSON.
struct TypeCase {
  // It becomes the suffix of the generated test's name, so it must be unique in the list and hold
  // only letters, digits and underscores.
  std::string name;
  DataType type;
  // Eight or more values with nulls at the start, in the middle and at the end.
  std::string json;
};

// Each case has exactly eight rows with nulls at rows 0, 3 and 7, and RoundTrip relies on those
// positions: it takes rows 1 and 2 as its input without nulls, and rows 0 and 3 as its all-null
// one. A new case must keep that layout. Nulls inside a list or struct row may sit anywhere.
std::vector<TypeCase> type_cases() {
  using arrow::IntervalUnit;
  using arrow::TimeUnit;
  // Two nullable fields of different shapes, fixed width and variable width. The type is used
  // alone and again as a field of StructOfStructAndList.
  const DataType point =
      DataType::struct_({Field("a", DataType::int32(), true), Field("b", DataType::utf8(), true)});
  // Where the type allows, the rows include its extremes and an empty string. The Int64 values are
  // 2^53 + 1 and its negative, which a double cannot represent, so a detour through floating point
  // would show up as a changed last digit.
  return {
      {"Boolean", DataType::boolean(), "[null, true, false, null, true, true, false, null]"},
      {"Int8", DataType::int8(), "[null, -128, 127, null, 0, 1, -1, null]"},
      {"Int16", DataType::int16(), "[null, -32768, 32767, null, 0, 1, -1, null]"},
      {"Int32", DataType::int32(), "[null, -2147483648, 2147483647, null, 0, 1, -1, null]"},
      {"Int64", DataType::int64(),
       "[null, -9007199254740993, 9007199254740993, null, 0, 1, -1, null]"},
      {"UInt8", DataType::uint8(), "[null, 255, 0, null, 1, 2, 3, null]"},
      {"UInt16", DataType::uint16(), "[null, 65535, 0, null, 1, 2, 3, null]"},
      {"UInt32", DataType::uint32(), "[null, 4294967295, 0, null, 1, 2, 3, null]"},
      {"UInt64", DataType::uint64(), "[null, 18446744073709551615, 0, null, 1, 2, 3, null]"},
      {"Float16", DataType::float16(), "[null, 1.5, -2.0, null, 0.0, 65504.0, 0.25, null]"},
      {"Float32", DataType::float32(), "[null, 1.5, -2.0, null, 0.0, 3.25, 1e30, null]"},
      {"Float64", DataType::float64(), "[null, 1.5, -2.0, null, 0.0, 3.25, 1e300, null]"},
      {"Date32", DataType::date32(), "[null, 0, 19000, null, -1, 1, 2, null]"},
      {"Date64", DataType::date64(), "[null, 0, 86400000, null, -86400000, 1, 2, null]"},
      {"Timestamp", DataType::timestamp(TimeUnit::kMicrosecond, "UTC"),
       "[null, 0, 1700000000000000, null, -1, 1, 2, null]"},
      {"Time32", DataType::time32(TimeUnit::kMillisecond), "[null, 0, 1000, null, 5, 6, 7, null]"},
      {"Time64", DataType::time64(TimeUnit::kNanosecond), "[null, 0, 1000, null, 5, 6, 7, null]"},
      {"Duration", DataType::duration(TimeUnit::kSecond), "[null, 0, -5, null, 5, 6, 7, null]"},
      {"IntervalYearMonth", DataType::interval(IntervalUnit::kYearMonth),
       "[null, 0, 13, null, -2, 1, 2, null]"},
      {"IntervalDayTime", DataType::interval(IntervalUnit::kDayTime),
       "[null, [1, 2], [0, 0], null, [-1, 5], [3, 4], [5, 6], null]"},
      {"IntervalMonthDayNano", DataType::interval(IntervalUnit::kMonthDayNano),
       "[null, [1, 2, 3], [0, 0, 0], null, [-1, 5, 9], [3, 4, 5], [5, 6, 7], null]"},
      {"Decimal128", DataType::decimal128(10, 2),
       "[null, \"1.25\", \"-3.50\", null, \"0\", \"99999999.99\", \"2\", null]"},
      {"Decimal256", DataType::decimal256(40, 3),
       "[null, \"1.250\", \"-3.5\", null, \"0\", \"7\", \"2\", null]"},
      {"FixedSizeBinary", DataType::fixed_size_binary(3),
       "[null, \"abc\", \"xyz\", null, \"000\", \"a b\", \"zzz\", null]"},
      {"Utf8", DataType::utf8(),
       "[null, \"hello\", \"\", null, \"w\\u00f6rld\", \"a\", \"bc\", null]"},
      {"LargeUtf8", DataType::large_utf8(),
       "[null, \"hello\", \"\", null, \"w\\u00f6rld\", \"a\", \"bc\", null]"},
      {"Binary", DataType::binary(), "[null, \"hello\", \"\", null, \"x\", \"a\", \"bc\", null]"},
      {"LargeBinary", DataType::large_binary(),
       "[null, \"hello\", \"\", null, \"x\", \"a\", \"bc\", null]"},
      {"FixedSizeListInt32", DataType::fixed_size_list(DataType::int32(), 2),
       "[null, [1, 2], [3, null], null, [null, null], [5, 6], [7, 8], null]"},
      {"FixedSizeListUtf8", DataType::fixed_size_list(DataType::utf8(), 2),
       "[null, [\"a\", \"bb\"], [null, \"c\"], null, [\"\", \"d\"], [\"e\", \"f\"], [\"g\", null], "
       "null]"},
      {"FixedSizeListOfFixedSizeList",
       DataType::fixed_size_list(DataType::fixed_size_list(DataType::float32(), 2), 2),
       "[null, [[1, 2], [3, 4]], [null, [5, null]], null, [[1, 1], [2, 2]], [[0, 0], [0, 0]], "
       "[[9, 9], [9, 9]], null]"},
      {"Struct", point,
       "[null, {\"a\": 1, \"b\": \"x\"}, {\"a\": null, \"b\": \"y\"}, null, {\"a\": 3, \"b\": "
       "null}, "
       "{\"a\": 4, \"b\": \"z\"}, {\"a\": 5, \"b\": \"\"}, null]"},
      {"StructOfStructAndList",
       DataType::struct_({Field("p", point, true),
                          Field("v", DataType::fixed_size_list(DataType::float64(), 2), true)}),
       "[null, {\"p\": {\"a\": 1, \"b\": \"x\"}, \"v\": [1, 2]}, {\"p\": null, \"v\": null}, null, "
       "{\"p\": {\"a\": 2, \"b\": \"q\"}, \"v\": [3, null]}, {\"p\": null, \"v\": [5, 6]}, "
       "{\"p\": {\"a\": null, \"b\": null}, \"v\": [7, 8]}, null]"},
      {"DictionaryInt8Utf8", DataType::dictionary(DataType::int8(), DataType::utf8()),
       "[null, \"a\", \"b\", null, \"a\", \"c\", \"b\", null]"},
      {"DictionaryUInt16Int64", DataType::dictionary(DataType::uint16(), DataType::int64()),
       "[null, 10, 20, null, 10, 30, 20, null]"},
      {"DictionaryInt32LargeUtf8", DataType::dictionary(DataType::int32(), DataType::large_utf8()),
       "[null, \"a\", \"b\", null, \"a\", \"c\", \"b\", null]"},
  };
}

// Dictionary arrays compare by their decoded values: the round trip may re-index them.
ArrayRef decoded(const ArrayRef& array) {
  // Arrays of other types are returned as they are, so callers can pass both sides of a comparison
  // through here without looking at the type.
  if (!array->type().is_dictionary()) return array;
  auto plain = arrow::compute::cast(array, array->type().dictionary_value_type());
  EXPECT_TRUE(plain.has_value()) << plain.error().to_string();
  return *plain;
}

// Joins the inputs in two ways and compares the results: Arrow's own concat gives the expected
// array, and from_arrow_arrays followed by into_array_data gives the actual one. The ASSERT macros
// return from this helper only, so after one failed input the calling test still goes on to its
// next.
void expect_round_trip(std::vector<ArrayRef> inputs, const DataType& type, bool validate,
                       BlockRules rules) {
  uint64_t total = 0;
  for (const auto& a : inputs) total += static_cast<uint64_t>(a->length());
  // An empty list carries no type for concat to work with, so the expected array is then built
  // from the type argument.
  ArrayRef expected =
      inputs.empty() ? arrow::new_empty_array(type) : *arrow::compute::concat(inputs);
  ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_arrays(inputs, total, rules));
  // The count has to be read here, because the next step moves the block away.
  EXPECT_EQ(block.num_values(), total);
  ASSERT_OK_AND_ASSIGN(auto data, into_array_data(std::move(block), type, validate));
  ArrayRef actual = arrow::make_array(data);
  // The full check is made by the test itself, so that a malformed array is also caught in the
  // runs where into_array_data was told not to validate.
  ASSERT_OK(actual->validate_full());
  // The declared type must come back exactly, dictionary key type included. This needs its own
  // check because the comparison below decodes dictionaries and would not notice a different key
  // type.
  EXPECT_TRUE(actual->type() == type) << actual->type().to_string();
  EXPECT_ARRAYS_EQUAL(decoded(expected), decoded(actual));
}

// The fixture has no state; it only ties the TypeCase parameter to the test.
class RoundTrip : public ::testing::TestWithParam<TypeCase> {};

// Runs eight shapes of input for each type under three combinations of settings. The shapes matter
// because slices leave offsets, validity bits and child arrays starting in the middle of their
// buffers.
TEST_P(RoundTrip, WholeSlicedSplitEmptyAndAllNull) {
  const TypeCase& c = GetParam();
  const ArrayRef full = json_array(c.type, c.json);
  const int64_t n = full->length();
  // The slices below use fixed positions up to row 4 and lengths such as n - 4, so a shorter case
  // would give ranges that do not mean what they are meant to.
  ASSERT_GE(n, 8);
  SCOPED_TRACE(c.name);
  // The page rules run only with validation on; the structural rules run both ways.
  for (auto [validate, rules] :
       {std::pair{true, BlockRules::kStructural}, std::pair{false, BlockRules::kStructural},
        std::pair{true, BlockRules::kPage2_0}}) {
    SCOPED_TRACE(validate ? "validated" : "unvalidated");
    SCOPED_TRACE(rules == BlockRules::kPage2_0 ? "2.0 page rules" : "structural rules");
    expect_round_trip({full}, c.type, validate, rules);
    // A slice whose offsets, bits and children start mid-buffer.
    expect_round_trip({full->slice(1, n - 3)}, c.type, validate, rules);
    // Several arrays (each sliced differently) joined into one block.
    expect_round_trip({full->slice(0, 3), full->slice(3, 1), full->slice(4, n - 4)}, c.type,
                      validate, rules);
    // No nulls at all.
    expect_round_trip({full->slice(1, 2)}, c.type, validate, rules);
    // Empty and all-null inputs.
    expect_round_trip({full->slice(2, 0)}, c.type, validate, rules);
    // No arrays at all: the total is 0, and only the type argument tells into_array_data what to
    // build.
    expect_round_trip({}, c.type, validate, rules);
    expect_round_trip({arrow::new_null_array(c.type, 5)}, c.type, validate, rules);
    // Rows 0 and 3 are both null, so two one-row arrays join into an input with no value in it.
    expect_round_trip({full->slice(0, 1), full->slice(3, 1)}, c.type, validate, rules);
  }
}

// The generator lambda names each instance after its TypeCase, so a failure shows the type and not
// an index.
INSTANTIATE_TEST_SUITE_P(EveryType, RoundTrip, ::testing::ValuesIn(type_cases()),
                         [](const auto& info) { return info.param.name; });

// Covers three ways in which kPage2_0 differs from the default rules: no statistics, dictionaries
// appended one after another with a null value at the end, and a refusal where the keys cannot
// reach that null.
TEST(FromArrow, PageRulesKeepNoStatisticsAndAppendTheDictionaryNull) {
  const ArrayRef ints = json_array(DataType::int32(), "[1, 2, 300]");
  EXPECT_TRUE(from_arrow_array(ints)->get_stat(Stat::kBitWidth).has_value());
  EXPECT_FALSE(from_arrow_array(ints, BlockRules::kPage2_0)->get_stat(Stat::kBitWidth));

  // Each array's keys move past the dictionaries before it; the null row points at a null
  // value appended after them all.
  const DataType type = DataType::dictionary(DataType::uint8(), DataType::utf8());
  // The first array has the dictionary [a] and the second [b, a]. Appended, they give a, b, a,
  // null: the second array's keys 0 and 1 move up by one to 1 and 2, and the null row gets 3. The
  // repeated "a" is stored twice, which is why the expected indices are 0, 3, 1, 2.
  const ArrayRef first = json_array(type, R"(["a", null])");
  const ArrayRef second = json_array(type, R"(["b", "a"])");
  ASSERT_OK_AND_ASSIGN(DataBlock block,
                       from_arrow_arrays(std::vector{first, second}, 4, BlockRules::kPage2_0));
  const auto* dict = block.as_dictionary();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(values_of<uint8_t>(dict->indices.data), (std::vector<uint8_t>{0, 3, 1, 2}));
  // Asking for plain Utf8 makes the conversion expand the dictionary, so this checks that the
  // shifted keys still select the right strings.
  ASSERT_OK_AND_ASSIGN(auto back, into_array_data(std::move(block), DataType::utf8(), true));
  EXPECT_ARRAYS_EQUAL(json_array(DataType::utf8(), R"(["a", null, "b", "a"])"),
                      arrow::make_array(back));

  // 128 values and a null need key 128, which Int8 keys cannot hold.
  std::string json = "[";
  for (int i = 0; i < 128; ++i) json += (i ? ", \"v" : "\"v") + std::to_string(i) + "\"";
  const ArrayRef full =
      json_array(DataType::dictionary(DataType::int8(), DataType::utf8()), json + ", null]");
  // The structural rules accept this same shape of input by widening the indices to 32 bits, as
  // DictionaryNullIndexBeyondEightBitKeysWidensToThirtyTwo shows. The page rules report an error
  // instead.
  auto refused = from_arrow_array(full, BlockRules::kPage2_0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("does not fit keys of type"), std::string::npos)
      << refused.error().to_string();
}

// Slices of one dictionary array (batches cut from one column) share its dictionary: the page
// stores it once, however many slices it gathers, and keeps their keys.
TEST(FromArrow, PageRulesStoreADictionaryTheArraysShareOnce) {
  std::string json = "[";
  // 400 rows cycle through 200 distinct strings, so each string is used twice and the UInt8 keys
  // have room left for the null.
  for (int i = 0; i < 400; ++i) json += fmt::format("{}\"v{}\"", i ? ", " : "", i % 200);
  const ArrayRef column =
      json_array(DataType::dictionary(DataType::uint8(), DataType::utf8()), json + ", null]");
  std::vector<ArrayRef> slices;
  // 401 rows in steps of 7 make 58 slices, the last one holding only 2 rows, hence the min. Were
  // the dictionary appended once per slice, 58 * 200 = 11600 values would be far beyond what UInt8
  // keys can address.
  for (int64_t at = 0; at < column->length(); at += 7) {
    slices.push_back(column->slice(at, std::min<int64_t>(7, column->length() - at)));
  }
  ASSERT_OK_AND_ASSIGN(DataBlock block,
                       from_arrow_arrays(slices, static_cast<uint64_t>(column->length()),
                                         BlockRules::kPage2_0));
  const auto* dict = block.as_dictionary();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->dictionary->num_values(), 201u);  // the 200 values and the null
  ASSERT_OK_AND_ASSIGN(auto back, into_array_data(std::move(block), DataType::utf8(), true));
  ASSERT_OK_AND_ASSIGN(auto plain, arrow::compute::cast(column, DataType::utf8()));
  EXPECT_ARRAYS_EQUAL(plain, arrow::make_array(back));
}

// The first array has no nulls and the second has one, so the joined bitmap must mark the rows of
// the first as valid and place the second's bits after them, starting at bit 2.
TEST(FromArrow, NullsOfSeveralArraysMakeOneBitmap) {
  const ArrayRef a = json_array(DataType::int32(), "[1, 2]");
  const ArrayRef b = json_array(DataType::int32(), "[3, null, 5]");
  ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_arrays(std::vector{a, b}, 5));
  const auto* nullable = block.as_nullable();
  ASSERT_NE(nullable, nullptr);
  const auto* values = nullable->data->as_fixed_width();
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->num_values, 5u);
  EXPECT_EQ(values->bits_per_value, 32u);
  ASSERT_EQ(nullable->nulls.size(), 1u);
  // Bits run from the lowest up, one per row, and a set bit means valid: rows 0, 1, 2 and 4 are
  // set and row 3 is clear. The mask keeps the five rows' bits, so the padding in the rest of the
  // byte may hold anything.
  EXPECT_EQ(nullable->nulls.data()[0] & 0x1f, 0b10111);
  EXPECT_TRUE(nullable->block_info.is_empty());
  // Five values of 4 bytes. The validity bitmap is not counted in the size.
  EXPECT_EQ(stat_of(block, Stat::kDataSize), std::vector<uint64_t>{20});
}

// Input without a single value becomes an all-null block that records just the row count, not a
// nullable block wrapped around unused values. An empty list takes the same form with a count of
// 0.
TEST(FromArrow, EmptyListOrNoValuesGivesEmptyAllNull) {
  ASSERT_OK_AND_ASSIGN(DataBlock none, from_arrow_arrays({}, 0));
  ASSERT_NE(none.as_all_null(), nullptr);
  EXPECT_EQ(none.num_values(), 0u);
  ASSERT_OK_AND_ASSIGN(DataBlock all_null,
                       from_arrow_array(json_array(DataType::int32(), "[null, null, null]")));
  ASSERT_NE(all_null.as_all_null(), nullptr);
  EXPECT_EQ(all_null.num_values(), 3u);
}

// The slice holds "fg" and "h", whose offsets in the source array are 5, 7 and 8. The block must
// subtract the first one to get 0, 2, 3, and keep only the three bytes those rows use out of the
// source's eight.
TEST(FromArrow, SlicedUtf8StartsItsOffsetsAtZero) {
  const ArrayRef s = json_array(DataType::utf8(), "[\"abc\", \"de\", \"fg\", \"h\"]")->slice(2, 2);
  ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_array(s));
  const auto* vw = block.as_variable_width();
  ASSERT_NE(vw, nullptr);
  EXPECT_EQ(values_of<int32_t>(vw->offsets), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vw->data.data()), vw->data.size()), "fgh");
  // In bytes, for the longest value left in the slice, "fg"; the "abc" outside it does not count.
  EXPECT_EQ(stat_of(block, Stat::kMaxLength), std::vector<uint64_t>{2});
}

// The second array's offsets have to be rebased twice: its slice starts at byte 2 of its own data,
// and its "fg" lands after the 5 bytes of "abcde". So its end offset becomes 5 + 2 = 7, and the
// sliced-off "xx" leaves no trace.
TEST(FromArrow, Utf8ArraysAreStitchedAndLargeUtf8Has64BitOffsets) {
  const ArrayRef a = json_array(DataType::utf8(), "[\"abc\", \"de\"]");
  const ArrayRef b = json_array(DataType::utf8(), "[\"xx\", \"fg\"]")->slice(1, 1);
  ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_arrays(std::vector{a, b}, 3));
  EXPECT_EQ(values_of<int32_t>(block.as_variable_width()->offsets),
            (std::vector<int32_t>{0, 3, 5, 7}));
  ASSERT_OK_AND_ASSIGN(DataBlock large,
                       from_arrow_array(json_array(DataType::large_utf8(), "[\"abc\"]")));
  // The offset width follows the Arrow type and not the amount of data: three bytes of LargeUtf8
  // still get 64-bit offsets.
  EXPECT_EQ(large.as_variable_width()->bits_per_offset, 64);
  EXPECT_EQ(values_of<int64_t>(large.as_variable_width()->offsets), (std::vector<int64_t>{0, 3}));
}

TEST(FromArrow, SingleStringArraySharesItsBytes) {
  const ArrayRef s = json_array(DataType::binary(), "[\"abc\", \"de\"]");
  ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_array(s));
  // In Arrow's layout for binary arrays buffer 0 is the validity, 1 the offsets and 2 the value
  // bytes. Equal addresses prove that a lone unsliced array's bytes are shared and not copied.
  EXPECT_EQ(block.as_variable_width()->data.data(), s->data()->buffers[2]->data());
}

// Booleans stay packed at one bit per value, so ten of them take 10 / 8 rounded up, which is 2
// bytes.
TEST(FromArrow, BooleansAreBits) {
  ASSERT_OK_AND_ASSIGN(DataBlock block,
                       from_arrow_array(json_array(
                           DataType::boolean(),
                           "[true, false, true, true, false, false, true, true, true, false]")));
  const auto* fw = block.as_fixed_width();
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->bits_per_value, 1u);
  EXPECT_EQ(fw->num_values, 10u);
  EXPECT_EQ(fw->data.size(), 2u);
  EXPECT_EQ(stat_of(block, Stat::kBitWidth), std::vector<uint64_t>{1});
  // kMaxLength is in whole bytes, and a one-bit value does not fill one.
  EXPECT_EQ(stat_of(block, Stat::kMaxLength), std::vector<uint64_t>{0});
}

// The child block holds the items of all lists in a row, 4 * 3 = 12, and the list block's own
// count is that number divided by the dimension: 12 / 3 = 4.
TEST(FromArrow, FixedSizeListBecomesListOfChildValues) {
  ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_array(json_array(
                                            DataType::fixed_size_list(DataType::float32(), 3),
                                            "[[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]]")));
  const auto* fsl = block.as_fixed_size_list();
  ASSERT_NE(fsl, nullptr);
  EXPECT_EQ(fsl->dimension, 3u);
  EXPECT_EQ(fsl->child->num_values(), 12u);
  EXPECT_EQ(block.num_values(), 4u);
  // The length of one whole list: 3 floats of 4 bytes.
  EXPECT_EQ(stat_of(block, Stat::kMaxLength), std::vector<uint64_t>{12});
}

TEST(FromArrow, FixedSizeListOfStringsHasStringStatistics) {
  ASSERT_OK_AND_ASSIGN(DataBlock block,
                       from_arrow_array(json_array(DataType::fixed_size_list(DataType::utf8(), 2),
                                                   "[[\"a\", \"bcd\"], [\"\", \"ef\"]]")));
  const DataBlock& child = *block.as_fixed_size_list()->child;
  ASSERT_NE(child.as_variable_width(), nullptr);
  // The strings take 1 + 3 + 0 + 2 = 6 bytes, and four strings need five 32-bit offsets. So for
  // variable-width data the size includes the offsets.
  EXPECT_EQ(stat_of(child, Stat::kDataSize), std::vector<uint64_t>{6 + 5 * 4});
  // The longest single string, "bcd", and not the longest list of two.
  EXPECT_EQ(stat_of(child, Stat::kMaxLength), std::vector<uint64_t>{3});
}

// A null struct row is recorded in two places: in the struct block's own validity and in the
// nullable block around it. Both have to agree, so both are checked.
TEST(FromArrow, StructNullsAreOnTheStructAndTheWrapper) {
  const DataType type = DataType::struct_({Field("a", DataType::int32(), true)});
  ASSERT_OK_AND_ASSIGN(DataBlock block,
                       from_arrow_array(json_array(type, "[{\"a\": 1}, null, {\"a\": 3}]")));
  const auto* nullable = block.as_nullable();
  ASSERT_NE(nullable, nullptr);
  const auto* st = nullable->data->as_struct();
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->validity.has_value());
  EXPECT_EQ(st->validity->null_count(), 1);
  // Rows 0 and 2 are valid and row 1 is null; the mask limits the comparison to those three rows.
  EXPECT_EQ(nullable->nulls.data()[0] & 0x7, 0b101);
  // The struct's longest value comes from its single Int32 field, 4 bytes; the null row does not
  // change it.
  EXPECT_EQ(stat_of(*nullable->data, Stat::kMaxLength), std::vector<uint64_t>{4});
}

// A field null in every row converts to a block with no longest value; the struct still gets its
// statistics, counting the fields that hold values, so that such a column writes.
TEST(FromArrow, StructWithAFieldNullInEveryRowKeepsItsStatistics) {
  const DataType type = DataType::struct_({Field("a", DataType::int32(), true),
                                           Field("b", DataType::int64(), true),
                                           Field("c", DataType::utf8(), true)});
  ASSERT_OK_AND_ASSIGN(
      DataBlock block,
      from_arrow_array(json_array(
          type, "[{\"a\": 1, \"b\": null, \"c\": \"xyz\"}, {\"a\": 2, \"b\": null, \"c\": \"\"}]")));
  // No struct row is null here, so the block is the struct itself with no nullable block around
  // it.
  const auto* st = block.as_struct();
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->children.size(), 3u);
  EXPECT_NE(st->children[1].as_all_null(), nullptr);
  // 4 bytes for the Int32 field plus 3 for "xyz". The all-null field "b" adds nothing, although
  // its type is 8 bytes wide.
  EXPECT_EQ(stat_of(block, Stat::kMaxLength), std::vector<uint64_t>{4 + 3});
}

// Builds a dictionary array in which each value is used by exactly one row, so its dictionary has
// `distinct` entries. The optional null comes last and is a null key, not a dictionary value,
// which lets a test find the index it was given at the end of the indices.
ArrayRef utf8_dictionary(const DataType& key, int distinct, bool with_null) {
  std::string json = "[";
  for (int i = 0; i < distinct; ++i) json += (i ? ", \"v" : "\"v") + std::to_string(i) + "\"";
  if (with_null) json += ", null";
  json += "]";
  return json_array(DataType::dictionary(key, DataType::utf8()), json);
}

// A null row is stored as an index to a null value added behind the existing ones, so with n
// values it needs index n. With 255 values that is 255, the largest UInt8; with 256 it is 256, and
// all the indices are widened to 32 bits.
TEST(FromArrow, DictionaryNullGetsAnIndexThatFitsTheKeys) {
  struct Case {
    int distinct;
    uint64_t index_bits;
  };
  for (Case c : {Case{255, 8}, Case{256, 32}}) {
    SCOPED_TRACE(c.distinct);
    const ArrayRef a = utf8_dictionary(DataType::uint8(), c.distinct, true);
    ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_array(a));
    const auto* dict = block.as_dictionary();
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(dict->indices.bits_per_value, c.index_bits);
    EXPECT_EQ(dict->dictionary->num_values(), static_cast<uint64_t>(c.distinct) + 1);
    // The indices must be read at the width the block chose, since the buffer itself carries no
    // type.
    const uint64_t last = c.index_bits == 8 ? values_of<uint8_t>(dict->indices.data).back()
                                            : values_of<uint32_t>(dict->indices.data).back();
    EXPECT_EQ(last, static_cast<uint64_t>(c.distinct));
    ASSERT_OK_AND_ASSIGN(auto back, into_array_data(std::move(block), DataType::utf8(), true));
    EXPECT_ARRAYS_EQUAL(decoded(a), arrow::make_array(back));
  }
}

// The signed counterpart of the UInt8 case above: the limit is 127 and not 255, so the key's sign
// must be taken into account and not just its eight bits.
TEST(FromArrow, DictionaryNullIndexBeyondEightBitKeysWidensToThirtyTwo) {
  // 255 distinct values in Int8 keys cannot address a 256th (null) value at index 255 > 127.
  const auto values = json_array(DataType::utf8(), [] {
    std::string json = "[";
    for (int i = 0; i < 128; ++i) json += (i ? ", \"v" : "\"v") + std::to_string(i) + "\"";
    return json + "]";
  }());
  // Keys 0 to 127 use up all non-negative Int8 values. The null row that follows needs index 128,
  // which forces the wider indices.
  std::vector<std::optional<int8_t>> keys;
  for (int i = 0; i < 128; ++i) keys.push_back(static_cast<int8_t>(i));
  keys.push_back(std::nullopt);
  ASSERT_OK_AND_ASSIGN(auto dict,
                       arrow::DictionaryArray::make(arrow::Int8Array::from(keys), values));
  ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_array(dict));
  const auto* d = block.as_dictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->indices.bits_per_value, 32u);
  EXPECT_EQ(values_of<uint32_t>(d->indices.data).back(), 128u);
  EXPECT_EQ(d->dictionary->num_values(), 129u);
  ASSERT_OK_AND_ASSIGN(auto back, into_array_data(std::move(block), DataType::utf8(), true));
  // Decoding both sides shows that the widening changed only how the rows are stored: the 128
  // strings and the final null are the same.
  EXPECT_ARRAYS_EQUAL(decoded(dict), arrow::make_array(back));
}

// Row 1 points at the null value through key 1, and row 2 has a null key. Both end up with index
// 1, so no second null is added: the dictionary stays at three values and the indices keep their
// eight bits.
TEST(FromArrow, DictionaryReusesANullValueItAlreadyHas) {
  const ArrayRef values = json_array(DataType::utf8(), "[\"a\", null, \"b\"]");
  ASSERT_OK_AND_ASSIGN(auto dict, arrow::DictionaryArray::make(
                                      json_array(DataType::int8(), "[0, 1, null, 2]"), values));
  ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_array(dict));
  const auto* d = block.as_dictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->dictionary->num_values(), 3u);
  EXPECT_EQ(values_of<int8_t>(d->indices.data), (std::vector<int8_t>{0, 1, 1, 2}));
}

// Both arrays contain "x", under different keys. Only the decoded rows are compared, so the test
// does not fix the order of the merged dictionary or how often "x" is stored in it.
TEST(FromArrow, DictionariesOfSeveralArraysAreMerged) {
  const DataType type = DataType::dictionary(DataType::int16(), DataType::utf8());
  const ArrayRef a = json_array(type, "[\"x\", \"y\"]");
  const ArrayRef b = json_array(type, "[\"z\", \"x\", null]");
  ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_arrays(std::vector{a, b}, 5));
  ASSERT_NE(block.as_dictionary(), nullptr);
  ASSERT_OK_AND_ASSIGN(auto back, into_array_data(std::move(block), DataType::utf8(), true));
  EXPECT_ARRAYS_EQUAL(json_array(DataType::utf8(), "[\"x\", \"y\", \"z\", \"x\", null]"),
                      arrow::make_array(back));
}

// Arrays of disjoint dictionaries (each as many values as its keys hold), together `distinct` values, joined
// into one block and read back as their own type: a join the key type cannot count is refused,
// any other reads back with the keys the type declares. Nulls come as null keys or as a null
// dictionary value (in the first array only).
TEST(FromArrow, JoinedDictionariesReadBackInTheirKeyTypeOrAreRefused) {
  // kNullKeys ends each array with a null key. kNullValue puts a null into the first array's
  // dictionary and adds a row that points at it. The failure trace prints these as 0, 1 and 2.
  enum class Nulls { kNone, kNullKeys, kNullValue };
  const DataType keys[] = {DataType::int8(),  DataType::uint8(),  DataType::int16(),
                           DataType::uint16(), DataType::int32(), DataType::uint32(),
                           DataType::int64(), DataType::uint64()};
  const DataType value_types[] = {DataType::utf8(), DataType::large_utf8(), DataType::binary(),
                                  DataType::int32()};
  // Gives a different value for each i, in every value type, so that no two arrays share a
  // dictionary entry and the joined size is simply the sum.
  const auto value_json = [](const DataType& t, int i) {
    return t.id() == arrow::TypeId::kInt32 ? std::to_string(i * 7 - 3) : fmt::format("\"v{}\"", i);
  };
  for (const DataType& value : value_types) {
    // These counts lie around the capacities of Int8 (128), UInt8 (256) and Int16 (32768), so that
    // each limit is met from both sides. The wider key types accept all of them.
    for (int distinct : {127, 128, 255, 256, 32767, 32768}) {
      for (const DataType& key : keys) {
        const DataType type = DataType::dictionary(key, value);
        // How many values the key type can number from 0: a signed key loses one bit, so Int8
        // gives 1 << 7 = 128 and UInt8 gives 1 << 8 = 256. For keys of 32 bits and more the shift
        // is skipped, as shifting a 64-bit one by 64 is undefined, and the counts used here come
        // nowhere near those limits.
        const uint64_t capacity =
            key.bit_width() >= 32 ? UINT64_MAX
                                  : uint64_t{1} << (key.bit_width() - (key.is_signed_integer() ? 1 : 0));
        for (Nulls nulls : {Nulls::kNone, Nulls::kNullKeys, Nulls::kNullValue}) {
          SCOPED_TRACE(fmt::format("{} distinct={} nulls={}", type.to_string(), distinct,
                                   static_cast<int>(nulls)));
          std::vector<ArrayRef> arrays;
          // Every input array must itself be valid for its key type. 100 values plus a null value
          // fit Int8's 128, so only the join can overflow.
          const int per_array = key.bit_width() == 8 ? 100 : 4000;
          for (int start = 0; start < distinct; start += per_array) {
            const int end = std::min(distinct, start + per_array);
            std::string json = "[";
            for (int i = start; i < end; ++i) json += (i > start ? ", " : "") + value_json(value, i);
            if (nulls == Nulls::kNullKeys) json += ", null";
            json += "]";
            if (nulls == Nulls::kNullValue && start == 0) {
              const ArrayRef parts[] = {json_array(value, json), arrow::new_null_array(value, 1)};
              ASSERT_OK_AND_ASSIGN(ArrayRef values, arrow::compute::concat(parts));
              std::string key_json = "[";
              // The loop runs one past the strings on purpose: with 100 values it writes keys 0 to
              // 100, and key 100 selects the null appended to the dictionary.
              for (int i = 0; i <= end - start; ++i) key_json += (i ? ", " : "") + std::to_string(i);
              ASSERT_OK_AND_ASSIGN(auto with_null, arrow::DictionaryArray::make(
                                                       json_array(key, key_json + "]"), values));
              arrays.push_back(with_null);
            } else {
              arrays.push_back(json_array(type, json));
            }
          }
          uint64_t total = 0;
          std::vector<ArrayRef> plain;
          for (const auto& a : arrays) {
            total += static_cast<uint64_t>(a->length());
            // Each array is decoded before the join, so the expected rows do not depend on how any
            // dictionaries are merged.
            plain.push_back(decoded(a));
          }
          // Only a null that is a dictionary value takes up an entry. 128 values in Int8 keys
          // therefore fit with null keys, because those can go back to being null keys, but with a
          // null value the join has 129 entries and is refused.
          const uint64_t joined =
              static_cast<uint64_t>(distinct) + (nulls == Nulls::kNullValue ? 1 : 0);
          auto block = from_arrow_arrays(arrays, total);
          // The refusal must come from from_arrow_arrays, before a block exists, and must name the
          // joined count.
          if (joined > capacity) {
            EXPECT_TORVO_ERROR(block, TorvoErrorKind::kInvalidInput,
                               fmt::format("dictionary of {} values does not fit keys of type {}",
                                           joined, key.to_string()));
            continue;
          }
          ASSERT_OK(block);
          // The declared type is a dictionary this time, so the keys have to come back in that
          // type even if the block used wider indices for the nulls.
          ASSERT_OK_AND_ASSIGN(auto back, into_array_data(std::move(*block), type, true));
          const ArrayRef actual = arrow::make_array(back);
          EXPECT_TRUE(actual->type() == type) << actual->type().to_string();
          ASSERT_OK_AND_ASSIGN(ArrayRef expected, arrow::compute::concat(plain));
          EXPECT_ARRAYS_EQUAL(expected, decoded(actual));
        }
      }
    }
  }
}

// Slices of arrays whose dictionaries hold all the keys can count: the joined dictionary keeps only
// the values the slices' rows use, and refuses the join only when those are too many.
TEST(FromArrow, SlicesOfFullDictionariesKeepOnlyTheValuesTheirRowsUse) {
  struct Case {
    // The type whose capacity limits the join.
    DataType key;
    int64_t rows;   // of each slice
    int64_t kept;   // 0: refused
  };
  // The last row of the second slice is null, so two slices of r rows use r + (r - 1) distinct
  // strings. Int8 with 50 rows uses 99 and keeps 100 with the null value; with 70 rows it uses
  // 139, more than 128. UInt8 with 128 rows uses 255 and keeps 256; with 129 rows it uses 257,
  // more than 256.
  for (const Case& c : {Case{DataType::int8(), 50, 100}, Case{DataType::int8(), 70, 0},
                        Case{DataType::uint8(), 128, 256}, Case{DataType::uint8(), 129, 0}}) {
    const DataType type = DataType::dictionary(c.key, DataType::utf8());
    const int64_t full = c.key.is_signed_integer() ? 128 : 256;
    SCOPED_TRACE(fmt::format("{} slices of {}", type.to_string(), c.rows));
    std::vector<ArrayRef> arrays;
    for (const char* prefix : {"a", "b"}) {
      std::string json = "[";
      for (int64_t i = 0; i < full; ++i) json += fmt::format("{}\"{}{}\"", i ? ", " : "", prefix, i);
      // The prefix makes the two dictionaries disjoint, and each is as large as the key type
      // allows, so joining them whole could never fit. Starting at row 3 means that the values in
      // use do not begin at key 0 and must be renumbered.
      arrays.push_back(json_array(type, json + "]")->slice(3, c.rows));
    }
    // Replaces the second slice's last row with a null and leaves its length at c.rows, so the
    // total passed below stays 2 * c.rows.
    arrays.back() = arrow::compute::concat(std::vector<ArrayRef>{
        arrays.back()->slice(0, c.rows - 1), json_array(type, "[null]")}).value();
    auto block = from_arrow_arrays(arrays, static_cast<uint64_t>(2 * c.rows));
    if (c.kept == 0) {
      // The number reported counts the strings in use and not the null: 139 for Int8 and 257 for
      // UInt8.
      EXPECT_TORVO_ERROR(block, TorvoErrorKind::kInvalidInput,
                         fmt::format("dictionary of {} values does not fit keys of type {}",
                                     2 * c.rows - 1, c.key.to_string()));
      continue;
    }
    ASSERT_OK(block);
    ASSERT_NE(block->as_dictionary(), nullptr);
    // The values the rows use, and the null value the null row points at.
    EXPECT_EQ(block->as_dictionary()->dictionary->num_values(), static_cast<uint64_t>(c.kept));
    ASSERT_OK_AND_ASSIGN(auto back, into_array_data(std::move(*block), type, true));
    const ArrayRef actual = arrow::make_array(back);
    EXPECT_TRUE(actual->type() == type);
    ASSERT_OK_AND_ASSIGN(ArrayRef expected,
                         arrow::compute::concat(std::vector<ArrayRef>{decoded(arrays[0]),
                                                                      decoded(arrays[1])}));
    EXPECT_ARRAYS_EQUAL(expected, decoded(actual));
  }
}

// Indices wider than the keys the column declares: where a null row's index was widened only to
// reach the null value, the row reads back as a null key; any other index past the keys is an
// error, not a wrapped key.
TEST(ToArrow, WideDictionaryIndicesBecomeTheDeclaredKeys) {
  const DataType type = DataType::dictionary(DataType::int8(), DataType::utf8());
  const auto indices = [](std::vector<uint32_t> v) {
    // The size is taken before the vector is moved into the buffer on the next line.
    const uint64_t n = v.size();
    return FixedWidthDataBlock{TorvoBuffer::from_typed_vec(std::move(v)), 32, n, BlockInfo()};
  };
  std::string json = "[";
  for (int i = 0; i < 128; ++i) json += (i ? ", \"v" : "\"v") + std::to_string(i) + "\"";
  // v0 to v127 sit at entries 0 to 127 and the null at entry 128, one past the largest Int8 key.
  const ArrayRef values = json_array(DataType::utf8(), json + ", null]");
  ASSERT_OK_AND_ASSIGN(DataBlock dictionary, from_arrow_array(values));
  // 127 still fits and stays a key; both 128s point at the null entry and turn into null keys. The
  // dictionary is cloned because each block owns its own and the loop below needs it again.
  ASSERT_OK_AND_ASSIGN(auto back,
                       into_array_data(DataBlock(DictionaryDataBlock{
                                           indices({127, 128, 0, 128}),
                                           std::make_unique<DataBlock>(dictionary.clone())}),
                                       type, true));
  const ArrayRef actual = arrow::make_array(back);
  EXPECT_TRUE(actual->type() == type);
  // A dictionary array counts its null keys here, so 2 shows that the nulls are in the keys and
  // not only reachable through a null value.
  EXPECT_EQ(actual->null_count(), 2);
  EXPECT_ARRAYS_EQUAL(json_array(DataType::utf8(), R"(["v127", null, "v0", null])"),
                      decoded(actual));
  // 129 is past the dictionary, 200 would wrap to a negative Int8 key: neither is a null row.
  for (uint32_t bad : {129u, 200u}) {
    // The dictionary has 129 entries, so its last index is 128. Cast to eight signed bits, 200
    // would become 200 - 256 = -56. The error has to quote the original index.
    EXPECT_TORVO_ERROR(
        into_array_data(DataBlock(DictionaryDataBlock{
                            indices({1, bad}), std::make_unique<DataBlock>(dictionary.clone())}),
                        type, true),
        TorvoErrorKind::kInternal,
        fmt::format("dictionary index {} does not fit keys of type Int8", bad));
  }
}

// Lists of varying length, maps, views and Decimal32 have no block form. The error must name the
// full type, so the user can tell which column was meant.
TEST(FromArrow, RefusesTypesWithoutABlockForm) {
  const std::vector<std::pair<DataType, std::string>> cases = {
      {DataType::list(DataType::int32()), "[[1], null, []]"},
      {DataType::large_list(DataType::utf8()), "[[\"a\"]]"},
      {DataType::map(DataType::utf8(), DataType::int32()), "[[[\"a\", 1]]]"},
  };
  for (const auto& [type, json] : cases) {
    SCOPED_TRACE(type.to_string());
    EXPECT_TORVO_ERROR(
        from_arrow_array(json_array(type, json)), TorvoErrorKind::kNotSupported,
        "Field with data type " + type.to_string() + " cannot be converted to data block");
  }
  const ArrayRef view = arrow::testing::make_view_array(DataType::utf8_view(), {"a", "b"});
  EXPECT_TORVO_ERROR(from_arrow_array(view), TorvoErrorKind::kNotSupported, "cannot be converted");
  // One value built straight from its buffers: no validity bitmap, and 4 zeroed bytes for a 32-bit
  // decimal.
  const ArrayRef decimal32 = arrow::make_array(arrow::ArrayData::make_unchecked(
      DataType::decimal32(9, 2), 1, {nullptr, arrow::Buffer::zeroed(4)}));
  EXPECT_TORVO_ERROR(from_arrow_array(decimal32), TorvoErrorKind::kNotSupported,
                     "Decimal32(9, 2) cannot be converted");
}

TEST(ToArrow, AConstantBlockIsNotConverted) {
  auto out = into_array_data(DataBlock(ConstantDataBlock{TorvoBuffer::from_vec({1, 2}), 7}),
                             DataType::int16(), true);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_EQ(out.error().message(), "not yet implemented");
}

// A stored value count is trusted by nobody: whatever the count, a block whose buffers are a
// few bytes long must be refused, never wrapped into a short size check or a walk past the end.
TEST(ToArrow, CountsPastTheBuffersAreRefusedAtEverySize) {
  using Make = std::function<DataBlock(uint64_t)>;
  // The buffer stays at 8 bytes whatever count the block claims, so a correct size check has to
  // compare the two.
  const auto fixed = [](uint64_t bits, uint64_t n) {
    return FixedWidthDataBlock{TorvoBuffer::from_vec(std::vector<uint8_t>(8, 0)), bits, n, {}};
  };
  // bits / 4 bytes is room for exactly two offsets (8 bytes at 32 bits, 16 at 64), enough for one
  // value and no more.
  const auto variable = [](uint8_t bits, uint64_t n) {
    return VariableWidthBlock{TorvoBuffer::from_vec({'a'}),
                              TorvoBuffer::from_vec(std::vector<uint8_t>(bits / 4, 0)), bits, n,
                              {}};
  };
  const auto boxed = [](DataBlock b) { return std::make_unique<DataBlock>(std::move(b)); };
  // Only the indices claim n values, and they have two bytes to back that up. The value block is
  // consistent, so a refusal has to come from the indices.
  const auto dictionary = [&](uint64_t bits, uint64_t n) {
    FixedWidthDataBlock indices = fixed(bits, n);
    indices.data = TorvoBuffer::from_vec({0, 0});
    return DataBlock(
        DictionaryDataBlock{std::move(indices), boxed(DataBlock(fixed(32, 1)))});
  };
  const auto key = [](uint64_t bits) {
    return bits == 8    ? DataType::uint8()
           : bits == 16 ? DataType::uint16()
           : bits == 32 ? DataType::uint32()
                        : DataType::uint64();
  };
  struct Case {
    std::string name;
    // Builds a fresh block for each call, since into_array_data consumes the one it is given.
    Make make;
    DataType type;
  };
  std::vector<Case> cases = {
      {"bits", [&](uint64_t n) { return DataBlock(fixed(1, n)); }, DataType::boolean()},
      {"fixed 8", [&](uint64_t n) { return DataBlock(fixed(8, n)); }, DataType::int8()},
      {"fixed 16", [&](uint64_t n) { return DataBlock(fixed(16, n)); }, DataType::int16()},
      {"fixed 32", [&](uint64_t n) { return DataBlock(fixed(32, n)); }, DataType::float32()},
      {"fixed 64", [&](uint64_t n) { return DataBlock(fixed(64, n)); }, DataType::int64()},
      {"variable 32", [&](uint64_t n) { return DataBlock(variable(32, n)); }, DataType::utf8()},
      {"variable 64", [&](uint64_t n) { return DataBlock(variable(64, n)); },
       DataType::large_binary()},
      {"nullable fixed",
       [&](uint64_t n) {
         // The bitmap covers eight rows, so both it and the values are far too short for any of
         // the counts.
         return DataBlock(NullableDataBlock{boxed(DataBlock(fixed(64, n))),
                                            TorvoBuffer::from_vec({0xff}), {}});
       },
       DataType::int64()},
      {"nullable variable",
       [&](uint64_t n) {
         return DataBlock(NullableDataBlock{boxed(DataBlock(variable(32, n))),
                                            TorvoBuffer::from_vec({0x01}), {}});
       },
       DataType::utf8()},
      {"nullable list",
       [&](uint64_t n) {
         // With dimension 1 the list has as many rows as its child, so the claimed count reaches
         // the wrapper, the list and the child unchanged.
         return DataBlock(NullableDataBlock{
             boxed(DataBlock(FixedSizeListBlock{boxed(DataBlock(fixed(32, n))), 1})),
             TorvoBuffer::from_vec({0xff}), {}});
       },
       DataType::fixed_size_list(DataType::int32(), 1)},
      {"fixed-size list",
       [&](uint64_t n) {
         // n is the child's count, so the list claims n / 2 rows. For the odd counts, such as 2^61
         // + 1, the child does not even divide into whole lists.
         return DataBlock(FixedSizeListBlock{boxed(DataBlock(fixed(64, n))), 2});
       },
       DataType::fixed_size_list(DataType::int64(), 2)},
      {"struct",
       [&](uint64_t n) {
         StructDataBlock s;
         s.children.push_back(DataBlock(fixed(64, n)));
         return DataBlock(std::move(s));
       },
       DataType::struct_({Field("a", DataType::int64(), true)})},
      {"opaque",
       [](uint64_t n) {
         return DataBlock(OpaqueBlock{{TorvoBuffer::from_vec({1, 2, 3})}, n, {}});
       },
       DataType::int32()},
  };
  // Each index width is tried on both ways out: expanding to plain Int32 values looks every index
  // up, while keeping the dictionary passes the indices on as keys.
  for (uint64_t bits : {8, 16, 32, 64}) {
    // bits is captured by value because the lambda runs long after this loop variable is gone; the
    // helper lambdas captured by reference live until the test ends.
    cases.push_back({fmt::format("dictionary {} expanded", bits),
                     [&, bits](uint64_t n) { return dictionary(bits, n); }, DataType::int32()});
    cases.push_back({fmt::format("dictionary {} kept", bits),
                     [&, bits](uint64_t n) { return dictionary(bits, n); },
                     DataType::dictionary(key(bits), DataType::int32())});
  }
  // Chosen so that careless arithmetic wraps. In 64 bits, 2^61 * 8 bytes gives 0, and (2^61 + 1) *
  // 8 gives 8, exactly the size of the fixed-width buffer. UINT64_MAX + 1 offsets also gives 0.
  // INT64_MAX is the largest length Arrow's signed type can hold, and 2^63 turns negative in it.
  const uint64_t counts[] = {uint64_t{1} << 31, uint64_t{1} << 32, uint64_t{1} << 61,
                             (uint64_t{1} << 61) + 1, uint64_t{INT64_MAX}, uint64_t{1} << 63,
                             (uint64_t{1} << 63) + 1, UINT64_MAX};
  for (const Case& c : cases) {
    for (uint64_t n : counts) {
      // The refusal must not depend on the validate flag, so reading a bad block without
      // validation also has to end in an error.
      for (bool validate : {false, true}) {
        SCOPED_TRACE(fmt::format("{} of {} values, validate {}", c.name, n, validate));
        auto out = into_array_data(c.make(n), c.type, validate);
        ASSERT_FALSE(out.has_value()) << "length " << out.value()->length;
        // Refused here (Internal) or by the array's own structure check (Arrow).
        const TorvoErrorKind kind = out.error().kind();
        EXPECT_TRUE(kind == TorvoErrorKind::kInternal || kind == TorvoErrorKind::kArrow)
            << out.error().to_string();
        EXPECT_FALSE(out.error().message().empty());
      }
    }
  }
}

// In the first call the total of 3 is right and only the types differ; in the second the type is
// uniform and the total claims one row more than the array holds. Each call can thus fail for one
// reason only.
TEST(FromArrow, RefusesInconsistentInput) {
  const ArrayRef a = json_array(DataType::int32(), "[1, 2]");
  const ArrayRef b = json_array(DataType::int64(), "[3]");
  EXPECT_TORVO_ERROR(from_arrow_arrays(std::vector{a, b}, 3), TorvoErrorKind::kInvalidInput,
                     "must share a type");
  EXPECT_TORVO_ERROR(from_arrow_arrays(std::vector{a}, 3), TorvoErrorKind::kInvalidInput,
                     "given arrays holding 2 values");
}

}  // namespace
}  // namespace torvo::encoding
