// The index list of a table version, as every reader of indices sees it: read once per version
// through the session's index cache, entries of unreadable formats left out, and coverage
// translated through the "__torvo_frag_reuse" entry when the version has one.
//
//   TRY_ASSIGN(auto indices, load_indices(*dataset));   // shared, read-only
#pragma once

#include <memory>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/records.h"

namespace torvo::commit {

using IndexList = std::shared_ptr<const std::vector<table::IndexMetadata>>;

Result<IndexList> load_indices(const Dataset& dataset);

}  // namespace torvo::commit
