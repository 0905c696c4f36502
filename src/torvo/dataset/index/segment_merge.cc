#include "torvo/dataset/index/segment_merge.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "torvo/dataset/commit/completion.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/segment_merge.h"

namespace torvo {

namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The bytes of a segment's files; none without a file list.
uint64_t files_bytes(const table::IndexMetadata& segment) {
  uint64_t size = 0;
  if (segment.files) {
    for (const auto& file : *segment.files) size = add_saturating(size, file.size_bytes);
  }
  return size;
}

// Writes the described index's files, unless it is one segment that keeps its uuid, and answers
// them: those the merge wrote, or the segment's own list (none when it came without one).
Result<std::optional<std::vector<table::IndexFile>>> write_segment_files(
    const Dataset& dataset, const MergedVectorSegments& merged) {
  if (merged.segments.empty()) {
    return fail(TorvoError::invalid_input("there are no vector index segments to merge"));
  }
  const bool in_place = merged.segments.size() == 1 && merged.segments.front().uuid == merged.uuid;
  if (in_place) return merged.segments.front().files;
  const io::ObjectPath dir = dsindex::index_dir(dataset, table::uuid_to_string(merged.uuid));
  const auto& store = dataset.store();
  index::SegmentMergePlan plan;
  for (const auto& segment : merged.segments) {
    if (segment.uuid == merged.uuid) {
      return fail(TorvoError::invalid_input("the merged index needs a uuid of its own"));
    }
    plan.segments.push_back(table::uuid_to_string(segment.uuid));
  }
  if (merged.index_type) plan.requested_type = std::string(index_type_display(*merged.index_type));
  const io::ObjectPath indices = dataset.base().child(index::ivf_layout::kIndicesDir);
  const auto record = dsindex::record_index_files(dataset, dir);
  if (auto written = index::merge_segment_plan(store, indices, dir, plan); !written) {
    // The directory is new and no manifest will name it: what the merge wrote goes with it.
    (void)store->remove_dir_all(dir);
    return fail(written.error());
  }
  return std::optional(dsindex::recorded_index_files(*record));
}

}  // namespace

Result<MergedVectorSegments> merge_vector_segments(std::vector<table::IndexMetadata> segments,
                                                   std::optional<IndexType> index_type) {
  if (segments.empty()) {
    return fail(TorvoError::invalid_input("there are no vector index segments to merge"));
  }
  RoaringBitmap covered;
  uint64_t size = 0;
  for (const auto& segment : segments) {
    if (!segment.fragment_bitmap) {
      return fail(TorvoError::index("Segment '" + table::uuid_to_string(segment.uuid) +
                                    "' is missing fragment coverage"));
    }
    covered |= *segment.fragment_bitmap;
    size = add_saturating(size, files_bytes(segment));
  }
  MergedVectorSegments out;
  if (index_type) {
    out.index_version = index_type_version(*index_type);
  } else {
    out.index_version = segments.front().index_version;
    for (const auto& segment : segments) {
      if (segment.index_version != out.index_version) {
        return fail(
            TorvoError::index("Distributed vector segments must all have the same index version"));
      }
    }
  }
  out.uuid = segments.size() == 1 ? segments.front().uuid : table::new_uuid();
  auto details = std::make_shared<google::protobuf::Any>();
  details->set_type_url("/torvo.table.VectorIndexDetails");
  out.index_details = std::move(details);
  out.fragment_bitmap = std::move(covered);
  out.segments = std::move(segments);
  out.estimated_size = size;
  out.index_type = index_type;
  return out;
}

Result<std::vector<const table::IndexMetadata*>> check_vector_segments(
    const std::vector<table::IndexMetadata>& segments) {
  if (segments.empty()) {
    return fail(TorvoError::invalid_input(
        "IndexSegmentBuilder requires at least one segment; call with_segments(...) with "
        "execute_uncommitted() outputs"));
  }
  // Checked in the order of the segments' uuids, so that the same list reports the same fault.
  std::vector<const table::IndexMetadata*> by_uuid;
  for (const auto& segment : segments) by_uuid.push_back(&segment);
  std::stable_sort(by_uuid.begin(), by_uuid.end(),
                   [](const auto* a, const auto* b) { return a->uuid < b->uuid; });
  for (size_t i = 1; i < by_uuid.size(); ++i) {
    if (by_uuid[i]->uuid == by_uuid[i - 1]->uuid) {
      return fail(TorvoError::index("Distributed vector segment '" +
                                    table::uuid_to_string(by_uuid[i]->uuid) +
                                    "' was provided more than once"));
    }
  }
  // The rows of a fragment two segments cover would be held twice by the index.
  RoaringBitmap covered;
  for (const auto* segment : by_uuid) {
    if (!segment->fragment_bitmap) {
      return fail(TorvoError::index("Segment '" + table::uuid_to_string(segment->uuid) +
                                    "' is missing fragment coverage"));
    }
    if (covered.intersect(*segment->fragment_bitmap)) {
      return fail(
          TorvoError::index("Distributed vector shards have overlapping fragment coverage"));
    }
    covered |= *segment->fragment_bitmap;
  }
  return by_uuid;
}

Result<std::vector<IndexSegment>> build_index_segments(
    const Dataset& dataset, const std::vector<table::IndexMetadata>& segments,
    std::optional<uint64_t> target_segment_bytes) {
  if (!segments.empty() && target_segment_bytes && *target_segment_bytes == 0) {
    return fail(TorvoError::invalid_input("target_segment_bytes must be greater than zero"));
  }
  TRY_ASSIGN(auto by_uuid, check_vector_segments(segments));
  // Without a size target every segment is committed by itself; with one, segments in uuid
  // order are gathered while their files stay within it (a larger one stands alone).
  std::vector<std::vector<table::IndexMetadata>> groups;
  uint64_t open_bytes = 0;
  for (const auto* segment : by_uuid) {
    const uint64_t bytes = files_bytes(*segment);
    const uint64_t total = add_saturating(open_bytes, bytes);
    if (groups.empty() || !target_segment_bytes || total > *target_segment_bytes) {
      groups.emplace_back();
      open_bytes = bytes;
    } else {
      open_bytes = total;
    }
    groups.back().push_back(*segment);
  }
  std::vector<MergedVectorSegments> plans;
  for (auto& group : groups) {
    TRY_ASSIGN(auto plan, merge_vector_segments(std::move(group), std::nullopt));
    plans.push_back(std::move(plan));
  }
  // The plans run one after another on this thread, not side by side: each merge opens its own
  // scheduler at the store's full I/O parallelism, and an HNSW merge holds every partition's
  // rebuilt graph until it writes them, so merges side by side would multiply both; and a
  // failed plan ends the build before the later plans write directories no manifest will name.
  std::vector<IndexSegment> out;
  for (const auto& plan : plans) {
    TRY_ASSIGN(auto files, write_segment_files(dataset, plan));
    out.push_back({plan.fragment_bitmap, plan.index_details, plan.uuid, plan.index_version,
                   std::move(files)});
  }
  return out;
}

Result<std::vector<table::IndexMetadata>> index_metadata_from_segments(
    const Dataset& dataset, const std::string& name, int32_t field_id,
    const std::vector<IndexSegment>& segments) {
  std::set<table::Uuid> seen;
  for (const auto& segment : segments) {
    if (!seen.insert(segment.uuid).second) {
      return fail(TorvoError::invalid_input("CreateIndex: duplicate segment uuid " +
                                            table::uuid_to_string(segment.uuid) + " for index '" +
                                            name + "'"));
    }
  }
  std::vector<table::IndexMetadata> out;
  for (const auto& segment : segments) {
    // The segment's own list is taken rather than a listing of its directory: it names exactly
    // the files its writer finished, with their sizes, while a listing would also take in what
    // else lies there (the leftovers of a failed attempt under the same uuid), and the entry
    // would then claim those files as the index's. A segment that came without a list (made
    // elsewhere, by an older writer) is listed.
    std::vector<table::IndexFile> files;
    if (segment.files) {
      files = *segment.files;
    } else {
      const io::ObjectPath dir =
          dsindex::index_dir(dataset, table::uuid_to_string(segment.uuid));
      TRY_ASSIGN(files, commit::list_index_files(dataset, dir));
    }
    table::IndexMetadata entry;
    entry.uuid = segment.uuid;
    entry.fields = {field_id};
    entry.name = name;
    entry.dataset_version = dataset.version();
    entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(segment.fragment_bitmap);
    entry.index_details = segment.index_details;
    entry.index_version = segment.index_version;
    entry.created_at = std::chrono::system_clock::now();
    entry.files = std::move(files);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<table::IndexMetadata> write_merged_vector_index(const Dataset& dataset,
                                                       const MergedVectorSegments& merged) {
  TRY_ASSIGN(auto written, write_segment_files(dataset, merged));
  table::IndexMetadata entry;
  entry.uuid = merged.uuid;
  entry.name = merged.segments.front().name;
  entry.fields = merged.segments.front().fields;
  entry.dataset_version = dataset.version();
  entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(merged.fragment_bitmap);
  entry.index_details = merged.index_details;
  entry.index_version = merged.index_version;
  if (written) {
    entry.files = std::move(*written);
  } else {
    const io::ObjectPath dir = dsindex::index_dir(dataset, table::uuid_to_string(merged.uuid));
    TRY_ASSIGN(entry.files, commit::list_index_files(dataset, dir));
  }
  entry.created_at = std::chrono::system_clock::now();
  return entry;
}

}  // namespace torvo
