/*
 * Commits manifests through an external store that decides which writer owns a version number. A
 * commit writes the manifest to a staging path and asks the store to record it under the version.
 * Finalizing copies the staged file to its final name, points the store at that name and deletes
 * the staged file. The resolve methods do this themselves when the store still names a staged
 * file, so a version left halfway can be completed by a later reader. What the store does not know
 * is looked up in the versions directory instead.
 */
#include "torvo/table/external_commit.h"

#include <fmt/format.h>

#include <utility>

#include "platform/base/caller_code.h"

namespace torvo::table {

namespace {

// Size in bytes from which a copy's e-tag is asked for again instead of taking over the staged
// file's: 5242879 keeps it, 5242880 does not.
constexpr uint64_t kReuseETagBelow = 5242880;

// Goes by the name alone: the text after the last dot must be exactly manifest. 7.manifest counts
// as final, 7.manifest-ab does not, since its last part is manifest-ab.
bool is_finalized(const io::ObjectPath& path) {
  std::string_view name = path.filename();
  size_t dot = name.rfind('.');
  return !name.empty() && dot != name.npos && name.substr(dot + 1) == "manifest";
}

bool is_not_found(const io::ClientError& e) { return e.kind == io::ClientError::Kind::kNotFound; }

// Size and e-tag stay empty because the text carries neither; for a staged file, an empty size is
// what makes the resolve methods ask the object store for both.
Result<ManifestLocation> location_from_text(uint64_t version, const std::string& text) {
  auto path = io::ObjectPath::parse(text);
  if (!path) {
    return fail(TorvoError::corrupt_file(text, "external manifest store names no manifest file"));
  }
  // A path without a file name is refused by the naming-scheme check, as any such path is.
  TRY_ASSIGN(auto scheme, detect_naming_scheme_from_path(*path));
  return ManifestLocation{version, *path, std::nullopt, scheme, std::nullopt};
}

// A caller's store, each call of which turns a throw into an error of that call.
class GuardedManifestStore final : public ExternalManifestStore {
 public:
  explicit GuardedManifestStore(std::shared_ptr<ExternalManifestStore> inner)
      : inner_(std::move(inner)) {}
  std::string debug_string() const override {
    return base::call_caller(
        [&] { return inner_->debug_string(); },
        [](const std::string&) { return std::string("ExternalManifestStore"); });
  }
  Result<std::string> get(const std::string& base_uri, uint64_t version) const override {
    return guarded([&] { return inner_->get(base_uri, version); });
  }
  Result<std::optional<std::pair<uint64_t, std::string>>> get_latest_version(
      const std::string& base_uri) const override {
    return guarded([&] { return inner_->get_latest_version(base_uri); });
  }
  Result<ManifestLocation> commit_manifest(const io::ObjectPath& base, uint64_t version,
                                           const io::ObjectPath& staging, uint64_t size,
                                           std::optional<std::string> e_tag,
                                           ManifestNamingScheme scheme) override {
    // The e-tag is moved out inside the call, so the call must run at most once; a retry added to
    // guarded would pass on a moved-from value.
    return guarded([&] {
      return inner_->commit_manifest(base, version, staging, size, std::move(e_tag), scheme);
    });
  }
  // The caller's own lookups when it brings them, so that a size or e-tag it recorded reaches
  // the handler.
  Result<ManifestLocation> get_manifest_location(const std::string& base_uri,
                                                 uint64_t version) const override {
    return guarded([&] { return inner_->get_manifest_location(base_uri, version); });
  }
  Result<std::optional<ManifestLocation>> get_latest_manifest_location(
      const std::string& base_uri) const override {
    return guarded([&] { return inner_->get_latest_manifest_location(base_uri); });
  }
  Result<void> put_if_not_exists(const std::string& base_uri, uint64_t version,
                                 const std::string& path, uint64_t size,
                                 std::optional<std::string> e_tag) override {
    return guarded(
        [&] { return inner_->put_if_not_exists(base_uri, version, path, size, std::move(e_tag)); });
  }
  Result<void> put_if_exists(const std::string& base_uri, uint64_t version, const std::string& path,
                             uint64_t size, std::optional<std::string> e_tag) override {
    return guarded(
        [&] { return inner_->put_if_exists(base_uri, version, path, size, std::move(e_tag)); });
  }
  Result<void> remove(const std::string& base_uri) override {
    return guarded([&] { return inner_->remove(base_uri); });
  }

 private:
  // The return type is that of the call itself, so one template serves every Result type here; the
  // error handler's unexpected converts to each of them.
  template <class F>
  static auto guarded(F&& call) -> std::invoke_result_t<F&&> {
    return base::call_caller(std::forward<F>(call), [](const std::string& what) {
      return std::unexpected(
          TorvoError::io(fmt::format("The external manifest store threw an exception: {}", what)));
    });
  }
  std::shared_ptr<ExternalManifestStore> inner_;
};

}  // namespace

ExternalManifestCommitHandler::ExternalManifestCommitHandler(
    std::shared_ptr<ExternalManifestStore> store)
    : store_(store ? std::make_shared<GuardedManifestStore>(std::move(store)) : nullptr) {}

// Fallback for stores that record only a path. An error of get passes through unchanged, and
// resolve_version_location depends on that to tell an unknown version from a failing store.
Result<ManifestLocation> ExternalManifestStore::get_manifest_location(const std::string& base_uri,
                                                                      uint64_t version) const {
  TRY_ASSIGN(std::string text, get(base_uri, version));
  return location_from_text(version, text);
}

Result<std::optional<ManifestLocation>> ExternalManifestStore::get_latest_manifest_location(
    const std::string& base_uri) const {
  TRY_ASSIGN(auto latest, get_latest_version(base_uri));
  if (!latest) return std::optional<ManifestLocation>();
  TRY_ASSIGN(auto loc, location_from_text(latest->first, latest->second));
  return std::optional<ManifestLocation>(std::move(loc));
}

std::string ExternalManifestCommitHandler::debug_string() const {
  return fmt::format("ExternalManifestCommitHandler {{ external_manifest_store: {} }}",
                     store_->debug_string());
}

// Moves a version from its staged file to its final name. The order matters: the store is pointed
// at the final name once the copy exists, and the staged file goes last, so the store names an
// existing file at each step and an interrupted run can be repeated.
Result<ManifestLocation> ExternalManifestCommitHandler::finalize_manifest(
    const io::ObjectPath& base, const io::ObjectPath& staging, uint64_t version, uint64_t size,
    std::optional<std::string> e_tag, const io::ObjectStore& store,
    ManifestNamingScheme scheme) const {
  io::ObjectPath final_path = manifest_path(scheme, base, version);
  auto copied = store.inner->copy(staging, final_path);
  // A missing staged file is taken to mean that another process finalized first, since the
  // deletion is the last step; the head below then has to find the final file.
  if (!copied && !is_not_found(copied.error())) {
    return fail(io::io_error(std::move(copied).error()));
  }
  // The staged file's e-tag is kept only after a copy made here of a smaller manifest. A copy of
  // 6000000 bytes, or a final file someone else made, has its e-tag read from the final path.
  if (!copied || size >= kReuseETagBelow) {
    auto head = store.inner->head(final_path);
    if (!head) return fail(io::io_error(std::move(head).error()));
    e_tag = head->e_tag;
  }
  ManifestLocation loc{version, final_path, size, scheme, e_tag};
  if (!copied) return loc;
  // The staged file is still there if this fails, so a later resolve can start over.
  TRY(store_->put_if_exists(base.as_str(), version, final_path.as_str(), size, e_tag));
  auto deleted = store.inner->delete_object(staging);
  if (!deleted && !is_not_found(deleted.error())) {
    return fail(io::io_error(std::move(deleted).error()));
  }
  return loc;
}

Result<ManifestLocation> ExternalManifestCommitHandler::resolve_latest_location(
    const io::ObjectPath& base, const io::ObjectStore& store) const {
  TRY_ASSIGN(auto latest, store_->get_latest_manifest_location(base.as_str()));
  if (!latest) return table::resolve_latest_location(store, base);
  if (is_finalized(latest->path)) return std::move(*latest);
  uint64_t size = 0;
  std::optional<std::string> e_tag;
  if (latest->size) {
    size = *latest->size;
    e_tag = latest->e_tag;
  } else {
    auto head = store.inner->head(latest->path);
    if (!head) {
      // The staged file can vanish between the store's answer and this request when another reader
      // finalizes it; the store is asked again, for the same version, to get the path it now has.
      if (is_not_found(head.error())) {
        return store_->get_manifest_location(base.as_str(), latest->version);
      }
      return fail(io::io_error(std::move(head).error()));
    }
    size = head->size;
    e_tag = head->e_tag;
  }
  return finalize_manifest(base, latest->path, latest->version, size, e_tag, store,
                           latest->naming_scheme);
}

Result<ManifestLocation> ExternalManifestCommitHandler::resolve_version_location(
    const io::ObjectPath& base, uint64_t version, const io::ObjectStore& store) const {
  auto recorded = store_->get_manifest_location(base.as_str(), version);
  if (recorded) {
    if (is_finalized(recorded->path)) return std::move(*recorded);
    // The scheme comes from the staged name, as it decides which final name the copy gets.
    auto scheme = detect_scheme_staging(recorded->path.filename());
    uint64_t size = 0;
    std::optional<std::string> e_tag;
    if (recorded->size) {
      size = *recorded->size;
      e_tag = recorded->e_tag;
    } else {
      auto head = store.inner->head(recorded->path);
      if (!head) return fail(io::io_error(std::move(head).error()));
      size = head->size;
      e_tag = head->e_tag;
    }
    return finalize_manifest(base, recorded->path, version, size, e_tag, store, scheme);
  }
  // Only a definite not-found leads to the directory. Any other failure leaves open whether the
  // store has the version, so it is returned.
  if (recorded.error().kind() != TorvoErrorKind::kNotFound)
    return fail(std::move(recorded).error());
  auto found = table::resolve_version_location(store, base, version);
  if (!found) {
    // The directory's own resolution already looked for both names: a version with neither
    // file is reported by the name it would have been read from (V1, or the detached one).
    if (found.error().kind() == TorvoErrorKind::kVersionNotFound) {
      return fail(
          TorvoError::not_found(manifest_path(ManifestNamingScheme::V1, base, version).as_str()));
    }
    return fail(TorvoError::not_found(fmt::format("{}@{}", base.as_str(), version)));
  }
  auto head = store.inner->head(found->path);
  if (!head) {
    if (is_not_found(head.error())) return fail(TorvoError::not_found(found->path.as_str()));
    return fail(io::io_error(std::move(head).error()));
  }
  // Offering the version to the store is a courtesy; its answer does not change ours.
  (void)store_->put_if_not_exists(base.as_str(), version, found->path.as_str(), head->size,
                                  head->e_tag);
  return ManifestLocation{version, found->path, head->size,
                          detect_scheme_staging(found->path.filename()), head->e_tag};
}

CommitResult ExternalManifestCommitHandler::commit(
    Manifest& manifest, const std::vector<IndexMetadata>* indices, const io::ObjectPath& base,
    const io::ObjectStore& store, const ManifestWriter& writer, ManifestNamingScheme scheme,
    const pb::Transaction* transaction) const {
  io::ObjectPath final_path = manifest_path(scheme, base, manifest.version);
  auto staging = temporary_manifest_path(final_path);
  if (!staging) return std::unexpected(CommitError::failed(std::move(staging).error()));
  // Written before the store hears of it, so that the store is not given a path with no file
  // behind it; a failure here leaves the version number free.
  auto written = writer(store, *staging, manifest, indices, transaction);
  if (!written) return std::unexpected(CommitError::failed(std::move(written).error()));
  // The store decides the version numbers, but the files the version adds are confirmed under
  // the table's version lock, which a cleanup that removes unreferenced files takes too: until
  // the store records the version nothing names them.
  std::optional<TorvoError> store_failure;
  auto recorded = place_with_added_files(store, base, manifest.version, [&]() -> CommitResult {
    auto committed = store_->commit_manifest(base, manifest.version, *staging, written->size,
                                             written->e_tag, scheme);
    if (committed) return std::move(*committed);
    // The lambda can return only a CommitError, so the store's own error leaves through
    // store_failure; the conflict it returns is a placeholder that the code below replaces.
    store_failure = std::move(committed).error();
    return std::unexpected(CommitError::conflict());
  });
  if (recorded) return std::move(*recorded);
  auto deleted = store.inner->delete_object(*staging);
  if (!deleted && !is_not_found(deleted.error())) {
    return std::unexpected(CommitError::failed(io::io_error(std::move(deleted).error())));
  }
  // An empty store_failure means the refusal came from place_with_added_files rather than the
  // store, and its own error is kept.
  if (!store_failure) return std::unexpected(std::move(recorded).error());  // not confirmed
  // Only the store's "already taken" answer is a conflict a caller may retry; any other store
  // failure is reported as itself: a store that cannot be reached or refuses the write has not
  // seen another writer's commit, and called a conflict it would be retried against versions no
  // one wrote until the retries ran out, its own cause lost behind the conflict.
  if (store_failure->kind() == TorvoErrorKind::kCommitConflict) {
    return std::unexpected(CommitError::conflict());
  }
  return std::unexpected(CommitError::failed(std::move(*store_failure)));
}

}  // namespace torvo::table
