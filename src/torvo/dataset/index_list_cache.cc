#include "torvo/dataset/index_list_cache.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "torvo/index/registry.h"

namespace torvo::commit {

using table::IndexMetadata;

bool is_vector_index(const IndexMetadata& index) {
  if (!index.index_details) return false;
  std::string_view url = index.index_details->type_url();
  constexpr std::string_view kSuffix = "VectorIndexDetails";
  return url.size() >= kSuffix.size() && url.substr(url.size() - kSuffix.size()) == kSuffix;
}

bool index_version_supported(const IndexMetadata& index) {
  int64_t highest = 0;
  if (index.index_details) {
    if (is_vector_index(index)) {
      highest = 2;
    } else {
      auto plugin = index::IndexPluginRegistry::global()->get_by_details_url(
          {index.index_details->type_url(), index.index_details->value()});
      highest = plugin ? int64_t{(*plugin)->version()} : int64_t{INT32_MAX};
    }
  }
  return int64_t{index.index_version} <= highest;
}

// Entries of index versions this build cannot read (index_version_supported) are left out
// before the list is kept, as the load of a version's list leaves them out: the cached list is
// the loaded one, so a hit and a read give every caller the same entries.
IndexList keep_index_list(const TorvoCache& index_cache, uint64_t version,
                          std::vector<table::IndexMetadata> list) {
  std::vector<table::IndexMetadata> unreadable;
  for (const auto& i : list) {
    if (!index_version_supported(i)) unreadable.push_back(i);
  }
  std::erase_if(list, [](const table::IndexMetadata& i) { return !index_version_supported(i); });
  auto shared = std::make_shared<const std::vector<table::IndexMetadata>>(std::move(list));
  index_cache.insert(std::to_string(version),
                     std::make_shared<const CachedIndexList>(CachedIndexList{
                         shared, std::make_shared<const std::vector<table::IndexMetadata>>(
                                     std::move(unreadable))}));
  return shared;
}

void cache_index_list(const TorvoCache& index_cache, uint64_t version,
                      std::vector<table::IndexMetadata> list) {
  keep_index_list(index_cache, version, std::move(list));
}

}  // namespace torvo::commit
