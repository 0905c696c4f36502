// The description of a table schema that describe_table answers: plain records any JSON writer
// can render. Arrow types the description cannot express (view types, run-end encoding, maps
// with sorted keys) are refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/type.h"
#include "torvo/core/error.h"

namespace torvo::ns {

struct FieldJson;

struct DataTypeJson {
  std::string type_name;
  std::optional<int64_t> length;
  std::optional<std::vector<FieldJson>> fields;
};

struct FieldJson {
  std::string name;
  std::shared_ptr<DataTypeJson> data_type;
  bool nullable = true;
  std::optional<std::map<std::string, std::string>> metadata;
};

struct SchemaJson {
  std::vector<FieldJson> fields;
  std::optional<std::map<std::string, std::string>> metadata;
};

Result<SchemaJson> describe_schema_as_json(const arrow::Schema& schema);
Result<FieldJson> describe_field_as_json(const arrow::Field& field);
Result<DataTypeJson> describe_type_as_json(const arrow::DataType& type);

// The description as JSON text: {"fields":[{"name":..,"type":{"type":..,"length":..,
// "fields":[..]},"nullable":..,"metadata":{..}}],"metadata":{..}}.
std::string schema_json_text(const SchemaJson& schema);

}  // namespace torvo::ns
