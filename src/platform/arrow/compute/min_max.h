// MIN and MAX over arrays, and the scalar value they produce.
//
// Main entry points (namespace arrow::compute):
//   Scalar: a single nullable value of a data type. s.type(), s.is_null(), s.value()
//     (a std::variant, see ScalarValue), Scalar::null(type), Scalar::from_array(array, i),
//     s.to_array() (length-1 array of s.type()), s.to_string(), s == other (bitwise).
//   compare_scalars(a, b): -1 / 0 / 1 in the MIN/MAX order (both non-null, same type).
//   min(array) / max(array) -> Scalar, null when the array holds no valid value.
//
// Order (that of the SQL engine's MIN/MAX aggregates): nulls skipped; integers, decimals, dates,
// times, timestamps and durations by value; Utf8/Binary (large too) and FixedSizeBinary
// byte-wise; false < true; floats in IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +inf
// < +NaN), so a NaN is the MAX whenever there is one; intervals field by field. Dictionary
// arrays: the MIN/MAX of the values their valid keys reference, as a Scalar of the value type.
// Nested types (list, struct, map ...) are a Not yet implemented error.
//
// An aggregate accumulator keeps the running Scalar and folds each batch in with
// `compare_scalars(batch_min, running) < 0` (see merge_min / merge_max).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/arrow/array.h"
#include "platform/arrow/error.h"
#include "platform/arrow/type.h"
#include "platform/arrow/type_traits.h"

namespace arrow::compute {

// Value storage by physical kind: signed integers and the signed temporal kinds as int64,
// unsigned integers as uint64, Float16/float/double as themselves, decimals as i128/i256,
// Utf8/Binary/FixedSizeBinary as the bytes, DayTime/MonthDayNano intervals as their structs.
// monostate = null.
using ScalarValue = std::variant<std::monostate, bool, int64_t, uint64_t, Float16, float, double,
                                 i128, i256, IntervalDayTime, IntervalMonthDayNano, std::string>;

class Scalar {
 public:
  Scalar() = default;  // null of the Null type
  Scalar(DataType type, ScalarValue value) : type_(std::move(type)), value_(std::move(value)) {}
  static Scalar null(DataType type) { return Scalar(std::move(type), std::monostate{}); }
  // Slot i of a supported non-nested array (dictionary: its value). Error for nested types.
  static Result<Scalar> from_array(const Array& array, int64_t i);

  const DataType& type() const { return type_; }
  const ScalarValue& value() const { return value_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&value_);
  }

  // A one-slot array of type() holding the value (or a null).
  Result<ArrayRef> to_array() const;
  // "null", "42", "1.5", "nan", "abc" (strings), "0x0aff" (binary), "123.45" (decimals).
  std::string to_string() const;

  bool operator==(const Scalar& other) const;

 private:
  DataType type_;
  ScalarValue value_;
};

// Order of two non-null scalars of one type; nulls sort first.
int compare_scalars(const Scalar& a, const Scalar& b);

Result<Scalar> min(const Array& values);
Result<Scalar> max(const Array& values);

// Running MIN/MAX: the smaller/larger of two scalars of one type, nulls ignored.
Scalar merge_min(const Scalar& running, const Scalar& next);
Scalar merge_max(const Scalar& running, const Scalar& next);

}  // namespace arrow::compute
