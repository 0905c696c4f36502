#include "torvo/core/schema_projection.h"

#include <algorithm>

#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"

namespace torvo {

namespace {

// The projection of both: `whole_paths` finds each first component by its name and needs the
// whole path to name a field; otherwise the first component is read as a path of its own and
// the chain stops where a component names no child.
Result<Schema> project_names(const Schema& schema, std::span<const std::string> names,
                             bool whole_paths) {
  std::vector<Field> fields;
  for (const auto& name : names) {
    TRY_ASSIGN(auto components, parse_field_path(name));
    const std::string& first = components.front();
    const Field* found = nullptr;
    if (whole_paths) {
      found = schema.field(first);
      // The top-level field is what is cut below; the walk only checks that the path's end
      // is there.
      const Field* at = found;
      for (size_t i = 1; at != nullptr && i < components.size(); ++i) {
        at = at->child(components[i]);
      }
      if (at == nullptr) found = nullptr;
    } else {
      // The component is a name already unquoted: a top-level field of that name is the one
      // meant, even when the name holds a backtick or a dot that would not parse as a path.
      found = schema.field(first);
      if (found == nullptr) found = resolve_field_path(schema.fields, first);
    }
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

}  // namespace

Result<Schema> project_by_names(const Schema& schema, std::span<const std::string> names) {
  return project_names(schema, names, false);
}

Result<Schema> project_field_paths(const Schema& schema, std::span<const std::string> names) {
  return project_names(schema, names, true);
}

}  // namespace torvo
