#include "torvo/io/registry.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "torvo/io/guarded_store.h"
#include "torvo/io/object_path.h"
#include "torvo/io/settings.h"
#include "torvo/io/traced_store.h"
#include "torvo/io/tracking_store.h"

namespace torvo::io {
namespace fs = std::filesystem;
namespace {

// The profile directory as the system reports it to a program: the environment's setting
// first, as every shell and tool of the platform takes it, and the user's account record only
// when none is set. A HOME pointed elsewhere (a sandbox, a test) is then where "~" goes.
std::optional<std::string> home_dir() {
  if (auto v = env_var("USERPROFILE"); v && !v->empty()) return v;
  if (auto v = env_var("HOME"); v && !v->empty()) return v;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

// An absolute path none of whose segments is empty, "." or "..": it names itself, with no walk
// over its components.
bool is_plain_absolute(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return false;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// `text` made absolute (from the home directory or the working directory) with its empty and
// "." segments dropped and its ".." segments applied. `shown` is the location as the caller wrote
// it, for the error.
Result<std::string> absolute_local_path(std::string_view text, std::string_view shown,
                                        bool expand_home = true) {
  if (is_plain_absolute(text)) return std::string(text);
  std::string path(text);
  if (auto home = expand_home ? home_dir() : std::nullopt) {
    if (path == "~") {
      path = *home;
    } else if (path.starts_with("~/") || path.starts_with("~\\")) {
      path = (fs::path(*home) / path.substr(2)).string();
    }
  }
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(TorvoError::io(box_error(ec)));
    p = cwd / p;
  }
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (parts.empty())
        return fail(TorvoError::invalid_input(
            fmt::format("Invalid table location: '{}': '..' goes above the root", shown)));
      parts.pop_back();
      continue;
    }
    parts.push_back(s);
  }
  std::string absolute = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) absolute += (i ? "/" : "") + parts[i];
  return absolute;
}

}  // namespace

Result<Url> local_path_to_url(std::string_view text) {
  TRY_ASSIGN(std::string absolute, absolute_local_path(text, text));
  auto url = Url::from_file_path(absolute);
  if (!url)
    return fail(TorvoError::invalid_input(fmt::format("Invalid table location: '{}'", text)));
  if (!url->path.ends_with('/')) url->path.push_back('/');
  return *url;
}

bool is_relative_file_url(const Url& url) {
  return (url.scheme == "file" || url.scheme == "file-object-store") && !url.has_authority &&
         !url.path.starts_with('/');
}

Result<Url> uri_to_url(std::string_view location) {
  auto url = Url::parse(location);
  if (!url || url->scheme.size() == 1) return local_path_to_url(location);
  if (is_relative_file_url(*url)) {
    // The path is taken from the working directory, as the same text without its scheme is,
    // and not from the root, as the URL syntax would have it: "file:rel/x" then names the
    // directory "rel/x" that a caller who writes it means, and where connecting makes the
    // database directory, rather than a directory at the top of the file system. "~" is a
    // plain name here: a URL has no home directory.
    TRY_ASSIGN(std::string absolute,
               absolute_local_path("./" + percent_decode(url->path), location, false));
    auto resolved = Url::from_file_path(absolute);
    if (!resolved)
      return fail(TorvoError::invalid_input(fmt::format("Invalid table location: '{}'", location)));
    resolved->scheme = url->scheme;
    if (url->path.ends_with('/') && !resolved->path.ends_with('/')) resolved->path.push_back('/');
    resolved->query = std::move(url->query);
    resolved->fragment = std::move(url->fragment);
    return *resolved;
  }
  return *url;
}

std::shared_ptr<ObjectStoreRegistry> ObjectStoreRegistry::new_default() {
  std::shared_ptr<ObjectStoreRegistry> r(new ObjectStoreRegistry());
  r->provider_map_.emplace_back("memory", std::make_shared<MemoryStoreProvider>());
  r->provider_map_.emplace_back("file", std::make_shared<FileStoreProvider>());
  r->provider_map_.emplace_back("file-object-store", std::make_shared<FileStoreProvider>());
  return r;
}

std::shared_ptr<ObjectStoreRegistry> ObjectStoreRegistry::default_registry() {
  static const std::shared_ptr<ObjectStoreRegistry> registry = new_default();
  return registry;
}

std::shared_ptr<StoreProvider> ObjectStoreRegistry::get_provider(const std::string& scheme) const {
  std::shared_lock lock(providers_mu_);
  for (const auto& [name, provider] : provider_map_)
    if (name == scheme) return provider;
  return nullptr;
}

TorvoError ObjectStoreRegistry::missing_provider_error(const std::string& scheme) const {
  std::string message = fmt::format("No object store provider found for scheme: '{}'", scheme);
  std::shared_lock lock(providers_mu_);
  message += "\nValid schemes: ";
  for (std::size_t i = 0; i < provider_map_.size(); ++i)
    message += (i ? ", " : "") + provider_map_[i].first;
  return TorvoError::invalid_input(std::move(message));
}

Result<std::string> ObjectStoreRegistry::store_prefix_for_uri(
    std::string_view location, const std::optional<StorageOptions>& options) const {
  TRY_ASSIGN(Url url, uri_to_url(location));
  if (auto provider = get_provider(url.scheme)) return provider->store_prefix_for_url(url, options);
  if (url.scheme == "file" || url.scheme.size() == 1) return std::string("file");
  return fail(missing_provider_error(url.scheme));
}

Result<std::shared_ptr<ObjectStore>> ObjectStoreRegistry::get_store(
    const Url& url, const ObjectStoreParams& params) {
  auto provider = get_provider(url.scheme);
  if (!provider) return fail(missing_provider_error(url.scheme));
  TRY_ASSIGN(std::string prefix,
             provider->store_prefix_for_url(url, params.initial_storage_options()));
  {
    std::shared_lock lock(cache_mu_);
    // A scan of the few active stores, not a hash probe: see the member's declaration.
    for (const auto& [key, weak] : store_cache_) {
      if (key.first != prefix || !(key.second == params)) continue;
      if (auto live = weak.lock()) {
        cache_hits_.fetch_add(1, std::memory_order_relaxed);
        return live;
      }
    }
  }
  // A matching entry whose store is gone is left here, not removed under a write lock of its
  // own: the insertion below replaces its reference under the one write lock a miss takes
  // anyway, so the map still holds one entry per key and a miss locks for writing once. An
  // entry left by a failed creation holds nothing and is replaced by the next miss on its key.
  cache_misses_.fetch_add(1, std::memory_order_relaxed);
  TRY_ASSIGN(auto store, provider->create_store(url, params));
  // From the inside out: tracing around the provider's store, the caller's wrapper, statistics.
  // The tracing layer is always there, though it records nothing while tracing is off: a
  // caller's wrapper is handed the same shape of store, and a store gives the same description,
  // whether tracing is on or not, and multipart uploads count their bytes in it.
  std::shared_ptr<ClientStore> inner = std::make_shared<TracedObjectStore>(store->inner);
  if (params.object_store_wrapper) {
    TRY_ASSIGN(inner, wrap_by_caller(*params.object_store_wrapper, prefix, std::move(inner)));
  }
  store->inner = std::make_shared<IoTrackingStore>(std::move(inner), store->io_tracker);

  std::unique_lock lock(cache_mu_);
  for (auto& [key, weak] : store_cache_) {
    if (key.first != prefix || !(key.second == params)) continue;
    // Another caller recorded one meanwhile: both use that one, so that equal parameters keep
    // meaning one store (and one set of I/O statistics); the store made here is dropped.
    if (auto live = weak.lock()) return live;
    weak = store;
    return store;
  }
  store_cache_.push_back({{prefix, params}, store});
  return store;
}

std::optional<std::pair<Url, ObjectPath>> ObjectStoreRegistry::known_location(
    std::string_view location) const {
  std::shared_lock lock(locations_mu_);
  for (const auto& [text, resolved] : locations_)
    if (text == location) return resolved;
  return std::nullopt;
}

void ObjectStoreRegistry::remember_location(std::string_view location, const Url& url,
                                            const ObjectPath& path) {
  // A local path, as uri_to_url tells one, is kept only when absolute; a file URL of a relative
  // path names another directory when the working directory changes, and is never kept.
  const auto parsed = Url::parse(location);
  const bool local = !parsed || parsed->scheme.size() == 1 || is_relative_file_url(*parsed);
  if (local && !location.starts_with('/')) return;
  constexpr std::size_t kMaxLocations = 64;
  std::unique_lock lock(locations_mu_);
  for (const auto& entry : locations_)
    if (entry.first == location) return;
  if (locations_.size() < kMaxLocations) {
    locations_.push_back({std::string(location), {url, path}});
  } else {
    locations_[next_location_slot_] = {std::string(location), {url, path}};
    next_location_slot_ = (next_location_slot_ + 1) % kMaxLocations;
  }
}

Result<std::pair<std::shared_ptr<ObjectStore>, ObjectPath>> from_uri_and_params(
    ObjectStoreRegistry& registry, std::string_view location, const ObjectStoreParams& params) {
  if (params.object_store) {
    TRY_ASSIGN(std::string prefix,
               registry.store_prefix_for_uri(location, params.initial_storage_options()));
    const auto& [client, url] = *params.object_store;
    auto store = std::make_shared<ObjectStore>();
    // The caller's own store is called behind the guard, as is what its wrapper makes of it: a
    // throw from the caller's code becomes the error of the call it broke, so the wrapper is
    // handed a store whose failures are already errors and the engine's clean-up still runs.
    std::shared_ptr<ClientStore> inner = guard_client_store(client);
    if (params.object_store_wrapper) {
      TRY_ASSIGN(inner, wrap_by_caller(*params.object_store_wrapper, prefix, std::move(inner)));
    }
    store->inner = std::make_shared<IoTrackingStore>(std::move(inner), store->io_tracker);
    store->scheme = url.scheme;
    store->store_prefix = prefix;
    store->block_size = params.block_size.value_or(65536);
    TRY_ASSIGN(store->max_iop_size, max_iop_size());
    store->use_constant_size_upload_parts = params.use_constant_size_upload_parts;
    store->list_is_lexically_ordered = params.list_is_lexically_ordered.value_or(false);
    store->io_parallelism_default = 64;
    store->download_retry_count = 3;
    auto path = ObjectPath::from_url_path(url.path);
    if (!path) return fail(TorvoError::io(path.error().message));
    return std::pair{store, *path};
  }
  if (auto known = registry.known_location(location)) {
    TRY_ASSIGN(auto store, registry.get_store(known->first, params));
    return std::pair{store, std::move(known->second)};
  }
  TRY_ASSIGN(Url url, uri_to_url(location));
  TRY_ASSIGN(auto store, registry.get_store(url, params));
  // A provider unregistered since get_store found it is reported as any unknown scheme is.
  auto provider = registry.get_provider(url.scheme);
  if (!provider) return fail(registry.missing_provider_error(url.scheme));
  TRY_ASSIGN(ObjectPath path, provider->object_path_from_url(url));
  registry.remember_location(location, url, path);
  return std::pair{store, std::move(path)};
}

Result<ObjectPath> object_path_from_uri(const ObjectStoreRegistry& registry,
                                        std::string_view location) {
  // A location opened before names the path it named then (from_uri_and_params keeps only
  // those whose meaning cannot change).
  if (auto known = registry.known_location(location)) return std::move(known->second);
  TRY_ASSIGN(Url url, uri_to_url(location));
  auto provider = registry.get_provider(url.scheme);
  if (!provider)
    return fail(TorvoError::invalid_input(fmt::format("Unknown scheme: {}", url.scheme)));
  return provider->object_path_from_url(url);
}

}  // namespace torvo::io
