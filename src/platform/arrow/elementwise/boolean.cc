/*
 * Combines Boolean arrays up to 64 rows at a time, working on words of packed bits. Values and
 * validity of both operands are first reduced to Bits, which either loads a word at a given row or
 * repeats one constant, so scalars, slices and arrays without nulls all share the loop in run.
 * Negation, the null tests and the bitmap helpers handle a whole bitmap per call instead, and the
 * helpers write their output from bit 0 whatever the input offsets are.
 */
#include "platform/arrow/elementwise/boolean.h"

#include <fmt/format.h>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/elementwise/kernel_util.h"

namespace arrow::compute {
namespace {

using ew::Operand;

// 64 (or fewer, n) bits of an operand's values or validity starting at row i.
struct Bits {
  const uint8_t* data = nullptr;  // nullptr: every bit equals `fill`
  int64_t offset = 0;
  bool fill = true;
  uint64_t word(int64_t i, int n) const {
    // The constant ignores n, so bits above the requested count may be set. That does no harm
    // because store() writes only n bits.
    if (data == nullptr) return fill ? ~uint64_t{0} : 0;
    return n == 64 ? bit_util::load_word(data, offset + i)
                   : bit_util::load_partial_word(data, offset + i, n);
  }
};

Bits value_bits(const Operand& o) {
  const auto& b = o.array->as<BooleanArray>();
  // A null scalar reads as false, and the value under the null is not looked at.
  if (o.broadcast) return Bits{nullptr, 0, b.is_valid(0) && b.value(0)};
  return Bits{b.values_data(), b.offset(), true};
}
Bits valid_bits(const Operand& o) {
  if (o.broadcast) return Bits{nullptr, 0, o.array->is_valid(0)};
  // Default Bits mean all rows valid, so the bitmap is consulted only when there are nulls.
  if (o.array->null_count() == 0) return Bits{};
  return Bits{o.array->null_bitmap_data(), o.array->offset(), true};
}

// The Kleene operators give the same value bits as the plain ones. They differ only in validity,
// which run() works out.
uint64_t combine(BooleanOp op, uint64_t a, uint64_t b) {
  switch (op) {
    case BooleanOp::kAnd:
    case BooleanOp::kAndKleene:
      return a & b;
    case BooleanOp::kOr:
    case BooleanOp::kOrKleene:
      return a | b;
    case BooleanOp::kXor:
      return a ^ b;
    case BooleanOp::kAndNot:
      return a & ~b;
  }
  return 0;
}

void store(uint8_t* out, int64_t i, int n, uint64_t w) {
  // A full word starting on a byte boundary is copied in one go. Anything else is written bit by
  // bit, so that bits after row i + n - 1 stay untouched. In run() i is a multiple of 64, so only
  // a short last word takes the slow path.
  if (n == 64 && (i & 7) == 0) {
    std::memcpy(out + (i >> 3), &w, 8);
    return;
  }
  for (int k = 0; k < n; ++k) bit_util::set_bit_to(out, i + k, (w >> k) & 1);
}

Result<ArrayRef> run(BooleanOp op, const Operand& l, const Operand& r) {
  for (const Operand* o : {&l, &r}) {
    if (o->array->type_id() != TypeId::kBoolean) {
      return fail(ArrowError::invalid_argument(fmt::format(
          "Boolean operation on a non-Boolean array of type {}", o->array->type().to_string())));
    }
  }
  TRY_ASSIGN(const int64_t n, ew::output_length(l, r, "combine"));
  const Bits av = value_bits(l), bv = value_bits(r), am = valid_bits(l), bm = valid_bits(r);
  // A constant false fill, from a null scalar, counts as nulls although it has no bitmap. If
  // neither side has nulls, the result gets no validity buffer.
  const bool any_nulls = am.data != nullptr || bm.data != nullptr || !am.fill || !bm.fill;
  MutableBuffer values, validity;
  values.resize(bit_util::bytes_for_bits(n) + 8);
  if (any_nulls) validity.resize(bit_util::bytes_for_bits(n) + 8);
  for (int64_t i = 0; i < n; i += 64) {
    // For 70 rows the loop runs twice, with k = 64 and then k = 6.
    const int k = static_cast<int>(n - i < 64 ? n - i : 64);
    const uint64_t a = av.word(i, k), b = bv.word(i, k);
    store(values.data(), i, k, combine(op, a, b));
    if (!any_nulls) continue;
    const uint64_t ma = am.word(i, k), mb = bm.word(i, k);
    uint64_t m = ma & mb;
    // Take false AND null: ma & ~a is 1, so the row becomes valid, and its value a & b is 0
    // whatever bit lies under the null. With true AND null the term is 0 and the row stays null.
    // OR mirrors this with a known true, whose value bit is already 1.
    if (op == BooleanOp::kAndKleene) m |= (ma & ~a) | (mb & ~b);  // a known false decides
    if (op == BooleanOp::kOrKleene) m |= (ma & a) | (mb & b);     // a known true decides
    store(validity.data(), i, k, m);
  }
  // Trims the extra 8 bytes, so that the finished buffer has just the bytes its n bits need.
  values.resize(bit_util::bytes_for_bits(n));
  BufferRef valid_buf;
  if (any_nulls) {
    validity.resize(bit_util::bytes_for_bits(n));
    valid_buf = validity.finish();
  }
  return ew::make_fixed(DataType::boolean(), n, std::move(valid_buf), values.finish());
}

BufferRef bitmap_binary(BooleanOp op, const uint8_t* a, int64_t ao, const uint8_t* b, int64_t bo,
                        int64_t length) {
  MutableBuffer out;
  out.resize(bit_util::bytes_for_bits(length));
  switch (op) {
    case BooleanOp::kAnd:
      bit_util::bitmap_and(a, ao, b, bo, length, out.data(), 0);
      break;
    case BooleanOp::kOr:
      bit_util::bitmap_or(a, ao, b, bo, length, out.data(), 0);
      break;
    // The wrappers below pass kAnd, kOr or kAndNot, so this branch stands for and-not.
    default:
      bit_util::bitmap_and_not(a, ao, b, bo, length, out.data(), 0);
      break;
  }
  return out.finish();
}

}  // namespace

Result<ArrayRef> boolean_op(BooleanOp op, const ArrayRef& lhs, const ArrayRef& rhs) {
  return run(op, Operand{lhs.get()}, Operand{rhs.get()});
}

Result<ArrayRef> boolean_op(BooleanOp op, const ArrayRef& lhs, const Scalar& rhs) {
  // The operand keeps only a raw pointer, so this array has to outlive the call to run().
  TRY_ASSIGN(ArrayRef one, rhs.to_array());
  return run(op, Operand{lhs.get()}, Operand{one.get(), true});
}

Result<ArrayRef> not_(const ArrayRef& a) {
  if (a->type_id() != TypeId::kBoolean) {
    return fail(ArrowError::invalid_argument(
        fmt::format("Boolean operation on a non-Boolean array of type {}", a->type().to_string())));
  }
  const auto& b = a->as<BooleanArray>();
  // Validity carries over unchanged, so NOT null is null. Bits under nulls get inverted too, which
  // has no effect on the result.
  return ew::make_fixed(DataType::boolean(), a->length(), ew::validity_of(*a),
                        bitmap_not(b.values_data(), b.offset(), b.length()));
}

ArrayRef is_not_null(const ArrayRef& a) {
  const int64_t n = a->length();
  // The validity bitmap itself serves as the values of the result: a set bit means not null.
  // Having no bitmap means no nulls, hence all true. The result itself never contains nulls.
  BufferRef bits = ew::validity_of(*a);
  if (!bits) bits = bit_util::make_bitmap(n, true);
  return ew::make_fixed(DataType::boolean(), n, nullptr, std::move(bits));
}

ArrayRef is_null(const ArrayRef& a) {
  const int64_t n = a->length();
  BufferRef valid = ew::validity_of(*a);
  // Offset 0 is used even for a sliced array, which relies on validity_of() returning bits that
  // start at the array's first row.
  BufferRef bits = valid ? bitmap_not(valid->data(), 0, n) : bit_util::make_bitmap(n, false);
  return ew::make_fixed(DataType::boolean(), n, nullptr, std::move(bits));
}

BufferRef bitmap_and(const uint8_t* a, int64_t ao, const uint8_t* b, int64_t bo, int64_t length) {
  return bitmap_binary(BooleanOp::kAnd, a, ao, b, bo, length);
}
BufferRef bitmap_or(const uint8_t* a, int64_t ao, const uint8_t* b, int64_t bo, int64_t length) {
  return bitmap_binary(BooleanOp::kOr, a, ao, b, bo, length);
}
BufferRef bitmap_and_not(const uint8_t* a, int64_t ao, const uint8_t* b, int64_t bo,
                         int64_t length) {
  return bitmap_binary(BooleanOp::kAndNot, a, ao, b, bo, length);
}
BufferRef bitmap_not(const uint8_t* a, int64_t ao, int64_t length) {
  MutableBuffer out;
  out.resize(bit_util::bytes_for_bits(length));
  bit_util::invert_bitmap(a, ao, length, out.data(), 0);
  return out.finish();
}

}  // namespace arrow::compute
