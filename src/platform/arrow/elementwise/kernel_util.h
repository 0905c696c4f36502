// Shared pieces of the element-wise kernels (internal to platform_arrow_elementwise).
//
// Main entry points (namespace arrow::compute::ew):
//   Operand{array, broadcast}: a kernel input; a broadcast operand is a one-slot array (a scalar)
//     that stands for every row. at(i) maps a row to the slot to read.
//   output_length(a, b, what): the row count of a binary kernel, or an error on a length mismatch.
//   combine_validity(a, b, length): validity of a result that is null where either input is.
//   FixedOutput<T>: values + lazily materialised validity for kernels that may null a slot.
//   make_fixed(type, length, validity, values): wraps finished buffers into an array.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/error.h"
#include "platform/arrow/type.h"

namespace arrow::compute::ew {

struct Operand {
  const Array* array;
  bool broadcast = false;
  int64_t at(int64_t i) const { return broadcast ? 0 : i; }
  // A broadcast null makes every row null.
  bool all_null() const { return broadcast && array->is_null(0); }
};

Result<int64_t> output_length(const Operand& a, const Operand& b, std::string_view what);

// Validity rebased to bit 0 (nullptr when the array has no nulls).
BufferRef validity_of(const Array& a);
// Null where either operand is null; nullptr when no row is null.
BufferRef combine_validity(const Operand& a, const Operand& b, int64_t length);

ArrayRef make_fixed(DataType type, int64_t length, BufferRef validity, BufferRef values);

// Output of a fixed-width kernel. Starts from the input's validity; set_null(i) clears a slot
// (the bitmap is only made on the first such call when the input had none).
template <class T>
class FixedOutput {
 public:
  FixedOutput(int64_t length, BufferRef validity) : length_(length), base_(std::move(validity)) {
    values_.resize(length * static_cast<int64_t>(sizeof(T)));
  }
  T* values() { return values_.data_as<T>(); }
  void set(int64_t i, const T& v) {
    std::memcpy(values_.data() + i * static_cast<int64_t>(sizeof(T)), &v, sizeof(T));
  }
  void set_null(int64_t i) {
    if (!own_) {
      own_ = true;
      mask_.resize(bit_util::bytes_for_bits(length_));
      if (base_) {
        bit_util::copy_bitmap(base_->data(), 0, length_, mask_.data(), 0);
      } else {
        bit_util::set_bits_to(mask_.data(), 0, length_, true);
      }
    }
    bit_util::clear_bit(mask_.data(), i);
  }
  ArrayRef finish(DataType type) {
    BufferRef validity = own_ ? mask_.finish() : base_;
    return make_fixed(std::move(type), length_, std::move(validity), values_.finish());
  }

 private:
  int64_t length_;
  BufferRef base_;
  MutableBuffer values_;
  MutableBuffer mask_;
  bool own_ = false;
};

}  // namespace arrow::compute::ew
