#include "torvo/index/orderable_scalar.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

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

}  // namespace

Result<int> OrderableScalarValue::cmp(const query::ScalarValue& left,
                                      const query::ScalarValue& right) {
  const auto lid = left.data_type().id();
  const auto rid = right.data_type().id();
  const bool same_family = lid == rid || (is_text(lid) && is_text(rid)) ||
                           (is_bytes(lid) && is_bytes(rid)) || rid == arrow::TypeId::kNull ||
                           lid == arrow::TypeId::kNull;
  if (!same_family) {
    return std::unexpected(TorvoError::internal("Attempt to compare " +
                                                left.data_type().to_string() + " with non-" +
                                                left.data_type().to_string()));
  }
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
  if (is_text(lid) || is_bytes(lid)) {
    const int c = left.bytes().compare(right.bytes());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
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
