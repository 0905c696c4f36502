// Row encodings of several columns into byte strings.
//
// encode_sort_rows: comparing two encoded rows byte-wise (std::string's operator<) gives the
// order of the rows under the sort fields: integers and temporal values by value, floats in
// IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +NaN, as the sort kernel orders them),
// strings and binary byte-wise, false < true; nulls first or last per field; descending fields
// reversed. Rows from different batches compare correctly, which is what merging needs.
//
// encode_key_rows: equal encodings exactly when the rows are equal as join or group keys
// (-0 equals +0, all NaNs equal one another); `has_null[i]` tells whether row i has a null key.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/query/error.h"

namespace query::exec {

struct SortField {
  bool descending = false;
  bool nulls_first = true;
};

Result<std::vector<std::string>> encode_sort_rows(std::span<const arrow::ArrayRef> columns,
                                                  std::span<const SortField> fields);

// One sort column's order as numbers, for columns of a primitive type of at most 8 bytes: rows
// compare as their encode_sort_rows bytes do by (rank, key), rank 1 for a value and 0 (nulls
// first) or 2 (nulls last) for a null, and `key` (meaningful for values only) as an unsigned
// number, already reversed for a descending field.
struct SortKeys {
  std::vector<uint8_t> ranks;  // empty when the column has no null: every rank is 1
  std::vector<uint64_t> keys;
};
// False (and `out` unspecified) for a column of any other type.
bool sort_keys_of(const arrow::Array& column, SortField field, SortKeys& out);

struct KeyRows {
  std::vector<std::string> keys;
  std::vector<bool> has_null;
};
Result<KeyRows> encode_key_rows(std::span<const arrow::ArrayRef> columns);

// Whether a column type can be encoded.
bool row_encodable(const arrow::DataType& type);

}  // namespace query::exec
