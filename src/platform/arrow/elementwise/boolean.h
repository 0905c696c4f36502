// Boolean algebra on Boolean arrays and raw bitmaps, and null tests.
//
// Main entry points (namespace arrow::compute):
//   and_(a, b), or_(a, b), xor_(a, b), and_not(a, b)   null when either side is null
//   and_kleene(a, b), or_kleene(a, b)     SQL three-valued logic: false AND null = false,
//                                         true OR null = true, otherwise null with a null side
//   not_(a)                               null stays null
//   each binary form also takes (array, Scalar) with a Boolean scalar standing for every row.
//   is_null(a), is_not_null(a)            never null; Null arrays are all null, dictionary
//                                         arrays use the validity of their keys
//   Raw bitmaps (length bits from bit offsets; result rebased to bit 0):
//   bitmap_and(a, ao, b, bo, n), bitmap_or, bitmap_and_not (a AND NOT b), bitmap_not(a, ao, n)
#pragma once

#include <cstdint>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/compute/min_max.h"
#include "platform/arrow/error.h"

namespace arrow::compute {

enum class BooleanOp { kAnd, kOr, kXor, kAndNot, kAndKleene, kOrKleene };

Result<ArrayRef> boolean_op(BooleanOp op, const ArrayRef& lhs, const ArrayRef& rhs);
Result<ArrayRef> boolean_op(BooleanOp op, const ArrayRef& lhs, const Scalar& rhs);

#define ARROW_BOOLEAN_FUNCTIONS(name, op)                              \
  inline Result<ArrayRef> name(const ArrayRef& a, const ArrayRef& b) { \
    return boolean_op(BooleanOp::op, a, b);                            \
  }                                                                    \
  inline Result<ArrayRef> name(const ArrayRef& a, const Scalar& b) {   \
    return boolean_op(BooleanOp::op, a, b);                            \
  }
ARROW_BOOLEAN_FUNCTIONS(and_, kAnd)
ARROW_BOOLEAN_FUNCTIONS(or_, kOr)
ARROW_BOOLEAN_FUNCTIONS(xor_, kXor)
ARROW_BOOLEAN_FUNCTIONS(and_not, kAndNot)
ARROW_BOOLEAN_FUNCTIONS(and_kleene, kAndKleene)
ARROW_BOOLEAN_FUNCTIONS(or_kleene, kOrKleene)
#undef ARROW_BOOLEAN_FUNCTIONS

Result<ArrayRef> not_(const ArrayRef& a);
ArrayRef is_null(const ArrayRef& a);
ArrayRef is_not_null(const ArrayRef& a);

BufferRef bitmap_and(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                     int64_t length);
BufferRef bitmap_or(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                    int64_t length);
BufferRef bitmap_and_not(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                         int64_t length);
BufferRef bitmap_not(const uint8_t* a, int64_t a_offset, int64_t length);

}  // namespace arrow::compute
