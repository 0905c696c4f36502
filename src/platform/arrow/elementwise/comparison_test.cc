#include "platform/arrow/elementwise/comparison.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"

namespace arrow::compute {
namespace {

using testing::json_array;
using T = DataType;

struct CompareCase {
  DataType type;
  std::string lhs, rhs;
  // Results of = != < <= > >= as Boolean JSON arrays.
  std::string eq, neq, lt, lt_eq, gt, gt_eq;
};

void check(const CompareCase& c) {
  SCOPED_TRACE(c.type.to_string() + " " + c.lhs + " vs " + c.rhs);
  ArrayRef a = json_array(c.type, c.lhs), b = json_array(c.type, c.rhs);
  const std::pair<CompareOp, std::string> expected[] = {
      {CompareOp::kEq, c.eq},      {CompareOp::kNotEq, c.neq}, {CompareOp::kLt, c.lt},
      {CompareOp::kLtEq, c.lt_eq}, {CompareOp::kGt, c.gt},     {CompareOp::kGtEq, c.gt_eq}};
  for (const auto& [op, text] : expected) {
    ArrayRef want = json_array(T::boolean(), text);
    ASSERT_OK_AND_ASSIGN(ArrayRef r, compare(op, a, b));
    EXPECT_ARRAYS_EQUAL(want, r);
    ASSERT_OK_AND_ASSIGN(r, compare(op, a->slice(1), b->slice(1)));
    EXPECT_ARRAYS_EQUAL(want->slice(1), r);
    ASSERT_OK_AND_ASSIGN(r, compare(op, a->slice(0, 0), b->slice(0, 0)));
    EXPECT_EQ(r->length(), 0);
  }
}

TEST(ComparisonTest, EveryOrderableType) {
  // Rows: less, equal, greater, null on the left, null on the right.
  const std::string eq = "[false, true, false, null, null]",
                    neq = "[true, false, true, null, null]",
                    lt = "[true, false, false, null, null]", le = "[true, true, false, null, null]",
                    gt = "[false, false, true, null, null]", ge = "[false, true, true, null, null]";
  std::vector<CompareCase> cases;
  auto add = [&](DataType t, std::string l, std::string r) {
    cases.push_back({std::move(t), std::move(l), std::move(r), eq, neq, lt, le, gt, ge});
  };
  for (const DataType& t :
       {T::int8(), T::int16(), T::int32(), T::int64(), T::float16(), T::float32(), T::float64(),
        T::date32(), T::date64(), T::time32(TimeUnit::kSecond), T::time64(TimeUnit::kNanosecond),
        T::timestamp(TimeUnit::kMicrosecond, "UTC"), T::duration(TimeUnit::kSecond)}) {
    add(t, "[-5, 3, 7, null, 1]", "[2, 3, -1, 1, null]");
  }
  for (const DataType& t : {T::uint8(), T::uint16(), T::uint32(), T::uint64()}) {
    add(t, "[1, 3, 200, null, 1]", "[2, 3, 100, 1, null]");
  }
  add(T::uint64(), "[1, 18446744073709551615, 18446744073709551615, null, 1]",
      "[18446744073709551615, 18446744073709551615, 0, 1, null]");
  add(T::boolean(), "[false, true, true, null, true]", "[true, true, false, true, null]");
  for (const DataType& t : {T::utf8(), T::large_utf8(), T::binary(), T::large_binary()}) {
    add(t, "[\"ab\", \"héllo\", \"b\", null, \"\"]", "[\"abc\", \"héllo\", \"a\", \"\", null]");
  }
  add(T::fixed_size_binary(2), "[\"aa\", \"bb\", \"zz\", null, \"aa\"]",
      "[\"ab\", \"bb\", \"za\", \"aa\", null]");
  add(T::decimal128(10, 2), "[\"-1.50\", \"3.00\", \"12345678.90\", null, \"1\"]",
      "[\"-1.49\", \"3\", \"0.01\", \"1\", null]");
  add(T::decimal256(60, 10), "[\"-1\", \"0\", \"99999999999999999999999999999\", null, \"1\"]",
      "[\"1\", \"0\", \"1\", \"1\", null]");
  for (const auto& c : cases) check(c);
}

TEST(ComparisonTest, FloatsFollowIeee) {
  // NaN equals nothing, not even itself; -0 == +0.
  check({T::float64(), "[\"NaN\", \"NaN\", -0.0, \"Infinity\"]", "[\"NaN\", 1, 0, 1e308]",
         "[false, false, true, false]", "[true, true, false, true]", "[false, false, false, false]",
         "[false, false, true, false]", "[false, false, false, true]",
         "[false, false, true, true]"});
  check({T::float16(), "[\"NaN\", 1]", "[\"NaN\", \"NaN\"]", "[false, false]", "[true, true]",
         "[false, false]", "[false, false]", "[false, false]", "[false, false]"});
}

TEST(ComparisonTest, BytesCompareUnsigned) {
  // 0xff sorts after 'a' byte-wise (a signed comparison would put it first).
  ArrayRef a = BinaryArray::from({"\xff", "a"}), b = BinaryArray::from({"a", "a\x01"});
  ASSERT_OK_AND_ASSIGN(ArrayRef r, gt(a, b));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true, false}), r);
}

TEST(ComparisonTest, ScalarsDictionariesAndNulls) {
  ArrayRef a = json_array(T::utf8(), "[\"b\", null, \"a\", \"c\"]");
  ASSERT_OK_AND_ASSIGN(ArrayRef r, lt_eq(a, Scalar(T::utf8(), std::string("b"))));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true, std::nullopt, true, false}), r);
  ASSERT_OK_AND_ASSIGN(r, eq(a->slice(2), Scalar(T::utf8(), std::string("c"))));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({false, true}), r);
  ASSERT_OK_AND_ASSIGN(r, eq(a, Scalar::null(T::utf8())));
  EXPECT_EQ(r->null_count(), 4);

  ArrayRef d = json_array(T::dictionary(T::int8(), T::utf8()), "[\"a\", \"c\", null, \"a\"]");
  ASSERT_OK_AND_ASSIGN(r, eq(d, Scalar(T::utf8(), std::string("a"))));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true, false, std::nullopt, true}), r);
  ASSERT_OK_AND_ASSIGN(r, gt(d, a));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({false, std::nullopt, std::nullopt, false}), r);

  ArrayRef n = NullArray::make(2);
  ASSERT_OK_AND_ASSIGN(r, eq(n, n));
  EXPECT_EQ(r->null_count(), 2);

  // Timestamps of one unit compare across zones; intervals only for equality.
  ArrayRef utc = json_array(T::timestamp(TimeUnit::kSecond, "UTC"), "[1]");
  ArrayRef naive = json_array(T::timestamp(TimeUnit::kSecond), "[2]");
  ASSERT_OK_AND_ASSIGN(r, lt(utc, naive));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true}), r);
  ArrayRef iv = json_array(T::interval(IntervalUnit::kDayTime), "[[1, 2], [3, 4]]");
  ASSERT_OK_AND_ASSIGN(r,
                       eq(iv, json_array(T::interval(IntervalUnit::kDayTime), "[[1, 2], [3, 5]]")));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true, false}), r);
  EXPECT_ARROW_ERROR(lt(iv, iv), ArrowErrorKind::kNotYetImplemented, "Interval(DayTime)");
}

bool reference(CompareOp op, const auto& a, const auto& b) {
  switch (op) {
    case CompareOp::kEq:
      return a == b;
    case CompareOp::kNotEq:
      return a != b;
    case CompareOp::kLt:
      return a < b;
    case CompareOp::kLtEq:
      return a <= b;
    case CompareOp::kGt:
      return a > b;
    case CompareOp::kGtEq:
      return a >= b;
  }
  return false;
}

// Longer than a byte of results and sliced at offsets that are not multiples of 8, checked row by
// row against the C++ operators.
template <class A, class C>
void check_against_scalar(const std::shared_ptr<const A>& a, const C& s, const Scalar& scalar) {
  const std::pair<int64_t, int64_t> slices[] = {{0, a->length()}, {3, 19}, {9, 8}, {5, 0}};
  for (const auto& [offset, length] : slices) {
    ArrayRef sliced = a->slice(offset, length);
    const A& view = sliced->as<A>();
    for (CompareOp op : {CompareOp::kEq, CompareOp::kNotEq, CompareOp::kLt, CompareOp::kLtEq,
                         CompareOp::kGt, CompareOp::kGtEq}) {
      SCOPED_TRACE(
          fmt::format("{} offset {} op {}", a->type().to_string(), offset, static_cast<int>(op)));
      std::vector<std::optional<bool>> want;
      for (int64_t i = 0; i < view.length(); ++i) {
        const auto v = view.get(i);
        want.push_back(v ? std::optional<bool>(reference(op, C(*v), s)) : std::nullopt);
      }
      ASSERT_OK_AND_ASSIGN(ArrayRef r, compare(op, sliced, scalar));
      EXPECT_ARRAYS_EQUAL(BooleanArray::from(want), r);
    }
  }
}

TEST(ComparisonTest, LongSlicedArrayAgainstScalar) {
  std::vector<std::optional<int64_t>> ints;
  std::vector<std::optional<double>> doubles;
  std::vector<std::optional<std::string_view>> strings;
  const std::string_view words[] = {"x", "xy", "", "w", "x", "y\x01"};
  for (int i = 0; i < 29; ++i) {
    const bool null = i % 5 == 2;
    ints.push_back(null ? std::nullopt : std::optional<int64_t>(i * 7 % 23 - 5));
    const double d = i % 4 == 0 ? std::nan("") : i % 4 == 1 ? -0.0 : (i % 9) * 0.25 - 1;
    doubles.push_back(null ? std::nullopt : std::optional<double>(d));
    strings.push_back(null ? std::nullopt : std::optional<std::string_view>(words[i % 6]));
  }
  check_against_scalar(Int64Array::from(ints), int64_t{10}, Scalar(T::int64(), int64_t{10}));
  check_against_scalar(Int64Array::from(ints), int64_t{-5}, Scalar(T::int64(), int64_t{-5}));
  check_against_scalar(Float64Array::from(doubles), 0.0, Scalar(T::float64(), 0.0));
  check_against_scalar(Float64Array::from(doubles), std::nan(""),
                       Scalar(T::float64(), std::nan("")));
  check_against_scalar(StringArray::from(strings), std::string_view("x"),
                       Scalar(T::utf8(), std::string("x")));
  check_against_scalar(StringArray::from(strings), std::string_view("xy"),
                       Scalar(T::utf8(), std::string("xy")));
  check_against_scalar(LargeBinaryArray::from(strings), std::string_view(""),
                       Scalar(T::large_binary(), std::string("")));
}

TEST(ComparisonTest, RejectsMismatches) {
  EXPECT_ARROW_ERROR(eq(json_array(T::int32(), "[1]"), json_array(T::int64(), "[1]")),
                     ArrowErrorKind::kInvalidArgument, "Int32 vs Int64");
  EXPECT_ARROW_ERROR(
      eq(json_array(T::decimal128(5, 2), "[1]"), json_array(T::decimal128(5, 3), "[1]")),
      ArrowErrorKind::kInvalidArgument, "Decimal128(5, 2) vs Decimal128(5, 3)");
  EXPECT_ARROW_ERROR(eq(json_array(T::int32(), "[1, 2]"), json_array(T::int32(), "[1]")),
                     ArrowErrorKind::kInvalidArgument, "different lengths");
  ArrayRef l = json_array(T::list(T::int32()), "[[1]]");
  EXPECT_ARROW_ERROR(eq(l, l), ArrowErrorKind::kNotYetImplemented, "List");
}

}  // namespace
}  // namespace arrow::compute
