// Joining two record batches of the same rows side by side, by field name: left columns first,
// then right-only columns; structs (and lists of structs) present on both sides merge children.
#pragma once

#include <memory>
#include <optional>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"

namespace torvo::arrow_ext {

arrow::Result<arrow::RecordBatch> batch_merge(const arrow::RecordBatch& left,
                                              const arrow::RecordBatch& right);
arrow::Result<std::shared_ptr<const arrow::StructArray>> struct_merge(
    const arrow::StructArray& left, const arrow::StructArray& right);
arrow::Result<arrow::ArrayRef> list_struct_merge(const arrow::Array& left,
                                                 const arrow::Array& right);

// Merges into the target's fields and order: each target field from whichever side holds it
// (left first), structs and lists of structs merged in the target's nested order.
arrow::Result<arrow::RecordBatch> batch_merge_with_schema(const arrow::RecordBatch& left,
                                                          const arrow::RecordBatch& right,
                                                          const arrow::Schema& target);
arrow::Result<std::shared_ptr<const arrow::StructArray>> struct_merge_with_schema(
    const arrow::StructArray& left, const arrow::StructArray& right,
    const std::vector<arrow::Field>& fields);
arrow::Result<arrow::ArrayRef> list_child_values_merge(const arrow::Field& item,
                                                       const arrow::ArrayRef& left,
                                                       const arrow::ArrayRef& right);

// A row is valid when valid on either side; an all-null or absent side does not count.
std::optional<arrow::NullBuffer> merge_validity(const std::optional<arrow::NullBuffer>& left,
                                                const std::optional<arrow::NullBuffer>& right);
// The child with the parent's null rows folded into its own validity.
arrow::ArrayRef apply_parent_validity(const arrow::ArrayRef& child,
                                      const std::optional<arrow::NullBuffer>& parent);

}  // namespace torvo::arrow_ext
