// ScalarValue: one value of any Arrow data type, or a typed null.
//
//   ScalarValue::int64(5), utf8("x"), boolean(true), float64(1.5), binary(bytes)
//   ScalarValue::from<arrow::Int32Type>(7, DataType::int32())  native value of a fixed-width kind
//   ScalarValue::null_of(type)             typed null (fails for types without scalars)
//   ScalarValue::from_array(array, i)      one element (nested kinds become one-row arrays)
//   s.to_array(n)                          an array of n copies
//   ScalarValue::to_array_of(scalars)      one array from scalars of one type
//   s == t, s.hash(), s.partial_compare(t) (same type only), s.to_string(), s.heap_size()
// Values are immutable; copies share nested arrays.
#pragma once

#include <array>
#include <cassert>
#include <compare>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/arrow/array.h"
#include "platform/arrow/type.h"
#include "platform/arrow/type_traits.h"
#include "platform/query/error.h"

namespace query {

class ScalarValue {
 public:
  ScalarValue() = default;  // the untyped Null

  static ScalarValue boolean(std::optional<bool> v);
  static ScalarValue int64(std::optional<int64_t> v);
  static ScalarValue float64(std::optional<double> v);
  static ScalarValue utf8(std::optional<std::string> v);
  static ScalarValue binary(std::optional<std::string> v);
  static ScalarValue large_binary(std::optional<std::string> v);

  // A fixed-width value (integers, floats, temporal, decimals, intervals) of `type`, whose
  // storage type must be T's.
  template <class T>
  static ScalarValue from(typename T::c_type v, arrow::DataType type) {
    static_assert(sizeof(v) <= kFixedBytes);
    assert(T::matches(type));  // the storage must be T's: a mismatch is a caller bug
    ScalarValue s(std::move(type), true);
    std::memcpy(s.fixed_.data(), &v, sizeof(v));
    return s;
  }
  // Text or bytes of a Utf8, LargeUtf8, Binary, LargeBinary or FixedSizeBinary type.
  static Result<ScalarValue> from_bytes(std::string bytes, arrow::DataType type);
  // A nested value (List, LargeList, FixedSizeList, Struct, Map) held as a one-row array.
  static Result<ScalarValue> from_one_row(arrow::ArrayRef one_row);
  // Dictionary(key, value type) holding `value`.
  static Result<ScalarValue> dictionary(arrow::DataType key_type, ScalarValue value);

  static Result<ScalarValue> null_of(const arrow::DataType& type);
  static Result<ScalarValue> from_array(const arrow::Array& array, int64_t index);
  // Every scalar must have the type of the first (nulls included); no scalars is an error.
  static Result<arrow::ArrayRef> to_array_of(std::span<const ScalarValue> scalars);

  const arrow::DataType& data_type() const { return type_; }
  bool is_null() const { return !valid_; }
  // A non-null Float16, Float32 or Float64 NaN.
  bool is_nan() const;

  template <class T>
  typename T::c_type value() const {  // fixed-width kinds; zero for a null
    typename T::c_type v;
    std::memcpy(&v, fixed_.data(), sizeof(v));
    return v;
  }
  bool bool_value() const { return fixed_[0] != 0; }
  std::string_view bytes() const { return bytes_; }
  const arrow::ArrayRef& one_row() const { return nested_; }
  const ScalarValue* dictionary_value() const { return dict_value_.get(); }

  Result<arrow::ArrayRef> to_array(int64_t rows = 1) const;

  // Type and value (nulls of one type are equal; floats compare by bits, so NaN keys work).
  bool operator==(const ScalarValue& other) const;
  size_t hash() const;
  // Order of two values of one type; nullopt for different types or kinds without an order.
  // Null sorts first.
  std::optional<std::partial_ordering> partial_compare(const ScalarValue& other) const;

  // Decimal digits of integers, the characters of strings, "NULL" for nulls.
  std::string to_string() const;
  // The value under its type's name: Int64(3), Utf8("a"), Int64(NULL).
  std::string debug_string() const;
  // Bytes owned beyond sizeof(ScalarValue).
  size_t heap_size() const;

 private:
  static constexpr size_t kFixedBytes = 32;
  ScalarValue(arrow::DataType type, bool valid) : type_(std::move(type)), valid_(valid) {}

  arrow::DataType type_;
  bool valid_ = false;
  alignas(16) std::array<uint8_t, kFixedBytes> fixed_{};
  std::string bytes_;
  arrow::ArrayRef nested_;
  std::shared_ptr<const ScalarValue> dict_value_;
};

}  // namespace query

template <>
struct std::hash<query::ScalarValue> {
  size_t operator()(const query::ScalarValue& s) const { return s.hash(); }
};
