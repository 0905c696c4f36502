// IoTrackingStore: a client store that forwards every operation to its target and counts it in
// the store's IOTracker (see the table in tracking_store.cc). Results and errors pass unchanged.
// Thread-safe; holds no state besides its two handles.
#pragma once

#include <memory>

#include "torvo/io/client_store.h"
#include "torvo/io/io_tracker.h"

namespace torvo::io {

// An operation added to ClientStore with a default body needs an override here too; otherwise the
// inherited body runs in place of the target's own, and nothing is recorded at this level.
class IoTrackingStore final : public ClientStore {
 public:
  // The target must not be null: the methods dereference it without a check. Ownership is shared,
  // so the target lives at least as long as this store.
  IoTrackingStore(std::shared_ptr<ClientStore> target, IOTracker stats)
      : target_(std::move(target)), stats_(std::move(stats)) {}

  // Calls made through this handle bypass the counting here. The reference is to the member
  // itself: copy the pointer to keep the target beyond the store's life.
  const std::shared_ptr<ClientStore>& target() const { return target_; }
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
  // Hands the whole stream to the target without going through delete_object of this class, so no
  // write is recorded here per path.
  PathStream delete_stream(PathStream paths) override;
  MetaStream list(const std::optional<ObjectPath>& prefix) override;
  MetaStream list_with_offset(const std::optional<ObjectPath>& prefix,
                              const ObjectPath& offset) override;
  ClientResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override;
  ClientResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> rename(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;
  ClientResult<void> rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;

 private:
  std::shared_ptr<ClientStore> target_;
  // Passed by value to each multipart wrapper, which records its parts there.
  IOTracker stats_;
};

}  // namespace torvo::io
