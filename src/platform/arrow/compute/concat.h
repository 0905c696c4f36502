// Concatenation of arrays of one type and of record batches.
//
// Main entry points (namespace arrow::compute):
//   concat(arrays)                  one array holding every input's rows in order
//   concat_batches(schema, batches) one batch holding every input batch's rows in order
//
// Every supported type is accepted, nested ones included; inputs may be sliced; the result
// uses the standard layout (offsets rebased from 0, fresh validity). Dictionary arrays with
// differing dictionaries are merged: the result's dictionary holds the values the keys use,
// each distinct value once (nested dictionary values are not deduplicated), and the keys are
// remapped. When the merged dictionary has more values than the key type can address, the
// error has kind ArrowErrorKind::kDictionaryKeyOverflow, so the caller can retry with wider
// (UInt32) keys. Offsets that would overflow (more than 2^31 bytes in a Utf8 result) are a
// Compute error.
#pragma once

#include <span>

#include "platform/arrow/array.h"
#include "platform/arrow/error.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"

namespace arrow::compute {

// Fails for no input and for inputs of different types (Invalid argument error).
Result<ArrayRef> concat(std::span<const ArrayRef> arrays);
// Every batch must have the schema's column count and column types. No batches: an empty batch
// of the schema.
Result<RecordBatch> concat_batches(const SchemaRef& schema, std::span<const RecordBatch> batches);

}  // namespace arrow::compute
