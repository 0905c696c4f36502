/*
 * Turns plain column names into scan output expressions and tells nested field paths from ordinary
 * columns.
 */
#include "torvo/dataset/scan/projection.h"

#include <algorithm>

#include "torvo/core/field_path.h"

namespace torvo::scan {

std::vector<std::pair<std::string, std::string>> projection_of_names(
    const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(names.size());
  for (const auto& name : names) pairs.emplace_back(name, normalize_field_path(name));
  return pairs;
}

namespace {

bool is_top_level_name(const Schema& schema, const std::string& name) {
  return std::any_of(schema.fields.begin(), schema.fields.end(),
                     [&](const Field& f) { return f.name == name; });
}

}  // namespace

bool is_field_path_column(const Schema& schema, const std::string& name) {
  // Names without a dot or backtick, system columns such as _rowid among them, stop here.
  if (name.find_first_of(".`") == std::string::npos) return false;
  // A top-level column literally named "a.b" takes precedence over child b of a.
  if (is_top_level_name(schema, name)) return false;
  return resolve_field_path(schema.fields, name) != nullptr;
}

}  // namespace torvo::scan
