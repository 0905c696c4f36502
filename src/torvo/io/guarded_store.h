// A client store the caller supplied (its own, or what its wrapper made of ours), behind a guard:
// a throw from any of its calls, from a stream or a body it handed out, or from an upload it
// started, becomes the error of that call, so that the engine's clean-up after a failed write
// still runs and a call on a thread with nothing above it does not end the process.
#pragma once

#include <memory>
#include <string>

#include "platform/base/result.h"
#include "torvo/core/error.h"
#include "torvo/io/client_store.h"

namespace torvo::io {

class GuardedClientStore final : public ClientStore {
 public:
  explicit GuardedClientStore(std::shared_ptr<ClientStore> inner);
  std::string debug_string() const override;
  std::string display_string() const override;
  ClientResult<PutResult> put_opts(const ObjectPath& path, PutPayload payload,
                                   const PutOptions& options) override;
  ClientResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const ObjectPath& path, const PutOptions& options) override;
  ClientResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& options) override;
  ClientResult<Bytes> get_range(const ObjectPath& path, ByteRange range) override;
  ClientResult<std::vector<Bytes>> get_ranges(const ObjectPath& path,
                                              const std::vector<ByteRange>& ranges) override;
  ClientResult<ObjectMeta> head(const ObjectPath& path) override;
  ClientResult<void> delete_object(const ObjectPath& path) override;
  PathStream delete_stream(PathStream paths) override;
  MetaStream list(const std::optional<ObjectPath>& prefix) override;
  MetaStream list_with_offset(const std::optional<ObjectPath>& prefix,
                              const ObjectPath& offset) override;
  ClientResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override;
  ClientResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> rename(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;
  // The caller's store behind the guard.
  const std::shared_ptr<ClientStore>& target() const { return inner_; }

 private:
  std::shared_ptr<ClientStore> inner_;
};

// `store` behind the guard; a null store is handed back as it is.
std::shared_ptr<ClientStore> guard_client_store(std::shared_ptr<ClientStore> store);

class ObjectStoreWrapper;

// What the caller's `wrapper` makes of `store` for `prefix`, behind the guard. A wrapper that
// throws or gives no store fails with an IO error.
Result<std::shared_ptr<ClientStore>> wrap_by_caller(ObjectStoreWrapper& wrapper,
                                                    const std::string& prefix,
                                                    std::shared_ptr<ClientStore> store);

}  // namespace torvo::io
