// Arrays: typed, read-only views over ArrayData.
//
// Main entry points:
//   ArrayRef = std::shared_ptr<const Array>;  make_array(ArrayDataRef) picks the typed class.
//   arr->length(), offset(), null_count(), is_valid(i), is_null(i), type(), data()
//   arr->as<Int32Array>() (asserts the kind), arr->try_as<StringArray>() (nullptr on mismatch)
//   arr->slice(offset, length) (zero-copy, clamped), slice_checked(...)
//   arr->equals(other) (logical equality honouring offsets), range_equals(...)
//   arr->logical_nulls(), logical_null_count()   (dictionary: also keys pointing at null values)
//   arr->memory_size(), buffer_memory_size(), validate(), validate_full(), to_string()
//   new_empty_array(type), new_null_array(type, length)
//   Typed classes: NullArray, BooleanArray, PrimitiveArray<T> (Int8Array .. Float64Array,
//   Float16Array, Date32Array, TimestampArray, Decimal128Array ...), StringArray,
//   LargeStringArray, BinaryArray, LargeBinaryArray, FixedSizeBinaryArray, ListArray,
//   LargeListArray, FixedSizeListArray, StructArray, MapArray, DictionaryArray.
//   Constructors from parts (validated): ListArray::make, FixedSizeListArray::make,
//   StructArray::make, MapArray::make, DictionaryArray::make, PrimitiveArray<T>::make ...
//   Quick literals (tests, small inputs): Int32Array::from({1, std::nullopt, 3}),
//   StringArray::from({"a", std::nullopt}), BooleanArray::from({true, std::nullopt}).
//
// Accessors value(i), is_valid(i), raw_values() are inline and unchecked (i in [0, length())).
// raw_* pointers already include the array offset, except where stated.
// Arrays are immutable and safe to read from many threads.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array_data.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/type.h"
#include "platform/arrow/type_traits.h"

namespace arrow {

class Array;
using ArrayRef = std::shared_ptr<const Array>;

// Picks the typed class for the data's type (type-only kinds get a plain Array).
ArrayRef make_array(ArrayDataRef data);
// validate_full() then make_array().
Result<ArrayRef> make_array_checked(ArrayDataRef data);
ArrayRef new_empty_array(const DataType& type);
// Every slot null. Struct children / FSL values are null arrays of their types; Null type has
// no buffers; Dictionary gets null keys over an empty dictionary.
ArrayRef new_null_array(const DataType& type, int64_t length);

class Array {
 public:
  virtual ~Array() = default;

  const ArrayDataRef& data() const { return data_; }
  const DataType& type() const { return data_->type; }
  TypeId type_id() const { return data_->type.id(); }
  int64_t length() const { return length_; }
  int64_t offset() const { return offset_; }
  int64_t null_count() const { return data_->null_count; }
  bool is_empty() const { return length_ == 0; }

  // Physical validity (for dictionary arrays: of the keys only; see logical_nulls()).
  bool is_valid(int64_t i) const {
    return null_bitmap_ != nullptr ? bit_util::get_bit(null_bitmap_, offset_ + i) : !all_null_;
  }
  bool is_null(int64_t i) const { return !is_valid(i); }
  // Raw validity bytes, bit offset = offset(); nullptr when there is no bitmap.
  const uint8_t* null_bitmap_data() const { return null_bitmap_; }
  std::optional<NullBuffer> nulls() const { return data_->nulls(); }

  // Nulls as a reader sees them: for dictionary arrays also the slots whose key points at a null
  // value; Null type: all. nullopt when there are none.
  std::optional<NullBuffer> logical_nulls() const;
  int64_t logical_null_count() const;

  ArrayRef slice(int64_t offset, int64_t length) const;  // clamped to the array
  ArrayRef slice(int64_t offset) const { return slice(offset, length_ - offset); }
  Result<ArrayRef> slice_checked(int64_t offset, int64_t length) const;

  // Same type, length and logical values (nulls equal nulls; values under nulls ignored;
  // float values compared bitwise, so NaN == NaN).
  bool equals(const Array& other) const;
  // [start, start + length) of this against [other_start, ...) of other.
  bool range_equals(const Array& other, int64_t start, int64_t other_start, int64_t length) const;

  // Buffers (allocation capacities) plus the array structures, recursively.
  int64_t memory_size() const;
  // Buffers only (allocation capacities), recursively.
  int64_t buffer_memory_size() const;

  Result<void> validate() const { return data_->validate(); }
  Result<void> validate_full() const { return data_->validate_full(); }

  // Short text for messages and test failures: [1, null, 3] / ["a", null] / [[1, 2], null] ...
  std::string to_string() const;
  // Full text of every element (for debugging).
  std::string to_string_full() const;

  template <class A>
  const A& as() const {
    assert(A::matches(type()));
    return static_cast<const A&>(*this);
  }
  template <class A>
  const A* try_as() const {
    return A::matches(type()) ? static_cast<const A*>(this) : nullptr;
  }

  // Plain arrays exist only for the type-only kinds; use make_array().
  explicit Array(ArrayDataRef data);

 protected:
  ArrayDataRef data_;
  const uint8_t* null_bitmap_;
  int64_t length_;
  int64_t offset_;
  bool all_null_;
};

class NullArray final : public Array {
 public:
  explicit NullArray(ArrayDataRef data) : Array(std::move(data)) {}
  static bool matches(const DataType& t) { return t.id() == TypeId::kNull; }
  static std::shared_ptr<const NullArray> make(int64_t length);
};

class BooleanArray final : public Array {
 public:
  explicit BooleanArray(ArrayDataRef data);
  static bool matches(const DataType& t) { return t.id() == TypeId::kBoolean; }

  bool value(int64_t i) const { return bit_util::get_bit(values_, offset_ + i); }
  std::optional<bool> get(int64_t i) const {
    return is_valid(i) ? std::optional<bool>(value(i)) : std::nullopt;
  }
  // Raw value bits; bit offset = offset().
  const uint8_t* values_data() const { return values_; }
  const BufferRef& values_buffer() const { return data_->buffers[1]; }
  int64_t true_count() const;   // valid and true
  int64_t false_count() const;  // valid and false

  // `values` holds length bits starting at bit 0.
  static std::shared_ptr<const BooleanArray> make(BufferRef values, int64_t length,
                                                  std::optional<NullBuffer> nulls = std::nullopt);
  static std::shared_ptr<const BooleanArray> from(
      std::initializer_list<std::optional<bool>> values);
  static std::shared_ptr<const BooleanArray> from(const std::vector<std::optional<bool>>& values);
  static std::shared_ptr<const BooleanArray> from_values(const std::vector<bool>& values);

 private:
  const uint8_t* values_;
};

template <class T>
class PrimitiveArray final : public Array {
 public:
  using TypeClass = T;
  using c_type = typename T::c_type;

  explicit PrimitiveArray(ArrayDataRef data) : Array(std::move(data)) {
    assert(T::matches(type()));
    const BufferRef& b = data_->buffers[1];
    values_ = b ? b->template data_as<c_type>() + offset_ : nullptr;
  }
  static bool matches(const DataType& t) { return T::matches(t); }

  c_type value(int64_t i) const {
    if constexpr (alignof(c_type) > 8) {  // i128 may sit at an 8-byte aligned address
      c_type v;
      std::memcpy(&v, reinterpret_cast<const uint8_t*>(values_) + i * sizeof(c_type),
                  sizeof(c_type));
      return v;
    } else {
      return values_[i];
    }
  }
  std::optional<c_type> get(int64_t i) const {
    return is_valid(i) ? std::optional<c_type>(value(i)) : std::nullopt;
  }
  // Values with the offset applied (values under nulls are unspecified).
  const c_type* raw_values() const { return values_; }
  std::span<const c_type> values() const { return {values_, static_cast<size_t>(length_)}; }
  const BufferRef& values_buffer() const { return data_->buffers[1]; }

  // `values` holds length * sizeof(c_type) bytes from its start.
  static std::shared_ptr<const PrimitiveArray> make(DataType type, BufferRef values, int64_t length,
                                                    std::optional<NullBuffer> nulls = std::nullopt);
  static std::shared_ptr<const PrimitiveArray> from(
      std::initializer_list<std::optional<c_type>> values,
      std::optional<DataType> type = std::nullopt);
  static std::shared_ptr<const PrimitiveArray> from(
      const std::vector<std::optional<c_type>>& values,
      std::optional<DataType> type = std::nullopt);
  static std::shared_ptr<const PrimitiveArray> from_values(
      std::span<const c_type> values, std::optional<DataType> type = std::nullopt);

 private:
  const c_type* values_;
};

using Int8Array = PrimitiveArray<Int8Type>;
using Int16Array = PrimitiveArray<Int16Type>;
using Int32Array = PrimitiveArray<Int32Type>;
using Int64Array = PrimitiveArray<Int64Type>;
using UInt8Array = PrimitiveArray<UInt8Type>;
using UInt16Array = PrimitiveArray<UInt16Type>;
using UInt32Array = PrimitiveArray<UInt32Type>;
using UInt64Array = PrimitiveArray<UInt64Type>;
using Float16Array = PrimitiveArray<Float16Type>;
using Float32Array = PrimitiveArray<Float32Type>;
using Float64Array = PrimitiveArray<Float64Type>;
using Date32Array = PrimitiveArray<Date32Type>;
using Date64Array = PrimitiveArray<Date64Type>;
using Time32Array = PrimitiveArray<Time32Type>;
using Time64Array = PrimitiveArray<Time64Type>;
using TimestampArray = PrimitiveArray<TimestampType>;
using DurationArray = PrimitiveArray<DurationType>;
using IntervalYearMonthArray = PrimitiveArray<IntervalYearMonthType>;
using IntervalDayTimeArray = PrimitiveArray<IntervalDayTimeType>;
using IntervalMonthDayNanoArray = PrimitiveArray<IntervalMonthDayNanoType>;
using Decimal128Array = PrimitiveArray<Decimal128Type>;
using Decimal256Array = PrimitiveArray<Decimal256Type>;

// Utf8 / LargeUtf8 / Binary / LargeBinary.
template <class T>
class BaseBinaryArray final : public Array {
 public:
  using TypeClass = T;
  using offset_type = typename T::offset_type;

  explicit BaseBinaryArray(ArrayDataRef data);
  static bool matches(const DataType& t) { return T::matches(t); }

  std::string_view value(int64_t i) const {
    const offset_type start = offsets_[i];
    return {reinterpret_cast<const char*>(data_bytes_) + start,
            static_cast<size_t>(offsets_[i + 1] - start)};
  }
  std::optional<std::string_view> get(int64_t i) const {
    return is_valid(i) ? std::optional<std::string_view>(value(i)) : std::nullopt;
  }
  offset_type value_offset(int64_t i) const { return offsets_[i]; }
  offset_type value_length(int64_t i) const { return offsets_[i + 1] - offsets_[i]; }
  // length() + 1 offsets, offset applied (the first need not be 0).
  const offset_type* raw_value_offsets() const { return offsets_; }
  // Start of the value bytes (index with the offsets; no array offset involved).
  const uint8_t* raw_data() const { return data_bytes_; }
  const BufferRef& value_offsets_buffer() const { return data_->buffers[1]; }
  const BufferRef& value_data_buffer() const { return data_->buffers[2]; }
  // Bytes covered by this (possibly sliced) array: offsets[length] - offsets[0].
  int64_t total_values_length() const {
    return length_ == 0 ? 0 : static_cast<int64_t>(offsets_[length_] - offsets_[0]);
  }

  // Validated (offsets, UTF-8 for strings). `offsets` holds length + 1 entries from its start.
  static Result<std::shared_ptr<const BaseBinaryArray>> make(
      BufferRef offsets, BufferRef data, int64_t length,
      std::optional<NullBuffer> nulls = std::nullopt);
  static std::shared_ptr<const BaseBinaryArray> from(
      std::initializer_list<std::optional<std::string_view>> values);
  static std::shared_ptr<const BaseBinaryArray> from(
      const std::vector<std::optional<std::string_view>>& values);
  static std::shared_ptr<const BaseBinaryArray> from_values(const std::vector<std::string>& values);

 private:
  const offset_type* offsets_;
  const uint8_t* data_bytes_;
};

using StringArray = BaseBinaryArray<Utf8Type>;
using LargeStringArray = BaseBinaryArray<LargeUtf8Type>;
using BinaryArray = BaseBinaryArray<BinaryType>;
using LargeBinaryArray = BaseBinaryArray<LargeBinaryType>;

class FixedSizeBinaryArray final : public Array {
 public:
  explicit FixedSizeBinaryArray(ArrayDataRef data);
  static bool matches(const DataType& t) { return t.id() == TypeId::kFixedSizeBinary; }

  int32_t byte_width() const { return byte_width_; }
  const uint8_t* value_ptr(int64_t i) const { return values_ + i * byte_width_; }
  std::string_view value(int64_t i) const {
    return {reinterpret_cast<const char*>(value_ptr(i)), static_cast<size_t>(byte_width_)};
  }
  std::optional<std::string_view> get(int64_t i) const {
    return is_valid(i) ? std::optional<std::string_view>(value(i)) : std::nullopt;
  }
  const uint8_t* raw_values() const { return values_; }  // offset applied
  const BufferRef& values_buffer() const { return data_->buffers[1]; }

  static Result<std::shared_ptr<const FixedSizeBinaryArray>> make(
      int32_t byte_width, BufferRef values, int64_t length,
      std::optional<NullBuffer> nulls = std::nullopt);
  // Every value must have `byte_width` bytes.
  static Result<std::shared_ptr<const FixedSizeBinaryArray>> from(
      int32_t byte_width, const std::vector<std::optional<std::string_view>>& values);

 private:
  const uint8_t* values_;
  int32_t byte_width_;
};

// List / LargeList / Map (Map: see MapArray).
template <class T>
class BaseListArray : public Array {
 public:
  using TypeClass = T;
  using offset_type = typename T::offset_type;

  explicit BaseListArray(ArrayDataRef data);
  static bool matches(const DataType& t) { return T::matches(t); }

  // The whole child array (not sliced; index it with the offsets).
  const ArrayRef& values() const { return values_; }
  const Field& value_field() const { return type().value_field(); }
  const DataType& value_type() const { return type().value_field().type(); }
  offset_type value_offset(int64_t i) const { return offsets_[i]; }
  offset_type value_length(int64_t i) const { return offsets_[i + 1] - offsets_[i]; }
  const offset_type* raw_value_offsets() const { return offsets_; }  // length + 1, offset applied
  const BufferRef& value_offsets_buffer() const { return data_->buffers[1]; }
  // Elements of slot i as a slice of values().
  ArrayRef value(int64_t i) const {
    return values_->slice(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }

  // Validated: offsets monotonic within values, values' type equal to the item's type, no
  // nulls in values when the item is not nullable. `offsets` holds length + 1 entries.
  static Result<std::shared_ptr<const BaseListArray>> make(
      Field item, BufferRef offsets, ArrayRef values,
      std::optional<NullBuffer> nulls = std::nullopt);

 protected:
  const offset_type* offsets_;
  ArrayRef values_;
};

using ListArray = BaseListArray<ListType>;
using LargeListArray = BaseListArray<LargeListType>;

class MapArray final : public BaseListArray<MapType> {
 public:
  explicit MapArray(ArrayDataRef data) : BaseListArray<MapType>(std::move(data)) {}
  // The entries struct array and its two children (all unsliced, indexed with the offsets).
  const ArrayRef& entries() const { return values_; }
  ArrayRef keys() const;
  ArrayRef items() const;
  // `entries` is a Struct array of two children (keys without nulls).
  static Result<std::shared_ptr<const MapArray>> make(
      Field entries_field, BufferRef offsets, ArrayRef entries, bool keys_sorted = false,
      std::optional<NullBuffer> nulls = std::nullopt);
};

class FixedSizeListArray final : public Array {
 public:
  explicit FixedSizeListArray(ArrayDataRef data);
  static bool matches(const DataType& t) { return t.id() == TypeId::kFixedSizeList; }

  int32_t list_size() const { return list_size_; }
  // The whole child (the array offset applies: slot i is child [(offset + i) * size, +size)).
  const ArrayRef& values() const { return values_; }
  const Field& value_field() const { return type().value_field(); }
  const DataType& value_type() const { return type().value_field().type(); }
  int64_t value_offset(int64_t i) const { return (offset_ + i) * list_size_; }
  int64_t value_length(int64_t) const { return list_size_; }
  ArrayRef value(int64_t i) const { return values_->slice(value_offset(i), list_size_); }

  // Length = values.length / size (the values length must be a multiple of size). Validated:
  // values' type equal to the item's type, no unmasked nulls when the item is not nullable.
  static Result<std::shared_ptr<const FixedSizeListArray>> make(
      Field item, int32_t size, ArrayRef values, std::optional<NullBuffer> nulls = std::nullopt);
  // Explicit length (needed for size 0): values.length must be >= length * size.
  static Result<std::shared_ptr<const FixedSizeListArray>> make(Field item, int32_t size,
                                                                ArrayRef values, int64_t length,
                                                                std::optional<NullBuffer> nulls);

 private:
  ArrayRef values_;
  int32_t list_size_;
};

class StructArray final : public Array {
 public:
  explicit StructArray(ArrayDataRef data);
  static bool matches(const DataType& t) { return t.id() == TypeId::kStruct; }

  int num_fields() const { return static_cast<int>(fields_.size()); }
  // Child i sliced to this array's offset and length.
  const ArrayRef& field(int i) const { return fields_[static_cast<size_t>(i)]; }
  const std::vector<ArrayRef>& fields() const { return fields_; }
  const std::vector<Field>& struct_fields() const { return type().fields(); }
  // nullptr when absent (first match).
  ArrayRef field_by_name(std::string_view name) const;

  // Validated: every child has the length of the first child; each child's type equals its
  // field's type; a non-nullable field's child has no null that the validity does not mask.
  // Messages: Incorrect datatype for StructArray field "x", expected Int32 got Int64 /
  // Incorrect array length for StructArray field "x", expected 3 got 2 /
  // Found unmasked nulls for non-nullable StructArray field "x"
  static Result<std::shared_ptr<const StructArray>> make(
      std::vector<Field> fields, std::vector<ArrayRef> children,
      std::optional<NullBuffer> nulls = std::nullopt);
  // Explicit length (needed for zero children).
  static Result<std::shared_ptr<const StructArray>> make(std::vector<Field> fields,
                                                         std::vector<ArrayRef> children,
                                                         int64_t length,
                                                         std::optional<NullBuffer> nulls);

 private:
  std::vector<ArrayRef> fields_;
};

class DictionaryArray final : public Array {
 public:
  explicit DictionaryArray(ArrayDataRef data);
  static bool matches(const DataType& t) { return t.id() == TypeId::kDictionary; }

  // The keys as an integer array of the key type (same offset, length and validity).
  const ArrayRef& indices() const { return indices_; }
  const ArrayRef& dictionary() const { return dictionary_; }
  const DataType& key_type() const { return type().dictionary_key_type(); }
  const DataType& value_type() const { return type().dictionary_value_type(); }
  // Key of slot i as int64 (undefined for null slots).
  int64_t key(int64_t i) const;

  // Validated: indices of an integer type, every valid key in [0, dictionary.length()).
  static Result<std::shared_ptr<const DictionaryArray>> make(ArrayRef indices, ArrayRef dictionary);
  // `type` must be Dictionary(indices' type, dictionary's type).
  static Result<std::shared_ptr<const DictionaryArray>> make(DataType type, ArrayRef indices,
                                                             ArrayRef dictionary);

 private:
  ArrayRef indices_;
  ArrayRef dictionary_;
};

// Logical equality of two arrays (same as a.equals(b)); null pointers equal only each other.
bool array_equals(const ArrayRef& a, const ArrayRef& b);

#define ARROW_EXTERN_TEMPLATE(T) extern template class PrimitiveArray<T>;
ARROW_FOR_EACH_PRIMITIVE_TYPE(ARROW_EXTERN_TEMPLATE)
#undef ARROW_EXTERN_TEMPLATE
extern template class BaseBinaryArray<Utf8Type>;
extern template class BaseBinaryArray<LargeUtf8Type>;
extern template class BaseBinaryArray<BinaryType>;
extern template class BaseBinaryArray<LargeBinaryType>;
extern template class BaseListArray<ListType>;
extern template class BaseListArray<LargeListType>;
extern template class BaseListArray<MapType>;

}  // namespace arrow
