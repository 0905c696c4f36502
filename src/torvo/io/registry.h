// Location resolution and the store registry. A location text (a URL, or a plain local path that
// may begin with "~" and hold "." and "..") becomes a URL; the registry picks the provider of its
// scheme and hands out one live ObjectStore per (store prefix, parameters), shared by everyone who
// opens the same place with the same parameters. Stores are held weakly: one that nobody holds
// any more is released and made anew on the next open. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "torvo/io/providers.h"

namespace torvo::io {

// A URL for a location; text that is not a URL, or whose scheme is one letter (a drive), is a
// local path. A file URL of a relative path (is_relative_file_url) goes from the working
// directory, as that path written alone does.
Result<Url> uri_to_url(std::string_view location);
// A local-file URL written without "//" whose path does not begin with "/" ("file:rel/x").
bool is_relative_file_url(const Url& url);
// "file://" URL of a local path: "~" expanded, made absolute, "." and ".." resolved, with a
// trailing "/" (a local location names a directory).
Result<Url> local_path_to_url(std::string_view path);

class ObjectStoreRegistry {
 public:
  // Providers for "memory", "file" and "file-object-store".
  static std::shared_ptr<ObjectStoreRegistry> new_default();
  // The process-wide registry that ObjectStore::create consults for store prefixes.
  static std::shared_ptr<ObjectStoreRegistry> default_registry();

  std::shared_ptr<StoreProvider> get_provider(const std::string& scheme) const;
  Result<std::shared_ptr<ObjectStore>> get_store(const Url& url, const ObjectStoreParams& params);
  TorvoError missing_provider_error(const std::string& scheme) const;
  Result<std::string> store_prefix_for_uri(std::string_view location,
                                           const std::optional<StorageOptions>& options) const;

  std::uint64_t cache_hits() const { return cache_hits_.load(std::memory_order_relaxed); }
  std::uint64_t cache_misses() const { return cache_misses_.load(std::memory_order_relaxed); }

  // The URL and object path a location names, parsed once: a location whose meaning does not
  // hang on the process (a URL, or an absolute local path) is remembered after its first
  // successful open. Relative and "~" paths are parsed every time, as the working directory
  // and home may change between calls.
  std::optional<std::pair<Url, ObjectPath>> known_location(std::string_view location) const;
  void remember_location(std::string_view location, const Url& url, const ObjectPath& path);

 private:
  ObjectStoreRegistry() = default;

  // Both locks are leaves, held only for a lookup or an insert, never while a store is made.
  mutable std::shared_mutex providers_mu_;
  std::vector<std::pair<std::string, std::shared_ptr<StoreProvider>>> provider_map_;  // fixed
  mutable std::shared_mutex cache_mu_;
  // A vector scanned under the read lock rather than a hash map: the parameters have no hash
  // (they compare stores, wrappers and accessors by identity), and a process asks for a few
  // distinct stores, so a hit scans a handful of entries. An entry is never removed.
  std::vector<std::pair<std::pair<std::string, ObjectStoreParams>, std::weak_ptr<ObjectStore>>>
      store_cache_;  // guarded by cache_mu_
  mutable std::shared_mutex locations_mu_;
  std::vector<std::pair<std::string, std::pair<Url, ObjectPath>>>
      locations_;  // guarded by locations_mu_; bounded, the oldest replaced first
  std::size_t next_location_slot_ = 0;  // guarded by locations_mu_
  std::atomic<std::uint64_t> cache_hits_{0};
  std::atomic<std::uint64_t> cache_misses_{0};
};

// Opens storage for a location: the shared store and the object path the location names.
Result<std::pair<std::shared_ptr<ObjectStore>, ObjectPath>> from_uri_and_params(
    ObjectStoreRegistry& registry, std::string_view location, const ObjectStoreParams& params);
Result<ObjectPath> object_path_from_uri(const ObjectStoreRegistry& registry,
                                        std::string_view location);

}  // namespace torvo::io
