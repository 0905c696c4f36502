// Conversions between ScalarValue and the columnar library's compute Scalar (which the
// element-wise kernels take for their scalar operands).
#pragma once

#include "platform/arrow/compute/min_max.h"
#include "platform/query/common/scalar_value.h"
#include "platform/query/error.h"

namespace query {

inline Result<arrow::compute::Scalar> to_arrow_scalar(const ScalarValue& v) {
  TRY_ASSIGN(arrow::ArrayRef one, v.to_array(1));
  return arrow::compute::Scalar::from_array(*one, 0);
}

inline Result<ScalarValue> from_arrow_scalar(const arrow::compute::Scalar& s) {
  TRY_ASSIGN(arrow::ArrayRef one, s.to_array());
  return ScalarValue::from_array(*one, 0);
}

}  // namespace query
