/*
 * Turns exceptions thrown by a caller's commit handler into error values. guard_commit_handler
 * decides which handlers need the wrapper, and the wrapper forwards each call to the handler it
 * holds. Calls that return a Result share one helper that reports a throw as an I/O error, while
 * commit and debug_string convert it in their own way because their return types differ.
 */
#include "torvo/table/guarded_commit.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/base/caller_code.h"
#include "torvo/table/external_commit.h"

namespace torvo::table {
namespace {

TorvoError handler_threw(const std::string& what) {
  return TorvoError::io(fmt::format("The commit handler threw an exception: {}", what));
}

// The fallback yields std::unexpected of a TorvoError, so the call must return a type that can be
// built from that. commit cannot use this helper, as its error type is CommitError.
template <class F>
auto guarded(F&& call) -> std::invoke_result_t<F&&> {
  return base::call_caller(std::forward<F>(call), [](const std::string& what) {
    return std::unexpected(handler_threw(what));
  });
}

class GuardedCommitHandler final : public CommitHandler {
 public:
  explicit GuardedCommitHandler(std::shared_ptr<const CommitHandler> inner)
      : inner_(std::move(inner)) {}
  std::string debug_string() const override {
    // A plain string has no room for an error, so the exception's text is dropped and a fixed name
    // stands in.
    return base::call_caller([&] { return inner_->debug_string(); },
                             [](const std::string&) { return std::string("CommitHandler"); });
  }
  CommitResult commit(Manifest& manifest, const std::vector<IndexMetadata>* indices,
                      const io::ObjectPath& base, const io::ObjectStore& store,
                      const ManifestWriter& writer, ManifestNamingScheme scheme,
                      const pb::Transaction* transaction) const override {
    // Wherever the caller's handler places the version, the files it adds are confirmed first
    // and no cleanup removes any until it has placed it.
    return place_with_added_files(store, base, manifest.version, [&] {
      // The throw is caught inside the callback, so place_with_added_files receives a failed
      // CommitResult. Caught outside it, the exception would unwind through that function instead.
      return base::call_caller(
          [&] {
            return inner_->commit(manifest, indices, base, store, writer, scheme, transaction);
          },
          [](const std::string& what) {
            return std::unexpected(CommitError::failed(handler_threw(what)));
          });
    });
  }
  Result<ManifestLocation> resolve_latest_location(const io::ObjectPath& base,
                                                   const io::ObjectStore& store) const override {
    return guarded([&] { return inner_->resolve_latest_location(base, store); });
  }
  Result<ManifestLocation> resolve_version_location(const io::ObjectPath& base, uint64_t version,
                                                    const io::ObjectStore& store) const override {
    return guarded([&] { return inner_->resolve_version_location(base, version, store); });
  }
  Result<std::vector<ManifestLocation>> list_manifest_locations(
      const io::ObjectPath& base, const io::ObjectStore& store) const override {
    return guarded([&] { return inner_->list_manifest_locations(base, store); });
  }
  Result<std::vector<ManifestLocation>> list_detached_manifest_locations(
      const io::ObjectPath& base, const io::ObjectStore& store) const override {
    return guarded([&] { return inner_->list_detached_manifest_locations(base, store); });
  }
  Result<void> remove(const io::ObjectPath& base) const override {
    return guarded([&] { return inner_->remove(base); });
  }

 private:
  // Dereferenced without a check by every method; guard_commit_handler, the sole creator, never
  // passes null.
  std::shared_ptr<const CommitHandler> inner_;
};

}  // namespace

std::shared_ptr<const CommitHandler> guard_commit_handler(
    std::shared_ptr<const CommitHandler> handler) {
  const CommitHandler* h = handler.get();
  // Null must be returned here: dynamic_cast on null gives null, so it would otherwise match no
  // type and be wrapped. The GuardedCommitHandler test makes a second guarding return the same
  // pointer instead of nesting wrappers.
  if (h == nullptr || dynamic_cast<const GuardedCommitHandler*>(h) != nullptr ||
      dynamic_cast<const RenameCommitHandler*>(h) != nullptr ||
      dynamic_cast<const ConditionalPutCommitHandler*>(h) != nullptr ||
      dynamic_cast<const UnsafeCommitHandler*>(h) != nullptr ||
      dynamic_cast<const ExternalManifestCommitHandler*>(h) != nullptr) {
    return handler;
  }
  return std::make_shared<GuardedCommitHandler>(std::move(handler));
}

}  // namespace torvo::table
