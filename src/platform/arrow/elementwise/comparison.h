// Comparisons: = != < <= > >= producing Boolean arrays.
//
// Main entry points (namespace arrow::compute):
//   eq(a, b), neq, lt, lt_eq, gt, gt_eq   with (array, array), (array, Scalar)
//   compare(op, lhs, rhs) underneath.
//
// Both sides have the same type (nested field names aside; timestamps of one unit compare
// whatever their zones, the values being UTC instants). A row is null when either side is null.
// Orders: integers, decimals, dates, times, timestamps, durations by value; false < true;
// Utf8/Binary (large too) and FixedSizeBinary byte-wise (unsigned bytes); floats by IEEE 754:
// NaN is unequal to everything including itself (only != is true), -0 == +0. Intervals support
// = and != only. Dictionary arrays compare by their values; Null arrays give all nulls.
// Nested types are not supported.
#pragma once

#include "platform/arrow/array.h"
#include "platform/arrow/compute/min_max.h"
#include "platform/arrow/error.h"

namespace arrow::compute {

enum class CompareOp { kEq, kNotEq, kLt, kLtEq, kGt, kGtEq };

Result<ArrayRef> compare(CompareOp op, const ArrayRef& lhs, const ArrayRef& rhs);
Result<ArrayRef> compare(CompareOp op, const ArrayRef& lhs, const Scalar& rhs);

#define ARROW_COMPARE_FUNCTIONS(name, op)                              \
  inline Result<ArrayRef> name(const ArrayRef& a, const ArrayRef& b) { \
    return compare(CompareOp::op, a, b);                               \
  }                                                                    \
  inline Result<ArrayRef> name(const ArrayRef& a, const Scalar& b) {   \
    return compare(CompareOp::op, a, b);                               \
  }
ARROW_COMPARE_FUNCTIONS(eq, kEq)
ARROW_COMPARE_FUNCTIONS(neq, kNotEq)
ARROW_COMPARE_FUNCTIONS(lt, kLt)
ARROW_COMPARE_FUNCTIONS(lt_eq, kLtEq)
ARROW_COMPARE_FUNCTIONS(gt, kGt)
ARROW_COMPARE_FUNCTIONS(gt_eq, kGtEq)
#undef ARROW_COMPARE_FUNCTIONS

}  // namespace arrow::compute
