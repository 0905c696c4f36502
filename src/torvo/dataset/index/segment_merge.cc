#include "torvo/dataset/index/segment_merge.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "torvo/dataset/index_lookup/location.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/segment_merge.h"

namespace torvo {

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
    if (segment.files) {
      for (const auto& file : *segment.files) {
        size = file.size_bytes > std::numeric_limits<uint64_t>::max() - size
                   ? std::numeric_limits<uint64_t>::max()
                   : size + file.size_bytes;
      }
    }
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

Result<table::IndexMetadata> write_merged_vector_index(const Dataset& dataset,
                                                       const MergedVectorSegments& merged) {
  if (merged.segments.empty()) {
    return fail(TorvoError::invalid_input("there are no vector index segments to merge"));
  }
  const std::string uuid_text = table::uuid_to_string(merged.uuid);
  const io::ObjectPath dir = dsindex::index_dir(dataset, uuid_text);
  const auto& store = dataset.store();
  const bool in_place = merged.segments.size() == 1 && merged.segments.front().uuid == merged.uuid;
  if (!in_place) {
    index::SegmentMergePlan plan;
    for (const auto& segment : merged.segments) {
      if (segment.uuid == merged.uuid) {
        return fail(TorvoError::invalid_input("the merged index needs a uuid of its own"));
      }
      plan.segments.push_back(table::uuid_to_string(segment.uuid));
    }
    if (merged.index_type)
      plan.requested_type = std::string(index_type_display(*merged.index_type));
    const io::ObjectPath indices = dataset.base().child(index::ivf_layout::kIndicesDir);
    if (auto written = index::merge_segment_plan(store, indices, dir, plan); !written) {
      (void)store->remove_dir_all(dir);
      return fail(written.error());
    }
  }
  table::IndexMetadata entry;
  entry.uuid = merged.uuid;
  entry.name = merged.segments.front().name;
  entry.fields = merged.segments.front().fields;
  entry.dataset_version = dataset.version();
  entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(merged.fragment_bitmap);
  entry.index_details = merged.index_details;
  entry.index_version = merged.index_version;
  TRY_ASSIGN(auto names, store->list_dir(dir));
  std::sort(names.begin(), names.end());
  std::vector<table::IndexFile> files;
  for (const auto& name : names) {
    TRY_ASSIGN(uint64_t size, store->size(dir.child(name)));
    files.push_back({name, size});
  }
  entry.files = std::move(files);
  entry.created_at = std::chrono::system_clock::now();
  return entry;
}

}  // namespace torvo
