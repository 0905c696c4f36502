/*
 * Settles the row count and null mask of a binary element-wise kernel and wraps finished buffers
 * into an array. output_length comes first, because combine_validity takes its length unchecked
 * and reads that many bits from the bitmaps it uses. A null buffer means that no row is null, and
 * the bitmaps built here start at bit 0 whatever offset the inputs have.
 */
#include "platform/arrow/elementwise/kernel_util.h"

#include <fmt/format.h>

#include "platform/arrow/array_data.h"

namespace arrow::compute::ew {

Result<int64_t> output_length(const Operand& a, const Operand& b, std::string_view what) {
  if (a.broadcast && b.broadcast) return 1;
  if (a.broadcast) return b.array->length();
  if (b.broadcast) return a.array->length();
  if (a.array->length() != b.array->length()) {
    return fail(ArrowError::invalid_argument(
        fmt::format("Cannot {} arrays of different lengths, got {} vs {}", what, a.array->length(),
                    b.array->length())));
  }
  return a.array->length();
}

BufferRef validity_of(const Array& a) {
  if (a.type_id() == TypeId::kNull) return bit_util::make_bitmap(a.length(), false);
  if (a.null_count() == 0 || a.null_bitmap_data() == nullptr) return nullptr;
  return bit_util::copy_bitmap_to_buffer(a.null_bitmap_data(), a.offset(), a.length());
}

namespace {
// Bits of a non-broadcast operand (nullptr when it has no nulls).
const uint8_t* bits_of(const Operand& o, int64_t* offset) {
  // A broadcast operand's bitmap covers one slot and must not be read per row; combine_validity
  // has already handled a null one. *offset is left alone on this path.
  if (o.broadcast || o.array->null_count() == 0) return nullptr;
  *offset = o.array->offset();
  return o.array->null_bitmap_data();
}
}  // namespace

BufferRef combine_validity(const Operand& a, const Operand& b, int64_t length) {
  if (a.all_null() || b.all_null() || a.array->type_id() == TypeId::kNull ||
      b.array->type_id() == TypeId::kNull) {
    return bit_util::make_bitmap(length, false);
  }
  int64_t ao = 0, bo = 0;
  const uint8_t* ab = bits_of(a, &ao);
  const uint8_t* bb = bits_of(b, &bo);
  if (ab == nullptr && bb == nullptr) return nullptr;
  if (ab == nullptr) return bit_util::copy_bitmap_to_buffer(bb, bo, length);
  if (bb == nullptr) return bit_util::copy_bitmap_to_buffer(ab, ao, length);
  MutableBuffer out;
  out.resize(bit_util::bytes_for_bits(length));
  // Lines up row 0 of both operands: with offsets 3 and 0, output bit 0 is bit 3 of a AND bit 0 of
  // b.
  bit_util::bitmap_and(ab, ao, bb, bo, length, out.data(), 0);
  return out.finish();
}

ArrayRef make_fixed(DataType type, int64_t length, BufferRef validity, BufferRef values) {
  return make_array(
      ArrayData::make_unchecked(std::move(type), length, {std::move(validity), std::move(values)}));
}

}  // namespace arrow::compute::ew
