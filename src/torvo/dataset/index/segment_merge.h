// Merging the segments of a distributed vector index build (uncommitted entries, each built over
// its own fragments with the same centroids and, for product quantization, the same codebook)
// into one index under "<table>/_indices/<new_uuid>", through the shard merge of their
// auxiliary files.
//
//   TRY_ASSIGN(auto entry, merge_vector_segments(*dataset, segments, table::new_uuid()));
//   // commit `entry`; the segment directories are left as they are
#pragma once

#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/records.h"

namespace torvo {

// The merged entry covers every segment's fragments. Segments sharing a fragment, or that do not
// belong to one index ("... mismatch across shards"), are refused and the new directory is
// removed again.
Result<table::IndexMetadata> merge_vector_segments(const Dataset& dataset,
                                                   const std::vector<table::IndexMetadata>& segments,
                                                   const table::Uuid& new_uuid);

}  // namespace torvo
