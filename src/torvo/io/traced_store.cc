/*
 * Hands store calls on to a wrapped client store and alters just one kind of result on the way
 * back: a successfully opened multipart upload is put inside a byte counter before the caller
 * receives it. Part, complete and abort calls then travel through that counter to the upload the
 * target opened. Ranges, conditions and errors stay matters for the target, because nothing here
 * checks, retries or combines calls.
 */
#include "torvo/io/traced_store.h"

#include <fmt/format.h>

namespace torvo::io {

// Spans are created disabled in this system: the operations run directly and recording the
// upload's size on its write span has no effect. The forwarding is all there is to see.

std::string TracedObjectStore::debug_string() const {
  return fmt::format("TracedObjectStore {{ target: {} }}", target_->debug_string());
}

std::string TracedObjectStore::display_string() const {
  return fmt::format("TracedObjectStore({})", target_->display_string());
}

ClientResult<PutResult> TracedObjectStore::put_opts(const ObjectPath& path, PutPayload payload,
                                                    const PutOptions& options) {
  return target_->put_opts(path, std::move(payload), options);
}

ClientResult<std::unique_ptr<MultipartUpload>> TracedObjectStore::put_multipart_opts(
    const ObjectPath& path, const PutOptions& options) {
  // When the target refuses, TRY_ASSIGN returns its error at once and no counter is built.
  // Otherwise the wrapper takes sole ownership of the upload, and the explicit unique_ptr
  // conversion gives the base type that the result holds.
  TRY_ASSIGN(auto upload, target_->put_multipart_opts(path, options));
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<TracedMultipartUpload>(std::move(upload)));
}

ClientResult<GetResult> TracedObjectStore::get_opts(const ObjectPath& path,
                                                    const GetOptions& options) {
  return target_->get_opts(path, options);
}

ClientResult<Bytes> TracedObjectStore::get_range(const ObjectPath& path, ByteRange range) {
  return target_->get_range(path, range);
}

ClientResult<std::vector<Bytes>> TracedObjectStore::get_ranges(
    const ObjectPath& path, const std::vector<ByteRange>& ranges) {
  return target_->get_ranges(path, ranges);
}

ClientResult<ObjectMeta> TracedObjectStore::head(const ObjectPath& path) {
  return target_->head(path);
}

ClientResult<void> TracedObjectStore::delete_object(const ObjectPath& path) {
  return target_->delete_object(path);
}

PathStream TracedObjectStore::delete_stream(PathStream paths) {
  // The stream moves on unread, so the target is the first to pull paths from it and to meet any
  // errors among them.
  return target_->delete_stream(std::move(paths));
}

MetaStream TracedObjectStore::list(const std::optional<ObjectPath>& prefix) {
  return target_->list(prefix);
}

MetaStream TracedObjectStore::list_with_offset(const std::optional<ObjectPath>& prefix,
                                               const ObjectPath& offset) {
  return target_->list_with_offset(prefix, offset);
}

ClientResult<ListResult> TracedObjectStore::list_with_delimiter(
    const std::optional<ObjectPath>& prefix) {
  return target_->list_with_delimiter(prefix);
}

ClientResult<void> TracedObjectStore::copy(const ObjectPath& from, const ObjectPath& to) {
  return target_->copy(from, to);
}

ClientResult<void> TracedObjectStore::rename(const ObjectPath& from, const ObjectPath& to) {
  return target_->rename(from, to);
}

ClientResult<void> TracedObjectStore::copy_if_not_exists(const ObjectPath& from,
                                                         const ObjectPath& to) {
  return target_->copy_if_not_exists(from, to);
}

ClientResult<void> TracedObjectStore::rename_if_not_exists(const ObjectPath& from,
                                                           const ObjectPath& to) {
  // One call, not a copy followed by a delete, so the target decides how the check and the move
  // hang together.
  return target_->rename_if_not_exists(from, to);
}

std::string TracedMultipartUpload::debug_string() const {
  return fmt::format(
      "TracedMultipartUpload {{ write_span: Span {{ disabled }}, target: {}, write_size: {} }}",
      target_->debug_string(), write_size_);
}

PendingPart TracedMultipartUpload::put_part(PutPayload payload) {
  // The length must be read before the payload is moved from below. Payloads of 5, 0 and 7 bytes
  // bring the count to 12. The counter is a plain integer, so calls on one upload need to come one
  // at a time.
  write_size_ += payload.content_length();
  return target_->put_part(std::move(payload));
}

// Leaves the count as it is, so it can still be read after completion.
ClientResult<PutResult> TracedMultipartUpload::complete() { return target_->complete(); }

ClientResult<void> TracedMultipartUpload::abort() { return target_->abort(); }

}  // namespace torvo::io
