// ArrayData: the physical form of an array (type, length, offset, buffers, children, dictionary).
//
// Main entry points:
//   ArrayData::make(type, length, buffers, children, dictionary, offset)  -> validated (full)
//   ArrayData::make_unchecked(...)    trusted; null count counted from the bitmap unless given
//   data->slice(offset, length), data->validate(), data->validate_full()
//   data->values<T>(i): typed pointer to buffer i with the array offset applied
//   NullBuffer: a validity bitmap view (buffer, bit offset, length, null count)
//
// Buffer slots follow the standard layouts (see DataType::layout()): slot 0 is the validity
// bitmap (nullptr = all valid) for every type; Null, Union and RunEndEncoded keep slot 0 as
// nullptr. Then: primitives/Boolean/FSB values; Utf8/Binary offsets + data; List/Map offsets;
// views: views + data buffers; Union type ids (+ offsets when dense). The array offset applies to
// every buffer slot and, for Struct and FixedSizeList (scaled by the list size), to the children;
// list children are addressed through the offsets and are never sliced.
// Dictionary arrays: buffers are validity + indices, `dictionary` holds the values.
// ArrayData is immutable once shared (ArrayDataRef) and safe to read from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/error.h"
#include "platform/arrow/type.h"

namespace arrow {

struct ArrayData;
using ArrayDataRef = std::shared_ptr<const ArrayData>;

inline constexpr int64_t kUnknownNullCount = -1;

// Validity bits: 1 = valid. A view of `length` bits starting at bit `offset` of `buffer`.
class NullBuffer {
 public:
  NullBuffer(BufferRef buffer, int64_t offset, int64_t length, int64_t null_count)
      : buffer_(std::move(buffer)),
        bits_(buffer_ ? buffer_->data() : nullptr),
        offset_(offset),
        length_(length),
        null_count_(null_count) {}
  // Counts the nulls.
  static NullBuffer make(BufferRef buffer, int64_t offset, int64_t length);
  static NullBuffer all_null(int64_t length) {
    return {bit_util::make_bitmap(length, false), 0, length, length};
  }
  static NullBuffer from_bools(const std::vector<bool>& valid);

  bool is_valid(int64_t i) const { return bit_util::get_bit(bits_, offset_ + i); }
  bool is_null(int64_t i) const { return !is_valid(i); }
  const BufferRef& buffer() const { return buffer_; }
  const uint8_t* data() const { return bits_; }
  int64_t offset() const { return offset_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }
  NullBuffer slice(int64_t offset, int64_t length) const {
    return make(buffer_, offset_ + offset, length);
  }
  // The bits rebased to offset 0 (copies only when the offset is not 0).
  BufferRef rebased_buffer() const;

 private:
  BufferRef buffer_;
  const uint8_t* bits_;
  int64_t offset_;
  int64_t length_;
  int64_t null_count_;
};

struct ArrayData {
  DataType type;
  int64_t length = 0;
  int64_t offset = 0;
  int64_t null_count = 0;
  std::vector<BufferRef> buffers;
  std::vector<ArrayDataRef> children;
  ArrayDataRef dictionary;

  // Builds and runs validate_full(). Null count is counted from the validity bitmap.
  static Result<ArrayDataRef> make(DataType type, int64_t length, std::vector<BufferRef> buffers,
                                   std::vector<ArrayDataRef> children = {},
                                   ArrayDataRef dictionary = nullptr, int64_t offset = 0);
  // For trusted inputs (builders, kernels): no validation. With kUnknownNullCount the count is
  // taken from the bitmap (Null type: the length).
  static ArrayDataRef make_unchecked(DataType type, int64_t length, std::vector<BufferRef> buffers,
                                     std::vector<ArrayDataRef> children = {},
                                     ArrayDataRef dictionary = nullptr, int64_t offset = 0,
                                     int64_t null_count = kUnknownNullCount);

  // Zero-copy slice; clamped to the array. The null count is recounted for the range.
  ArrayDataRef slice(int64_t offset, int64_t length) const;

  // Structure: buffer count and sizes, child count and lengths, types of children,
  // dictionary presence. O(number of buffers and children).
  Result<void> validate() const;
  // validate() plus every offset (monotonic, within the data), UTF-8 of strings, dictionary keys
  // in range, null count consistent with the bitmap; recursive. O(length).
  Result<void> validate_full() const;

  const BufferRef& validity() const { return buffers[0]; }
  const uint8_t* validity_data() const {
    return !buffers.empty() && buffers[0] ? buffers[0]->data() : nullptr;
  }
  bool is_valid(int64_t i) const {
    const uint8_t* v = validity_data();
    return v ? bit_util::get_bit(v, offset + i) : type.id() != TypeId::kNull;
  }
  // The validity as a NullBuffer, or nullopt when there are no nulls (Null type: all null).
  std::optional<NullBuffer> nulls() const;

  // Pointer to the values of buffer slot `i` with the array offset applied.
  template <class T>
  const T* values(int i) const {
    return buffers[static_cast<size_t>(i)]->data_as<T>() + offset;
  }
  // Same without the offset (for offsets that are applied by hand).
  template <class T>
  const T* raw_buffer(int i) const {
    return buffers[static_cast<size_t>(i)]->data_as<T>();
  }
};

}  // namespace arrow
