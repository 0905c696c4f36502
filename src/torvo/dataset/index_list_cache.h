// A version's index list in the table's index cache, under the version number: put there by
// opening, which reads the list with the manifest, by a commit, which wrote it, and by
// load_indices (index_lookup/load_indices.h) when it reads the list itself. Entries of formats
// this engine cannot read are left out of every list kept.
//
//   cache_index_list(session.index_cache().with_key_prefix(uri), version, std::move(list));
//   auto hit = dataset.index_cache().get<CachedIndexList>(std::to_string(version));
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "torvo/cache/deep_size.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/table/records.h"

namespace torvo::commit {

using IndexList = std::shared_ptr<const std::vector<table::IndexMetadata>>;

struct CachedIndexList {
  IndexList entries;
  // The entries left out of `entries` (formats this engine cannot read): no reader sees them,
  // but a commit carries them on, so that a newer writer's index outlives this one's writes.
  IndexList unreadable = std::make_shared<const std::vector<table::IndexMetadata>>();
  uint64_t deep_size_within(DeepSizeContext& ctx) const {
    uint64_t n = (entries->capacity() + unreadable->capacity()) * sizeof(table::IndexMetadata);
    for (const auto& e : *entries) n += e.deep_size_within(ctx);
    for (const auto& e : *unreadable) n += e.deep_size_within(ctx);
    return n;
  }
};

bool is_vector_index(const table::IndexMetadata& index);
// Whether this library reads the entry's index format version.
bool index_version_supported(const table::IndexMetadata& index);

// Keeps the list with the entries this library reads, and returns it as kept; the others are
// kept beside it (CachedIndexList::unreadable).
IndexList keep_index_list(const TorvoCache& index_cache, uint64_t version,
                          std::vector<table::IndexMetadata> list);

// Keeps a version's index list, as its manifest file stores it, in a table's index cache
// (`index_cache` carries the table's prefix), where load_indices finds it; entries of formats
// this engine cannot read are left out, as when load_indices reads the list itself.
void cache_index_list(const TorvoCache& index_cache, uint64_t version,
                      std::vector<table::IndexMetadata> list);

}  // namespace torvo::commit
