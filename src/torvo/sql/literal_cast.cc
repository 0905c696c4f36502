/*
 * Converts one scalar literal to a target type, or answers nullopt when no rule covers the pair.
 * The entry point picks the rule from the source type: it first settles untyped nulls, booleans,
 * lists and literals that need no change, then hands integers, times and byte kinds to helpers and
 * converts floats, dates and timestamps in place. The order of those early returns matters,
 * because later steps rely on the source kind being known and on equal types being gone. No state
 * is shared, and a failed cast or constructor also ends as nullopt.
 */
#include "torvo/sql/literal_cast.h"

#include <cmath>
#include <limits>

#include "platform/arrow/elementwise/cast.h"
#include "platform/base/intended_wrap.h"
#include "platform/query/logical/coercion.h"

namespace torvo::sql {
namespace {

using arrow::DataType;
using arrow::TimeUnit;
using arrow::TypeId;
using query::ScalarValue;

// Both tests are ranges over the enum, so they need the integer ids to be contiguous, with the
// signed ones placed first.
bool is_integer(TypeId id) { return id >= TypeId::kInt8 && id <= TypeId::kUInt64; }
bool is_signed(TypeId id) { return id >= TypeId::kInt8 && id <= TypeId::kInt64; }

// The integer literal widened to 128 bits so every range test is exact.
__int128 integer_value(const ScalarValue& v) {
  // The caller must already have ruled out nulls and non-integer types: the default branch reads
  // whatever id is left as UInt64.
  switch (v.data_type().id()) {
    case TypeId::kInt8:
      return v.value<arrow::Int8Type>();
    case TypeId::kInt16:
      return v.value<arrow::Int16Type>();
    case TypeId::kInt32:
      return v.value<arrow::Int32Type>();
    case TypeId::kInt64:
      return v.value<arrow::Int64Type>();
    case TypeId::kUInt8:
      return v.value<arrow::UInt8Type>();
    case TypeId::kUInt16:
      return v.value<arrow::UInt16Type>();
    case TypeId::kUInt32:
      return v.value<arrow::UInt32Type>();
    default:
      return v.value<arrow::UInt64Type>();
  }
}

// The bounds are compared in 128 bits, which hold the limits of signed and unsigned 64-bit types
// alike, so -1 stays below the UInt64 minimum of 0 instead of wrapping to a huge value. Once the
// test passes, the narrowing cast is exact. For Int8, 127 is kept and 128 gives nullopt.
template <class T>
std::optional<ScalarValue> integer_in_range(__int128 v, const DataType& target) {
  using C = typename T::c_type;
  if (v < static_cast<__int128>(std::numeric_limits<C>::min()) ||
      v > static_cast<__int128>(std::numeric_limits<C>::max())) {
    return std::nullopt;
  }
  return ScalarValue::from<T>(static_cast<C>(v), target);
}

// Widens the literal once, then lets the target decide: integer targets go through the range test,
// float targets round, and decimals use the query cast. Other targets, such as Float16 or Utf8,
// give nullopt.
std::optional<ScalarValue> integer_to(const ScalarValue& v, const DataType& target) {
  if (v.is_null()) return std::nullopt;  // a typed null converts to no other type
  const __int128 x = integer_value(v);
  switch (target.id()) {
    case TypeId::kInt8:
      return integer_in_range<arrow::Int8Type>(x, target);
    case TypeId::kInt16:
      return integer_in_range<arrow::Int16Type>(x, target);
    case TypeId::kInt32:
      return integer_in_range<arrow::Int32Type>(x, target);
    case TypeId::kInt64:
      return integer_in_range<arrow::Int64Type>(x, target);
    case TypeId::kUInt8:
      return integer_in_range<arrow::UInt8Type>(x, target);
    case TypeId::kUInt16:
      return integer_in_range<arrow::UInt16Type>(x, target);
    case TypeId::kUInt32:
      return integer_in_range<arrow::UInt32Type>(x, target);
    case TypeId::kUInt64:
      return integer_in_range<arrow::UInt64Type>(x, target);
    case TypeId::kFloat32:
    case TypeId::kFloat64: {
      // The nearest float, ties to even, in one rounding step. Unsigned values convert as
      // unsigned, so 2^63 and above stay positive.
      const bool to32 = target.id() == TypeId::kFloat32;
      if (is_signed(v.data_type().id())) {
        // Narrowing back loses nothing, since x came from a signed type of at most 64 bits. Going
        // straight from the integer to float matters, because a detour through double could round
        // twice.
        const auto i = static_cast<int64_t>(x);
        return to32 ? ScalarValue::from<arrow::Float32Type>(static_cast<float>(i), target)
                    : ScalarValue::from<arrow::Float64Type>(static_cast<double>(i), target);
      }
      const auto u = static_cast<uint64_t>(x);
      return to32 ? ScalarValue::from<arrow::Float32Type>(static_cast<float>(u), target)
                  : ScalarValue::from<arrow::Float64Type>(static_cast<double>(u), target);
    }
    case TypeId::kDecimal128:
    case TypeId::kDecimal256: {
      // An Int64 7 becomes 7.00 as Decimal128(10, 2), while an Int32 7 gives nullopt.
      if (v.data_type().id() != TypeId::kInt64) return std::nullopt;
      // Not safe mode: a value that does not fit the precision is an error, hence absent.
      auto cast = query::cast_scalar(v, target, /*safe=*/false);
      if (!cast || cast->is_null()) return std::nullopt;
      return std::move(*cast);
    }
    default:
      return std::nullopt;
  }
}

// Rescaling needs TimeUnit to run from coarsest to finest in steps of 1000, so that the difference
// of two ranks is the power of 1000 between them.
int unit_rank(TimeUnit u) { return static_cast<int>(u); }

// Seconds to nanoseconds is the widest gap: three steps, giving 1,000,000,000. Zero steps give 1.
int64_t pow1000(int steps) {
  int64_t f = 1;
  for (int i = 0; i < steps; ++i) f *= 1000;
  return f;
}

// Value in `from` units rescaled to `to` units; nullopt on 64-bit overflow.
std::optional<int64_t> rescale_checked(int64_t v, TimeUnit from, TimeUnit to) {
  const int d = unit_rank(to) - unit_rank(from);
  if (d >= 0) {
    int64_t out = 0;
    if (__builtin_mul_overflow(v, pow1000(d), &out)) return std::nullopt;
    return out;
  }
  // Toward a coarser unit the division truncates toward zero: -1500 ms becomes -1 s, and the lost
  // remainder is not treated as a failure.
  return v / pow1000(-d);
}

// Wrapping rescale for times of day (their values stay far inside every range).
int64_t rescale_wrapping(int64_t v, TimeUnit from, TimeUnit to) {
  const int d = unit_rank(to) - unit_rank(from);
  if (d >= 0) {
    // The product is taken as unsigned, where overflow wraps modulo 2^64; in signed arithmetic it
    // would be undefined behaviour. For 3600 s to nanoseconds, d is 3 and the result is
    // 3,600,000,000,000.
    return static_cast<int64_t>(
        base::wrapping_mul(static_cast<uint64_t>(v), static_cast<uint64_t>(pow1000(d))));
  }
  return v / pow1000(-d);
}

// Moves between Time32 and Time64 and between their units. A typed null gives nullopt here, as it
// does for timestamps but not for dates.
std::optional<ScalarValue> time_to(const ScalarValue& v, const DataType& target) {
  const TypeId tid = target.id();
  if (tid != TypeId::kTime32 && tid != TypeId::kTime64) return std::nullopt;
  if (v.is_null()) return std::nullopt;
  const int64_t x = v.data_type().id() == TypeId::kTime32 ? v.value<arrow::Time32Type>()
                                                         : v.value<arrow::Time64Type>();
  const int64_t out = rescale_wrapping(x, v.data_type().time_unit(), target.time_unit());
  if (tid == TypeId::kTime32) {
    // The casts through unsigned types keep the low 32 bits. A full day is 86,400,000 in
    // milliseconds, which fits.
    return ScalarValue::from<arrow::Time32Type>(
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(out))), target);
  }
  return ScalarValue::from<arrow::Time64Type>(out, target);
}

// Rebuilds the literal under the target type from a copy of its bytes. A null becomes a null of
// the target type, which is why the date cases also call this for their nulls.
std::optional<ScalarValue> bytes_as(const ScalarValue& v, const DataType& target) {
  if (v.is_null()) {
    auto n = ScalarValue::null_of(target);
    if (!n) return std::nullopt;
    return std::move(*n);
  }
  auto out = ScalarValue::from_bytes(std::string(v.bytes()), target);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Casts the one-row array behind the literal. With a target of two-element lists, a three-element
// literal comes back as a present value holding a null list, not as nullopt.
std::optional<ScalarValue> list_to(const ScalarValue& v, const DataType& target) {
  if (!v.one_row()) return std::nullopt;
  // Safe mode: unconvertible elements become nulls instead of failing the cast.
  auto cast = arrow::compute::cast(v.one_row(), target, arrow::compute::CastOptions{});
  if (!cast) return std::nullopt;
  // The target kind is tested after the cast, so a list that casts successfully to a non-list type
  // is still refused.
  const TypeId tid = target.id();
  if (tid != TypeId::kList && tid != TypeId::kLargeList && tid != TypeId::kFixedSizeList) {
    return std::nullopt;
  }
  auto out = ScalarValue::from_one_row(*cast);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

std::optional<ScalarValue> coerce_scalar_to_type(const ScalarValue& value,
                                                 const DataType& target) {
  const DataType& type = value.data_type();
  const TypeId id = type.id();
  const TypeId tid = target.id();
  // The result keeps the type Null and does not take the target's.
  if (id == TypeId::kNull) return value;
  if (id == TypeId::kBoolean) {
    return tid == TypeId::kBoolean ? std::optional<ScalarValue>(value) : std::nullopt;
  }
  const bool is_list =
      id == TypeId::kList || id == TypeId::kLargeList || id == TypeId::kFixedSizeList;
  // Lists leave before the equality test, so they go through the cast even when the types already
  // match.
  if (is_list) return list_to(value, target);

  const bool handled = is_integer(id) || id == TypeId::kFloat32 || id == TypeId::kFloat64 ||
                       id == TypeId::kUtf8 || id == TypeId::kLargeUtf8 || id == TypeId::kBinary ||
                       id == TypeId::kFixedSizeBinary || id == TypeId::kDate32 ||
                       id == TypeId::kDate64 || id == TypeId::kTime32 || id == TypeId::kTime64 ||
                       id == TypeId::kTimestamp;
  if (!handled) return std::nullopt;  // Float16, decimals, LargeBinary, views, nested, ...
  // Zones are not compared: a nanosecond literal in Europe/Paris is returned in that zone for a
  // UTC column.
  if (id == TypeId::kTimestamp && tid == TypeId::kTimestamp &&
      type.time_unit() == target.time_unit()) {
    return value;  // keeps its own time zone
  }
  // A typed null of the target's own type passes here, so the null checks below concern a change
  // of type.
  if (type == target) return value;

  if (is_integer(id)) return integer_to(value, target);
  switch (id) {
    case TypeId::kFloat32:
      if (tid != TypeId::kFloat64 || value.is_null()) return std::nullopt;
      // Widening is exact: 0.1f becomes the double equal to 0.1f, not the double nearest 0.1.
      return ScalarValue::from<arrow::Float64Type>(value.value<arrow::Float32Type>(), target);
    case TypeId::kFloat64:
      {
        if (tid != TypeId::kFloat32 || value.is_null()) return std::nullopt;
        // The nearest single-precision value: a Float32 column stores 0.1 as 0.1f, so `c = 0.1`
        // must compare against 0.1f. Magnitudes beyond the range become infinities.
        const double d = value.value<arrow::Float64Type>();
        // 2^128 is the first power of two past the Float32 range, so 1e300 becomes infinity
        // without an out-of-range cast. NaN and infinities fail isfinite and take the plain cast,
        // which preserves them.
        if (std::isfinite(d) && std::fabs(d) >= 0x1p128) {
          const float inf = std::numeric_limits<float>::infinity();
          return ScalarValue::from<arrow::Float32Type>(d > 0 ? inf : -inf, target);
        }
        return ScalarValue::from<arrow::Float32Type>(static_cast<float>(d), target);
      }
    case TypeId::kUtf8:
      return tid == TypeId::kLargeUtf8 ? bytes_as(value, target) : std::nullopt;
    case TypeId::kLargeUtf8:
      return tid == TypeId::kUtf8 ? bytes_as(value, target) : std::nullopt;
    case TypeId::kBinary:
      if (tid == TypeId::kLargeBinary) return bytes_as(value, target);
      if (tid == TypeId::kFixedSizeBinary) {
        // Nothing is padded or cut: 15 bytes do not convert to a width of 16. A null is refused
        // here, though LargeBinary accepts one.
        if (value.is_null() ||
            value.bytes().size() != static_cast<size_t>(target.byte_width())) {
          return std::nullopt;
        }
        return bytes_as(value, target);
      }
      return std::nullopt;
    case TypeId::kFixedSizeBinary:
      // Equal widths were returned unchanged above.
      return tid == TypeId::kBinary ? bytes_as(value, target) : std::nullopt;
    case TypeId::kDate32: {
      if (tid != TypeId::kDate64) return std::nullopt;
      if (value.is_null()) return bytes_as(value, target);
      // 32-bit days times 86,400,000 stay inside 64 bits: the product is exact.
      const int64_t days = value.value<arrow::Date32Type>();
      return ScalarValue::from<arrow::Date64Type>(days * 86'400'000, target);
    }
    case TypeId::kDate64: {
      if (tid != TypeId::kDate32) return std::nullopt;
      if (value.is_null()) return bytes_as(value, target);
      // Division truncates toward zero, so -1 ms gives day 0 and -86,400,000 ms gives day -1.
      const int64_t days = value.value<arrow::Date64Type>() / 86'400'000;
      return ScalarValue::from<arrow::Date32Type>(
          static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(days))), target);
    }
    case TypeId::kTime32:
    case TypeId::kTime64:
      return time_to(value, target);
    case TypeId::kTimestamp: {
      if (tid != TypeId::kTimestamp || value.is_null()) return std::nullopt;
      // The units differ by now. Going finer can overflow: 9,223,372,036,854,776 s times 1000
      // exceeds the 64-bit maximum and gives nullopt.
      auto out = rescale_checked(value.value<arrow::TimestampType>(), type.time_unit(),
                                 target.time_unit());
      if (!out) return std::nullopt;
      // The converted value takes the column's time zone.
      return ScalarValue::from<arrow::TimestampType>(*out, target);
    }
    default:
      // Each type that passed the handled test has returned by now, so a type added there needs
      // its own case.
      break;
  }
  return std::nullopt;
}

}  // namespace torvo::sql
