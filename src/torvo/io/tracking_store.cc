/*
 * Tallies a client store's traffic in an IOTracker while requests, results and errors pass through
 * as they are. An override calls only the operation of the same name on target_, so one call is
 * not counted again through another override. Whether the record comes before or after that call
 * decides if a failure is counted. Multipart uploads are wrapped in turn, and the wrapper counts
 * part by part with its own copy of the tracker.
 */
#include "torvo/io/tracking_store.h"

#include <fmt/format.h>

namespace torvo::io {
namespace {

// Counts each part handed to it as one write of the part's length, at the call.
class IoTrackingMultipartUpload final : public MultipartUpload {
 public:
  IoTrackingMultipartUpload(std::unique_ptr<MultipartUpload> target, IOTracker stats)
      : target_(std::move(target)), stats_(std::move(stats)) {}
  std::string debug_string() const override {
    return fmt::format("IoTrackingMultipartUpload {{ target: {}, stats: {} }}",
                       target_->debug_string(), stats_.debug_string());
  }
  PendingPart put_part(PutPayload payload) override {
    // The length must be read before the move below, which may leave the payload empty. Parts of
    // 5, 5 and 2 bytes make three writes of 12 bytes in total, and a part sent again counts again.
    stats_.record_write(payload.content_length());
    return target_->put_part(std::move(payload));
  }
  ClientResult<PutResult> complete() override { return target_->complete(); }
  // Takes nothing back: parts counted before the abort stay counted.
  ClientResult<void> abort() override { return target_->abort(); }

 private:
  std::unique_ptr<MultipartUpload> target_;
  IOTracker stats_;
};

}  // namespace

// Puts, deletes, copies and renames count one write before the target runs (so failures count
// too); gets count one read of the bytes answered, after success; head and listings one read of
// 0 bytes, before; a delete stream and a multipart put count nothing (their parts do).
std::string IoTrackingStore::debug_string() const {
  return fmt::format("IoTrackingStore {{ target: {}, stats: {} }}", target_->debug_string(),
                     stats_.debug_string());
}

// The structure form with each field on a line of its own.
std::string IoTrackingStore::display_string() const {
  return fmt::format("IoTrackingStore {{\n    target: {},\n    stats: {},\n}}",
                     target_->debug_string(), stats_.debug_string());
}

ClientResult<PutResult> IoTrackingStore::put_opts(const ObjectPath& path, PutPayload payload,
                                                  const PutOptions& options) {
  stats_.record_write(payload.content_length());
  return target_->put_opts(path, std::move(payload), options);
}

ClientResult<std::unique_ptr<MultipartUpload>> IoTrackingStore::put_multipart_opts(
    const ObjectPath& path, const PutOptions& options) {
  TRY_ASSIGN(auto upload, target_->put_multipart_opts(path, options));
  // Reached only when the target opened the upload. The wrapper owns that upload and holds no
  // reference to this store, so it does not depend on the store's lifetime.
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<IoTrackingMultipartUpload>(std::move(upload), stats_));
}

ClientResult<GetResult> IoTrackingStore::get_opts(const ObjectPath& path,
                                                  const GetOptions& options) {
  auto r = target_->get_opts(path, options);
  // The length is that of the range answered, known before the caller uses the result.
  if (r) stats_.record_read(r->range.length());
  return r;
}

ClientResult<Bytes> IoTrackingStore::get_range(const ObjectPath& path, ByteRange range) {
  auto r = target_->get_range(path, range);
  // Counts the bytes that came back, not range.length(), so a short answer is counted at its real
  // size.
  if (r) stats_.record_read(r->size());
  return r;
}

ClientResult<std::vector<Bytes>> IoTrackingStore::get_ranges(const ObjectPath& path,
                                                             const std::vector<ByteRange>& ranges) {
  auto r = target_->get_ranges(path, ranges);
  if (r) {
    // The whole batch is one read: answers of 10, 0 and 30 bytes record a single read of 40, and
    // an empty successful answer records a read of 0.
    std::uint64_t n = 0;
    for (const auto& b : *r) n += b.size();
    stats_.record_read(n);
  }
  return r;
}

ClientResult<ObjectMeta> IoTrackingStore::head(const ObjectPath& path) {
  stats_.record_read(0);
  return target_->head(path);
}

ClientResult<void> IoTrackingStore::delete_object(const ObjectPath& path) {
  stats_.record_write(0);
  return target_->delete_object(path);
}

PathStream IoTrackingStore::delete_stream(PathStream paths) {
  return target_->delete_stream(std::move(paths));
}

MetaStream IoTrackingStore::list(const std::optional<ObjectPath>& prefix) {
  // One read per call, however many entries the returned stream yields later.
  stats_.record_read(0);
  return target_->list(prefix);
}

MetaStream IoTrackingStore::list_with_offset(const std::optional<ObjectPath>& prefix,
                                             const ObjectPath& offset) {
  stats_.record_read(0);
  return target_->list_with_offset(prefix, offset);
}

ClientResult<ListResult> IoTrackingStore::list_with_delimiter(
    const std::optional<ObjectPath>& prefix) {
  stats_.record_read(0);
  return target_->list_with_delimiter(prefix);
}

ClientResult<void> IoTrackingStore::copy(const ObjectPath& from, const ObjectPath& to) {
  // The call carries no payload and the object's size is not known here, hence 0 bytes.
  stats_.record_write(0);
  return target_->copy(from, to);
}
ClientResult<void> IoTrackingStore::rename(const ObjectPath& from, const ObjectPath& to) {
  stats_.record_write(0);
  return target_->rename(from, to);
}
ClientResult<void> IoTrackingStore::copy_if_not_exists(const ObjectPath& from,
                                                       const ObjectPath& to) {
  // Recorded before the outcome is known, so a copy refused because the destination exists still
  // counts.
  stats_.record_write(0);
  return target_->copy_if_not_exists(from, to);
}
ClientResult<void> IoTrackingStore::rename_if_not_exists(const ObjectPath& from,
                                                         const ObjectPath& to) {
  stats_.record_write(0);
  return target_->rename_if_not_exists(from, to);
}

}  // namespace torvo::io
