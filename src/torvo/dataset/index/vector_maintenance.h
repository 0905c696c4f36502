// Vector index maintenance on a table: the remap compaction calls for each vector index, and
// the optimize step that folds unindexed rows and the newest deltas of a vector index into one.
// Both write a new index directory and commit nothing.
//
//   TRY_ASSIGN(auto files, remap_vector_index(*dataset, "vec", old_entry, new_uuid, mapping));
//   TRY(optimize_index_deltas(dataset, options, merge_vector_index_deltas));
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/table/records.h"

namespace torvo {

// Whether the entry is a vector index's: its details say so, or its files hold an index.idx
// (those in its directory when it records none).
Result<bool> is_vector_index_entry(const Dataset& dataset, const table::IndexMetadata& entry);

// The ids among `ids` whose rows are live in this version (their fragment exists and the row is
// not deleted), in the given order, a repeated id as often as given. The row count is not
// consulted: an offset past its fragment's rows is only in a damaged index, and the take that
// follows refuses it by name rather than drop it unnoticed. Reads deletion files only
// (and the row-id index under stable row ids); one that cannot be read fails the call.
Result<std::vector<uint64_t>> retain_live_row_ids(const Dataset& dataset,
                                                  std::span<const uint64_t> ids);

// Reads the vectors of the live rows among `ids` (ascending, each once) from `column`, a block
// of the store's size at a time: what an optimize splits and joins partitions with.
Result<index::IvfRowVectors> take_row_vectors(const std::shared_ptr<const Dataset>& dataset,
                                              std::string_view column,
                                              const std::vector<uint64_t>& ids);

// Opens an entry's vector index to rewrite it: its partitions read as stored (row ids before
// any fragment-reuse remap), nothing added to the index cache.
Result<std::shared_ptr<const index::IvfIndex>> open_vector_index_for_rewrite(
    const Dataset& dataset, std::string_view column, const table::IndexMetadata& entry);

// Writes a copy of `old_entry`'s index under "<table>/_indices/<new_uuid>" with `mapping`
// applied (old row id to new, or deleted; ids not in it kept) and returns the files written,
// sorted by name. `column` is the indexed column or the index's name. A failure leaves no new
// directory; the old one is only read.
Result<std::vector<table::IndexFile>> remap_vector_index(const Dataset& dataset,
                                                         std::string_view column,
                                                         const table::IndexMetadata& old_entry,
                                                         const table::Uuid& new_uuid,
                                                         const index::RowIdMapping& mapping);

// Merges the segments of a distributed build (uncommitted entries, each built over its own
// fragments with the same centroids and quantizer) into one index and returns its entry,
// covering every segment's fragments; the caller commits it. One segment is its own index (its
// uuid and files kept); several merge under a new uuid. No segment, a segment given twice or
// without fragments, segments sharing a fragment or of different index versions, or
// disagreeing on centroids or quantizer ("… mismatch across shards"), are refused and nothing
// is left behind.
Result<table::IndexMetadata> merge_vector_index_segments(
    const Dataset& dataset, std::string_view column,
    const std::vector<table::IndexMetadata>& segments);

// The merge step of optimize_index_deltas for vector indexes: the rows of the fragments no
// delta covers and the newest merge_count deltas (every one with merge_all; when absent none,
// unless a partition is split or joined, which merges them all, and the newest one for the older
// layouts, which never split or join) go into one new index with the
// first delta's centroids and quantizer. A group that is not a vector
// index, or whose entries cannot all be opened, is left alone (no outcome).
Result<std::optional<DeltaMergeOutcome>> merge_vector_index_deltas(
    const std::shared_ptr<const Dataset>& snapshot,
    const std::vector<const table::IndexMetadata*>& group, const IndexOptimizeOptions& options);

}  // namespace torvo
