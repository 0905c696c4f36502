// TracedObjectStore: the innermost layer of every store the registry makes through a provider.
// It forwards each of the 18 store operations to the same operation of its target, with the same
// arguments, and hands back the target's result unchanged. Its calls open no span of their own
// (core/trace_span.h: the spans a caller's sink sees are those of the reads that record what they
// read, such as a deletion file's), so the layer adds no behaviour of its own. Multipart uploads
// it hands out count the bytes given to their parts.
// Thread-safe; holds no state besides its target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "torvo/io/client_store.h"

namespace torvo::io {

class TracedObjectStore final : public ClientStore {
 public:
  explicit TracedObjectStore(std::shared_ptr<ClientStore> target) : target_(std::move(target)) {}

  const std::shared_ptr<ClientStore>& target() const { return target_; }
  // "TracedObjectStore { target: <target's debug text> }".
  std::string debug_string() const override;
  // "TracedObjectStore(<target's display text>)".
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

 private:
  std::shared_ptr<ClientStore> target_;
};

// The upload a TracedObjectStore hands out: forwards put part, complete and abort, and counts the
// payload bytes handed to put part (counted at the call, whether or not the part is sent later).
// Dropping it drops the target's upload, neither completing nor aborting it.
class TracedMultipartUpload final : public MultipartUpload {
 public:
  explicit TracedMultipartUpload(std::unique_ptr<MultipartUpload> target)
      : target_(std::move(target)) {}

  std::uint64_t write_size() const { return write_size_; }
  // "TracedMultipartUpload { write_span: Span { disabled }, target: ..., write_size: N }".
  std::string debug_string() const override;
  PendingPart put_part(PutPayload payload) override;
  ClientResult<PutResult> complete() override;
  ClientResult<void> abort() override;

 private:
  std::unique_ptr<MultipartUpload> target_;
  std::uint64_t write_size_ = 0;
};

}  // namespace torvo::io
