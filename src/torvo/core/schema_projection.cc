#include "torvo/core/schema_projection.h"

#include <algorithm>

#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"

namespace torvo {

Result<Schema> project_by_names(const Schema& schema, std::span<const std::string> names) {
  std::vector<Field> fields;
  for (const auto& name : names) {
    TRY_ASSIGN(auto components, parse_field_path(name));
    const std::string& first = components.front();
    const Field* found = resolve_field_path(schema.fields, first);
    if (found == nullptr) {
      if (is_system_column(first)) continue;
      return fail(TorvoError::field_not_found({name, all_field_paths(schema.fields)}));
    }
    Field copy = found->project_by_path(std::span<const std::string>(components).subspan(1));
    // Merged by the text of the first component, which names a nested field when quoted.
    auto same =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == first; });
    if (same != fields.end()) {
      TRY(same->merge(copy));
    } else {
      fields.push_back(std::move(copy));
    }
  }
  Schema out;
  out.fields = std::move(fields);
  out.metadata = schema.metadata;
  return out;
}

}  // namespace torvo
