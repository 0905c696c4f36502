// Field: one column of the engine schema, with its nested children.
//
//   Field::try_from_arrow(arrow_field)   ids from "torvo:field_id" (-1 when absent)
//   field.to_arrow(), field.data_type()  Arrow form, built from the logical type and children
//   project / intersection / merge / merge_with_reference / exclude / project_by_path
//   resolve / resolve_case_insensitive (path below a field), load_dictionary
//
// A Field is a plain value; copies are deep except the dictionary values array, which is shared.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/type.h"
#include "torvo/arrow_ext/json_extension.h"
#include "torvo/core/debug_text.h"
#include "torvo/core/error.h"
#include "torvo/core/logical_type.h"

namespace torvo {

inline constexpr std::string_view kFieldIdKey = "torvo:field_id";
inline constexpr std::string_view kPrimaryKeyPositionKey =
    "torvo-schema:unenforced-primary-key:position";
inline constexpr std::string_view kPrimaryKeyKey = "torvo-schema:unenforced-primary-key";
inline constexpr std::string_view kBlobMetaKey = "torvo-encoding:blob";
inline constexpr std::string_view kPackedStructMetaKey = "torvo-encoding:packed";
inline constexpr std::string_view kPackedStructLegacyMetaKey = "packed";
inline constexpr std::string_view kBlobV2ExtensionName = "torvo.blob.v2";
using arrow_ext::kArrowJsonExtensionName;
using arrow_ext::kTorvoJsonExtensionName;

enum class Encoding : uint8_t { kPlain, kVarBinary, kDictionary, kRLE };
std::string_view encoding_name(Encoding encoding);  // "Plain", ...

struct Dictionary {
  uint64_t offset = 0;
  uint64_t length = 0;
  arrow::ArrayRef values;  // null until loaded

  DebugValue debug_value() const;
  std::string debug_string() const { return debug_value().render(false); }
};

using Metadata = arrow::Metadata;

// The primary-key position the field metadata gives: the position entry when it holds an
// unsigned 32-bit number, else 0 when the older flag entry says "1", "yes" or "true" in any case.
std::optional<uint32_t> primary_key_position_from(const Metadata& metadata);

struct Field {
  std::string name;
  int32_t id = -1;
  int32_t parent_id = -1;
  LogicalType logical_type;
  Metadata metadata;
  std::optional<Encoding> encoding;
  bool nullable = true;
  std::vector<Field> children;
  std::optional<Dictionary> dictionary;
  std::optional<uint32_t> unenforced_primary_key_position;

  // Types nested deeper than kMaxNesting levels below the field are refused: every walk over a
  // field's children recurses, and a deep enough type would overflow the stack.
  static constexpr int kMaxNesting = LogicalType::kMaxNesting;
  static Result<Field> try_from_arrow(const arrow::Field& field);
  // An unnamed, non-nullable field of this type.
  static Result<Field> from_data_type(arrow::DataType type);

  // Fails only for a field that Field::try_from_arrow could not have built (a list without its
  // child, an unreadable logical type), as can come from damaged stored metadata.
  Result<arrow::DataType> data_type() const;
  Result<arrow::Field> to_arrow() const;

  bool is_blob_v2() const;
  bool is_blob() const;
  bool is_packed_struct() const;
  bool contains_dictionary() const;
  const Field* child(std::string_view child_name) const;
  Field* child(std::string_view child_name);
  // The largest id of this field and its descendants, at least -1.
  int32_t max_id() const;
  // Gives this field (and its subtree) ids where they are negative, and sets parent ids; a
  // field that needs an id past the largest a 32-bit id holds is refused.
  Result<void> assign_ids(int32_t parent, int64_t* next_id);

  // --- Cutting and combining field trees. ---
  Result<Field> project(const Field& other, bool error_on_mismatch) const;
  // True when project(wanted, /*error_on_mismatch=*/false) would give this field unchanged: the
  // two are equal and project rebuilds nothing. False does not mean the projection differs.
  bool projects_onto_itself(const Field& wanted) const;
  Result<Field> intersection(const Field& other, bool ignore_types) const;
  Result<void> merge(const Field& other);
  Field merge_with_reference(const Field& other, const Field& reference) const;
  std::optional<Field> exclude(const Field& other) const;
  Field project_by_path(std::span<const std::string> components) const;

  // Keeps listed fields (with all children when asked) and the ancestors of listed fields.
  std::optional<Field> project_by_ids(std::span<const int32_t> ids,
                                      bool include_all_children) const;
  // Every id of the tree becomes -1; parent ids stay.
  void reset_ids();
  // Heap bytes this field owns, for cache weights.
  uint64_t deep_size() const;

  // --- Paths below this field. `out` receives the chain walked. ---
  bool resolve(std::deque<std::string>& components, std::vector<const Field*>& out) const;
  bool resolve_case_insensitive(std::deque<std::string>& components,
                                std::vector<const Field*>& out) const;

  // --- Dictionaries. ---
  void set_dictionary_values(arrow::ArrayRef values);
  // Walks lists and structs along the array; dictionary fields take the array's values.
  Result<void> load_dictionary(const arrow::Array& array);

  // Field(id=3, name=a, type=int32[, dictionary=...][, children=[..., ]])
  std::string to_string() const;
  DebugValue debug_value() const;
  std::string debug_string(bool pretty = false) const { return debug_value().render(pretty); }

  friend bool operator==(const Field& a, const Field& b);
};

// Each field's Arrow form, in order.
Result<std::vector<arrow::Field>> fields_to_arrow(const std::vector<Field>& fields);

}  // namespace torvo
