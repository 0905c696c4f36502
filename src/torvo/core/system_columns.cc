/*
 * Builds the field descriptions and schemas of the system columns and answers questions about
 * their names. Each field or schema is a function-local static, made on first call under the
 * thread-safe initialisation of C++11 and returned by reference afterwards, so the schemas can use
 * the field functions without depending on initialisation order between files.
 */
#include "torvo/core/system_columns.h"

#include <fmt/format.h>

namespace torvo {

namespace {
arrow::Field system_field(std::string_view name) {
  return arrow::Field(std::string(name), arrow::DataType::uint64(), true);
}
}  // namespace

const arrow::Field& ROW_ID_FIELD() {
  static const arrow::Field field = system_field(kRowIdColumn);
  return field;
}
const arrow::Field& ROW_ADDR_FIELD() {
  static const arrow::Field field = system_field(kRowAddrColumn);
  return field;
}
const arrow::Field& ROW_OFFSET_FIELD() {
  static const arrow::Field field = system_field(kRowOffsetColumn);
  return field;
}
const arrow::Field& ROW_CREATED_AT_VERSION_FIELD() {
  static const arrow::Field field = system_field(kRowCreatedAtVersionColumn);
  return field;
}
const arrow::Field& ROW_LAST_UPDATED_AT_VERSION_FIELD() {
  static const arrow::Field field = system_field(kRowLastUpdatedAtVersionColumn);
  return field;
}

bool is_system_column(std::string_view name) {
  // _distance is not in this list, although search results carry it.
  return name == kRowIdColumn || name == kRowAddrColumn || name == kRowOffsetColumn ||
         name == kRowCreatedAtVersionColumn || name == kRowLastUpdatedAtVersionColumn;
}

std::string row_addr_to_string(uint64_t row_addr) {
  // The upper 32 bits are the fragment and the lower 32 the offset: 0x0000000300000005 gives "(3,
  // 5)".
  return fmt::format("({}, {})", static_cast<uint32_t>(row_addr >> 32),
                     static_cast<uint32_t>(row_addr));
}

const arrow::SchemaRef& search_result_schema() {
  static const arrow::SchemaRef schema = arrow::Schema::make(
      {arrow::Field(std::string(kDistanceColumn), arrow::DataType::float32(), true),
       ROW_ID_FIELD()});
  return schema;
}

const arrow::SchemaRef& row_id_schema() {
  static const arrow::SchemaRef schema = arrow::Schema::make({ROW_ID_FIELD()});
  return schema;
}

}  // namespace torvo
