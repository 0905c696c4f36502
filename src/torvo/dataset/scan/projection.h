// Small helpers of deletes and catalog reads: output columns for plain names, and the ids of a
// list of fragments.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "torvo/table/fragment.h"

namespace torvo::scan {

// (name, normalized field path) for each name, in order; "*" stays "*". The pairs are the
// `expressions` of a scan request.
std::vector<std::pair<std::string, std::string>> projection_of_names(
    const std::vector<std::string>& names);

// The fragments' ids in list order (no sorting, duplicates kept).
std::vector<uint64_t> collect_fragment_ids(const std::vector<table::Fragment>& fragments);

}  // namespace torvo::scan
