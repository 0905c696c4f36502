// A scalar value with a total order, the key of the indexes' ordered maps.
//
// Nulls sort first; floats follow IEEE 754 totalOrder (-NaN < -inf < -0 < +0 < +inf < +NaN);
// text and bytes compare as unsigned bytes. Values of different types are refused.
#pragma once

#include <compare>
#include <string>

#include "platform/query/common/scalar_value.h"
#include "torvo/core/error.h"

namespace torvo::index {

class OrderableScalarValue {
 public:
  OrderableScalarValue() = default;
  explicit OrderableScalarValue(query::ScalarValue value) : value_(std::move(value)) {}

  const query::ScalarValue& value() const { return value_; }
  bool is_null() const { return value_.is_null(); }

  // Less (-1), Equal (0) or Greater (1); an Internal error for values that have no order.
  static Result<int> cmp(const query::ScalarValue& left, const query::ScalarValue& right);

 private:
  query::ScalarValue value_;
};

// Whether values of the two types are ordered with each other by cmp (the untyped null on the
// right always is): nothing, or the Internal error cmp refuses them with.
Result<void> comparable_types(const arrow::DataType& left, const arrow::DataType& right);

// A non-null Float16, Float32 or Float64 value that is a NaN.
bool is_float_nan(const query::ScalarValue& v);
// A non-null Float16, Float32 or Float64 zero of either sign.
bool is_float_zero(const query::ScalarValue& v);
// The zero of the float type `type` (Float16, Float32 or Float64) with the sign asked for.
query::ScalarValue float_zero(const arrow::DataType& type, bool negative);

// Ordered-map comparator. Keys of one map share a type, so cmp cannot fail between them; a
// failure would be a broken invariant of the caller and counts as equal here.
struct OrderableLess {
  bool operator()(const OrderableScalarValue& a, const OrderableScalarValue& b) const {
    auto c = OrderableScalarValue::cmp(a.value(), b.value());
    return c && *c < 0;
  }
};

}  // namespace torvo::index
