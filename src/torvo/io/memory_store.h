// InMemoryStore: an object store held in the process's memory. Two stores never share data.
// Thread-safe: one reader-writer lock guards the object map; it is never held while a caller's
// stream is being pulled.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>

#include "torvo/io/client_store.h"

namespace torvo::io {

class InMemoryStore final : public ClientStore, public std::enable_shared_from_this<InMemoryStore> {
 public:
  static std::shared_ptr<InMemoryStore> make() {
    return std::shared_ptr<InMemoryStore>(new InMemoryStore());
  }

  std::string debug_string() const override { return "InMemory"; }
  ClientResult<PutResult> put_opts(const ObjectPath& path, PutPayload payload,
                                   const PutOptions& options) override;
  ClientResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const ObjectPath& path, const PutOptions& options) override;
  ClientResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& options) override;
  ClientResult<void> delete_object(const ObjectPath& path) override;
  MetaStream list(const std::optional<ObjectPath>& prefix) override;
  ClientResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override;
  ClientResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> rename(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;

 private:
  InMemoryStore() = default;
  struct Entry {
    Bytes data;
    std::chrono::system_clock::time_point last_modified;
    std::uint64_t e_tag = 0;
  };
  ObjectMeta meta_locked(const ObjectPath& path, const Entry& e) const;  // REQUIRES: mu_ held
  ClientResult<void> copy_impl(const ObjectPath& from, const ObjectPath& to, bool overwrite,
                               bool remove_source);

  mutable std::shared_mutex mu_;
  std::map<ObjectPath, Entry> objects_;  // guarded by mu_
  std::uint64_t next_e_tag_ = 0;         // guarded by mu_
};

}  // namespace torvo::io
