// Small additions to the Arrow library: schema edits and aligned buffers from shared bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/type.h"

namespace torvo::arrow_ext {

// The schema edits copy the fields they keep: this Arrow library holds a schema's fields by
// value, not as shared handles, so there is no handle to share with the old schema, and
// `schema.fields()` is already the list of plain references to them that a caller walks.

// Every field of that name dropped.
arrow::Schema schema_without_column(const arrow::Schema& schema, std::string_view name);
// The field appended / prepended; a duplicate name is a schema error.
arrow::Result<arrow::Schema> schema_try_with_column(const arrow::Schema& schema,
                                                    arrow::Field field);
arrow::Result<arrow::Schema> schema_try_with_column_first(const arrow::Schema& schema,
                                                          arrow::Field field);

// A byte region shared with its owner (for example the buffer a read returned).
struct SharedBytes {
  std::span<const uint8_t> bytes;
  std::shared_ptr<const void> owner;
};

// Wrapped in place when its start suits the value width (or the width is not a power of two),
// else copied into a fresh aligned buffer.
arrow::BufferRef buffer_from_shared_bytes(SharedBytes region, int64_t alignment);
// A fresh buffer of `size` bytes (at least the region's length): the bytes, then zeros.
arrow::BufferRef copy_into_new_buffer(SharedBytes region, int64_t size);

}  // namespace torvo::arrow_ext
