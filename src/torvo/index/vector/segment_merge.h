// The merge of the segments of a distributed vector index build into one finished IVF index:
// their auxiliary.idx files become one (merge_shard_auxiliary_files) and a root index.idx is
// written beside it, so the merged directory opens like any other vector index.
//
//   SegmentMergePlan plan{.segments = {uuid_a, uuid_b}, .requested_type = "IVF_PQ"};
//   TRY(merge_segment_plan(store, indices_dir, indices_dir.child(target_uuid), plan));
//
// The target directory is emptied first (so a failed merge can be run again); the segment
// directories are only read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"

namespace torvo::index {

struct SegmentMergePlan {
  // The segments' directory names (their uuids) under the indices directory, in merge order.
  std::vector<std::string> segments;
  // The index type name ("IVF_PQ", ...), used only when the merged auxiliary file names none.
  std::optional<std::string> requested_type;
};

Result<void> merge_segment_plan(const std::shared_ptr<io::ObjectStore>& store,
                                const io::ObjectPath& indices_dir, const io::ObjectPath& target_dir,
                                const SegmentMergePlan& plan);

}  // namespace torvo::index
