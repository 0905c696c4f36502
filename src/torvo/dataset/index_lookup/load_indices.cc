#include "torvo/dataset/index_lookup/load_indices.h"


#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/table/manifest_io.h"
#include "torvo/cache/cache_keys.h"

namespace torvo::commit {

namespace {

struct CachedFragReuse {
  std::shared_ptr<const FragReuseIndexDetails> details;
  uint64_t deep_size_within(DeepSizeContext&) const {
    uint64_t n = 0;
    for (const auto& v : details->versions) {
      for (const auto& g : v.groups) {
        n += g.changed_row_addrs.size() +
             (g.old_frags.size() + g.new_frags.size()) * sizeof(FragDigest);
      }
    }
    return n;
  }
};

}  // namespace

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
  TRY_ASSIGN(
      auto loaded,
      dataset.index_cache().get_or_insert(
          FragReuseIndexKey{table::uuid_to_string(reuse->uuid)}.key_text(),
          [&]() -> Result<CachedFragReuse> {
            TRY_ASSIGN(auto details,
                       load_frag_reuse_index_details(*dataset.store(), dataset.base(), *reuse));
            return CachedFragReuse{std::move(details)};
          }));
  auto remapped = std::make_shared<std::vector<table::IndexMetadata>>(*list);
  for (auto& entry : *remapped) {
    if (!entry.fragment_bitmap) continue;
    RoaringBitmap bitmap = *entry.fragment_bitmap;
    TRY(remap_fragment_bitmap(*loaded->details, bitmap));
    entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bitmap));
  }
  return IndexList(std::move(remapped));
}

}  // namespace torvo::commit
