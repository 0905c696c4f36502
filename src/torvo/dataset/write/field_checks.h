// Rules for new columns and for batches written over existing rows.
//
//   TRY(check_field_conflict(new_field, existing_field, version));  // same name: may it merge?
//   arrow_field_is_packed_struct(field)                             // packed struct encoding
//   TRY_ASSIGN(batch, convert_json_batch(target_fields, std::move(batch)));
//
// A new column may share its name with an existing one only to add sub-columns to a struct
// (also through lists of structs), on data files of version 2.2 and later, and never to a
// packed struct.
#pragma once

#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/encoding/version.h"

namespace torvo {

Result<void> check_field_conflict(const arrow::Field& new_field, const arrow::Field& existing,
                                  encoding::TorvoFileVersion version);

// The "packed" key decides when present ("true" exactly); else "torvo-encoding:packed" does.
bool arrow_field_is_packed_struct(const arrow::Field& field);

// The batch with its Arrow JSON text columns stored as binary JSON, when some target field is
// an Arrow JSON column; else the batch unchanged.
Result<arrow::RecordBatch> convert_json_batch(const std::vector<arrow::Field>& target_fields,
                                              arrow::RecordBatch batch);

}  // namespace torvo
