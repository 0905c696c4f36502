// Small stateless operations on Arrow arrays and record batches used across the engine.
//
//   fsl_to_float_values(array)     vector column (fixed-size list of numbers) -> floats
//   utf8_values(array)             iterate a Utf8 / LargeUtf8 column as optional string views
//   interleave_record_batches(batches, {(batch, row)...})
//   cast_array(array, type, options)   Arrow cast, fixed-size lists cast element-wise
//   read_scalar_u32(bytes, cursor)     little-endian u32 of a constant-page scalar buffer
//   deep_clone_array_data(data) / deep_clone_nulls(nulls)   copies sharing no memory
//   FloatElementType + to_string       "bfloat16" / "float16" / "float32" / "float64"
// Failures are Arrow errors; engine code turns them into TorvoError through its conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/elementwise/cast.h"
#include "platform/arrow/error.h"
#include "platform/arrow/record_batch.h"

namespace torvo::arrow_ext {

enum class FloatElementType : uint8_t { kBFloat16, kFloat16, kFloat32, kFloat64 };
std::string_view to_string(FloatElementType type);

// Int8/Int16/UInt16 -> Float32, Int32 -> Float32 (nearest), Int64/UInt64 -> Float64 (nearest),
// UInt8/UInt32 -> Float64; float children come back unchanged. A null element stays null.
arrow::Result<arrow::ArrayRef> fsl_to_float_values(const arrow::ArrayRef& array);

// Rows of a Utf8 or LargeUtf8 array as views into it (nullopt for a null row); nothing copied.
// Iterators share ownership of the array, so they stay valid on their own.
class Utf8Values {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::optional<std::string_view>;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    value_type operator*() const { return Utf8Values::row(*array_, large_, row_); }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++row_;
      return old;
    }
    bool operator==(const Iterator& other) const { return row_ == other.row_; }

   private:
    friend class Utf8Values;
    Iterator(arrow::ArrayRef array, bool large, int64_t row)
        : array_(std::move(array)), large_(large), row_(row) {}
    arrow::ArrayRef array_;
    bool large_ = false;
    int64_t row_ = 0;
  };

  Iterator begin() const { return {array_, large_, 0}; }
  Iterator end() const { return {array_, large_, array_->length()}; }
  int64_t size() const { return array_->length(); }
  std::optional<std::string_view> get(int64_t i) const { return row(*array_, large_, i); }

 private:
  friend arrow::Result<Utf8Values> utf8_values(arrow::ArrayRef array);
  explicit Utf8Values(arrow::ArrayRef array);
  static std::optional<std::string_view> row(const arrow::Array& array, bool large, int64_t i);
  arrow::ArrayRef array_;
  bool large_;
};

// Another array type is a caller error: "Expecting Utf8 or LargeUtf8, found <type>".
arrow::Result<Utf8Values> utf8_values(arrow::ArrayRef array);

// Output row k is row indices[k].second of batch indices[k].first. The schema is the first
// batch's. No batches: "Cannot interleave zero RecordBatches".
arrow::Result<arrow::RecordBatch> interleave_record_batches(
    std::span<const arrow::RecordBatch> batches,
    std::span<const std::pair<size_t, size_t>> indices);

// Fixed-size list to fixed-size list of the same size casts the elements and keeps the list
// validity; every other pair is the Arrow cast.
arrow::Result<arrow::ArrayRef> cast_array(const arrow::ArrayRef& array, const arrow::DataType& to,
                                          const arrow::compute::CastOptions& options = {});

// Reads 4 bytes at `cursor` and advances it; too few bytes left leaves the cursor alone.
arrow::Result<uint32_t> read_scalar_u32(std::span<const uint8_t> bytes, size_t& cursor);

// The validity's bytes copied into fresh memory, keeping its bit offset, length and null count.
std::optional<arrow::NullBuffer> deep_clone_nulls(const std::optional<arrow::NullBuffer>& nulls);
// Type, length and offset kept; every buffer, child and dictionary copied.
arrow::ArrayDataRef deep_clone_array_data(const arrow::ArrayData& data);

}  // namespace torvo::arrow_ext
