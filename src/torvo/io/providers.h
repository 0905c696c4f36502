// Store providers: build an ObjectStore for a URL scheme and say which object path a URL names.
// FileStoreProvider serves "file" and "file-object-store" (the local disk, root "/");
// MemoryStoreProvider serves "memory" (a new, empty store per call). Stateless and thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "torvo/core/error.h"
#include "torvo/io/object_store.h"
#include "torvo/io/url.h"

namespace torvo::io {

class StoreProvider {
 public:
  virtual ~StoreProvider() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<std::shared_ptr<ObjectStore>> create_store(
      Url url, const ObjectStoreParams& params) const = 0;
  virtual Result<ObjectPath> object_path_from_url(const Url& url) const = 0;
  virtual Result<std::string> store_prefix_for_url(
      const Url& url, const std::optional<StorageOptions>& options) const = 0;
};

class FileStoreProvider final : public StoreProvider {
 public:
  std::string debug_string() const override { return "FileStoreProvider"; }
  Result<std::shared_ptr<ObjectStore>> create_store(Url url,
                                                    const ObjectStoreParams& params) const override;
  Result<ObjectPath> object_path_from_url(const Url& url) const override;
  Result<std::string> store_prefix_for_url(
      const Url& url, const std::optional<StorageOptions>& /*options*/) const override {
    return url.scheme;
  }
};

class MemoryStoreProvider final : public StoreProvider {
 public:
  std::string debug_string() const override { return "MemoryStoreProvider"; }
  Result<std::shared_ptr<ObjectStore>> create_store(Url url,
                                                    const ObjectStoreParams& params) const override;
  Result<ObjectPath> object_path_from_url(const Url& url) const override;
  Result<std::string> store_prefix_for_url(
      const Url& /*url*/, const std::optional<StorageOptions>& /*options*/) const override {
    return std::string("memory");
  }
};

// The store of ObjectStore::local() (the local disk) or ObjectStore::memory() (a new, empty
// memory store): never fails, a malformed TORVO_MAX_IOP_SIZE gives the default size.
std::shared_ptr<ObjectStore> scratch_store(bool in_memory);

}  // namespace torvo::io
