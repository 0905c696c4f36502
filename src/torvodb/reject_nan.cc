/*
 * Scans a column of fixed-size float lists slot by slot and hands the argument itself back when no
 * live value is NaN. invoke() picks the has_nan instantiation that matches the child type and
 * turns the first hit into an error for the whole batch. Scalars and lists with other child types
 * come back unscanned.
 */
#include "torvodb/reject_nan.h"

#include <cmath>

#include "platform/arrow/array.h"

namespace torvodb {

namespace {

template <class A>
bool has_nan(const arrow::Array& values) {
  const auto& typed = values.as<A>();
  for (int64_t j = 0; j < typed.length(); ++j) {
    // Validity is tested before the value is read, so a NaN stored under a null never counts.
    if (!typed.is_valid(j)) continue;
    if constexpr (std::is_same_v<A, arrow::Float16Array>) {
      if (typed.value(j).is_nan()) return true;
    } else {
      if (std::isnan(typed.value(j))) return true;
    }
  }
  return false;
}

}  // namespace

query::Result<query::ColumnarValue> RejectNanUdf::invoke(std::span<const query::ColumnarValue> args,
                                                         int64_t) const {
  const auto* array = std::get_if<arrow::ArrayRef>(&args[0]);
  if (!array) return args[0];
  const auto* list = (*array)->try_as<arrow::FixedSizeListArray>();
  if (!list) return query::fail(query::QueryError::internal("reject_nan expected FixedSizeList"));
  const auto item = list->value_type().id();
  if (item != arrow::TypeId::kFloat16 && item != arrow::TypeId::kFloat32 &&
      item != arrow::TypeId::kFloat64) {
    return args[0];
  }
  for (int64_t i = 0; i < list->length(); ++i) {
    if (!list->is_valid(i)) continue;
    auto values = list->value(i);
    // The last arm needs no test: the check above lets just three float types through, so what
    // remains is Float16.
    bool nan = item == arrow::TypeId::kFloat64   ? has_nan<arrow::Float64Array>(*values)
               : item == arrow::TypeId::kFloat32 ? has_nan<arrow::Float32Array>(*values)
                                                 : has_nan<arrow::Float16Array>(*values);
    if (nan) {
      return query::fail(query::QueryError::arrow(
          arrow::ArrowError::compute("Vector column contains NaN values")));
    }
  }
  return args[0];
}

query::ScalarUDFRef reject_nan_udf() {
  // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
  static const query::ScalarUDFRef udf = std::make_shared<const RejectNanUdf>();
  return udf;
}

}  // namespace torvodb
