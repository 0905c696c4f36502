// Builders: append values, then finish() into an immutable array.
//
// Main entry points:
//   make_builder(type, capacity) -> std::unique_ptr<ArrayBuilder> for any supported type;
//     downcast with builder->as<Int64Builder>() to append typed values.
//   ArrayBuilder (dynamic): append_null(), append_nulls(n), append_empty_value(),
//     append_array(src, offset, length) (copies a range of an array of the same type),
//     length(), reserve(n), finish() -> Result<ArrayRef> (resets the builder).
//   Int64Builder b; b.append(1); b.append_null(); b.append_option(v); b.append_values(span)
//   StringBuilder b(items, byte_capacity); b.append("x")
//   FixedSizeBinaryBuilder(width), BooleanBuilder, NullBuilder
//   ListBuilder lb(std::make_unique<Int32Builder>()); lb.values_as<Int32Builder>().append(1);
//     lb.append(true) ends the list slot (append the child values first).
//   FixedSizeListBuilder(child, size): append `size` child values, then append(true).
//   StructBuilder(fields, child builders): append to every child, then append(true).
//   MapBuilder(key builder, value builder): append keys/values, then append(true).
//   DictionaryBuilder: set_dictionary(values) then append_key(k) / append_null().
// A builder is for one owner at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/type.h"
#include "platform/arrow/type_traits.h"

namespace arrow {

class ArrayBuilder {
 public:
  explicit ArrayBuilder(DataType type) : type_(std::move(type)) {}
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const DataType& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }

  // Room for `additional` more slots (nested builders reserve their own children lazily).
  virtual void reserve(int64_t additional) = 0;
  virtual void append_null() = 0;
  virtual void append_nulls(int64_t n) {
    for (int64_t i = 0; i < n; ++i) append_null();
  }
  // A valid slot with the type's zero value ("", 0, false, empty list, struct of empty values).
  virtual void append_empty_value() = 0;
  void append_empty_values(int64_t n) {
    for (int64_t i = 0; i < n; ++i) append_empty_value();
  }
  // Appends slots [offset, offset + length) of `src`, which must have this builder's type
  // (nested field names may differ).
  virtual Result<void> append_array(const Array& src, int64_t offset, int64_t length) = 0;
  Result<void> append_array(const Array& src) { return append_array(src, 0, src.length()); }
  // The array built so far; the builder is empty afterwards and can be reused.
  virtual Result<ArrayRef> finish() = 0;

  template <class B>
  B& as() {
    return static_cast<B&>(*this);
  }
  template <class B>
  B* try_as() {
    return dynamic_cast<B*>(this);
  }

 protected:
  // Validity is materialised only when the first null arrives.
  void append_validity(bool valid) {
    if (!valid) {
      if (validity_.length() < length_) validity_.append_n(length_ - validity_.length(), true);
      validity_.append(false);
      ++null_count_;
    } else if (null_count_ > 0) {
      validity_.append(true);
    }
    ++length_;
  }
  void append_validity_n(int64_t n, bool valid);
  // Appends validity of src[offset, offset + length).
  void append_validity_from(const Array& src, int64_t offset, int64_t length);
  void reserve_validity(int64_t additional) {
    if (null_count_ > 0) validity_.reserve(additional);
  }
  // The validity buffer (nullptr without nulls) and the null count; resets both and length.
  BufferRef finish_validity(int64_t* null_count);

  DataType type_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  BooleanBufferBuilder validity_;
};

class NullBuilder final : public ArrayBuilder {
 public:
  NullBuilder() : ArrayBuilder(DataType::null()) {}
  void reserve(int64_t) override {}
  void append_null() override { ++length_, ++null_count_; }
  void append_nulls(int64_t n) override { length_ += n, null_count_ += n; }
  void append_empty_value() override { append_null(); }
  Result<void> append_array(const Array& src, int64_t offset, int64_t length) override;
  Result<ArrayRef> finish() override;
};

class BooleanBuilder final : public ArrayBuilder {
 public:
  explicit BooleanBuilder(int64_t capacity = 0) : ArrayBuilder(DataType::boolean()) {
    reserve(capacity);
  }
  void reserve(int64_t additional) override {
    values_.reserve(additional);
    reserve_validity(additional);
  }
  void append(bool v) {
    values_.append(v);
    append_validity(true);
  }
  void append_option(std::optional<bool> v) { v ? append(*v) : append_null(); }
  void append_null() override {
    values_.append(false);
    append_validity(false);
  }
  void append_nulls(int64_t n) override;
  void append_empty_value() override { append(false); }
  // Appends `values` with optional validity bytes (nonzero = valid).
  void append_values(const std::vector<bool>& values);
  Result<void> append_array(const Array& src, int64_t offset, int64_t length) override;
  Result<ArrayRef> finish() override;

 private:
  BooleanBufferBuilder values_;
};

template <class T>
class PrimitiveBuilder final : public ArrayBuilder {
 public:
  using c_type = typename T::c_type;

  // `type` is needed for parameterised kinds (Timestamp unit and zone, decimal precision).
  explicit PrimitiveBuilder(int64_t capacity = 0, std::optional<DataType> type = std::nullopt);

  void reserve(int64_t additional) override {
    values_.reserve(additional);
    reserve_validity(additional);
  }
  void append(c_type v) {
    values_.append(v);
    append_validity(true);
  }
  void append_option(std::optional<c_type> v) { v ? append(*v) : append_null(); }
  void append_null() override {
    values_.append(c_type{});
    append_validity(false);
  }
  void append_nulls(int64_t n) override {
    values_.append_n(n, c_type{});
    append_validity_n(n, false);
  }
  void append_empty_value() override { append(c_type{}); }
  // Appends values; `valid` (optional) has one entry per value, nonzero = valid.
  void append_values(std::span<const c_type> values, const uint8_t* valid = nullptr);
  Result<void> append_array(const Array& src, int64_t offset, int64_t length) override;
  Result<ArrayRef> finish() override;
  // Typed finish (cannot fail).
  std::shared_ptr<const PrimitiveArray<T>> finish_typed();

  // Values appended so far (e.g. to patch a value in place).
  c_type* mutable_values() { return values_.data(); }

 private:
  TypedBufferBuilder<c_type> values_;
};

using Int8Builder = PrimitiveBuilder<Int8Type>;
using Int16Builder = PrimitiveBuilder<Int16Type>;
using Int32Builder = PrimitiveBuilder<Int32Type>;
using Int64Builder = PrimitiveBuilder<Int64Type>;
using UInt8Builder = PrimitiveBuilder<UInt8Type>;
using UInt16Builder = PrimitiveBuilder<UInt16Type>;
using UInt32Builder = PrimitiveBuilder<UInt32Type>;
using UInt64Builder = PrimitiveBuilder<UInt64Type>;
using Float16Builder = PrimitiveBuilder<Float16Type>;
using Float32Builder = PrimitiveBuilder<Float32Type>;
using Float64Builder = PrimitiveBuilder<Float64Type>;
using Date32Builder = PrimitiveBuilder<Date32Type>;
using Date64Builder = PrimitiveBuilder<Date64Type>;
using Time32Builder = PrimitiveBuilder<Time32Type>;
using Time64Builder = PrimitiveBuilder<Time64Type>;
using TimestampBuilder = PrimitiveBuilder<TimestampType>;
using DurationBuilder = PrimitiveBuilder<DurationType>;
using IntervalYearMonthBuilder = PrimitiveBuilder<IntervalYearMonthType>;
using IntervalDayTimeBuilder = PrimitiveBuilder<IntervalDayTimeType>;
using IntervalMonthDayNanoBuilder = PrimitiveBuilder<IntervalMonthDayNanoType>;
using Decimal128Builder = PrimitiveBuilder<Decimal128Type>;
using Decimal256Builder = PrimitiveBuilder<Decimal256Type>;

// Utf8 / LargeUtf8 / Binary / LargeBinary. Strings are checked for UTF-8 by finish().
template <class T>
class BaseBinaryBuilder final : public ArrayBuilder {
 public:
  using offset_type = typename T::offset_type;

  explicit BaseBinaryBuilder(int64_t item_capacity = 0, int64_t byte_capacity = 0);

  void reserve(int64_t additional) override {
    offsets_.reserve(additional);
    reserve_validity(additional);
  }
  void reserve_data(int64_t additional_bytes) { data_.reserve(additional_bytes); }
  void append(std::string_view v) {
    data_.append(v.data(), static_cast<int64_t>(v.size()));
    offsets_.append(static_cast<offset_type>(data_.size()));
    append_validity(true);
  }
  void append_option(std::optional<std::string_view> v) { v ? append(*v) : append_null(); }
  void append_null() override {
    offsets_.append(static_cast<offset_type>(data_.size()));
    append_validity(false);
  }
  void append_empty_value() override { append(std::string_view()); }
  // Bytes appended so far to the value data.
  int64_t value_data_length() const { return data_.size(); }
  Result<void> append_array(const Array& src, int64_t offset, int64_t length) override;
  // Fails for invalid UTF-8 (string types) or offsets past the 32-bit range.
  Result<ArrayRef> finish() override;

 private:
  TypedBufferBuilder<offset_type> offsets_;
  MutableBuffer data_;
};

using StringBuilder = BaseBinaryBuilder<Utf8Type>;
using LargeStringBuilder = BaseBinaryBuilder<LargeUtf8Type>;
using BinaryBuilder = BaseBinaryBuilder<BinaryType>;
using LargeBinaryBuilder = BaseBinaryBuilder<LargeBinaryType>;

class FixedSizeBinaryBuilder final : public ArrayBuilder {
 public:
  explicit FixedSizeBinaryBuilder(int32_t byte_width, int64_t capacity = 0);

  int32_t byte_width() const { return byte_width_; }
  void reserve(int64_t additional) override {
    values_.reserve(additional * byte_width_);
    reserve_validity(additional);
  }
  // Fails unless v has byte_width() bytes.
  Result<void> append(std::string_view v);
  // Copies byte_width() bytes from `v`.
  void append_unchecked(const uint8_t* v) {
    values_.append(v, byte_width_);
    append_validity(true);
  }
  void append_null() override {
    values_.append_fill(0, byte_width_);
    append_validity(false);
  }
  void append_empty_value() override {
    values_.append_fill(0, byte_width_);
    append_validity(true);
  }
  Result<void> append_array(const Array& src, int64_t offset, int64_t length) override;
  Result<ArrayRef> finish() override;

 private:
  int32_t byte_width_;
  MutableBuffer values_;
};

// List / LargeList: append the element values to values(), then append(valid) ends the slot.
template <class T>
class BaseListBuilder final : public ArrayBuilder {
 public:
  using offset_type = typename T::offset_type;

  // Element field "item", nullable, of the child builder's type.
  explicit BaseListBuilder(std::unique_ptr<ArrayBuilder> values, int64_t capacity = 0);
  BaseListBuilder(Field item, std::unique_ptr<ArrayBuilder> values, int64_t capacity = 0);

  ArrayBuilder& values() { return *values_; }
  template <class B>
  B& values_as() {
    return values_->as<B>();
  }
  void reserve(int64_t additional) override {
    offsets_.reserve(additional);
    reserve_validity(additional);
  }
  // Ends the current slot: it holds the child values appended since the previous slot.
  void append(bool valid = true) {
    offsets_.append(static_cast<offset_type>(values_->length()));
    append_validity(valid);
  }
  void append_null() override { append(false); }
  void append_empty_value() override { append(true); }
  Result<void> append_array(const Array& src, int64_t offset, int64_t length) override;
  Result<ArrayRef> finish() override;

 private:
  std::unique_ptr<ArrayBuilder> values_;
  TypedBufferBuilder<offset_type> offsets_;
};

using ListBuilder = BaseListBuilder<ListType>;
using LargeListBuilder = BaseListBuilder<LargeListType>;

class FixedSizeListBuilder final : public ArrayBuilder {
 public:
  FixedSizeListBuilder(std::unique_ptr<ArrayBuilder> values, int32_t list_size,
                       int64_t capacity = 0);
  FixedSizeListBuilder(Field item, std::unique_ptr<ArrayBuilder> values, int32_t list_size,
                       int64_t capacity = 0);

  int32_t list_size() const { return list_size_; }
  ArrayBuilder& values() { return *values_; }
  template <class B>
  B& values_as() {
    return values_->as<B>();
  }
  void reserve(int64_t additional) override {
    reserve_validity(additional);
    values_->reserve(additional * list_size_);
  }
  // Ends the slot; exactly list_size() child values must have been appended for it.
  void append(bool valid = true) { append_validity(valid); }
  // Appends list_size() child nulls (or empty values for a non-nullable item) too.
  void append_null() override;
  void append_empty_value() override;
  Result<void> append_array(const Array& src, int64_t offset, int64_t length) override;
  // Fails when the child length is not length() * list_size().
  Result<ArrayRef> finish() override;

 private:
  std::unique_ptr<ArrayBuilder> values_;
  int32_t list_size_;
};

class StructBuilder final : public ArrayBuilder {
 public:
  StructBuilder(std::vector<Field> fields, std::vector<std::unique_ptr<ArrayBuilder>> children);

  int num_fields() const { return static_cast<int>(children_.size()); }
  ArrayBuilder& field_builder(int i) { return *children_[static_cast<size_t>(i)]; }
  template <class B>
  B& field_builder_as(int i) {
    return children_[static_cast<size_t>(i)]->as<B>();
  }
  void reserve(int64_t additional) override;
  // Ends the slot; one value must have been appended to every child.
  void append(bool valid = true) { append_validity(valid); }
  // Appends a null (or an empty value, for non-nullable fields) to every child too.
  void append_null() override;
  void append_empty_value() override;
  Result<void> append_array(const Array& src, int64_t offset, int64_t length) override;
  // Fails when a child's length differs from length().
  Result<ArrayRef> finish() override;

 private:
  std::vector<std::unique_ptr<ArrayBuilder>> children_;
};

// Map: append keys and values (same count), then append(valid) ends the slot.
class MapBuilder final : public ArrayBuilder {
 public:
  MapBuilder(std::unique_ptr<ArrayBuilder> keys, std::unique_ptr<ArrayBuilder> values,
             int64_t capacity = 0);
  // `type` is a Map type whose entries' children match the two builders' types.
  MapBuilder(DataType type, std::unique_ptr<ArrayBuilder> keys,
             std::unique_ptr<ArrayBuilder> values, int64_t capacity = 0);

  ArrayBuilder& keys() { return *keys_; }
  ArrayBuilder& items() { return *items_; }
  void reserve(int64_t additional) override {
    offsets_.reserve(additional);
    reserve_validity(additional);
  }
  void append(bool valid = true) {
    offsets_.append(static_cast<int32_t>(keys_->length()));
    append_validity(valid);
  }
  void append_null() override { append(false); }
  void append_empty_value() override { append(true); }
  Result<void> append_array(const Array& src, int64_t offset, int64_t length) override;
  // Fails when keys and values differ in length or keys hold nulls.
  Result<ArrayRef> finish() override;

 private:
  std::unique_ptr<ArrayBuilder> keys_;
  std::unique_ptr<ArrayBuilder> items_;
  TypedBufferBuilder<int32_t> offsets_;
};

// Dictionary: the dictionary is set as a whole; keys are appended one by one.
class DictionaryBuilder final : public ArrayBuilder {
 public:
  explicit DictionaryBuilder(DataType type, int64_t capacity = 0);

  void set_dictionary(ArrayRef dictionary) { dictionary_ = std::move(dictionary); }
  const ArrayRef& dictionary() const { return dictionary_; }
  void reserve(int64_t additional) override { keys_->reserve(additional); }
  // Key must fit the key type (checked by finish(), which also checks the range).
  void append_key(int64_t key);
  void append_null() override;
  void append_empty_value() override { append_key(0); }
  // Only from dictionary arrays sharing this builder's dictionary (same object), or plain
  // arrays when no dictionary was set: not yet implemented otherwise.
  Result<void> append_array(const Array& src, int64_t offset, int64_t length) override;
  Result<ArrayRef> finish() override;

 private:
  std::unique_ptr<ArrayBuilder> keys_;
  ArrayRef dictionary_;
  bool key_overflow_ = false;
};

// A builder for `type` with room for `capacity` slots. Not yet implemented for the type-only
// kinds ("Not yet implemented: make_builder for Utf8View").
Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataType& type, int64_t capacity = 0);

#define ARROW_EXTERN_TEMPLATE(T) extern template class PrimitiveBuilder<T>;
ARROW_FOR_EACH_PRIMITIVE_TYPE(ARROW_EXTERN_TEMPLATE)
#undef ARROW_EXTERN_TEMPLATE
extern template class BaseBinaryBuilder<Utf8Type>;
extern template class BaseBinaryBuilder<LargeUtf8Type>;
extern template class BaseBinaryBuilder<BinaryType>;
extern template class BaseBinaryBuilder<LargeBinaryType>;
extern template class BaseListBuilder<ListType>;
extern template class BaseListBuilder<LargeListType>;

}  // namespace arrow
