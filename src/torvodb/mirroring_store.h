// A store that mirrors every write, upload, copy and delete to a secondary store before the
// primary, and serves every read and listing from the primary. "_latest.manifest" objects live
// on the primary alone. Nothing is retried or undone: a failing secondary stops the operation
// before the primary is touched.
#pragma once

#include <memory>
#include <string>

#include "torvo/io/client_store.h"
#include "torvo/io/object_store.h"

namespace torvodb {

// Whether an object lives on the primary alone: its last segment is exactly "_latest.manifest".
bool primary_only(const torvo::io::ObjectPath& location);

class MirroringObjectStore final : public torvo::io::ClientStore {
 public:
  MirroringObjectStore(std::shared_ptr<torvo::io::ClientStore> primary,
                       std::shared_ptr<torvo::io::ClientStore> secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

  std::string debug_string() const override;
  // "MirrowingObjectStore\nprimary:\n<primary>secondary:\n<secondary>", each store in its own
  // text form.
  std::string display_string() const override;
  std::string to_string() const { return display_string(); }

  torvo::io::ClientResult<torvo::io::PutResult> put_opts(
      const torvo::io::ObjectPath& path, torvo::io::PutPayload payload,
      const torvo::io::PutOptions& options) override;
  torvo::io::ClientResult<std::unique_ptr<torvo::io::MultipartUpload>> put_multipart_opts(
      const torvo::io::ObjectPath& path, const torvo::io::PutOptions& options) override;
  torvo::io::ClientResult<torvo::io::GetResult> get_opts(
      const torvo::io::ObjectPath& path, const torvo::io::GetOptions& options) override {
    return primary_->get_opts(path, options);
  }
  torvo::io::ClientResult<torvo::io::ObjectMeta> head(const torvo::io::ObjectPath& path) override {
    return primary_->head(path);
  }
  torvo::io::ClientResult<void> delete_object(const torvo::io::ObjectPath& path) override;
  torvo::io::MetaStream list(const std::optional<torvo::io::ObjectPath>& prefix) override {
    return primary_->list(prefix);
  }
  torvo::io::ClientResult<torvo::io::ListResult> list_with_delimiter(
      const std::optional<torvo::io::ObjectPath>& prefix) override {
    return primary_->list_with_delimiter(prefix);
  }
  torvo::io::ClientResult<void> copy(const torvo::io::ObjectPath& from,
                                     const torvo::io::ObjectPath& to) override;
  torvo::io::ClientResult<void> copy_if_not_exists(const torvo::io::ObjectPath& from,
                                                   const torvo::io::ObjectPath& to) override;

 private:
  std::shared_ptr<torvo::io::ClientStore> primary_;
  std::shared_ptr<torvo::io::ClientStore> secondary_;
};

// Writes every part to both uploads; completes and aborts the secondary first.
class MirroringUpload final : public torvo::io::MultipartUpload {
 public:
  MirroringUpload(std::unique_ptr<torvo::io::MultipartUpload> primary,
                  std::unique_ptr<torvo::io::MultipartUpload> secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}
  std::string debug_string() const override;
  torvo::io::PendingPart put_part(torvo::io::PutPayload payload) override;
  torvo::io::ClientResult<torvo::io::PutResult> complete() override;
  torvo::io::ClientResult<void> abort() override;

 private:
  std::unique_ptr<torvo::io::MultipartUpload> primary_;
  std::unique_ptr<torvo::io::MultipartUpload> secondary_;
};

// Turns the store the engine builds for a location into a mirroring store over `secondary`.
class MirroringObjectStoreWrapper final : public torvo::io::ObjectStoreWrapper {
 public:
  explicit MirroringObjectStoreWrapper(std::shared_ptr<torvo::io::ClientStore> secondary)
      : secondary_(std::move(secondary)) {}
  std::shared_ptr<torvo::io::ClientStore> wrap(
      const std::string& store_prefix, std::shared_ptr<torvo::io::ClientStore> store) override;
  // "MirroringObjectStoreWrapper { secondary: <secondary> }"
  std::string debug_string() const;

 private:
  std::shared_ptr<torvo::io::ClientStore> secondary_;
};

}  // namespace torvodb
