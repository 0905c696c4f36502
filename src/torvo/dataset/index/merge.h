// Bringing a table's scalar indexes up to date: every index name's entries (its deltas) and the
// rows of fragments no entry covers are folded into one new entry that replaces all of them.
//
//   TRY(optimize_indices(dataset, IndexOptimizeOptions{}));   // dataset moves to the new version
//
// The first entry of a name is updated with the rows of every live fragment it does not cover
// (those of its other entries included), so the merged entry holds the rows of every fragment it
// claims. Vector indexes are refused with NotSupported and nothing is committed.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/index/scalar_index.h"

namespace torvo::dsindex {

// What an update of an index covering `covered` keeps of its rows: those of the version's live
// fragments among them (by their present row ids when the table has stable ones).
Result<index::RetainedRowFilter> retained_row_filter(const Dataset& dataset,
                                                     const RoaringBitmap& covered);

// The details an entry rewritten from the opened index records (by an update or a remap): a
// full-text index's are made from its parameters; every other kind keeps `entry`'s own (none
// when it has none).
Result<google::protobuf::Any> rewritten_index_details(const table::IndexMetadata& entry,
                                                      const index::ScalarIndex& opened);

Result<std::optional<DeltaMergeOutcome>> merge_scalar_index_deltas(
    const std::shared_ptr<const Dataset>& snapshot,
    const std::vector<const table::IndexMetadata*>& group, const IndexOptimizeOptions& options);

Result<void> optimize_indices(std::shared_ptr<Dataset>& dataset,
                              const IndexOptimizeOptions& options);

}  // namespace torvo::dsindex
