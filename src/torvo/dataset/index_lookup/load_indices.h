// The index list of a table version, as every reader of indices sees it: read once per version
// through the session's index cache, entries of unreadable formats left out, and coverage
// translated through the "__torvo_frag_reuse" entry when the version has one.
//
//   TRY_ASSIGN(auto indices, load_indices(*dataset));   // shared, read-only
//
// Keep the returned pointer while reading the entries: a translated list is owned by it alone, so
// `for (const auto& e : *load_indices(ds).value())` reads freed memory once the result dies.
#pragma once

#include <memory>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index_list_cache.h"
#include "torvo/table/records.h"

namespace torvo::commit {

Result<IndexList> load_indices(const Dataset& dataset);

// The version's entries of index formats this engine cannot read, as stored: left out of
// load_indices' list, and carried on by every commit that keeps the table's indexes.
Result<IndexList> load_unreadable_indices(const Dataset& dataset);

}  // namespace torvo::commit
