// Reshaping a record batch to exactly the fields of a target schema, picked by name, nested
// structs (also inside lists) included. Columns are never converted.
#pragma once

#include <memory>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"

namespace torvo::arrow_ext {

arrow::Result<arrow::RecordBatch> batch_project_by_schema(const arrow::RecordBatch& batch,
                                                          const arrow::Schema& target);
arrow::Result<std::shared_ptr<const arrow::StructArray>> struct_project(
    const arrow::StructArray& array, const std::vector<arrow::Field>& fields);
arrow::Result<arrow::ArrayRef> array_project(const arrow::ArrayRef& column,
                                             const arrow::Field& target);

}  // namespace torvo::arrow_ext
