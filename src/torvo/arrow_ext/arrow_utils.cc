/*
 * Builds edited schemas and turns shared byte regions into Arrow buffers. The schema functions
 * leave their input untouched and carry its metadata over; the two that add a field refuse a name
 * already present. The buffer functions differ in ownership: wrapping keeps the region's owner
 * alive for as long as the buffer needs it, while copying leaves the result independent of it.
 */
#include "torvo/arrow_ext/arrow_utils.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace torvo::arrow_ext {

namespace {
// Names match exactly, case included, so "A" can join a schema that has "a".
bool has_field(const arrow::Schema& schema, std::string_view name) {
  return std::any_of(schema.fields().begin(), schema.fields().end(),
                     [&](const arrow::Field& f) { return f.name() == name; });
}
}  // namespace

arrow::Schema schema_without_column(const arrow::Schema& schema, std::string_view name) {
  std::vector<arrow::Field> kept;
  for (const auto& f : schema.fields()) {
    if (f.name() != name) kept.push_back(f);
  }
  return arrow::Schema(std::move(kept), schema.metadata());
}

arrow::Result<arrow::Schema> schema_try_with_column(const arrow::Schema& schema,
                                                    arrow::Field field) {
  if (has_field(schema, field.name())) {
    return arrow::fail(arrow::ArrowError::schema("Can not append column " + field.name() +
                                                 " on schema: " + schema.to_string()));
  }
  std::vector<arrow::Field> fields = schema.fields();
  fields.push_back(std::move(field));
  return arrow::Schema(std::move(fields), schema.metadata());
}

arrow::Result<arrow::Schema> schema_try_with_column_first(const arrow::Schema& schema,
                                                          arrow::Field field) {
  if (has_field(schema, field.name())) {
    return arrow::fail(arrow::ArrowError::schema(
        "Failed to modify schema: Inserting column " + field.name() +
        ", would create a duplicate column in schema: " + schema.to_string()));
  }
  std::vector<arrow::Field> fields;
  fields.reserve(schema.fields().size() + 1);
  fields.push_back(std::move(field));
  fields.insert(fields.end(), schema.fields().begin(), schema.fields().end());
  return arrow::Schema(std::move(fields), schema.metadata());
}

arrow::BufferRef buffer_from_shared_bytes(SharedBytes region, int64_t alignment) {
  assert(alignment >= 1);
  auto a = static_cast<uint64_t>(alignment);
  auto start = reinterpret_cast<uintptr_t>(region.bytes.data());
  // The power-of-two test comes first, so an alignment of 0 never reaches the modulo. A start of
  // 24 with alignment 16 leaves 8 and is copied; with alignment 8 it is wrapped, and with 12 it is
  // wrapped whatever the remainder.
  if (std::has_single_bit(a) && start % a != 0) {
    const auto size = static_cast<int64_t>(region.bytes.size());  // before region is moved
    return copy_into_new_buffer(std::move(region), size);
  }
  return arrow::Buffer::wrap(region.bytes.data(), static_cast<int64_t>(region.bytes.size()),
                             std::move(region.owner));
}

arrow::BufferRef copy_into_new_buffer(SharedBytes region, int64_t size) {
  auto length = static_cast<int64_t>(region.bytes.size());
  // A size below the region's length is a caller's slip; the whole region is kept rather than cut.
  size = std::max(size, length);
  // For 10 bytes and a size of 16, the append writes the 10 and the resize adds six zero bytes.
  arrow::MutableBuffer out(size);
  out.append(region.bytes.data(), length);
  out.resize(size);
  return std::move(out).finish();
}

}  // namespace torvo::arrow_ext
