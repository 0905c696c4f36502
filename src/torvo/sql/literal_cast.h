// Conversion of one literal to a column's type, by fixed rules: integers only inside the target's
// range, numbers to a float type as its nearest value (1e300 as a Float32 is infinity, 10.1 is
// 10.1f, the value a Float32 column stores for 10.1), strings and
// byte strings moved between their kinds, dates, times and timestamps rescaled, list literals
// cast element-wise.
//
//   coerce_scalar_to_type(ScalarValue::int64(5), DataType::uint8())   -> UInt8 5
//   coerce_scalar_to_type(ScalarValue::int64(300), DataType::int8())  -> nullopt
// nullopt means "no safe conversion"; the caller words the error.
#pragma once

#include <optional>

#include "platform/arrow/type.h"
#include "platform/query/common/scalar_value.h"

namespace torvo::sql {

std::optional<query::ScalarValue> coerce_scalar_to_type(const query::ScalarValue& value,
                                                        const arrow::DataType& target);

}  // namespace torvo::sql
