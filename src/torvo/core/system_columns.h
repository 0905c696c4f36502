// System columns: columns a read can ask for besides the stored ones. Never stored, no field id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/arrow/type.h"

namespace torvo {

inline constexpr std::string_view kRowIdColumn = "_rowid";
inline constexpr std::string_view kRowAddrColumn = "_rowaddr";
inline constexpr std::string_view kRowOffsetColumn = "_rowoffset";
inline constexpr std::string_view kRowCreatedAtVersionColumn = "_row_created_at_version";
inline constexpr std::string_view kRowLastUpdatedAtVersionColumn = "_row_last_updated_at_version";
inline constexpr std::string_view kDistanceColumn = "_distance";

// Nullable UInt64 fields without metadata, built once per process.
const arrow::Field& ROW_ID_FIELD();
const arrow::Field& ROW_ADDR_FIELD();
const arrow::Field& ROW_OFFSET_FIELD();
const arrow::Field& ROW_CREATED_AT_VERSION_FIELD();
const arrow::Field& ROW_LAST_UPDATED_AT_VERSION_FIELD();

// Whether a column of this name is one of the five system columns.
bool is_system_column(std::string_view name);

// "(fragment, offset)"
std::string row_addr_to_string(uint64_t row_addr);

// Schemas shared by plan nodes: {_distance: Float32, _rowid: UInt64} and {_rowid: UInt64}.
const arrow::SchemaRef& search_result_schema();
const arrow::SchemaRef& row_id_schema();

}  // namespace torvo
