/*
 * Keeps one map from base uri and version to a recorded manifest, which commits and puts fill and
 * lookups read back. Paths are held as plain strings and parsed only when a full location is built
 * from an entry. The public fields are the test's controls and records: it can seed entries,
 * inject failures and inspect what was called. Nothing here locks, so calls that share a store
 * across threads need their own ordering.
 */
#pragma once
// An external manifest store that keeps its entries in memory, for tests.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvo/table/external_commit.h"

namespace torvo::table::testing {

// A store keeping its entries in memory; `fail_with` makes commit_manifest fail that way.
class MapStore final : public ExternalManifestStore {
 public:
  struct Entry {
    std::string path;
    uint64_t size = 0;
    std::optional<std::string> e_tag;
  };
  // Ordered by base, then by version as a number, so one base's versions are visited in ascending
  // order; both latest lookups rely on this.
  std::map<std::pair<std::string, uint64_t>, Entry> entries;
  // Stays in force until reset, and affects commit_manifest alone: the two puts still succeed or
  // fail on their own terms.
  std::optional<TorvoError> fail_with;
  int put_if_not_exists_calls = 0;
  // The base uris remove was asked for, in order; `fail_remove_with` makes it fail that way.
  std::vector<std::string> removed;
  std::optional<TorvoError> fail_remove_with;

  // When set, the store's own lookups answer the size and e-tag each entry recorded.
  bool answers_sizes = false;

  std::string debug_string() const override { return "MapStore"; }
  Result<ManifestLocation> get_manifest_location(const std::string& base,
                                                 uint64_t version) const override {
    if (!answers_sizes) return ExternalManifestStore::get_manifest_location(base, version);
    auto it = entries.find({base, version});
    if (it == entries.end()) return fail(TorvoError::not_found(base));
    return located(version, it->second);
  }
  Result<std::optional<ManifestLocation>> get_latest_manifest_location(
      const std::string& base) const override {
    if (!answers_sizes) return ExternalManifestStore::get_latest_manifest_location(base);
    std::optional<ManifestLocation> out;
    for (const auto& [key, e] : entries) {
      if (key.first == base) {
        // Each of the base's entries is converted, not just the newest, so an older path that does
        // not parse fails the whole lookup.
        TRY_ASSIGN(auto loc, located(key.second, e));
        out = std::move(loc);
      }
    }
    return out;
  }
  Result<std::string> get(const std::string& base, uint64_t version) const override {
    auto it = entries.find({base, version});
    if (it == entries.end()) return fail(TorvoError::not_found(base));
    return it->second.path;
  }
  Result<std::optional<std::pair<uint64_t, std::string>>> get_latest_version(
      const std::string& base) const override {
    std::optional<std::pair<uint64_t, std::string>> out;
    for (const auto& [key, e] : entries) {
      // The last match wins: with versions 3 and 12 recorded, 12 is visited after 3 and is
      // returned. A base with no entries gives nullopt, not an error.
      if (key.first == base) out = std::pair(key.second, e.path);
    }
    return out;
  }
  Result<ManifestLocation> commit_manifest(const io::ObjectPath& base, uint64_t version,
                                           const io::ObjectPath& staging, uint64_t size,
                                           std::optional<std::string> e_tag,
                                           ManifestNamingScheme scheme) override {
    // Checked before the conflict test, so an injected failure hides a taken version and leaves
    // the entries as they were.
    if (fail_with) return fail(*fail_with);
    if (entries.contains({base.as_str(), version})) {
      return fail(TorvoError::commit_conflict(version, "taken"));
    }
    entries[{base.as_str(), version}] = Entry{staging.as_str(), size, e_tag};
    return ManifestLocation{version, staging, size, scheme, e_tag};
  }
  Result<void> put_if_not_exists(const std::string& base, uint64_t version, const std::string& path,
                                 uint64_t size, std::optional<std::string> e_tag) override {
    ++put_if_not_exists_calls;
    entries.try_emplace({base, version}, Entry{path, size, e_tag});
    return {};
  }
  Result<void> put_if_exists(const std::string& base, uint64_t version, const std::string& path,
                             uint64_t size, std::optional<std::string> e_tag) override {
    auto it = entries.find({base, version});
    if (it == entries.end()) return fail(TorvoError::not_found(base));
    it->second = Entry{path, size, e_tag};
    return {};
  }
  Result<void> remove(const std::string& base) override {
    // Recorded before the injected failure is checked, so failed attempts are listed too.
    removed.push_back(base);
    if (fail_remove_with) return fail(*fail_remove_with);
    std::erase_if(entries, [&](const auto& entry) { return entry.first.first == base; });
    return {};
  }

 private:
  // The scheme is not stored but worked out from the file name: "7.manifest" gives V1, a
  // 29-character name ending in "manifest" gives V2.
  static Result<ManifestLocation> located(uint64_t version, const Entry& e) {
    auto path = io::ObjectPath::parse(e.path);
    if (!path) return fail(TorvoError::io("a recorded path that does not parse"));
    TRY_ASSIGN(auto scheme, detect_naming_scheme_from_path(*path));
    return ManifestLocation{version, *path, e.size, scheme, e.e_tag};
  }
};

}  // namespace torvo::table::testing
