/*
 * Sends each mutating call to the secondary store first and then to the primary, whose answer
 * becomes the caller's result. A path that primary_only accepts skips the secondary, and its
 * multipart upload is the primary's own, unwrapped. For other paths put_multipart_opts pairs the
 * two uploads in a MirroringUpload, which waits for the secondary's outcome first too. The
 * wrapper's stores all share its one secondary. This order means a failing primary can leave the
 * secondary ahead, while a failing secondary leaves the primary unwritten.
 */
#include "torvodb/mirroring_store.h"

#include <utility>

namespace torvodb {

using torvo::io::ClientError;
using torvo::io::ClientResult;

// Compares the whole last segment, case included: "t/_latest.manifest" matches,
// "t/_latest.manifest.tmp" and "_latest.manifest/x" do not.
bool primary_only(const torvo::io::ObjectPath& location) {
  return !location.is_root() && location.filename() == "_latest.manifest";
}

std::string MirroringObjectStore::debug_string() const {
  return "MirroringObjectStore { primary: " + primary_->debug_string() +
         ", secondary: " + secondary_->debug_string() + " }";
}

// No separator is added after the primary's text, and the tests compare the whole string, first
// word included.
std::string MirroringObjectStore::display_string() const {
  return "MirrowingObjectStore\nprimary:\n" + primary_->display_string() + "secondary:\n" +
         secondary_->display_string();
}

ClientResult<torvo::io::PutResult> MirroringObjectStore::put_opts(
    const torvo::io::ObjectPath& path, torvo::io::PutPayload payload,
    const torvo::io::PutOptions& options) {
  if (!primary_only(path)) {
    // The payload's buffers are shared, not copied.
    auto mirrored = secondary_->put_opts(path, payload, options);
    if (!mirrored) return std::unexpected(std::move(mirrored).error());
  }
  // The caller gets the primary's PutResult, matching the store that reads come from; the
  // secondary's is dropped.
  return primary_->put_opts(path, std::move(payload), options);
}

ClientResult<std::unique_ptr<torvo::io::MultipartUpload>> MirroringObjectStore::put_multipart_opts(
    const torvo::io::ObjectPath& path, const torvo::io::PutOptions& options) {
  if (primary_only(path)) return primary_->put_multipart_opts(path, options);
  auto secondary = secondary_->put_multipart_opts(path, options);
  if (!secondary) return std::unexpected(std::move(secondary).error());
  auto primary = primary_->put_multipart_opts(path, options);
  if (!primary) return std::unexpected(std::move(primary).error());
  // Both arguments have the same type, so swapping them would compile and silently reverse the
  // roles.
  return std::unique_ptr<torvo::io::MultipartUpload>(
      std::make_unique<MirroringUpload>(std::move(*primary), std::move(*secondary)));
}

ClientResult<void> MirroringObjectStore::delete_object(const torvo::io::ObjectPath& path) {
  if (!primary_only(path)) {
    auto mirrored = secondary_->delete_object(path);
    // An object may exist on the primary alone, so a secondary that lacks it must not block the
    // delete. Other errors return here with the primary's object still in place.
    if (!mirrored && mirrored.error().kind != ClientError::Kind::kNotFound) return mirrored;
  }
  return primary_->delete_object(path);
}

ClientResult<void> MirroringObjectStore::copy(const torvo::io::ObjectPath& from,
                                              const torvo::io::ObjectPath& to) {
  // The destination decides the route, since that is the object being written. The secondary
  // copies from its own source, so a source it lacks fails the call before the primary is asked.
  if (!primary_only(to)) TRY(secondary_->copy(from, to));
  return primary_->copy(from, to);
}

ClientResult<void> MirroringObjectStore::copy_if_not_exists(const torvo::io::ObjectPath& from,
                                                            const torvo::io::ObjectPath& to) {
  // The condition is the primary's: the secondary's copy overwrites.
  if (!primary_only(to)) TRY(secondary_->copy(from, to));
  return primary_->copy_if_not_exists(from, to);
}

std::string MirroringUpload::debug_string() const {
  return "MirroringUpload { primary: " + primary_->debug_string() +
         ", secondary: " + secondary_->debug_string() + " }";
}

// Both uploads are handed the part at once; only the outcomes wait for the returned callable. If
// the secondary's fails, the primary's is not asked for.
torvo::io::PendingPart MirroringUpload::put_part(torvo::io::PutPayload payload) {
  auto primary = primary_->put_part(payload);
  auto secondary = secondary_->put_part(std::move(payload));
  return [primary = std::move(primary), secondary = std::move(secondary)]() -> ClientResult<void> {
    TRY(secondary());
    return primary();
  };
}

// The primary completes last, so its object is not finished unless the secondary's was.
ClientResult<torvo::io::PutResult> MirroringUpload::complete() {
  auto mirrored = secondary_->complete();
  if (!mirrored) return std::unexpected(std::move(mirrored).error());
  return primary_->complete();
}

ClientResult<void> MirroringUpload::abort() {
  TRY(secondary_->abort());
  return primary_->abort();
}

std::shared_ptr<torvo::io::ClientStore> MirroringObjectStoreWrapper::wrap(
    const std::string&, std::shared_ptr<torvo::io::ClientStore> store) {
  // The wrapped store takes the primary's place and so serves reads; the prefix is ignored.
  return std::make_shared<MirroringObjectStore>(std::move(store), secondary_);
}

std::string MirroringObjectStoreWrapper::debug_string() const {
  return "MirroringObjectStoreWrapper { secondary: " + secondary_->debug_string() + " }";
}

}  // namespace torvodb
