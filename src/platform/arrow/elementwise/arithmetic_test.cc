/*
 * Runs the arithmetic kernels on arrays written as JSON text and compares the outcome with an
 * expected array or error text. One table takes each operator through eleven numeric types,
 * checked and unchecked, whole and sliced. The other tests pin down the edges: overflow, division
 * by zero, values under nulls, scalar operands and mismatched inputs.
 */
#include "platform/arrow/elementwise/arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"

namespace arrow::compute {
namespace {

using testing::json_array;
using T = DataType;
using Op = ArithmeticOp;

struct ArithCase {
  DataType type;
  Op op;
  std::string lhs, rhs, expected;
};

TEST(ArithmeticTest, EveryNumericType) {
  std::vector<ArithCase> cases;
  for (const DataType& t : {T::int8(), T::int16(), T::int32(), T::int64(), T::uint8(), T::uint16(),
                            T::uint32(), T::uint64(), T::float16(), T::float32(), T::float64()}) {
    // The nulls sit on opposite sides in rows 2 and 3, so each operand's validity is tested alone.
    // No valid row divides by zero, and the results stay small enough for int8 (27 at most), so
    // both forms must agree.
    const std::string l = "[9, 7, null, 20, 0, 5]", r = "[3, 2, 4, null, 5, 5]";
    cases.push_back({t, Op::kAdd, l, r, "[12, 9, null, null, 5, 10]"});
    cases.push_back({t, Op::kSubtract, l, r, "[6, 5, null, null, -5, 0]"});
    cases.push_back({t, Op::kMultiply, l, r, "[27, 14, null, null, 0, 25]"});
    // 7 / 2 truncates to 3 for integers but is 3.5 for floats. The remainder is 1 for both, so the
    // next case needs no such split.
    cases.push_back({t, Op::kDivide, l, r,
                     t.is_floating() ? "[3, 3.5, null, null, 0, 1]" : "[3, 3, null, null, 0, 1]"});
    cases.push_back({t, Op::kRemainder, l, r, "[0, 1, null, null, 0, 0]"});
  }
  for (const auto& c : cases) {
    if (c.type.is_unsigned_integer() && c.op == Op::kSubtract) continue;  // below zero
    SCOPED_TRACE(c.type.to_string() + " op " + std::to_string(static_cast<int>(c.op)));
    ArrayRef a = json_array(c.type, c.lhs), b = json_array(c.type, c.rhs);
    ArrayRef expected = json_array(c.type, c.expected);
    for (bool checked : {false, true}) {
      ASSERT_OK_AND_ASSIGN(ArrayRef r, arithmetic(c.op, a, b, checked));
      EXPECT_ARRAYS_EQUAL(expected, r);
      // Slicing gives both inputs a nonzero offset, which the kernel has to apply to values and
      // validity alike.
      ASSERT_OK_AND_ASSIGN(r, arithmetic(c.op, a->slice(2), b->slice(2), checked));
      EXPECT_ARRAYS_EQUAL(expected->slice(2), r);
      // Empty input is a success with zero rows, not an error.
      ASSERT_OK_AND_ASSIGN(r, arithmetic(c.op, a->slice(0, 0), b->slice(0, 0), checked));
      EXPECT_EQ(r->length(), 0);
    }
  }
}

TEST(ArithmeticTest, CheckedOverflowAndWrapping) {
  // One input pair serves both forms: `wrapped` is the unchecked result, and `message` is the end
  // of the checked error text.
  struct Case {
    DataType type;
    Op op;
    std::string lhs, rhs, wrapped, message;
  };
  // For uint16, 65535 * 65535 = 4294836225 = 65534 * 65536 + 1, which wraps to 1; the full product
  // is also too large for a 32-bit int. For int16, -3 * -32767 = 98301, and 98301 - 65536 = 32765.
  const std::vector<Case> cases = {
      {T::int8(), Op::kAdd, "[127]", "[1]", "[-128]", "127 + 1"},
      {T::int64(), Op::kSubtract, "[-9223372036854775808]", "[1]", "[9223372036854775807]",
       "-9223372036854775808 - 1"},
      {T::uint8(), Op::kSubtract, "[0]", "[1]", "[255]", "0 - 1"},
      {T::int32(), Op::kMultiply, "[65536]", "[65536]", "[0]", "65536 * 65536"},
      {T::int32(), Op::kDivide, "[-2147483648]", "[-1]", "[-2147483648]", "-2147483648 / -1"},
      {T::uint64(), Op::kAdd, "[18446744073709551615]", "[1]", "[0]", "18446744073709551615 + 1"},
      // Narrow unsigned values are promoted to int by C++: the product must still wrap.
      {T::uint16(), Op::kMultiply, "[65535]", "[65535]", "[1]", "65535 * 65535"},
      {T::int16(), Op::kMultiply, "[-3]", "[-32767]", "[32765]", "-3 * -32767"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ArrayRef a = json_array(c.type, c.lhs), b = json_array(c.type, c.rhs);
    ASSERT_OK_AND_ASSIGN(ArrayRef r, arithmetic(c.op, a, b, false));
    EXPECT_ARRAYS_EQUAL(json_array(c.type, c.wrapped), r);
    EXPECT_ARROW_ERROR(arithmetic(c.op, a, b, true), ArrowErrorKind::kArithmeticOverflow,
                       "Arithmetic overflow: Overflow happened on: " + c.message);
  }
  // MIN % -1 is 0 in both forms.
  ArrayRef min = json_array(T::int32(), "[-2147483648]"), m1 = json_array(T::int32(), "[-1]");
  // The quotient 2147483648 does not fit in int32 but the remainder does, so even the checked form
  // succeeds.
  ASSERT_OK_AND_ASSIGN(ArrayRef r, remainder_checked(min, m1));
  EXPECT_ARRAYS_EQUAL(json_array(T::int32(), "[0]"), r);
  // An overflow under a null slot is no overflow.
  ArrayRef big = json_array(T::int8(), "[127, 1]"), one = json_array(T::int8(), "[null, 1]");
  // Row 0 must come out null whatever value lies under the null; row 1 shows that the loop carries
  // on after it.
  ASSERT_OK_AND_ASSIGN(r, add_checked(big, one));
  EXPECT_ARRAYS_EQUAL(json_array(T::int8(), "[null, 2]"), r);
}

TEST(ArithmeticTest, DivisionByZero) {
  ArrayRef a = json_array(T::int32(), "[1, 2, 3]");
  ArrayRef zero = json_array(T::int32(), "[1, 0, 1]");
  // A single zero divisor in a valid row fails the whole call, and the unchecked form is no
  // exception.
  for (Op op : {Op::kDivide, Op::kRemainder}) {
    for (bool checked : {false, true}) {
      EXPECT_ARROW_ERROR(arithmetic(op, a, zero, checked), ArrowErrorKind::kDivideByZero,
                         "Divide by zero error");
    }
  }
  // Zero under a null divisor is skipped.
  ASSERT_OK_AND_ASSIGN(ArrayRef r, divide(a, json_array(T::int32(), "[1, null, 3]")));
  EXPECT_ARRAYS_EQUAL(json_array(T::int32(), "[1, null, 1]"), r);
  // Floats follow IEEE.
  ArrayRef f = json_array(T::float64(), "[1, -1, 0]");
  ArrayRef fz = json_array(T::float64(), "[0, 0, 0]");
  // The checked form is used on purpose here: for floats it must return infinities and NaN rather
  // than an error.
  ASSERT_OK_AND_ASSIGN(r, divide_checked(f, fz));
  const auto& q = r->as<Float64Array>();
  EXPECT_EQ(q.value(0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(q.value(1), -std::numeric_limits<double>::infinity());
  // NaN is unequal to itself, so EXPECT_EQ could not test for it.
  EXPECT_TRUE(std::isnan(q.value(2)));
  ASSERT_OK_AND_ASSIGN(r, remainder(f, fz));
  for (int64_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(r->as<Float64Array>().value(i)));
}

TEST(ArithmeticTest, ArrayScalar) {
  ArrayRef a = json_array(T::int64(), "[10, null, -9223372036854775807]");
  // -9223372036854775807 - 1 lands exactly on the int64 minimum and is still allowed. Subtracting
  // 2 goes one past it.
  ASSERT_OK_AND_ASSIGN(ArrayRef r, subtract_checked(a, Scalar(T::int64(), int64_t{1})));
  EXPECT_ARRAYS_EQUAL(json_array(T::int64(), "[9, null, -9223372036854775808]"), r);
  EXPECT_ARROW_ERROR(subtract_checked(a, Scalar(T::int64(), int64_t{2})),
                     ArrowErrorKind::kArithmeticOverflow, "-9223372036854775807 - 2");
  // A null scalar makes all three rows null, including the two that are valid in the array.
  ASSERT_OK_AND_ASSIGN(r, add(a, Scalar::null(T::int64())));
  EXPECT_EQ(r->null_count(), 3);
  // The slice starts at the null row, so an ignored offset would put the null in the wrong place.
  ASSERT_OK_AND_ASSIGN(r, multiply(a->slice(1), Scalar(T::int64(), int64_t{0})));
  EXPECT_ARRAYS_EQUAL(json_array(T::int64(), "[null, 0]"), r);
  ArrayRef f = json_array(T::float64(), "[1.5, 2.5]"), g = json_array(T::float64(), "[0.5, 3]");
  ASSERT_OK_AND_ASSIGN(r, subtract(f, g));
  EXPECT_ARRAYS_EQUAL(json_array(T::float64(), "[1, -0.5]"), r);
}

TEST(ArithmeticTest, RejectsMismatches) {
  ArrayRef a = json_array(T::int32(), "[1, 2]");
  // Operand types are not widened to a common one: Int32 + Int64 is an error.
  EXPECT_ARROW_ERROR(add(a, json_array(T::int64(), "[1, 2]")), ArrowErrorKind::kInvalidArgument,
                     "Invalid arithmetic operation: Int32 + Int64");
  // A one-row array is not stretched to the other length; repeating a value takes the Scalar
  // overload.
  EXPECT_ARROW_ERROR(add(a, json_array(T::int32(), "[1]")), ArrowErrorKind::kInvalidArgument,
                     "different lengths");
  // Matching types are not enough, they must be numeric as well.
  EXPECT_ARROW_ERROR(add(json_array(T::utf8(), "[\"a\"]"), json_array(T::utf8(), "[\"b\"]")),
                     ArrowErrorKind::kInvalidArgument, "Utf8 + Utf8");
}

}  // namespace
}  // namespace arrow::compute
