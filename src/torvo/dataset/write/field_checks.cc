/*
 * Decides whether a new column may merge with an existing one, and prepares JSON text columns for
 * writing. The conflict check walks both fields down in step, through lists by looping and through
 * structs by calling itself for each pair of children with the same name. It ends either with no
 * conflict or with the first error found.
 */
#include "torvo/dataset/write/field_checks.h"

#include <fmt/format.h>

#include <utility>

#include "torvo/arrow_ext/json_extension.h"

namespace torvo {
namespace {

bool is_list_kind(arrow::TypeId id) {
  return id == arrow::TypeId::kList || id == arrow::TypeId::kFixedSizeList ||
         id == arrow::TypeId::kLargeList;
}

}  // namespace

Result<void> check_field_conflict(const arrow::Field& new_field, const arrow::Field& existing,
                                  encoding::TorvoFileVersion version) {
  const arrow::Field* mine = &new_field;
  const arrow::Field* theirs = &existing;
  while (true) {
    // Also applies to list items: two lists with differently named items count as no conflict.
    if (mine->name() != theirs->name()) return {};
    const arrow::DataType& type = mine->type();
    const arrow::DataType& other = theirs->type();
    // Both sides must be the same kind of list; a list against a large list falls through to the
    // type conflict below. Sizes of fixed-size lists are not compared here, only their items.
    if (is_list_kind(type.id()) && type.id() == other.id()) {
      mine = &type.value_field();
      theirs = &other.value_field();
      continue;
    }
    if (type.id() == arrow::TypeId::kStruct && other.id() == arrow::TypeId::kStruct) {
      // Comes before the children are looked at, so on older file versions two structs of the same
      // name are refused even if all sub-columns are new.
      if (version < encoding::TorvoFileVersion::kV2_2) {
        return fail(TorvoError::invalid_input(fmt::format(
            "Column {} is a struct col, add sub column is not supported in Torvo file version {}",
            mine->name(), encoding::to_string(version))));
      }
      if (arrow_field_is_packed_struct(*mine) || arrow_field_is_packed_struct(*theirs)) {
        return fail(TorvoError::invalid_input(fmt::format(
            "Column {} is packed struct and already exists in the dataset", mine->name())));
      }
      // A child without a namesake is a new sub-column and passes; one with a namesake must pass
      // the whole check itself.
      for (const arrow::Field& child : type.fields()) {
        for (const arrow::Field& namesake : other.fields()) {
          if (namesake.name() != child.name()) continue;
          TRY(check_field_conflict(child, namesake, version));
          break;
        }
      }
      return {};
    }
    if (type == other) {
      return fail(TorvoError::invalid_input(
          fmt::format("Column {} already exists in the dataset", mine->name())));
    }
    // The new field is named first, the existing one second, by every caller alike (adding
    // columns, merging new columns in): one text for one check.
    return fail(TorvoError::invalid_input(fmt::format("Type conflicts between {}({}) and {}({})",
                                                      mine->name(), type.to_string(),
                                                      theirs->name(), other.to_string())));
  }
}

bool arrow_field_is_packed_struct(const arrow::Field& field) {
  const arrow::Metadata& metadata = field.metadata();
  if (metadata.empty()) return false;
  // Once "packed" is present the other key is not consulted, so "True" means not packed.
  if (auto it = metadata.find("packed"); it != metadata.end()) return it->second == "true";
  // Presence is enough here; the value is not read.
  return metadata.contains("torvo-encoding:packed");
}

Result<arrow::RecordBatch> convert_json_batch(const std::vector<arrow::Field>& target_fields,
                                              arrow::RecordBatch batch) {
  bool any = false;
  for (const arrow::Field& f : target_fields) {
    const arrow::TypeId id = f.type().id();
    auto ext = f.metadata().find(arrow::kExtensionNameKey);
    // Needs both a text type and the extension name: a binary column marked "arrow.json" does not
    // start a conversion.
    any = any || ((id == arrow::TypeId::kUtf8 || id == arrow::TypeId::kLargeUtf8) &&
                  ext != f.metadata().end() && ext->second == "arrow.json");
  }
  if (!any) return batch;
  auto converted = arrow_ext::encode_json_columns(batch);
  if (!converted) return fail(TorvoError::arrow(converted.error().to_string()));
  return std::move(*converted);
}

}  // namespace torvo
