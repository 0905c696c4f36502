// A table's schema with one definition per column: stored data, or an embedding column computed
// from another column. The definitions travel as JSON under the schema metadata key
// "torvodb::column_definitions".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/arrow/type.h"
#include "torvodb/error.h"

namespace torvodb {

inline constexpr std::string_view kColumnDefinitionsKey = "torvodb::column_definitions";

struct EmbeddingDefinition {
  std::string source_column;
  std::optional<std::string> dest_column;
  std::string embedding_name;
  friend bool operator==(const EmbeddingDefinition&, const EmbeddingDefinition&) = default;
};

struct PhysicalColumn {
  friend bool operator==(const PhysicalColumn&, const PhysicalColumn&) = default;
};

struct ColumnDefinition {
  std::variant<PhysicalColumn, EmbeddingDefinition> kind;
  friend bool operator==(const ColumnDefinition&, const ColumnDefinition&) = default;
};

struct TableDefinition {
  std::vector<ColumnDefinition> column_definitions;
  arrow::Schema schema;

  // One physical column per top-level field.
  static TableDefinition from_physical_schema(arrow::Schema schema);
  // The schema with the definitions stored under the metadata key; a name that is not UTF-8 is
  // refused (InvalidInput), since the JSON text cannot hold it.
  Result<arrow::Schema> to_schema() const;
  // The definitions the schema stores, or one physical column per field when it stores none.
  static Result<TableDefinition> from_schema(arrow::Schema schema);
};

Result<std::string> column_definitions_to_json(const std::vector<ColumnDefinition>& definitions);
// Accepts the written form and the equivalent array forms; the error text describes the fault.
base::Result<std::vector<ColumnDefinition>, std::string> column_definitions_from_json(
    std::string_view text);

}  // namespace torvodb
