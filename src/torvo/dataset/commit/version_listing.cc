#include "torvo/dataset/commit/version_listing.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "torvo/table/manifest_io.h"
#include "torvo/table/manifest_utils.h"
#include "torvo/table/version_summary.h"

namespace torvo::commit {

Result<std::vector<table::ManifestLocation>> list_versions_newest_first(
    const io::ObjectStore& store, const io::ObjectPath& base) {
  TRY_ASSIGN(auto all, table::list_manifest_locations(store, base));
  std::ranges::stable_sort(all, std::ranges::greater{}, &table::ManifestLocation::version);
  return all;
}

Result<std::vector<table::ManifestLocation>> list_detached_versions(const io::ObjectStore& store,
                                                                    const io::ObjectPath& base) {
  std::vector<table::ManifestLocation> out;
  auto stream = store.list(base.child(table::kVersionsDir));
  while (auto item = stream.next()) {
    if (!*item) return fail(std::move(*item).error());
    if (auto loc = table::detached_location_from_object_meta(**item)) {
      out.push_back(std::move(*loc));
    }
  }
  return out;
}

VersionInfo version_info(const table::Manifest& manifest) {
  const table::ManifestSummary summary = table::summarize_fragments(manifest);
  VersionInfo info;
  info.version = manifest.version;
  // A commit time the clock cannot hold reads as the epoch.
  constexpr unsigned __int128 kMaxNanos = std::numeric_limits<int64_t>::max();
  const int64_t nanos =
      manifest.timestamp_nanos > kMaxNanos ? 0 : static_cast<int64_t>(manifest.timestamp_nanos);
  info.timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanos)));
  info.metadata = summary.to_string_map();
  return info;
}

Result<std::vector<VersionInfo>> version_infos(const Dataset& dataset) {
  TRY_ASSIGN(auto locations,
             dataset.commit_handler()->list_manifest_locations(dataset.base(), *dataset.store()));
  std::vector<VersionInfo> out;
  out.reserve(locations.size());
  for (const auto& loc : locations) {
    TRY_ASSIGN(auto manifest, table::read_manifest(*dataset.store(), loc.path, loc.size));
    out.push_back(version_info(manifest));
  }
  std::ranges::stable_sort(out, {}, &VersionInfo::version);
  return out;
}

}  // namespace torvo::commit
