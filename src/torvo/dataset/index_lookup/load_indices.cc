#include "torvo/dataset/index_lookup/load_indices.h"

#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/table/manifest_io.h"

namespace torvo::commit {

Result<IndexList> load_indices(const Dataset& dataset) {
  const auto& manifest = dataset.manifest();
  std::string key = std::to_string(manifest.version);
  IndexList list;
  if (auto hit = dataset.index_cache().get<CachedIndexList>(key)) {
    list = hit->entries;
  } else {
    TRY_ASSIGN(auto read, table::read_index_section(*dataset.store(), dataset.location().path,
                                                    dataset.location().size, manifest));
    list = keep_index_list(dataset.index_cache(), manifest.version, std::move(read));
  }
  auto reuse = std::find_if(list->begin(), list->end(), [](const table::IndexMetadata& i) {
    return i.name == table::kFragReuseIndexName;
  });
  if (reuse == list->end()) return list;
  // Opened whole, maps and all, though only the records are needed here: the index readers use
  // the same cached value, and an entry whose maps cannot be built is damaged for every reader.
  TRY_ASSIGN(auto loaded, dsindex::open_frag_reuse_index(dataset, *reuse));
  auto remapped = std::make_shared<std::vector<table::IndexMetadata>>(*list);
  for (auto& entry : *remapped) {
    if (!entry.fragment_bitmap) continue;
    RoaringBitmap bitmap = *entry.fragment_bitmap;
    TRY(remap_fragment_bitmap(*loaded->details, bitmap));
    entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bitmap));
  }
  return IndexList(std::move(remapped));
}

Result<IndexList> load_unreadable_indices(const Dataset& dataset) {
  const std::string key = std::to_string(dataset.manifest().version);
  if (auto hit = dataset.index_cache().get<CachedIndexList>(key)) return hit->unreadable;
  // Not kept (a version opened without its list, or given up by the cache): read as stored.
  TRY_ASSIGN(auto read, table::read_index_section(*dataset.store(), dataset.location().path,
                                                  dataset.location().size, dataset.manifest()));
  std::erase_if(read, [](const table::IndexMetadata& i) { return index_version_supported(i); });
  return IndexList(std::make_shared<const std::vector<table::IndexMetadata>>(std::move(read)));
}

}  // namespace torvo::commit
