// Field paths: names from a top-level field down, joined by "."; a component may be quoted with
// backticks (a doubled backtick stands for one) so that it can hold "." or any other character.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/field.h"

namespace torvo {

Result<std::vector<std::string>> parse_field_path(std::string_view path);
// The field the path names, or null (also for an unparsable path). Only the addressed field, not
// the chain of fields down to it: its callers ask for what stands at the path's end (its type,
// its id, its children), and the parents on the way are their own lookups of the path's prefix.
const Field* resolve_field_path(const std::vector<Field>& fields, std::string_view path);
// Quotes only the components that need it.
std::string format_field_path(std::span<const std::string> components);
// Components joined by "." as they are, unless one holds a "."; then as format_field_path does.
std::string join_field_path(std::span<const std::string> components);
// Every component quoted; "*" stays as is; an unparsable text becomes one component.
std::string normalize_field_path(std::string_view text);
// Every field's path (names joined by "." unquoted), in pre-order.
std::vector<std::string> all_field_paths(const std::vector<Field>& fields);

}  // namespace torvo
