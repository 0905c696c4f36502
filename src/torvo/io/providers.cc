#include "torvo/io/providers.h"

#include <fmt/format.h>

#include "platform/base/utf8.h"
#include "torvo/io/local_fs_store.h"
#include "torvo/io/memory_store.h"
#include "torvo/io/settings.h"

namespace torvo::io {
namespace {

Result<std::shared_ptr<ObjectStore>> make_handle(std::shared_ptr<ClientStore> inner,
                                                 std::string scheme, std::string prefix,
                                                 const ObjectStoreParams& params,
                                                 std::uint64_t io_parallelism, bool lexical,
                                                 Result<std::uint64_t> max_iop,
                                                 bool local_disk = false) {
  auto store = std::make_shared<ObjectStore>();
  store->inner = std::move(inner);
  store->scheme = std::move(scheme);
  store->store_prefix = std::move(prefix);
  store->block_size = params.block_size.value_or(4096);
  TRY_ASSIGN(store->max_iop_size, std::move(max_iop));
  store->io_parallelism_default = io_parallelism;
  store->download_retry_count = download_retry_count_from_options(
      params.initial_storage_options().value_or(StorageOptions{}));
  store->use_constant_size_upload_parts = false;
  store->list_is_lexically_ordered = lexical;
  store->on_local_disk = local_disk;
  return store;
}

}  // namespace

// A malformed TORVO_MAX_IOP_SIZE fails every store a table or a caller's location opens, so no
// operation on the caller's data proceeds; these scratch and test stores take the default size
// instead of failing, as they have no way to report it.
std::shared_ptr<ObjectStore> scratch_store(bool in_memory) {
  const Result<std::uint64_t> iop = max_iop_size().value_or(kDefaultMaxIopSize);
  auto store = in_memory ? make_handle(InMemoryStore::make(), "memory", "memory", {}, 64, true, iop)
                         : make_handle(LocalFileSystemStore::make("/"), "file", "file", {}, 8,
                                       false, iop, true);
  return *store;  // cannot fail: the size above is a value
}

Result<std::shared_ptr<ObjectStore>> FileStoreProvider::create_store(
    Url url, const ObjectStoreParams& params) const {
  return make_handle(LocalFileSystemStore::make("/"), url.scheme, url.scheme, params, 8, false,
                     max_iop_size(), true);
}

Result<ObjectPath> FileStoreProvider::object_path_from_url(const Url& url) const {
  // This system has no drive letters: the URL's own file path stands for step 1, then the path
  // goes back through a file URL to an object path, as the local store forms its paths.
  if (auto file_path = url.to_file_path()) {
    if (auto back = Url::from_file_path(*file_path)) {
      // Empty components are dropped (as a file-path round trip does) before the strict parse.
      std::string decoded = percent_decode(back->path);
      std::string collapsed;
      for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i] == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
        collapsed.push_back(decoded[i]);
      }
      if (base::is_valid_utf8(decoded)) {
        if (auto parsed = ObjectPath::parse(collapsed)) return *parsed;
      }
    }
  }
  auto fallback = ObjectPath::parse(url.path);
  if (!fallback) {
    return fail(TorvoError::invalid_input(
        fmt::format("Failed to parse path '{}': {}", url.path, fallback.error().message)));
  }
  return *fallback;
}

Result<std::shared_ptr<ObjectStore>> MemoryStoreProvider::create_store(
    Url, const ObjectStoreParams& params) const {
  return make_handle(InMemoryStore::make(), "memory", "memory", params, 64, true,
                     max_iop_size());
}

Result<ObjectPath> MemoryStoreProvider::object_path_from_url(const Url& url) const {
  std::string text;
  if (!url.host.empty() && !url.host_is_ip()) text += url.host;
  text += url.path;
  return ObjectPath::from_lenient(text);
}

}  // namespace torvo::io
