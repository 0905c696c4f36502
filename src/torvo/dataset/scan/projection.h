// Small helpers of scans: output columns for plain names, and which names are nested field paths.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "torvo/core/schema.h"
#include "torvo/table/fragment.h"

namespace torvo::scan {

// (name, normalized field path) for each name, in order; "*" stays "*". The pairs are the
// `expressions` of a scan request.
std::vector<std::pair<std::string, std::string>> projection_of_names(
    const std::vector<std::string>& names);

// Whether `name`, as an output column of a scan, is a field path the table's schema resolves
// that is not itself the name of a top-level column or of a system column: a nested field
// ("s.a"), or one reached through quoted components ("`s`.a", "s.`x.y`"). Such a column is
// computed from its top-level column.
bool is_field_path_column(const Schema& schema, const std::string& name);

}  // namespace torvo::scan
