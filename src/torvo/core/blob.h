// Blob description types (what a reader returns instead of blob values) and the SIMD level.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/arrow/type.h"
#include "torvo/core/field.h"

namespace torvo {

// Legacy description: {position: UInt64, size: UInt64}, both nullable.
const std::vector<arrow::Field>& BLOB_DESCRIPTION_FIELDS();
const arrow::DataType& BLOB_DESCRIPTION_TYPE();
const arrow::Field& BLOB_DESCRIPTION_ARROW_FIELD();
const Field& BLOB_DESCRIPTION_FIELD();

// Version 2: {kind: UInt8, position: UInt64, size: UInt64, blob_id: UInt32, blob_uri: Utf8}.
const std::vector<arrow::Field>& BLOB_V2_DESCRIPTION_FIELDS();
const arrow::DataType& BLOB_V2_DESCRIPTION_TYPE();
const arrow::Field& BLOB_V2_DESCRIPTION_ARROW_FIELD();
const Field& BLOB_V2_DESCRIPTION_FIELD();

// A blob column becomes its description column, keeping name, ids and nullability.
void to_blob_description(Field& field);

enum class SimdLevel : uint8_t { kNone, kAvx2, kAvx512, kAvx512Fp16 };

// Determined once from the processor.
SimdLevel SIMD_LEVEL();
// The rule, for given processor capabilities.
SimdLevel simd_level_for(bool avx512f, bool avx512fp16, bool avx2);

}  // namespace torvo
