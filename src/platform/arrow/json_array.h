// Arrays written as JSON literals, for tests (part of platform_arrow_testing).
//
// Main entry points:
//   array_from_json(type, "[1, null, 3]") -> Result<ArrayRef>
//   json_array(type, text)                -> ArrayRef (fails the running test on bad input)
// Forms: null anywhere; numbers for integers, floats (also "NaN", "Infinity", "-Infinity"),
// Float16 and temporal values (Interval DayTime [days, ms], MonthDayNano [months, days, ns]);
// decimals as strings "123.45" (at most `scale` fraction digits) or integers;
// strings for Utf8/Binary/FixedSizeBinary; arrays for List/LargeList/FixedSizeList; objects
// {"name": value} for Struct (missing members are null); arrays of [key, value] pairs for Map;
// Dictionary types take the decoded values (the dictionary holds each distinct value once).
#pragma once

#include <string_view>

#include "platform/arrow/array.h"

namespace arrow::testing {

Result<ArrayRef> array_from_json(const DataType& type, std::string_view json);
ArrayRef json_array(const DataType& type, std::string_view json);

}  // namespace arrow::testing
