/*
 * Checks cast and can_cast from the outside, on arrays mostly written as JSON text. The table
 * tests list CastCase rows and hand each one to check_case, which runs it in safe mode, on a slice
 * and in strict mode. What a row cannot express, such as an error message, a format option, a
 * round trip or a key overflow, is checked by separate statements. The last test crosses sample
 * arrays with many target types and requires can_cast and cast to agree. The tests share no state
 * and can run in any order.
 */
#include "platform/arrow/elementwise/cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"

namespace arrow::compute {
namespace {

using testing::json_array;
using T = DataType;

// One table row. The input is read as type from and expected as type to, and both need the same
// number of slots, at least one, because check_case slices the first one off.
struct CastCase {
  std::string name;
  DataType from;
  std::string input;
  DataType to;
  std::string expected;  // safe mode
  // Stated separately because a null in expected may also come from a null in the input, which
  // strict mode accepts.
  bool strict_fails;     // some value is unconvertible, so strict mode must fail
};

// Runs the case on the whole input and on a slice that drops the first slot.
void check_case(const CastCase& c) {
  // Adds the row's name to any failure reported below, since the rows of a table share the same
  // assertion lines.
  SCOPED_TRACE(c.name);
  ArrayRef in = json_array(c.from, c.input);
  ArrayRef expected = json_array(c.to, c.expected);
  // A failed ASSERT leaves only this function, so the caller's loop still goes on to the next row.
  ASSERT_TRUE(can_cast(c.from, c.to));
  ASSERT_OK_AND_ASSIGN(ArrayRef safe, cast(in, c.to));
  EXPECT_ARRAYS_EQUAL(expected, safe);
  ASSERT_OK(safe->validate_full());
  // A slice starts at a non-zero offset. A kernel that ignored the offset would return values
  // shifted by one slot, which the whole array cannot reveal.
  ASSERT_OK_AND_ASSIGN(ArrayRef sliced, cast(in->slice(1), c.to));
  EXPECT_ARRAYS_EQUAL(expected->slice(1), sliced);
  auto strict = cast(in, c.to, CastOptions::strict());
  if (c.strict_fails) {
    ASSERT_FALSE(strict.has_value());
    // Only the kCast kind is accepted, so a dictionary key overflow, which has its own kind,
    // cannot be written as a row.
    EXPECT_EQ(strict.error().kind(), ArrowErrorKind::kCast) << strict.error().to_string();
  } else {
    ASSERT_TRUE(strict.has_value()) << strict.error().to_string();
    // With nothing to reject, strict mode has to give the same array as safe mode.
    EXPECT_ARRAYS_EQUAL(expected, *strict);
  }
}

// Narrows the arguments to the widths the factory takes, so that the rows can use plain int
// literals.
DataType dec(int p, int s) {
  return T::decimal128(static_cast<uint8_t>(p), static_cast<int8_t>(s));
}

// The rows sit on either side of each limit. For uint64, 18446744073709549568 is 2^64 - 2048, the
// largest double below 2^64, and converts; 1.8446744073709552e19 is 2^64 itself and does not. For
// float16, 2049 is a tie between 2048 and 2050 and goes to 2048, whose last significand bit is
// even.
TEST(CastTest, NumericBoundaries) {
  // Decimal rows are judged after rescaling. With Decimal128(5, 2), 999 is stored as 99900 and
  // fits, but 1000 needs the six digits 100000. In the rescale row, 99999.999 rounds up to
  // 100000.0, which is seven digits where six are allowed, so it becomes null. Float to int
  // truncates, decimal to int rounds.
  const std::vector<CastCase> cases = {
      {"int32 to int8", T::int32(), "[1, 127, 128, -128, -129, null]", T::int8(),
       "[1, 127, null, -128, null, null]", true},
      {"int64 to uint8", T::int64(), "[0, -1, 255, 256, null]", T::uint8(),
       "[0, null, 255, null, null]", true},
      {"uint64 to int64", T::uint64(), "[1, 9223372036854775807, 9223372036854775808]", T::int64(),
       "[1, 9223372036854775807, null]", true},
      {"uint64 to float64 stays positive", T::uint64(), "[0, 9223372036854775808]", T::float64(),
       "[0, 9223372036854775808.0]", false},
      {"int8 widening", T::int8(), "[0, -128, 127, null]", T::int64(), "[0, -128, 127, null]",
       false},
      {"float64 to int32", T::float64(),
       "[0, 1.9, -1.9, \"NaN\", \"Infinity\", 2147483647.0, 2147483648.0, -2147483648.0]",
       T::int32(), "[0, 1, -1, null, null, 2147483647, null, -2147483648]", true},
      {"float64 to uint64", T::float64(),
       "[0, -0.5, -1, 18446744073709549568.0, 1.8446744073709552e19]", T::uint64(),
       "[0, 0, null, 18446744073709549568, null]", true},
      {"float64 to float32 narrows like IEEE", T::float64(), "[1, 1e300, -1e300, \"NaN\", null]",
       T::float32(), "[1, \"Infinity\", \"-Infinity\", \"NaN\", null]", false},
      // 1 + 2^-11 is a tie between 1 and 1 + 2^-10: even wins; 65520 rounds up to inf.
      {"float32 to float16 rounds to nearest even", T::float32(),
       "[1, 1.00048828125, 1.00146484375, 65504, 65520, null]", T::float16(),
       "[1, 1, 1.001953125, 65504, \"Infinity\", null]", false},
      {"int32 to float16", T::int32(), "[1, 2049, 70000]", T::float16(), "[1, 2048, \"Infinity\"]",
       false},
      {"float16 to int8", T::float16(), "[1.5, -128, 200, \"NaN\"]", T::int8(),
       "[1, -128, null, null]", true},
      {"boolean to int32", T::boolean(), "[true, false, null]", T::int32(), "[1, 0, null]", false},
      {"float64 to boolean", T::float64(), "[0, -0.0, 2.5, null]", T::boolean(),
       "[false, false, true, null]", false},
      {"int64 to decimal128", T::int64(), "[0, 999, -999, 1000, null]", dec(5, 2),
       "[\"0.00\", \"999.00\", \"-999.00\", null, null]", true},
      {"int64 to decimal256", T::int64(), "[9223372036854775807, -1]", T::decimal256(40, 20),
       "[\"9223372036854775807.00000000000000000000\", \"-1.00000000000000000000\"]", false},
      {"uint64 to decimal128", T::uint64(), "[18446744073709551615]", dec(20, 0),
       "[\"18446744073709551615\"]", false},
      {"decimal rescale rounds half away from zero", dec(10, 3),
       "[\"1.250\", \"1.249\", \"-1.250\", \"99999.999\"]", dec(6, 1),
       "[\"1.3\", \"1.2\", \"-1.3\", null]", true},
      {"decimal widening scale", dec(5, 2), "[\"123.45\", null]", T::decimal256(10, 4),
       "[\"123.4500\", null]", false},
      {"decimal256 to decimal128 range", T::decimal256(76, 0),
       "[\"1\", \"1000000000000000000000000000000000000000\"]", dec(38, 0), "[\"1\", null]", true},
      {"decimal to int", dec(10, 2), "[\"1.49\", \"-1.50\", \"300.00\", null]", T::int8(),
       "[1, -2, null, null]", true},
      {"decimal to float64", dec(10, 2), "[\"1.25\", \"-0.01\"]", T::float64(), "[1.25, -0.01]",
       false},
      {"float64 to decimal", T::float64(), "[1.005, 2.5, \"NaN\", 1e10]", dec(8, 2),
       "[\"1.00\", \"2.50\", null, null]", true},
  };
  for (const auto& c : cases) check_case(c);
}

// The accented letter takes two bytes, so offsets counted in characters would show up as a wrong
// string. For the fixed-size target, "ab" is neither padded nor cut to three bytes: it becomes
// null.
TEST(CastTest, StringsAndBinary) {
  const std::vector<CastCase> cases = {
      {"utf8 to large", T::utf8(), "[\"a\", \"\", null, \"héllo\"]", T::large_utf8(),
       "[\"a\", \"\", null, \"héllo\"]", false},
      {"large to utf8", T::large_utf8(), "[\"a\", null, \"xyz\"]", T::utf8(),
       "[\"a\", null, \"xyz\"]", false},
      {"utf8 to binary", T::utf8(), "[\"ab\", null]", T::binary(), "[\"ab\", null]", false},
      {"binary to large binary", T::binary(), "[\"ab\", null, \"\"]", T::large_binary(),
       "[\"ab\", null, \"\"]", false},
      {"binary to fixed size", T::binary(), "[\"abc\", \"ab\", null, \"xyz\"]",
       T::fixed_size_binary(3), "[\"abc\", null, null, \"xyz\"]", true},
      {"fixed size to binary", T::fixed_size_binary(2), "[\"ab\", null]", T::large_binary(),
       "[\"ab\", null]", false},
  };
  for (const auto& c : cases) check_case(c);

  // Invalid UTF-8 cannot become a string.
  ArrayRef bin = BinaryArray::from({"ok", "\xff\xfe", std::nullopt, "\xc3\xa9"});
  // The bytes ff fe can never occur in UTF-8, while c3 a9 encodes é. The result has two nulls:
  // slot 1 from the failed conversion and slot 2 from the input.
  ASSERT_OK_AND_ASSIGN(ArrayRef s, cast(bin, T::utf8()));
  EXPECT_ARRAYS_EQUAL(StringArray::from({"ok", std::nullopt, std::nullopt, "é"}), s);
  // Strict mode stops at slot 1, and the message has to name both the source and the target type.
  EXPECT_ARROW_ERROR(cast(bin, T::large_utf8(), CastOptions::strict()), ArrowErrorKind::kCast,
                     "of type Binary to LargeUtf8");
}

// The rows fix what counts as a number. A blank, a fraction or a double sign makes an integer text
// unconvertible, yet "-0" is accepted even for uint8. "1e400" is not an error for float64: it
// overflows to infinity. "1." is read as 1 and ".5" as a decimal 0.50.
TEST(CastTest, ParseText) {
  // Dates must exist in the calendar: 2024-02-29 is day 19782, but 2023 has no such day. An offset
  // moves the time to UTC, so 01:00:00+01:00 is 0, and 23:59:59.999Z on the last day of 1969 is -1
  // ms. Decimal text is rounded on its exact digits, so "1.005" gives 1.01 at scale 2, unlike the
  // double 1.005 in NumericBoundaries, which gives 1.00.
  const std::vector<CastCase> cases = {
      {"to int32", T::utf8(),
       "[\"12\", \"+7\", \"-0\", \"x\", \"\", \"2147483648\", \" 1\", \"1.0\", \"+-5\", null]",
       T::int32(), "[12, 7, 0, null, null, null, null, null, null, null]", true},
      {"to uint8", T::large_utf8(), "[\"255\", \"-1\", \"256\", \"-0\"]", T::uint8(),
       "[255, null, null, 0]", true},
      {"to int64 extremes", T::utf8(), "[\"-9223372036854775808\", \"9223372036854775807\"]",
       T::int64(), "[-9223372036854775808, 9223372036854775807]", false},
      {"to float64", T::utf8(),
       "[\"1.5\", \"-2e3\", \"NaN\", \"-inf\", \"1e400\", \"abc\", \"1.\", \"+-1\"]", T::float64(),
       "[1.5, -2000, \"NaN\", \"-Infinity\", \"Infinity\", null, 1, null]", true},
      {"to float32", T::utf8(), "[\"0.1\", \"+3\"]", T::float32(), "[0.1, 3]", false},
      {"to float16", T::utf8(), "[\"0.5\", \"x\"]", T::float16(), "[0.5, null]", true},
      {"to boolean", T::utf8(),
       "[\"true\", \"FALSE\", \"t\", \"f\", \"yes\", \"no\", \"1\", \"0\", \"On\", \"maybe\"]",
       T::boolean(), "[true, false, true, false, true, false, true, false, true, null]", true},
      {"to date32", T::utf8(),
       "[\"1970-01-02\", \"2024-02-29\", \"2023-02-29\", \"1969-12-31\", \"2024-1-01\", "
       "\"2024-13-01\"]",
       T::date32(), "[1, 19782, null, -1, null, null]", true},
      {"to date64", T::utf8(), "[\"1970-01-02\", \"x\"]", T::date64(), "[86400000, null]", true},
      {"to timestamp ms", T::utf8(),
       "[\"1970-01-01T00:00:01.5\", \"1970-01-01 00:00\", \"1970-01-01T01:00:00+01:00\", "
       "\"1969-12-31T23:59:59.999Z\", \"2000-01-01\", \"1970-01-01T24:00:00\", \"bad\"]",
       T::timestamp(TimeUnit::kMillisecond), "[1500, 0, 0, -1, 946684800000, null, null]", true},
      {"to timestamp ns fraction", T::utf8(), "[\"1970-01-01T00:00:00.123456789\"]",
       T::timestamp(TimeUnit::kNanosecond), "[123456789]", false},
      {"to timestamp s truncates fraction", T::utf8(), "[\"1970-01-01T00:00:01.999\"]",
       T::timestamp(TimeUnit::kSecond), "[1]", false},
      {"to decimal128", T::utf8(),
       "[\"1.005\", \"-1.005\", \"123.4\", \"1234\", \"abc\", \".5\", \"-\"]", dec(5, 2),
       "[\"1.01\", \"-1.01\", \"123.40\", null, null, \"0.50\", null]", true},
      {"to decimal256", T::utf8(), "[\"12345678901234567890123456789012345678901\"]",
       T::decimal256(50, 0), "[\"12345678901234567890123456789012345678901\"]", false},
  };
  for (const auto& c : cases) check_case(c);
  // The refusal depends on the target type alone: text may become a timestamp only when that type
  // has no time zone.
  EXPECT_FALSE(can_cast(T::utf8(), T::timestamp(TimeUnit::kSecond, "UTC")));
  // Slot 0 parses, so the error comes from slot 1 and shows the text in quotes.
  EXPECT_ARROW_ERROR(
      cast(json_array(T::utf8(), "[\"1\", \"x\"]"), T::int32(), CastOptions::strict()),
      ArrowErrorKind::kCast, "Can't cast value \"x\" of type Utf8 to Int32");
}

// Negative instants test the split into date and time: -1 ms must print as 23:59:59.999 on the day
// before the epoch, not as a negative time. The fraction has as many digits as the unit, so 1500
// ms ends in .500. For time64, 3723000001 us is 3723 s and 1 us, hence 01:02:03.000001.
TEST(CastTest, FormatText) {
  const std::vector<CastCase> cases = {
      {"int32", T::int32(), "[-5, 0, null, 2147483647]", T::utf8(),
       "[\"-5\", \"0\", null, \"2147483647\"]", false},
      {"uint64", T::uint64(), "[18446744073709551615]", T::large_utf8(),
       "[\"18446744073709551615\"]", false},
      {"float64", T::float64(), "[1.5, \"NaN\", \"-Infinity\", 0.1, 1e21]", T::utf8(),
       "[\"1.5\", \"NaN\", \"-inf\", \"0.1\", \"1e+21\"]", false},
      {"float16", T::float16(), "[0.5]", T::utf8(), "[\"0.5\"]", false},
      {"boolean", T::boolean(), "[true, false, null]", T::utf8(), "[\"true\", \"false\", null]",
       false},
      {"decimal", dec(5, 2), "[\"1.50\", \"-0.05\"]", T::utf8(), "[\"1.50\", \"-0.05\"]", false},
      {"date32", T::date32(), "[0, -1, 19782]", T::utf8(),
       "[\"1970-01-01\", \"1969-12-31\", \"2024-02-29\"]", false},
      {"date64", T::date64(), "[-1]", T::utf8(), "[\"1969-12-31\"]", false},
      {"timestamp ms", T::timestamp(TimeUnit::kMillisecond), "[1500, -1]", T::utf8(),
       "[\"1970-01-01T00:00:01.500\", \"1969-12-31T23:59:59.999\"]", false},
      {"timestamp with zone", T::timestamp(TimeUnit::kSecond, "UTC"), "[0]", T::utf8(),
       "[\"1970-01-01T00:00:00Z\"]", false},
      {"time64 us", T::time64(TimeUnit::kMicrosecond), "[3723000001]", T::utf8(),
       "[\"01:02:03.000001\"]", false},
  };
  for (const auto& c : cases) check_case(c);

  ArrayRef ts = json_array(T::timestamp(TimeUnit::kSecond), "[0]");
  // A CastCase row has no place for options, so the separator is tested apart from the table.
  CastOptions space;
  space.format.timestamp_separator = ' ';
  ASSERT_OK_AND_ASSIGN(ArrayRef s, cast(ts, T::utf8(), space));
  EXPECT_ARRAYS_EQUAL(StringArray::from({"1970-01-01 00:00:00"}), s);
}

// Each value is written as text and read back in strict mode. In safe mode a text that failed to
// parse would only turn into a null; here it stops the test with an error.
TEST(CastTest, TextRoundTrips) {
  // Includes the largest finite double and 5e-324, the smallest positive one, where a text with
  // too few digits would read back as a neighbouring value or as zero.
  std::vector<std::optional<double>> doubles = {0.1,    -1e-300,      1.7976931348623157e308,
                                                5e-324, std::nullopt, 123456.789};
  ArrayRef f = Float64Array::from(doubles);
  ASSERT_OK_AND_ASSIGN(ArrayRef text, cast(f, T::utf8()));
  ASSERT_OK_AND_ASSIGN(ArrayRef back, cast(text, T::float64(), CastOptions::strict()));
  EXPECT_ARRAYS_EQUAL(f, back);

  // The int64 minimum has no positive counterpart, so code that negates first or parses the
  // magnitude as int64 would overflow on it.
  ArrayRef i = Int64Array::from({std::numeric_limits<int64_t>::min(), -1, 0, std::nullopt,
                                 std::numeric_limits<int64_t>::max()});
  // Assigns to the text and back variables declared above instead of declaring new ones.
  ASSERT_OK_AND_ASSIGN(text, cast(i, T::large_utf8()));
  ASSERT_OK_AND_ASSIGN(back, cast(text, T::int64(), CastOptions::strict()));
  EXPECT_ARRAYS_EQUAL(i, back);

  // The value -86400000000001 is one nanosecond before 1969-12-31 begins, so it belongs to
  // 1969-12-30 at 23:59:59.999999999. A split that truncates toward zero would pick the wrong day.
  ArrayRef ts = json_array(T::timestamp(TimeUnit::kNanosecond),
                           "[-1, 0, 1700000000123456789, -86400000000001, null]");
  ASSERT_OK_AND_ASSIGN(text, cast(ts, T::utf8()));
  ASSERT_OK_AND_ASSIGN(back,
                       cast(text, T::timestamp(TimeUnit::kNanosecond), CastOptions::strict()));
  EXPECT_ARRAYS_EQUAL(ts, back);

  // The unscaled number has 30 digits, more than 64 bits can hold, and the zero right after the
  // point has to survive both directions.
  ArrayRef d = json_array(dec(38, 10), "[\"-12345678901234567890.0123456789\", \"0\"]");
  ASSERT_OK_AND_ASSIGN(text, cast(d, T::utf8()));
  ASSERT_OK_AND_ASSIGN(back, cast(text, dec(38, 10), CastOptions::strict()));
  EXPECT_ARRAYS_EQUAL(d, back);
}

// Going to a finer unit can overflow: 9223372036854776 s times 1000 passes the int64 maximum of
// 9223372036854775807 and becomes null. Likewise, day 106752 lies beyond the range of nanosecond
// timestamps.
TEST(CastTest, Temporal) {
  const auto ms = TimeUnit::kMillisecond, s = TimeUnit::kSecond, ns = TimeUnit::kNanosecond;
  // Rounding differs by pair. Between timestamp units -1500 ms truncates to -1 s, but a timestamp
  // of -1 ms floors to day -1, while date64 -1 truncates to day 0. In the int64 to date32 row,
  // 4294967296 is 2^32, whose low 32 bits are all zero, so an unchecked narrowing would give 0
  // instead of null.
  const std::vector<CastCase> cases = {
      {"timestamp finer unit overflows", T::timestamp(s), "[1, 9223372036854776, null]",
       T::timestamp(ms), "[1000, null, null]", true},
      {"timestamp coarser unit truncates", T::timestamp(ms), "[-1500, 1999]",
       T::timestamp(s, "UTC"), "[-1, 1]", false},
      {"timestamp zone relabel", T::timestamp(ns, "UTC"), "[5]", T::timestamp(ns, "+01:00"), "[5]",
       false},
      {"timestamp to date32 floors", T::timestamp(ms), "[-1, 0, 86400000]", T::date32(),
       "[-1, 0, 1]", false},
      {"timestamp to date64", T::timestamp(s), "[90000]", T::date64(), "[86400000]", false},
      {"date32 to date64", T::date32(), "[1, -1, null]", T::date64(), "[86400000, -86400000, null]",
       false},
      {"date64 to date32 truncates", T::date64(), "[-1, 86400000]", T::date32(), "[0, 1]", false},
      {"date32 to timestamp", T::date32(), "[1, 106752]", T::timestamp(ns),
       "[86400000000000, null]", true},
      {"date64 to timestamp", T::date64(), "[1500]", T::timestamp(s), "[1]", false},
      {"time32 to time64", T::time32(s), "[3600]", T::time64(ns), "[3600000000000]", false},
      {"time64 to time32", T::time64(TimeUnit::kMicrosecond), "[-1500]", T::time32(ms), "[-1]",
       false},
      {"duration units", T::duration(s), "[2, -3]", T::duration(ms), "[2000, -3000]", false},
      {"timestamp to int64", T::timestamp(s), "[7, null]", T::int64(), "[7, null]", false},
      {"date32 to int8", T::date32(), "[7, 1000]", T::int8(), "[7, null]", true},
      {"int64 to timestamp", T::int64(), "[7]", T::timestamp(ms, "UTC"), "[7]", false},
      {"int64 to date32 range", T::int64(), "[7, 4294967296]", T::date32(), "[7, null]", true},
      {"interval year-month to int32", T::interval(IntervalUnit::kYearMonth), "[14]", T::int32(),
       "[14]", false},
  };
  for (const auto& c : cases) check_case(c);
  // A day-time interval holds days and milliseconds as two separate parts, so there is no single
  // stored integer to convert.
  EXPECT_FALSE(can_cast(T::interval(IntervalUnit::kDayTime), T::int64()));
  // A time of day carries no date to derive a day from.
  EXPECT_FALSE(can_cast(T::time32(s), T::date32()));
}

// A null slot of a fixed-size list still takes up its child positions. In the first row the list
// [3, null] is slot 4 and must land at child positions 8 and 9, although the three slots before it
// are null.
TEST(CastTest, Lists) {
  const Field f32("item", T::float32(), true);
  // An unconvertible element and an unconvertible list are different things. In [1, 300] cast to
  // int8 only the element 300 becomes null, and the list stays valid. A list of the wrong length
  // becomes null as a whole: [1, 2] is not padded to size 3.
  const std::vector<CastCase> cases = {
      {"list to fixed size list, sizes differ", T::list(T::float64()),
       "[[1, 2], [1, 2, 3], null, [], [3, null]]", T::fixed_size_list(f32, 2),
       "[[1, 2], null, null, null, [3, null]]", true},
      {"list to fixed size list, exact", T::list(T::float64()), "[[1, 2], [3, 4]]",
       T::fixed_size_list(f32, 2), "[[1, 2], [3, 4]]", false},
      {"large list to list with element cast", T::large_list(T::int32()),
       "[[1, 300], null, [], [-1]]", T::list(T::int8()), "[[1, null], null, [], [-1]]", true},
      {"list to large list", T::list(T::utf8()), "[[\"a\"], [null, \"b\"], null]",
       T::large_list(T::large_utf8()), "[[\"a\"], [null, \"b\"], null]", false},
      {"fixed size list element-wise", T::fixed_size_list(T::int32(), 2), "[[1, 2], null, [3, 4]]",
       T::fixed_size_list(T::int64(), 2), "[[1, 2], null, [3, 4]]", false},
      {"fixed size list to list", T::fixed_size_list(T::float32(), 2), "[[1, 2], null, [3, 4]]",
       T::list(T::float16()), "[[1, 2], null, [3, 4]]", false},
      {"fixed size list resized", T::fixed_size_list(T::int32(), 2), "[[1, 2], null]",
       T::fixed_size_list(T::int32(), 3), "[null, null]", true},
  };
  for (const auto& c : cases) check_case(c);

  // The elements of a sliced list keep their place.
  ArrayRef list = json_array(T::list(T::int32()), "[[9], [1, 2], [3, 4]]");
  // After the slice the first list starts at child position 1, not 0. Taking the children from
  // position 0 would give [9, 1] and [2, 3].
  ASSERT_OK_AND_ASSIGN(ArrayRef fsl, cast(list->slice(1), T::fixed_size_list(T::int64(), 2)));
  EXPECT_ARRAYS_EQUAL(json_array(T::fixed_size_list(T::int64(), 2), "[[1, 2], [3, 4]]"), fsl);
  // A list pair is only castable when its element types are, and date32 to time32 is not.
  EXPECT_FALSE(can_cast(T::list(T::date32()), T::list(T::time32(TimeUnit::kSecond))));
}

// The field names differ between the two types on purpose, to show that fields are matched by
// position.
TEST(CastTest, Structs) {
  const DataType from = T::struct_({Field("a", T::int32(), true), Field("b", T::utf8(), true)});
  const DataType to = T::struct_({Field("x", T::int8(), true), Field("y", T::large_utf8(), true)});
  // The value 300 does not fit int8, so field x alone becomes null and the struct slot stays
  // valid. In that same slot y is null because the input gives no b.
  check_case({"struct field-wise", from, "[{\"a\": 1, \"b\": \"p\"}, null, {\"a\": 300}]", to,
              "[{\"x\": 1, \"y\": \"p\"}, null, {\"x\": null, \"y\": null}]", true});
  // Two fields cannot go into one; the number of fields has to match.
  EXPECT_FALSE(can_cast(from, T::struct_({Field("x", T::int8(), true)})));
}

// In the rows the dictionaries are small enough for their key type, so a null comes either from
// the input or from a value that does not convert. The value 300 does not fit the int8 value type
// and gives a null slot, which is allowed, unlike a key that does not fit.
TEST(CastTest, Dictionaries) {
  const DataType d8 = T::dictionary(T::int8(), T::utf8());
  const DataType d32 = T::dictionary(T::uint32(), T::utf8());
  const std::vector<CastCase> cases = {
      {"key widening", d8, "[\"a\", \"b\", null, \"a\"]", d32, "[\"a\", \"b\", null, \"a\"]",
       false},
      {"to plain values", d8, "[\"a\", null, \"b\"]", T::large_utf8(), "[\"a\", null, \"b\"]",
       false},
      {"values to dictionary", T::utf8(), "[\"a\", \"b\", null, \"a\"]", d8,
       "[\"a\", \"b\", null, \"a\"]", false},
      {"numbers to dictionary", T::int32(), "[5, 5, 300, null]",
       T::dictionary(T::int16(), T::int8()), "[5, 5, null, null]", true},
      {"dictionary values cast", T::dictionary(T::int8(), T::int32()), "[1, 300, null]",
       T::dictionary(T::int32(), T::int8()), "[1, null, null]", true},
      {"uint8 to key type", T::uint8(), "[0, 255, null]", T::uint32(), "[0, 255, null]", false},
  };
  for (const auto& c : cases) check_case(c);

  // A key that does not fit the new key type is never turned into a null.
  Int32Builder keys;
  StringBuilder values;
  // Builds 300 distinct strings with keys 0 to 299. An int8 key ends at 127, so key 128 is the
  // first that cannot be kept.
  for (int i = 0; i < 300; ++i) {
    keys.append(i);
    values.append(std::to_string(i));
  }
  ASSERT_OK_AND_ASSIGN(ArrayRef k, keys.finish());
  ASSERT_OK_AND_ASSIGN(ArrayRef v, values.finish());
  ASSERT_OK_AND_ASSIGN(auto dict, DictionaryArray::make(k, v));
  // This runs in safe mode and still has to fail, because a null here would silently drop a valid
  // value.
  EXPECT_ARROW_ERROR(cast(ArrayRef(dict), d8), ArrowErrorKind::kDictionaryKeyOverflow, "");
  // Encoding plain values reaches the same limit: 300 distinct strings need 300 keys.
  EXPECT_ARROW_ERROR(cast(v, d8), ArrowErrorKind::kDictionaryKeyOverflow, "");
}

// A null array has no values to convert, so the result must be built from the target type alone.
// The targets differ in layout: fixed width, variable length, nested and dictionary.
TEST(CastTest, NullToAnything) {
  ArrayRef nulls = NullArray::make(3);
  for (const DataType& t : {T::int32(), T::utf8(), T::fixed_size_list(T::float32(), 4),
                            T::dictionary(T::int32(), T::utf8())}) {
    ASSERT_OK_AND_ASSIGN(ArrayRef r, cast(nulls, t));
    EXPECT_EQ(r->type(), t);
    EXPECT_EQ(r->length(), 3);
    // Counts logical nulls because a dictionary can express a null through its values as well as
    // through its keys.
    EXPECT_EQ(r->logical_null_count(), 3);
  }
}

TEST(CastTest, ScalarCast) {
  // The value 7 is stored as 700 at scale 2, which prints as 7.00.
  ASSERT_OK_AND_ASSIGN(Scalar s, cast(Scalar(T::int64(), int64_t{7}), dec(10, 2)));
  EXPECT_EQ(s.to_string(), "7.00");
  // Decimal128(2, 2) has no digits before the point and ends at 0.99, so 7, stored as 700, does
  // not fit. The message must name the target type.
  EXPECT_ARROW_ERROR(cast(Scalar(T::int64(), int64_t{7}), dec(2, 2), CastOptions::strict()),
                     ArrowErrorKind::kCast, "Decimal128(2, 2)");
}

// can_cast says yes exactly when cast succeeds, over every sample type and a set of targets.
TEST(CastTest, CanCastAgreesWithCast) {
  // The list mixes targets that suit some samples and not others, so that both answers of can_cast
  // are exercised.
  std::vector<DataType> targets = {
      T::timestamp(TimeUnit::kSecond, "UTC"),
      T::fixed_size_list(T::float32(), 2),
      T::list(T::large_utf8()),
      T::dictionary(T::uint32(), T::utf8()),
      T::dictionary(T::int16(), T::int64()),
      dec(38, 2),
      T::decimal256(76, 5),
      T::struct_({Field("x", T::utf8(), true), Field("y", T::int64(), true)}),
      T::fixed_size_binary(3),
      T::utf8_view()};
  const auto samples = testing::sample_arrays();
  // Adding the sample types as targets also casts each sample to its own type and to that of the
  // other samples.
  for (const auto& s : samples) targets.push_back(s.array->type());
  for (const auto& s : samples) {
    for (const DataType& to : targets) {
      SCOPED_TRACE(s.name + " -> " + to.to_string());
      const bool yes = can_cast(s.array->type(), to);
      // The empty slice matters because support depends on the types: an unsupported pair must be
      // refused even when there is no value to convert, and a supported one must work on no slots.
      for (const ArrayRef& in : {s.array, s.array->slice(1), s.array->slice(0, 0)}) {
        auto r = cast(in, to);
        // Runs in safe mode, where an unconvertible value becomes a null and does not make a
        // supported pair look refused.
        ASSERT_EQ(yes, r.has_value()) << (r ? "" : r.error().to_string());
        if (!r) {
          EXPECT_EQ(r.error().kind(), ArrowErrorKind::kCast);
          continue;
        }
        // The result must carry exactly the requested type, including parameters such as the time
        // zone or the decimal scale.
        EXPECT_TRUE((*r)->type() == to);
        EXPECT_EQ((*r)->length(), in->length());
        ASSERT_OK((*r)->validate_full());
        // Nulls stay nulls.
        for (int64_t i = 0; i < in->length(); ++i) {
          // Only the input's nulls are looked at, because in safe mode a valid value may become a
          // null. The logical view is used so that nulls held in dictionary values count too.
          if (in->logical_nulls() && in->logical_nulls()->is_null(i)) {
            EXPECT_FALSE((*r)->logical_nulls() && (*r)->logical_nulls()->is_valid(i)) << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace arrow::compute
