// A schema narrowed to the columns a list of field paths names, such as the columns a filter
// reads: Schema::project_by_names of the table format, kept beside the schema so that its
// callers alone depend on it.
//
//   TRY_ASSIGN(Schema needed, project_by_names(schema, {"a.x", "b", "_rowid"}));
#pragma once

#include <span>
#include <string>

#include "torvo/core/error.h"
#include "torvo/core/schema.h"

namespace torvo {

// For each name in order: the top-level field its first component resolves to (that component
// read as a path of its own), keeping only the chain the other components name (all children
// when none; a component naming no child ends the chain there). Names reaching one field by the
// same first component are merged into it; fields come in the order of their first names, with
// the schema's metadata. A system column name the schema lacks is skipped; any other unknown
// name fails with FieldNotFound listing every field path.
Result<Schema> project_by_names(const Schema& schema, std::span<const std::string> names);

// The same with every name a whole field path: the first component is the top-level field of
// that name (a quoted one may hold a "."), and every further component must name a child, else
// the name fails with FieldNotFound as an unknown one does (system column names the schema
// lacks are still skipped).
Result<Schema> project_field_paths(const Schema& schema, std::span<const std::string> names);

}  // namespace torvo
