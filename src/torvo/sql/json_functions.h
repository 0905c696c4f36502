// SQL functions over binary JSON documents (one document per entry of a LargeBinary column).
//
//   json_extract(doc, '$.a[0]')        first match as compact JSON text (Utf8)
//   json_extract_with_type(doc, path)  first match as binary JSON plus a kind tag (Struct)
//   json_exists(doc, path)             whether the path matches anything (Boolean)
//   json_get(doc, 'key' | '2')         member or array element, still binary JSON
//   json_get_string / _int / _float / _bool(doc, key)   the item as a plain SQL value
//   json_array_contains(doc, path, v)  whether the array at path holds an element whose JSON
//                                      text is v (or "v")
//   json_array_length(doc, path)       element count of the first match
// A null document, path or key gives null; any failing row fails the whole call.
// Paths: `$`, then `.name`, `["name"]`, `[n]`, `.*`, `[*]` and `..name` steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/query/logical/functions.h"

namespace torvo::sql {

// Type tags of json_extract_with_type, read by the JSON column index to choose a value type.
enum class JsonTypeTag : uint8_t {
  kNull = 0,
  kBool = 1,
  kInt64 = 2,
  kFloat64 = 3,
  kString = 4,
  kArray = 5,
  kObject = 6,
};

query::ScalarUDFRef json_extract_with_type_udf();
// The ten functions in registration order.
std::vector<query::ScalarUDFRef> json_functions();

}  // namespace torvo::sql
