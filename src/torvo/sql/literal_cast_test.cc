/*
 * Checks literal conversion one source family at a time: integers, floats, strings and bytes,
 * dates and times, lists, and the untyped null. Each test builds literals, calls
 * coerce_scalar_to_type and checks three separate things where they apply: whether a result is
 * present, which type it carries and which value it holds. The distinction matters because a
 * present result can still be null or keep its own type. Inputs sit mostly at the edges of ranges
 * and at rounding ties, where a changed rule shows first.
 */
#include "torvo/sql/literal_cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/arrow/json_array.h"

namespace torvo::sql {
namespace {

using arrow::DataType;
using arrow::TimeUnit;
using query::ScalarValue;

// Builds a literal of an exact physical type, which the cases need because the rules depend on the
// source type and not just on the number.
template <class T>
ScalarValue of(typename T::c_type v, DataType type) {
  return ScalarValue::from<T>(v, std::move(type));
}

// An empty want means that the conversion must be refused; a null literal in want means that it
// must succeed and yield a null.
struct IntCase {
  ScalarValue in;
  DataType target;
  std::optional<ScalarValue> want;
};

// Boundary pairs pin both sides of a limit, such as 127 and 128 for Int8 or 65535 and 65536 for
// UInt16. 2^63 as UInt64 is one too large for Int64 but exact as Float64, and it must stay
// positive. An Int32 7 is refused for a decimal although the number would fit, since that route
// takes Int64 alone. A null Int64 is refused for Int32 yet returned unchanged for Int64, where the
// types are equal.
TEST(CoerceScalarToType, IntegersConvertOnlyInsideTheTargetRange) {
  const std::vector<IntCase> cases = {
      {ScalarValue::int64(127), DataType::int8(), of<arrow::Int8Type>(127, DataType::int8())},
      {ScalarValue::int64(128), DataType::int8(), std::nullopt},
      {ScalarValue::int64(-128), DataType::int8(), of<arrow::Int8Type>(-128, DataType::int8())},
      {ScalarValue::int64(-1), DataType::uint8(), std::nullopt},
      {ScalarValue::int64(-1), DataType::uint64(), std::nullopt},
      {of<arrow::Int16Type>(-1, DataType::int16()), DataType::uint8(), std::nullopt},
      {of<arrow::Int32Type>(65535, DataType::int32()), DataType::uint16(),
       of<arrow::UInt16Type>(65535, DataType::uint16())},
      {of<arrow::Int32Type>(65536, DataType::int32()), DataType::uint16(), std::nullopt},
      {of<arrow::UInt64Type>(9223372036854775808ULL, DataType::uint64()), DataType::int64(),
       std::nullopt},
      {of<arrow::UInt64Type>(9223372036854775808ULL, DataType::uint64()), DataType::float64(),
       ScalarValue::float64(9223372036854775808.0)},
      {ScalarValue::int64(7), DataType::float16(), std::nullopt},
      {ScalarValue::int64(10), DataType::float32(), of<arrow::Float32Type>(10.0F, DataType::float32())},
      {of<arrow::Int32Type>(7, DataType::int32()), DataType::decimal128(10, 2), std::nullopt},
      {ScalarValue::int64(std::nullopt), DataType::int32(), std::nullopt},
      {ScalarValue::int64(std::nullopt), DataType::int64(), ScalarValue::int64(std::nullopt)},
      {ScalarValue::boolean(true), DataType::int8(), std::nullopt},
      {ScalarValue::int64(1), DataType::utf8(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = coerce_scalar_to_type(c.in, c.target);
    // Presence must agree before the values are compared: the fatal assertion stops the test here,
    // so want is dereferenced below only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value())
        << c.in.data_type().to_string() << " " << c.in.to_string() << " -> "
        << c.target.to_string();
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.in.to_string() << " -> " << c.target.to_string();
    }
  }
}

// Type and text are both checked, since the scale decides the digits: 7 at scale 2 reads 7.00.
TEST(CoerceScalarToType, Int64ToDecimalIsExactOrAbsent) {
  const auto seven = coerce_scalar_to_type(ScalarValue::int64(7), DataType::decimal128(10, 2));
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->data_type(), DataType::decimal128(10, 2));
  EXPECT_EQ(seven->to_string(), "7.00");
  // 10^9 needs 12 digits at scale 2: does not fit Decimal128(10, 2).
  EXPECT_FALSE(coerce_scalar_to_type(ScalarValue::int64(1'000'000'000), DataType::decimal128(10, 2)));
}

TEST(CoerceScalarToType, FloatsWidenAndNarrowButNeverBecomeIntegers) {
  // Even a conversion that could be rounded is refused: there is no route from a float to an
  // integer type.
  EXPECT_FALSE(coerce_scalar_to_type(ScalarValue::float64(1.5), DataType::int64()));
  // Narrowing and integer conversion give the nearest float (ties to even): the value a Float32
  // column holds for the same number.
  struct Case {
    ScalarValue in;
    DataType to;
    double want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Above 2^24 neighbouring floats are 2 apart, so 16,777,217 lies midway between 16,777,216 and
  // 16,777,218 and goes to the one with the even significand. 16,777,219 goes up to 16,777,220 by
  // the same rule. 2^53 + 1 is the matching tie for doubles. 3.4028235e38 lies slightly above the
  // largest float but below 2^128, so it must round down to that maximum and not become infinity.
  const std::vector<Case> cases = {
      {ScalarValue::float64(1e300), DataType::float32(), inf},
      {ScalarValue::float64(-1e300), DataType::float32(), -inf},
      {ScalarValue::float64(3.4028235e38), DataType::float32(),
       std::numeric_limits<float>::max()},
      {ScalarValue::float64(10.1), DataType::float32(), 10.1F},
      {ScalarValue::float64(0.1), DataType::float32(), 0.1F},
      {ScalarValue::float64(10.5), DataType::float32(), 10.5F},
      {ScalarValue::float64(1e-50), DataType::float32(), 0.0F},
      {ScalarValue::int64(16'777'216), DataType::float32(), 16'777'216.0F},
      {ScalarValue::int64(16'777'217), DataType::float32(), 16'777'216.0F},  // tie: to even
      {ScalarValue::int64(16'777'219), DataType::float32(), 16'777'220.0F},  // tie: to even
      {ScalarValue::int64(-16'777'217), DataType::float32(), -16'777'216.0F},
      {ScalarValue::int64((int64_t{1} << 53) + 1), DataType::float64(), 0x1p53},
      {ScalarValue::int64(std::numeric_limits<int64_t>::min()), DataType::float64(), -0x1p63},
      {of<arrow::UInt64Type>(std::numeric_limits<uint64_t>::max(), DataType::uint64()), DataType::float32(), 0x1p64},
      {of<arrow::UInt64Type>(std::numeric_limits<uint64_t>::max(), DataType::uint64()), DataType::float64(), 0x1p64},
  };
  for (const auto& c : cases) {
    const auto got = coerce_scalar_to_type(c.in, c.to);
    ASSERT_TRUE(got) << c.in.to_string() << " to " << c.to.to_string();
    // The type is asserted first because the typed read below depends on it.
    ASSERT_EQ(got->data_type(), c.to);
    // A float widens to double exactly, so one expected double serves both targets and plain
    // equality is enough.
    const double v = c.to == DataType::float32() ? got->value<arrow::Float32Type>()
                                                 : got->value<arrow::Float64Type>();
    EXPECT_EQ(v, c.want) << c.in.to_string() << " to " << c.to.to_string();
  }
  // NaN stays out of the table because it never compares equal, even to itself.
  const auto nan = coerce_scalar_to_type(ScalarValue::float64(NAN), DataType::float32());
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->value<arrow::Float32Type>()));
  const auto wide =
      coerce_scalar_to_type(of<arrow::Float32Type>(0.1F, DataType::float32()), DataType::float64());
  ASSERT_TRUE(wide);
  // Comparing with plain 0.1 would fail: widening keeps the error that 0.1f already has.
  EXPECT_EQ(wide->value<arrow::Float64Type>(), static_cast<double>(0.1F));
  // A typed null does not change type, unlike the untyped null tested at the end.
  EXPECT_FALSE(coerce_scalar_to_type(ScalarValue::float64(std::nullopt), DataType::float32()));
}

TEST(CoerceScalarToType, StringsAndBytesMoveOnlyBetweenTheirOwnKinds) {
  const auto large = coerce_scalar_to_type(ScalarValue::utf8("abc"), DataType::large_utf8());
  ASSERT_TRUE(large);
  EXPECT_EQ(large->data_type(), DataType::large_utf8());
  EXPECT_EQ(large->bytes(), "abc");
  // The same bytes would be valid in these targets, but the rules cover just Utf8 and LargeUtf8
  // for strings. Text that looks like a date is not parsed into a timestamp either.
  EXPECT_FALSE(coerce_scalar_to_type(ScalarValue::utf8("abc"), DataType::utf8_view()));
  EXPECT_FALSE(coerce_scalar_to_type(ScalarValue::utf8("abc"), DataType::binary()));
  EXPECT_FALSE(coerce_scalar_to_type(ScalarValue::utf8("2024-01-01"),
                                     DataType::timestamp(TimeUnit::kMicrosecond)));

  const std::string sixteen(16, 'x');
  EXPECT_TRUE(coerce_scalar_to_type(ScalarValue::binary(sixteen), DataType::fixed_size_binary(16)));
  EXPECT_FALSE(coerce_scalar_to_type(ScalarValue::binary(std::string(15, 'x')),
                                     DataType::fixed_size_binary(16)));
  // A null has no 16 bytes to offer and is refused, while the next case shows the same null
  // accepted for LargeBinary.
  EXPECT_FALSE(coerce_scalar_to_type(ScalarValue::binary(std::nullopt),
                                     DataType::fixed_size_binary(16)));
  const auto null_large =
      coerce_scalar_to_type(ScalarValue::binary(std::nullopt), DataType::large_binary());
  ASSERT_TRUE(null_large);
  EXPECT_TRUE(null_large->is_null());
  EXPECT_EQ(null_large->data_type(), DataType::large_binary());
  // LargeBinary is a target but not a handled source, so it is refused even when both types are
  // equal.
  EXPECT_FALSE(coerce_scalar_to_type(ScalarValue::large_binary("x"), DataType::large_binary()));
}

// Covers the three outcomes of rescaling: exact products toward finer units, truncation toward
// coarser ones, and refusal when a timestamp overflows.
TEST(CoerceScalarToType, DatesTimesAndTimestampsRescale) {
  auto d64 = coerce_scalar_to_type(of<arrow::Date32Type>(-1, DataType::date32()), DataType::date64());
  ASSERT_TRUE(d64);
  EXPECT_EQ(d64->value<arrow::Date64Type>(), -86'400'000);
  // The whole range of 32-bit days fits in milliseconds.
  for (const int32_t days : {INT32_MIN, INT32_MAX}) {
    auto ms =
        coerce_scalar_to_type(of<arrow::Date32Type>(days, DataType::date32()), DataType::date64());
    ASSERT_TRUE(ms);
    // Days are widened before the multiplication, as the product would overflow 32 bits. The
    // largest magnitude is 2^31 times 86,400,000, about 1.9e17, well inside 64 bits.
    EXPECT_EQ(ms->value<arrow::Date64Type>(), int64_t{days} * 86'400'000);
  }
  auto d32 = coerce_scalar_to_type(of<arrow::Date64Type>(-1, DataType::date64()), DataType::date32());
  ASSERT_TRUE(d32);
  EXPECT_EQ(d32->value<arrow::Date32Type>(), 0);  // truncation toward zero

  auto t = coerce_scalar_to_type(of<arrow::Time32Type>(3600, DataType::time32(TimeUnit::kSecond)),
                                 DataType::time64(TimeUnit::kNanosecond));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value<arrow::Time64Type>(), 3'600'000'000'000);
  // Crosses from Time64 to Time32 as well as to a coarser unit: -1500 / 1000 truncates to -1,
  // where flooring would give -2.
  auto t2 =
      coerce_scalar_to_type(of<arrow::Time64Type>(-1500, DataType::time64(TimeUnit::kMicrosecond)),
                            DataType::time32(TimeUnit::kMillisecond));
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->value<arrow::Time32Type>(), -1);

  const auto ms = DataType::timestamp(TimeUnit::kMillisecond);
  const auto s_utc = DataType::timestamp(TimeUnit::kSecond, "UTC");
  // The unit changes here, so the result takes the target's type along with its zone, in contrast
  // to the last case of this test.
  auto ts = coerce_scalar_to_type(of<arrow::TimestampType>(-1500, ms), s_utc);
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->value<arrow::TimestampType>(), -1);
  EXPECT_EQ(ts->data_type(), s_utc);
  // Overflow of the finer unit is refused, not wrapped.
  EXPECT_FALSE(coerce_scalar_to_type(
      of<arrow::TimestampType>(9'223'372'036'854'776, DataType::timestamp(TimeUnit::kSecond)), ms));
  // Same unit: the literal keeps its own time zone.
  const auto ns_a = DataType::timestamp(TimeUnit::kNanosecond, "Europe/Paris");
  const auto ns_b = DataType::timestamp(TimeUnit::kNanosecond, "UTC");
  // The expected type is the literal's, not the target's, so a caller cannot assume that a present
  // result has the column's exact type.
  auto same = coerce_scalar_to_type(of<arrow::TimestampType>(5, ns_a), ns_b);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data_type(), ns_a);
}

// The cast changes the list kind and the element type together, from Float64 to Float32.
TEST(CoerceScalarToType, ListLiteralsCastToFixedSizeListVectors) {
  const DataType list = DataType::list(DataType::float64());
  const DataType vec = DataType::fixed_size_list(arrow::Field("item", DataType::float32(), true), 2);
  // The outer brackets are the array with its single row, and the inner ones are the list in that
  // row.
  auto two = ScalarValue::from_one_row(arrow::testing::json_array(list, "[[1.0, 2.0]]"));
  ASSERT_TRUE(two);
  auto got = coerce_scalar_to_type(*two, vec);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data_type(), vec);
  EXPECT_FALSE(got->is_null());

  auto three = ScalarValue::from_one_row(arrow::testing::json_array(list, "[[1.0, 2.0, 3.0]]"));
  ASSERT_TRUE(three);
  // Three elements cannot fill a list of size 2. The cast nulls the row instead of failing, so a
  // caller that tests presence alone would miss the mismatch.
  auto wrong_size = coerce_scalar_to_type(*three, vec);
  ASSERT_TRUE(wrong_size);  // present, holding a null list
  EXPECT_TRUE(wrong_size->one_row()->is_null(0));
  EXPECT_FALSE(coerce_scalar_to_type(*three, DataType::utf8()));
}

// The target is ignored for an untyped null: the result is present for scalar and list columns
// alike, and its type stays Null.
TEST(CoerceScalarToType, UntypedNullFitsEveryColumn) {
  for (const auto& t : {DataType::int32(), DataType::utf8(),
                        DataType::fixed_size_list(DataType::float32(), 4)}) {
    auto got = coerce_scalar_to_type(ScalarValue(), t);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data_type(), DataType::null());
  }
}

}  // namespace
}  // namespace torvo::sql
