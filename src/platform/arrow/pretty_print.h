// Text of arrays and batches for messages and test failures.
//
// Main entry points:
//   format_array(array, max_items)  -> "[1, null, 3]", strings quoted: ["a", null]
//   format_value(array, i)          -> one element's text ("null" for nulls)
//   Array::to_string() and RecordBatch::to_string() use these.
#pragma once

#include <cstdint>
#include <string>

#include "platform/arrow/array.h"

namespace arrow {

// At most max_items elements; more are shown as ", ...(N more)". Negative = all.
std::string format_array(const Array& array, int64_t max_items = 20);
std::string format_value(const Array& array, int64_t i);

}  // namespace arrow
