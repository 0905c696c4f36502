#include "torvo/dataset/index/segment_merge.h"

#include <algorithm>
#include <chrono>

#include "torvo/dataset/index_lookup/location.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/segment_merge.h"

namespace torvo {

Result<table::IndexMetadata> merge_vector_segments(const Dataset& dataset,
                                                   const std::vector<table::IndexMetadata>& segments,
                                                   const table::Uuid& new_uuid) {
  RoaringBitmap covered;
  index::SegmentMergePlan plan;
  for (const auto& segment : segments) {
    if (segment.uuid == new_uuid) {
      return fail(TorvoError::invalid_input("the merged index needs a uuid of its own"));
    }
    if (!segment.fragment_bitmap) {
      return fail(TorvoError::index("segment " + table::uuid_to_string(segment.uuid) +
                                    " records no fragments"));
    }
    for (uint32_t id : *segment.fragment_bitmap) {
      if (covered.contains(id)) {
        return fail(TorvoError::index("segments overlap: fragment " + std::to_string(id) +
                                      " is indexed by more than one shard"));
      }
      covered.add(id);
    }
    plan.segments.push_back(table::uuid_to_string(segment.uuid));
  }
  const io::ObjectPath indices = dataset.base().child(index::ivf_layout::kIndicesDir);
  const io::ObjectPath dir = dsindex::index_dir(dataset, table::uuid_to_string(new_uuid));
  const auto& store = dataset.store();
  if (auto merged = index::merge_segment_plan(store, indices, dir, plan); !merged) {
    (void)store->remove_dir_all(dir);
    return fail(merged.error());
  }
  table::IndexMetadata entry = segments.front();
  entry.uuid = new_uuid;
  entry.dataset_version = dataset.version();
  entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(covered));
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
