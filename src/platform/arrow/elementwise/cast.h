// Cast: convert an array to another data type.
//
// Main entry points (namespace arrow::compute):
//   cast(array, type, CastOptions{})               -> Result<ArrayRef> (safe mode)
//   cast(array, type, CastOptions::strict())       strict mode
//   cast(scalar, type, options)                    -> Result<Scalar>
//   can_cast(from, to)                             true exactly when cast accepts the pair
//
// Modes: safe (the default) turns a value that cannot be represented in the target into a null;
// strict (safe = false) fails with a Cast error naming the value and both types instead.
// Casting to the array's own type returns the input unchanged.
//
// Supported pairs:
//   Null -> any supported type (all null).
//   Boolean, Int8..UInt64, Float16/32/64 -> each other (ints range-checked; floats to ints
//     truncate toward zero, NaN/inf unconvertible; float narrowing is IEEE: round to nearest
//     even, out of range -> inf; numbers to Boolean: != 0).
//   Integers, floats, decimals -> Decimal128/256 and decimals -> integers/floats; rescaling rounds
//     half away from zero; a value beyond the target precision is unconvertible.
//   Utf8 <-> LargeUtf8, Binary <-> LargeBinary, Utf8/LargeUtf8 -> Binary/LargeBinary,
//   Binary/LargeBinary -> Utf8/LargeUtf8 (invalid UTF-8 unconvertible), FixedSizeBinary ->
//   Binary/LargeBinary, Binary/LargeBinary -> FixedSizeBinary(n) (other lengths unconvertible).
//   Utf8/LargeUtf8 -> numbers, Boolean, Date32, Date64, Timestamp without time zone, decimals.
//   Numbers, Boolean, decimals, Date32/64, Time32/64, Timestamp -> Utf8/LargeUtf8.
//   Temporal: Timestamp <-> Timestamp (unit rescaled, zone relabelled), Timestamp -> Date32/64,
//     Date32/64 -> Timestamp, Date32 <-> Date64, Time32/Time64 between units, Duration between
//     units, Interval to the same unit; Date/Time/Timestamp/Duration/Interval(YearMonth) <-> any
//     integer type through the stored integer. Finer units multiply with an overflow check,
//     coarser units divide truncating toward zero; dates from timestamps floor to the day.
//   List/LargeList/FixedSizeList -> List/LargeList/FixedSizeList with the elements cast; a list
//     whose length differs from the target size is unconvertible (a null fixed-size list).
//   Struct -> Struct with as many fields: field-wise by position.
//   Dictionary -> Dictionary (keys converted, never nulled: a key that does not fit fails with
//     a dictionary-key-overflow error; values cast), Dictionary -> anything its values cast to,
//     values -> Dictionary(key, value) for primitive and string/binary values.
//
// Text accepted from strings (no surrounding blanks):
//   integers: [+-]digits.  floats: [+-]digits[.digits][e[+-]digits], "NaN", "inf", "infinity"
//     (any case).  Boolean: true/false, t/f, yes/no, y/n, on/off, 1/0 (any case).
//   decimals: [+-]digits[.digits]; extra fraction digits round half away from zero.
//   dates: YYYY-MM-DD.  timestamps: YYYY-MM-DD, or YYYY-MM-DD followed by 'T' or ' ', then
//     HH:MM[:SS[.fraction]] with up to 9 fraction digits (digits finer than the unit are
//     truncated) and an optional "Z" or +HH:MM / -HH:MM offset (the value is moved to UTC).
// Text written: integers and decimals plainly, floats in the shortest form that reads back
//   ("NaN", "inf", "-inf"), Boolean "true"/"false", dates YYYY-MM-DD, times HH:MM:SS[.fff...],
//   timestamps YYYY-MM-DD<separator>HH:MM:SS[.fraction per unit], with "Z" when the type has a
//   time zone (the stored instant is UTC).
#pragma once

#include "platform/arrow/array.h"
#include "platform/arrow/compute/min_max.h"
#include "platform/arrow/error.h"
#include "platform/arrow/type.h"

namespace arrow::compute {

struct FormatOptions {
  // Between date and time when timestamps are written as text.
  char timestamp_separator = 'T';
};

struct CastOptions {
  bool safe = true;
  FormatOptions format;

  static CastOptions strict() {
    CastOptions o;
    o.safe = false;
    return o;
  }
};

Result<ArrayRef> cast(const ArrayRef& array, const DataType& to, const CastOptions& options = {});
Result<Scalar> cast(const Scalar& scalar, const DataType& to, const CastOptions& options = {});
bool can_cast(const DataType& from, const DataType& to);

}  // namespace arrow::compute
