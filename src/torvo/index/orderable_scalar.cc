#include "torvo/index/orderable_scalar.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace torvo::index {

namespace {

template <class Bits>
Bits total_order_key(Bits bits) {
  using Signed = std::make_signed_t<Bits>;
  auto s = static_cast<Signed>(bits);
  if (s < 0) s ^= std::numeric_limits<Signed>::max();
  return static_cast<Bits>(s);
}

template <class Float, class Bits>
int float_cmp(Float a, Float b) {
  auto ka = static_cast<std::make_signed_t<Bits>>(total_order_key(std::bit_cast<Bits>(a)));
  auto kb = static_cast<std::make_signed_t<Bits>>(total_order_key(std::bit_cast<Bits>(b)));
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

bool is_text(arrow::TypeId id) {
  return id == arrow::TypeId::kUtf8 || id == arrow::TypeId::kLargeUtf8 ||
         id == arrow::TypeId::kUtf8View;
}
bool is_bytes(arrow::TypeId id) {
  return id == arrow::TypeId::kBinary || id == arrow::TypeId::kLargeBinary ||
         id == arrow::TypeId::kBinaryView;
}

bool is_decimal(arrow::TypeId id) {
  return id == arrow::TypeId::kDecimal32 || id == arrow::TypeId::kDecimal64 ||
         id == arrow::TypeId::kDecimal128 || id == arrow::TypeId::kDecimal256;
}

// The name a refused comparison gives the kind of its left value.
std::string kind_name(const arrow::DataType& type) {
  using arrow::TypeId;
  const TypeId id = type.id();
  switch (id) {
    case TypeId::kBoolean:
      return "boolean";
    case TypeId::kFloat16:
      return "f16";
    case TypeId::kFloat32:
      return "f32";
    case TypeId::kFloat64:
      return "f64";
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration:
      return std::string(arrow::type_id_name(id)) + std::string(arrow::to_string(type.time_unit()));
    case TypeId::kInterval:
      return "Interval" + std::string(arrow::to_string(type.interval_unit()));
    default:
      if (is_decimal(id)) return "decimal";
      if (is_text(id)) return "Utf8";
      if (is_bytes(id)) return "Binary";
      return std::string(arrow::type_id_name(id));
  }
}

Result<void> comparable_kinds(const arrow::DataType& l, const arrow::DataType& r) {
  const auto lid = l.id();
  const auto rid = r.id();
  if (lid == arrow::TypeId::kUnion) {
    return std::unexpected(TorvoError::internal("not yet implemented: Support for union scalars"));
  }
  if ((lid == arrow::TypeId::kNull && rid != arrow::TypeId::kNull) ||
      lid == arrow::TypeId::kLargeList) {
    return std::unexpected(TorvoError::internal("not yet implemented"));
  }
  if (rid == arrow::TypeId::kNull) return {};
  if (is_text(lid) ? is_text(rid) : is_bytes(lid) ? is_bytes(rid) : lid == rid) {
    if (is_decimal(lid) && (l.precision() != r.precision() || l.scale() != r.scale())) {
      return std::unexpected(
          TorvoError::internal("Attempt to compare decimals with unequal precision / scale"));
    }
    // Each time unit is a kind of its own.
    const bool timed = lid == arrow::TypeId::kTime32 || lid == arrow::TypeId::kTime64 ||
                       lid == arrow::TypeId::kTimestamp || lid == arrow::TypeId::kDuration;
    if ((!timed || l.time_unit() == r.time_unit()) &&
        (lid != arrow::TypeId::kInterval || l.interval_unit() == r.interval_unit())) {
      return {};
    }
  }
  const std::string name = kind_name(l);
  return std::unexpected(
      TorvoError::internal("Attempt to compare " + name + " with non-" + name));
}

}  // namespace

Result<void> comparable_types(const arrow::DataType& left, const arrow::DataType& right) {
  return comparable_kinds(left, right);
}

Result<int> OrderableScalarValue::cmp(const query::ScalarValue& left,
                                      const query::ScalarValue& right) {
  const auto lid = left.data_type().id();
  TRY(comparable_kinds(left.data_type(), right.data_type()));
  // Nulls of one type are equal and first whatever the type, nested ones too: only present
  // nested values have no order, and a key that is null needs none. A struct value here is one
  // row, and a struct whose row is null is null like any other value, so it equals the untyped
  // null too, rather than ordering after it as a struct with a (null) row would where a struct
  // value may also have no rows: the null keys of a struct column then sit in one place of an
  // ordered map, not two.
  if (left.is_null() || right.is_null()) {
    if (left.is_null() && right.is_null()) return 0;
    return left.is_null() ? -1 : 1;
  }
  switch (lid) {
    case arrow::TypeId::kFloat16: {
      const auto a = arrow::float16_total_order_key(left.value<arrow::Float16Type>().bits());
      const auto b = arrow::float16_total_order_key(right.value<arrow::Float16Type>().bits());
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    case arrow::TypeId::kFloat32:
      return float_cmp<float, uint32_t>(left.value<arrow::Float32Type>(),
                                        right.value<arrow::Float32Type>());
    case arrow::TypeId::kFloat64:
      return float_cmp<double, uint64_t>(left.value<arrow::Float64Type>(),
                                         right.value<arrow::Float64Type>());
    default:
      break;
  }
  // Fixed-size bytes compare by their bytes too, whatever widths the two types declare.
  if (is_text(lid) || is_bytes(lid) || lid == arrow::TypeId::kFixedSizeBinary) {
    const int c = left.bytes().compare(right.bytes());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (lid == arrow::TypeId::kTimestamp) {
    // The instant alone: two time zones (or one and none) name the same instants.
    const int64_t a = left.value<arrow::Int64Type>();
    const int64_t b = right.value<arrow::Int64Type>();
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  // Two fixed-size lists are never ordered; two that differ (in type or contents) are told apart.
  if (lid == arrow::TypeId::kFixedSizeList && !(left == right)) {
    return std::unexpected(TorvoError::internal(
        "Attempt to compare fixed size list elements with different widths/fields"));
  }
  // Two dictionary values order by their inner values (the value types must agree), so the
  // ordered maps of an index over a dictionary-encoded column have keys they can order.
  auto order = left.partial_compare(right);
  if (!order) return std::unexpected(TorvoError::internal("not yet implemented"));
  if (*order == std::partial_ordering::less) return -1;
  if (*order == std::partial_ordering::greater) return 1;
  return 0;
}

bool is_float_nan(const query::ScalarValue& v) { return v.is_nan(); }

bool is_float_zero(const query::ScalarValue& v) {
  if (v.is_null()) return false;
  switch (v.data_type().id()) {
    case arrow::TypeId::kFloat16:
      return (v.value<arrow::Float16Type>().bits() & 0x7FFFu) == 0;
    case arrow::TypeId::kFloat32:
      return v.value<arrow::Float32Type>() == 0.0f;
    case arrow::TypeId::kFloat64:
      return v.value<arrow::Float64Type>() == 0.0;
    default:
      return false;
  }
}

query::ScalarValue float_zero(const arrow::DataType& type, bool negative) {
  switch (type.id()) {
    case arrow::TypeId::kFloat16:
      return query::ScalarValue::from<arrow::Float16Type>(
          arrow::Float16::from_bits(negative ? 0x8000u : 0u), type);
    case arrow::TypeId::kFloat32:
      return query::ScalarValue::from<arrow::Float32Type>(negative ? -0.0f : 0.0f, type);
    default:
      return query::ScalarValue::float64(negative ? -0.0 : 0.0);
  }
}

}  // namespace torvo::index
