// Schema: the engine's table schema, top-level Fields plus schema metadata.
//
//   Schema::try_from_arrow(arrow_schema)   converts, assigns missing ids, validates
//   schema.to_arrow()                      field ids are not written
//   Schema::assign_field_ids(fields, floor), field_ancestry(fields, id), schema.validate()
//   schema.unenforced_primary_key(), all_fields_nullable(), debug_string(pretty)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/core/field.h"

namespace torvo {

struct Schema {
  std::vector<Field> fields;
  Metadata metadata;

  static Result<Schema> try_from_arrow(const arrow::Schema& schema);
  Result<arrow::Schema> to_arrow() const;

  // Ids for every field without one, above every id present (and above `floor`); parent ids
  // rewritten from the tree's shape. A field needing an id past the largest (2^31 - 1) is refused.
  static Result<void> assign_field_ids(std::vector<Field>& fields,
                                       std::optional<int32_t> floor = {});

  // Every text well-formed UTF-8 (check_schema_text); top-level names without "." and unique;
  // every id non-negative and unique.
  Result<void> validate() const;

  // Primary-key columns: explicit positions first (by position, then id), then flagged ones by id.
  std::vector<const Field*> unenforced_primary_key() const;
  bool all_fields_nullable() const;

  // The top-level field of this name, or null. The name is matched as it is, never read as a
  // field path: a schema's own names may hold backticks or dots.
  const Field* field(std::string_view name) const;

  // The wanted schema's top-level fields, looked up by name (`field`) in this one and projected
  // onto them; intersection matches by name the same way.
  // `ignore_missing` skips a wanted name this schema lacks, for a caller that subtracts what an
  // input carries (a batch may hold columns of its own). Without `error_on_type_mismatch` a
  // wanted field of another type gives this schema's field as it is: for callers that pick
  // columns by name and read them in their stored types, or that compared the types already.
  // The Arrow form converts the wanted schema first, so a wanted schema that is no valid schema
  // (a repeated top-level name) is refused, where the other form would give the field twice.
  Result<Schema> project_by_schema(const arrow::Schema& wanted, bool ignore_missing,
                                   bool error_on_type_mismatch) const;
  Result<Schema> project_by_schema(const Schema& wanted, bool ignore_missing,
                                   bool error_on_type_mismatch) const;
  Result<Schema> intersection(const Schema& other, bool ignore_types) const;
  Schema project_by_ids(std::span<const int32_t> ids, bool include_all_children) const;
  // Appends the converted fields (no ids given); duplicate top-level names are an internal error.
  Result<void> append_arrow_fields(const std::vector<arrow::Field>& fields);
  // This schema's fields (ids kept) with `other`'s merged in: a top-level field of the same
  // name (exact, byte-wise) gets the other's new children appended; fields only in `other`
  // follow, in its order. Everything taken from `other` has id -1. Metadata: both, `other`'s
  // value winning on a shared key. A type clash fails ("Attempt to merge incompatible fields").
  Result<Schema> merge_with(const arrow::Schema& other) const;

  // The path (names, formatted as a field path) of the field with this id.
  Result<std::string> field_path_of_id(int32_t id) const;

  DebugValue debug_value() const;
  std::string debug_string(bool pretty = false) const { return debug_value().render(pretty); }

  friend bool operator==(const Schema&, const Schema&) = default;
};

// The chain from a top-level field down to the field with this id; absent when no field has it.
std::optional<std::vector<const Field*>> field_ancestry(const std::vector<Field>& fields,
                                                        int32_t id);

// Depth-first pre-order walk without recursion.
class FieldPreorder {
 public:
  explicit FieldPreorder(const std::vector<Field>& fields);
  const Field* next();

 private:
  std::vector<const Field*> stack_;
};

// Memory estimate of a row-address set, for cache weights.
class RowAddrTreeMap;
uint64_t row_addr_tree_map_deep_size(const RowAddrTreeMap& set);

// A copy of a shared error for one more caller: Cloned with the full display text.
TorvoError clone_error(const TorvoError& error, Location loc = Location::current());

std::vector<int32_t> field_ids_pre_order(const std::vector<Field>& fields);

// The texts a schema is stored with: every field's name, logical type and metadata keys and
// values, and the schema's metadata keys and values. Readers take only well-formed UTF-8 for
// them (a metadata value would come back with U+FFFD in place of each bad byte), so any other
// is InvalidInput naming the field and the text.
Result<void> check_schema_text(const std::vector<Field>& fields, const Metadata& metadata);
// The metadata of `owner` ("Schema", "Field \"x\""): keys and values as check_schema_text.
Result<void> check_metadata_text(const Metadata& metadata, std::string_view owner);

}  // namespace torvo
