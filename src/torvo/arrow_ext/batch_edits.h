// Small edits of record batches. Each returns a new batch sharing the input's column data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"

namespace torvo::arrow_ext {

arrow::Result<arrow::RecordBatch> batch_drop_column(const arrow::RecordBatch& batch,
                                                    std::string_view name);
arrow::Result<arrow::RecordBatch> batch_try_with_column(const arrow::RecordBatch& batch,
                                                        arrow::Field field, arrow::ArrayRef column);
arrow::Result<arrow::RecordBatch> batch_try_with_column_first(const arrow::RecordBatch& batch,
                                                              arrow::Field field,
                                                              arrow::ArrayRef column);
// "Field <name> does not exist" when no field has the name; the first one is replaced.
arrow::Result<arrow::RecordBatch> batch_replace_column_by_name(const arrow::RecordBatch& batch,
                                                               std::string_view name,
                                                               arrow::ArrayRef column);
arrow::Result<arrow::RecordBatch> batch_with_metadata(const arrow::RecordBatch& batch,
                                                      arrow::Metadata metadata);
arrow::Result<arrow::RecordBatch> batch_add_metadata(const arrow::RecordBatch& batch,
                                                     std::string key, std::string value);
// "a.b.c": column a, its struct child b, its child c. Null when any step is missing.
const arrow::ArrayRef* batch_column_by_qualified_name(const arrow::RecordBatch& batch,
                                                      std::string_view name);
// Rows indices[0], indices[1], ... of every column (repeats and any order allowed). An index out
// of range or null is an error.
arrow::Result<arrow::RecordBatch> batch_take(const arrow::RecordBatch& batch,
                                             const arrow::UInt32Array& indices);
// The struct's children as columns, with the template's schema metadata. A struct with null
// rows cannot be a batch and is refused.
arrow::Result<arrow::RecordBatch> batch_from_struct_array(const arrow::Schema& template_schema,
                                                          const arrow::StructArray& array);

}  // namespace torvo::arrow_ext
