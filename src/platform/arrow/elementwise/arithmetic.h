// Arithmetic on numeric arrays: + - * / %.
//
// Main entry points (namespace arrow::compute):
//   add(a, b), subtract, multiply, divide, remainder      wrapping integer overflow
//   add_checked(a, b), subtract_checked, ...              integer overflow is an error
//   each with (array, array) and (array, Scalar); arithmetic(op, lhs, rhs, checked) underneath.
//
// Both operands have the same numeric type (Int8..UInt64, Float16/32/64); the result has that
// type. A row is null when either operand is null (a null Scalar gives all nulls). Arrays must
// have the same length.
// Errors: "Arithmetic overflow: Overflow happened on: 127 + 1" (checked forms, integers);
// "Divide by zero error" for integer / and % by zero in every form (null rows are skipped).
// Wrapping forms: overflow wraps modulo 2^bits, MIN / -1 = MIN and MIN % -1 = 0.
// Floats follow IEEE 754 in every form: x / 0 = +-inf, 0 / 0 = NaN, % is fmod.
#pragma once

#include "platform/arrow/array.h"
#include "platform/arrow/compute/min_max.h"
#include "platform/arrow/error.h"

namespace arrow::compute {

enum class ArithmeticOp { kAdd, kSubtract, kMultiply, kDivide, kRemainder };

Result<ArrayRef> arithmetic(ArithmeticOp op, const ArrayRef& lhs, const ArrayRef& rhs,
                            bool checked);
Result<ArrayRef> arithmetic(ArithmeticOp op, const ArrayRef& lhs, const Scalar& rhs, bool checked);

#define ARROW_ARITHMETIC_FUNCTIONS(name, op)                                     \
  inline Result<ArrayRef> name(const ArrayRef& a, const ArrayRef& b) {           \
    return arithmetic(ArithmeticOp::op, a, b, false);                            \
  }                                                                              \
  inline Result<ArrayRef> name(const ArrayRef& a, const Scalar& b) {             \
    return arithmetic(ArithmeticOp::op, a, b, false);                            \
  }                                                                              \
  inline Result<ArrayRef> name##_checked(const ArrayRef& a, const ArrayRef& b) { \
    return arithmetic(ArithmeticOp::op, a, b, true);                             \
  }                                                                              \
  inline Result<ArrayRef> name##_checked(const ArrayRef& a, const Scalar& b) {   \
    return arithmetic(ArithmeticOp::op, a, b, true);                             \
  }
ARROW_ARITHMETIC_FUNCTIONS(add, kAdd)
ARROW_ARITHMETIC_FUNCTIONS(subtract, kSubtract)
ARROW_ARITHMETIC_FUNCTIONS(multiply, kMultiply)
ARROW_ARITHMETIC_FUNCTIONS(divide, kDivide)
ARROW_ARITHMETIC_FUNCTIONS(remainder, kRemainder)
#undef ARROW_ARITHMETIC_FUNCTIONS

}  // namespace arrow::compute
