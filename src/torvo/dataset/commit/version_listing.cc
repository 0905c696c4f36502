/*
 * Turns a table's manifest files into lists of versions and per-version summaries. The stream is
 * the base: the newest-first list drains it and stops at its first failure. Summaries take another
 * path: they get their locations from the dataset's own commit handler, read each manifest in turn
 * and condense it into a version, a time and a map of totals. Failures travel as values
 * throughout, either as a stream item or as the returned result.
 */
#include "torvo/dataset/commit/version_listing.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "torvo/table/manifest_io.h"
#include "torvo/table/manifest_utils.h"
#include "torvo/table/version_summary.h"

namespace torvo::commit {

io::Stream<Result<table::ManifestLocation>> stream_manifest_locations(const io::ObjectStore& store,
                                                                      const io::ObjectPath& base,
                                                                      bool newest_first) {
  using Item = std::optional<Result<table::ManifestLocation>>;
  struct State {
    std::optional<io::Stream<Result<io::ObjectMeta>>> listing;
    bool started = false;
    bool as_listed = false;
    bool failed = false;
    std::vector<table::ManifestLocation> sorted;
    size_t at = 0;
  };
  // Held by shared pointer because both closures below capture it by value, so they advance the
  // same listing wherever the stream is moved.
  auto state = std::make_shared<State>();
  // The listing's next manifest: objects of other names are skipped.
  auto listed = [state, &store, base]() -> Item {
    if (!state->listing) state->listing = table::list_versions_dir(store, base);
    while (auto item = state->listing->next()) {
      if (!*item) return Result<table::ManifestLocation>(fail(std::move(*item).error()));
      if (auto loc = table::location_from_object_meta(**item)) return std::move(*loc);
    }
    return std::nullopt;
  };
  if (!newest_first) return io::Stream<Result<table::ManifestLocation>>(listed);
  const bool lexical = store.list_is_lexically_ordered;
  return io::Stream<Result<table::ManifestLocation>>([state, listed, lexical]() -> Item {
    if (!state->started) {
      state->started = true;
      Item first = listed();
      // An empty listing or a failed first item also takes this path, since neither leaves
      // anything to sort. The item already pulled must be returned here, or the newest version
      // would be lost.
      if (lexical &&
          (!first || !*first || (*first)->naming_scheme != table::ManifestNamingScheme::V1)) {
        state->as_listed = true;
        return first;
      }
      for (Item item = std::move(first); item; item = listed()) {
        if (!*item) {
          // Without this mark the next pull would hand out the entries collected before the
          // failure, still unsorted.
          state->failed = true;
          return item;
        }
        state->sorted.push_back(std::move(**item));
      }
      // Listed versions 3, 5, 4 come out as 5, 4, 3.
      std::ranges::stable_sort(state->sorted, std::ranges::greater{},
                               &table::ManifestLocation::version);
    }
    if (state->as_listed) return listed();
    if (state->failed || state->at >= state->sorted.size()) return std::nullopt;
    return std::move(state->sorted[state->at++]);
  });
}

Result<std::vector<table::ManifestLocation>> list_versions_newest_first(
    const io::ObjectStore& store, const io::ObjectPath& base) {
  auto stream = stream_manifest_locations(store, base, true);
  std::vector<table::ManifestLocation> out;
  while (auto item = stream.next()) {
    // Locations gathered before the failure are dropped, so a caller never takes a partial list
    // for a full one.
    if (!*item) return fail(std::move(*item).error());
    out.push_back(std::move(**item));
  }
  return out;
}

Result<std::vector<table::ManifestLocation>> list_detached_versions(const io::ObjectStore& store,
                                                                    const io::ObjectPath& base) {
  return table::list_detached_manifest_locations(store, base);
}

VersionInfo version_info(const table::Manifest& manifest) {
  const table::ManifestSummary summary = table::summarize_fragments(manifest);
  VersionInfo info;
  info.version = manifest.version;
  // A commit time the clock cannot hold reads as the epoch.
  constexpr unsigned __int128 kMaxNanos = std::numeric_limits<int64_t>::max();
  // The comparison runs in 128 bits, before the narrowing. The limit is about 292 years of
  // nanoseconds, so a time beyond the year 2262 becomes 0.
  const int64_t nanos =
      manifest.timestamp_nanos > kMaxNanos ? 0 : static_cast<int64_t>(manifest.timestamp_nanos);
  info.timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanos)));
  info.metadata = summary.to_string_map();
  return info;
}

Result<std::vector<VersionInfo>> version_infos(const Dataset& dataset) {
  TRY_ASSIGN(auto locations, dataset.guarded_commit_handler().list_manifest_locations(
                                 dataset.base(), *dataset.store()));
  std::vector<VersionInfo> out;
  out.reserve(locations.size());
  for (const auto& loc : locations) {
    // One unreadable manifest fails the whole call.
    TRY_ASSIGN(auto manifest, table::read_manifest(*dataset.store(), loc.path, loc.size));
    out.push_back(version_info(manifest));
  }
  // The handler's listing order is not relied on.
  std::ranges::stable_sort(out, {}, &VersionInfo::version);
  return out;
}

}  // namespace torvo::commit
