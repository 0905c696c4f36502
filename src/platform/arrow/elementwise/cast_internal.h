// Pieces shared by the cast implementation files (internal to platform_arrow_elementwise).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/arrow/array.h"
#include "platform/arrow/decimal.h"
#include "platform/arrow/elementwise/cast.h"
#include "platform/arrow/elementwise/kernel_util.h"
#include "platform/arrow/error.h"
#include "platform/base/civil_date.h"

namespace arrow::compute::ew {

// "Can't cast value 300 of type Int32 to Int8".
ArrowError unconvertible_value(const Array& in, int64_t i, const DataType& to);

// Runs f(i) -> std::optional<Out> over the valid slots; a nullopt is a null in safe mode and an
// error in strict mode.
template <class Out, class F>
Result<ArrayRef> map_values(const Array& in, const DataType& to, const CastOptions& options,
                            F&& f) {
  const int64_t n = in.length();
  FixedOutput<Out> out(n, validity_of(in));
  const bool has_nulls = in.null_count() > 0;
  for (int64_t i = 0; i < n; ++i) {
    if (has_nulls && in.is_null(i)) continue;
    std::optional<Out> v = f(i);
    if (v) {
      out.set(i, *v);
    } else if (options.safe) {
      out.set_null(i);
    } else {
      return fail(unconvertible_value(in, i, to));
    }
  }
  return out.finish(to);
}

// The same array data under another type of the same physical layout.
ArrayRef relabel(const Array& in, DataType type);

// Boolean, integers, floats, Decimal128/256 to each other.
bool is_numeric_like(const DataType& t);
Result<ArrayRef> cast_numeric(const Array& in, const DataType& to, const CastOptions& options);

// Utf8/LargeUtf8 to numbers, Boolean, dates, timestamps and decimals; and back to text.
bool can_parse_to(const DataType& to);
bool can_format_from(const DataType& from);
Result<ArrayRef> cast_from_text(const Array& in, const DataType& to, const CastOptions& options);
Result<ArrayRef> cast_to_text(const Array& in, const DataType& to, const CastOptions& options);

// Decimal helpers (values held as i256 whatever the storage width).
const i256& pow10_i256(int n);  // n in [0, 76]
std::optional<i256> rescale_decimal(const i256& v, int from_scale, int to_scale);
bool fits_precision(const i256& v, int precision);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
using base::civil_from_days;
using base::days_from_civil;
int64_t units_per_second(TimeUnit unit);

}  // namespace arrow::compute::ew
