// The segments of a distributed vector index build (uncommitted entries, each built over its own
// fragments with the same centroids and, for product quantization, the same codebook) turned
// into one index: first the description of the whole (merge_vector_segments: what it covers,
// its uuid, version and size), then its files under "<table>/_indices/<uuid>" through the shard
// merge of the segments' auxiliary files (write_merged_vector_index).
//
//   TRY_ASSIGN(auto merged, merge_vector_segments(segments, std::nullopt));
//   TRY_ASSIGN(auto entry, write_merged_vector_index(*dataset, merged));
//   // commit `entry`; the segment directories are left as they are
#pragma once

#include <google/protobuf/any.pb.h>

#include <memory>
#include <optional>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/create.h"
#include "torvo/table/records.h"

namespace torvo {

struct MergedVectorSegments {
  RoaringBitmap fragment_bitmap;  // the union of the segments' fragments
  std::shared_ptr<const google::protobuf::Any> index_details;
  table::Uuid uuid;  // the one segment's own; a new one for several
  int32_t index_version = 0;
  std::vector<table::IndexMetadata> segments;  // in input order
  uint64_t estimated_size = 0;                 // bytes of the segments' files, saturating
  std::optional<IndexType> index_type;
};

// One committed segment of an index, as build_index_segments made it.
struct IndexSegment {
  RoaringBitmap fragment_bitmap;
  std::shared_ptr<const google::protobuf::Any> index_details;
  table::Uuid uuid;
  int32_t index_version = 0;
  // What the entry lists: the merge's files, or those a segment kept as it is came with (none
  // when it came without a list, and its directory is listed then).
  std::optional<std::vector<table::IndexFile>> files;
};

// The segments in uuid order, once checked: there is one at least (InvalidInput), none given
// twice, every one with fragment coverage and no fragment covered twice (all Index).
Result<std::vector<const table::IndexMetadata*>> check_vector_segments(
    const std::vector<table::IndexMetadata>& segments);

// Turns checked segments into the segments to commit. Without a size target each segment is
// committed by itself, unchanged; with one, segments in uuid order are gathered into groups while
// their files' bytes stay within it (one larger than the target stands alone), and each group of
// several is merged into a new uuid's directory. A target of 0 is refused (InvalidInput); so are
// segments of one group with different index versions (Index).
Result<std::vector<IndexSegment>> build_index_segments(
    const Dataset& dataset, const std::vector<table::IndexMetadata>& segments,
    std::optional<uint64_t> target_segment_bytes);

// The entries of committed segments, in their order, named `name` on the one field, each with the
// segment's files (its directory's listing when it has none); a uuid given twice is refused
// (InvalidInput).
Result<std::vector<table::IndexMetadata>> index_metadata_from_segments(
    const Dataset& dataset, const std::string& name, int32_t field_id,
    const std::vector<IndexSegment>& segments);

// Describes the index the segments make together. The version is the given type's, else the
// one all segments share. Refused: no segment (InvalidInput), a segment without fragment
// coverage, and, with no type given, segments of different versions (both Index). Fragments
// shared by segments are only united here: whether the segments may be merged is the caller's
// check (merge_vector_index_segments refuses shared fragments).
Result<MergedVectorSegments> merge_vector_segments(std::vector<table::IndexMetadata> segments,
                                                   std::optional<IndexType> index_type);

// The entry of the described index, named and fielded as its first segment. One segment that
// keeps its uuid is used as it is; otherwise the segments' auxiliary files are merged into the
// described uuid's directory (emptied first), and a failure removes that directory again
// ("... mismatch across shards" for segments that are not of one index).
Result<table::IndexMetadata> write_merged_vector_index(const Dataset& dataset,
                                                       const MergedVectorSegments& merged);

}  // namespace torvo
