/*
 * Checks the Boolean kernels and null tests against literal truth tables, a row-by-row reference
 * and bit-by-bit reads of raw bitmaps. Most inputs are sliced or read from a bit offset, so a
 * kernel that ignores an offset gives wrong rows. The truth tables cover small inputs
 * exhaustively, the random test covers lengths of several machine words, and the last test pins
 * the error kind and part of the message for bad input.
 */
#include "platform/arrow/elementwise/boolean.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"

namespace arrow::compute {
namespace {

using testing::json_array;

// Every pair of {true, false, null}.
const char* kLeft = "[true, true, true, false, false, false, null, null, null]";
// Paired with kLeft by position: the left value changes every three rows, the right value every
// row. Reordering either string invalidates each expected list below.
const char* kRight = "[true, false, null, true, false, null, true, false, null]";

TEST(BooleanTest, TruthTables) {
  struct Case {
    BooleanOp op;
    const char* expected;
  };
  // Rows 2 and 5 tell the two null rules apart. Row 2 is true with null: kOr gives null, kOrKleene
  // true. Row 5 is false with null: kAnd gives null, kAndKleene false.
  const Case cases[] = {
      {BooleanOp::kAnd, "[true, false, null, false, false, null, null, null, null]"},
      {BooleanOp::kOr, "[true, true, null, true, false, null, null, null, null]"},
      {BooleanOp::kXor, "[false, true, null, true, false, null, null, null, null]"},
      {BooleanOp::kAndNot, "[false, true, null, false, false, null, null, null, null]"},
      {BooleanOp::kAndKleene, "[true, false, null, false, false, false, null, false, null]"},
      {BooleanOp::kOrKleene, "[true, true, true, true, false, null, true, null, null]"},
  };
  ArrayRef a = json_array(DataType::boolean(), kLeft), b = json_array(DataType::boolean(), kRight);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    ArrayRef want = json_array(DataType::boolean(), c.expected);
    ASSERT_OK_AND_ASSIGN(ArrayRef r, boolean_op(c.op, a, b));
    EXPECT_ARRAYS_EQUAL(want, r);
    // Dropping three rows makes both inputs start at bit 3 inside a byte, so values and validity
    // have to be read from the slice offset.
    ASSERT_OK_AND_ASSIGN(r, boolean_op(c.op, a->slice(3), b->slice(3)));
    EXPECT_ARRAYS_EQUAL(want->slice(3), r);
    // Scalar right side: row k of the table with b's value k.
    for (int64_t k = 0; k < 3; ++k) {
      // k also picks the scalar: true, false, then null. The left value is true in all three of
      // these rows.
      ASSERT_OK_AND_ASSIGN(Scalar s, Scalar::from_array(*b, k));
      ASSERT_OK_AND_ASSIGN(r, boolean_op(c.op, a->slice(k, 1), s));
      EXPECT_ARRAYS_EQUAL(want->slice(k, 1), r);
    }
  }
  ASSERT_OK_AND_ASSIGN(ArrayRef r, not_(a));
  EXPECT_ARRAYS_EQUAL(
      json_array(DataType::boolean(), "[false, false, false, true, true, true, null, null, null]"),
      r);
}

// Long, oddly offset inputs go through the word-at-a-time paths; compare with a plain loop.
TEST(BooleanTest, LongSlicedInputsMatchRowByRow) {
  // The fixed seed gives the same rows on every run, so a reported row number can be reproduced.
  std::mt19937 rng(7);
  auto random_array = [&](int n) {
    BooleanBuilder b;
    for (int i = 0; i < n; ++i) {
      const unsigned r = rng() % 3;
      // 0 appends false, 1 appends true and 2 appends null, so about a third of the rows are null.
      r == 2 ? b.append_null() : b.append(r == 1);
    }
    return *b.finish();
  };
  // Both slices begin at bit 5 of a byte, in different bytes (5 and 13 = 8 + 5). 200 rows are
  // three 64-bit words plus 8 rows, so a partial tail is covered too.
  ArrayRef a = random_array(300)->slice(5, 200), b = random_array(300)->slice(13, 200);
  for (BooleanOp op :
       {BooleanOp::kAnd, BooleanOp::kOr, BooleanOp::kAndKleene, BooleanOp::kOrKleene}) {
    ASSERT_OK_AND_ASSIGN(ArrayRef r, boolean_op(op, a, b));
    const auto& x = a->as<BooleanArray>();
    const auto& y = b->as<BooleanArray>();
    const auto& z = r->as<BooleanArray>();
    for (int64_t i = 0; i < 200; ++i) {
      // want starts empty, so a branch that assigns nothing expects a null row.
      std::optional<bool> p = x.get(i), q = y.get(i), want;
      switch (op) {
        case BooleanOp::kAnd:
          if (p && q) want = *p && *q;
          break;
        case BooleanOp::kOr:
          if (p && q) want = *p || *q;
          break;
        case BooleanOp::kAndKleene:
          // A known false on either side decides the result even if the other side is null. True
          // needs both sides known, and what remains stays null.
          if ((p && !*p) || (q && !*q))
            want = false;
          else if (p && q)
            want = true;
          break;
        // Only kOrKleene gets here, given the list the loop runs over; another operator added
        // there needs its own case.
        default:
          if ((p && *p) || (q && *q))
            want = true;
          else if (p && q)
            want = false;
          break;
      }
      ASSERT_EQ(z.get(i), want) << "op " << static_cast<int>(op) << " row " << i;
    }
  }
}

TEST(BooleanTest, NullTests) {
  ArrayRef a = json_array(DataType::int32(), "[1, null, 3, null]");
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({false, true, false, true}), is_null(a));
  // The slice holds [3, null], so an answer taken from the start of the parent, [1, null], would
  // also be {true, false}; the is_null check above covers the full pattern.
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true, false}), is_not_null(a->slice(2, 2)));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true, true}), is_null(NullArray::make(2)));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true}),
                      is_not_null(json_array(DataType::utf8(), "[\"\"]")));
  EXPECT_EQ(is_null(a->slice(0, 0))->length(), 0);
}

TEST(BooleanTest, RawBitmaps) {
  // a = 0b10110110 01..., b = 0b11110000 ...; read from bit offsets 3 and 1.
  const uint8_t a[] = {0xB6, 0x5A, 0xFF};
  const uint8_t b[] = {0xF0, 0x0F, 0x33};
  // 17 bits need a third output byte, while the reads stay inside the 24 input bits: a up to bit
  // 19, b up to bit 17.
  const int64_t n = 17;
  // Output is read from bit 0 and inputs from their own offsets, which pins the rebasing of the
  // result. f gets a bit of b even for bitmap_not, whose lambda ignores it.
  auto check = [&](const BufferRef& out, auto f) {
    for (int64_t i = 0; i < n; ++i) {
      EXPECT_EQ(bit_util::get_bit(out->data(), i),
                f(bit_util::get_bit(a, 3 + i), bit_util::get_bit(b, 1 + i)))
          << i;
    }
  };
  check(bitmap_and(a, 3, b, 1, n), [](bool x, bool y) { return x && y; });
  check(bitmap_or(a, 3, b, 1, n), [](bool x, bool y) { return x || y; });
  check(bitmap_and_not(a, 3, b, 1, n), [](bool x, bool y) { return x && !y; });
  check(bitmap_not(a, 3, n), [](bool x, bool) { return !x; });
}

TEST(BooleanTest, RejectsOtherTypes) {
  ArrayRef i = json_array(DataType::int32(), "[1]");
  EXPECT_ARROW_ERROR(and_(i, i), ArrowErrorKind::kInvalidArgument, "Int32");
  EXPECT_ARROW_ERROR(not_(i), ArrowErrorKind::kInvalidArgument, "Int32");
  ArrayRef b = json_array(DataType::boolean(), "[true, false]");
  // The lengths are 2 and 1; a one-row array is not stretched to fit the way a Scalar is.
  EXPECT_ARROW_ERROR(or_kleene(b, b->slice(1)), ArrowErrorKind::kInvalidArgument,
                     "different lengths");
}

}  // namespace
}  // namespace arrow::compute
