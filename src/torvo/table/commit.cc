#include "torvo/table/commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "torvo/io/memory_store.h"
#include "torvo/io/url.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/version_lock.h"

namespace torvo::table {

TorvoError CommitError::to_torvo_error(uint64_t version) const {
  if (error_) return *error_;
  return TorvoError::commit_conflict(version,
                                     box_text(fmt::format("version {} already exists", version)));
}

Result<std::vector<ManifestLocation>> CommitHandler::list_manifest_locations(
    const io::ObjectPath& base, const io::ObjectStore& store, bool sorted_descending) const {
  TRY_ASSIGN(auto out, list_manifest_locations(base, store));
  if (sorted_descending) std::ranges::stable_sort(out, std::ranges::greater{}, &ManifestLocation::version);
  return out;
}

Result<io::ObjectPath> temporary_manifest_path(const io::ObjectPath& final_path) {
  std::string text = fmt::format("{}-{}", final_path.as_str(), uuid_to_string(new_uuid()));
  auto parsed = io::ObjectPath::parse(text);
  if (!parsed) return fail(TorvoError::io(box_text(parsed.error().message)));
  return *parsed;
}

namespace {

// The files the version being committed on this thread adds, set by write_manifest_version for
// the handler's call: the handlers between it and place_above_listed pass no such list.
thread_local const std::vector<io::ObjectPath>* added_files_of_commit = nullptr;

class AddedFilesScope {
 public:
  explicit AddedFilesScope(const std::vector<io::ObjectPath>* files)
      : previous_(std::exchange(added_files_of_commit, files)) {}
  ~AddedFilesScope() { added_files_of_commit = previous_; }
  AddedFilesScope(const AddedFilesScope&) = delete;
  AddedFilesScope& operator=(const AddedFilesScope&) = delete;

 private:
  const std::vector<io::ObjectPath>* previous_;
};

// One look per file, under the lock: a cleanup removes unreferenced files only under the lock
// held exclusive, so what is there now stays until the version is placed.
CommitResult confirm_added_files(const io::ObjectStore& store, uint64_t version) {
  if (!added_files_of_commit) return {};
  for (const auto& path : *added_files_of_commit) {
    auto meta = store.inner->head(path);
    if (meta) continue;
    if (meta.error().kind != io::ClientError::Kind::kNotFound) {
      return std::unexpected(CommitError::failed(io::io_error(std::move(meta).error())));
    }
    return std::unexpected(CommitError::failed(TorvoError::retryable_commit_conflict(
        version, fmt::format("The file {} written for this commit was removed before the commit "
                             "could name it (a cleanup took it as unreferenced). Please write "
                             "again.",
                             path.as_str()))));
  }
  return {};
}

}  // namespace

CommitResult place_above_listed(const io::ObjectStore& store, const io::ObjectPath& base,
                                uint64_t version, const std::function<CommitResult()>& place) {
  if (is_detached_version(version)) return place();
  auto lock = lock_versions(store, base, VersionLockMode::kShared);
  if (!lock) return std::unexpected(CommitError::failed(std::move(lock).error()));
  if (lock->held()) {
    auto newest = newest_listed_version(store, base);
    if (!newest) return std::unexpected(CommitError::failed(std::move(newest).error()));
    if (*newest && **newest >= version) return std::unexpected(CommitError::conflict());
    // Only where the lock holds: elsewhere a look would prove nothing about the put after it.
    auto confirmed = confirm_added_files(store, version);
    if (!confirmed) return std::unexpected(std::move(confirmed).error());
  }
  return place();
}

CommitResult place_with_added_files(const io::ObjectStore& store, const io::ObjectPath& base,
                                    uint64_t version, const std::function<CommitResult()>& place) {
  auto lock = lock_versions(store, base, VersionLockMode::kShared);
  if (!lock) return std::unexpected(CommitError::failed(std::move(lock).error()));
  if (lock->held()) {
    auto confirmed = confirm_added_files(store, version);
    if (!confirmed) return std::unexpected(std::move(confirmed).error());
  }
  return place();
}

namespace {

// The whole file `writer` makes of the manifest, made in memory.
Result<io::Bytes> encode_in_memory(const ManifestWriter& writer, Manifest& manifest,
                                   const std::vector<IndexMetadata>* indices,
                                   const pb::Transaction* transaction) {
  auto scratch = io::ObjectStore::memory();
  const io::ObjectPath dummy = io::ObjectPath::from_lenient("dummy");
  TRY(writer(*scratch, dummy, manifest, indices, transaction));
  return scratch->read_one_all(dummy);
}

// The manifest encoded in memory and put whole, create-only: of two writers of one version the
// store lets exactly one in. A local directory puts it as a staging file renamed into place
// without replacing, so a writer that dies before leaves only a name that listings skip.
CommitResult put_create_only(Manifest& manifest, const std::vector<IndexMetadata>* indices,
                             const io::ObjectPath& base, const io::ObjectStore& store,
                             const ManifestWriter& writer, ManifestNamingScheme scheme,
                             const pb::Transaction* transaction) {
  io::ObjectPath final_path = manifest_path(scheme, base, manifest.version);
  auto bytes = encode_in_memory(writer, manifest, indices, transaction);
  if (!bytes) return std::unexpected(CommitError::failed(std::move(bytes).error()));
  return place_above_listed(store, base, manifest.version, [&]() -> CommitResult {
    uint64_t size = bytes->size();
    auto put = store.inner->put_opts(final_path, io::PutPayload(std::move(*bytes)),
                                     io::PutOptions{io::PutMode::kCreate});
    if (put) {
      ManifestLocation placed{manifest.version, final_path, size, scheme, put->e_tag};
      note_placed_version(store, base, placed);
      return placed;
    }
    auto kind = put.error().kind;
    if (kind == io::ClientError::Kind::kAlreadyExists ||
        kind == io::ClientError::Kind::kPrecondition) {
      return std::unexpected(CommitError::conflict());
    }
    return std::unexpected(CommitError::failed(io::io_error(std::move(put).error())));
  });
}

}  // namespace

CommitResult RenameCommitHandler::commit(Manifest& manifest,
                                         const std::vector<IndexMetadata>* indices,
                                         const io::ObjectPath& base, const io::ObjectStore& store,
                                         const ManifestWriter& writer, ManifestNamingScheme scheme,
                                         const pb::Transaction* transaction) const {
  // A local directory's create-only put is itself the rename without replacing: one staging
  // file, one rename. Another store is given a named temporary file and the rename. The local
  // put answers the placed file's entity tag, which the location keeps for readers to check.
  if (store.local_files()) {
    return put_create_only(manifest, indices, base, store, writer, scheme, transaction);
  }
  io::ObjectPath final_path = manifest_path(scheme, base, manifest.version);
  auto tmp = temporary_manifest_path(final_path);
  if (!tmp) return std::unexpected(CommitError::failed(std::move(tmp).error()));
  auto written = writer(store, *tmp, manifest, indices, transaction);
  if (!written) return std::unexpected(CommitError::failed(std::move(written).error()));
  auto placed = place_above_listed(store, base, manifest.version, [&]() -> CommitResult {
    auto renamed = store.inner->rename_if_not_exists(*tmp, final_path);
    if (renamed) return ManifestLocation{manifest.version, final_path, written->size, scheme, {}};
    if (renamed.error().kind == io::ClientError::Kind::kAlreadyExists) {
      return std::unexpected(CommitError::conflict());
    }
    return std::unexpected(CommitError::failed(io::io_error(std::move(renamed).error())));
  });
  if (!placed && placed.error().is_conflict()) (void)store.delete_object(*tmp);
  return placed;
}

CommitResult ConditionalPutCommitHandler::commit(
    Manifest& manifest, const std::vector<IndexMetadata>* indices, const io::ObjectPath& base,
    const io::ObjectStore& store, const ManifestWriter& writer, ManifestNamingScheme scheme,
    const pb::Transaction* transaction) const {
  return put_create_only(manifest, indices, base, store, writer, scheme, transaction);
}

CommitResult UnsafeCommitHandler::commit(Manifest& manifest,
                                         const std::vector<IndexMetadata>* indices,
                                         const io::ObjectPath& base, const io::ObjectStore& store,
                                         const ManifestWriter& writer, ManifestNamingScheme scheme,
                                         const pb::Transaction* transaction) const {
  io::ObjectPath final_path = manifest_path(scheme, base, manifest.version);
  // No check of the versions listed (this handler reports no conflict), but the files it names
  // are confirmed where a cleanup's removals can be held off.
  return place_with_added_files(store, base, manifest.version, [&]() -> CommitResult {
    auto written = writer(store, final_path, manifest, indices, transaction);
    if (!written) return std::unexpected(CommitError::failed(std::move(written).error()));
    return ManifestLocation{manifest.version, final_path, written->size, scheme, written->e_tag};
  });
}

std::shared_ptr<const CommitHandler> commit_handler_for_scheme(std::string_view scheme) {
  // A one-letter scheme is a Windows drive letter: a local path.
  if (scheme == "file" || scheme == "file-object-store" || scheme.size() == 1) {
    return std::make_shared<RenameCommitHandler>();
  }
  if (scheme == "memory" || scheme == "s3" || scheme == "gs" || scheme == "az" ||
      scheme == "abfss" || scheme == "oss" || scheme == "cos") {
    return std::make_shared<ConditionalPutCommitHandler>();
  }
  return std::make_shared<UnsafeCommitHandler>();
}

// The location is read by this library's own URL reader (io::Url), the one every store opening
// here uses, not by a general URL parser: a text it does not read as a URL is a local path, so
// a handler is always the one of the store that opens the same text. There is no store
// parameters argument because no handler built here takes any (the DynamoDB one, their only
// reader, is not built), and the handler's calls are synchronous like every store call here.
Result<std::shared_ptr<const CommitHandler>> commit_handler_from_url(std::string_view location) {
  auto url = io::Url::parse(location);
  if (!url) return std::shared_ptr<const CommitHandler>(std::make_shared<RenameCommitHandler>());
  if (url->scheme == "s3+ddb") {
    return fail(
        TorvoError::invalid_input("`s3+ddb://` scheme requires `dynamodb` feature to be enabled"));
  }
  return commit_handler_for_scheme(url->scheme);
}

namespace {

// A write of the version's manifest that reports a failure (or a conflict) may still have
// landed: the store took it and only the answer was lost, or a retry inside the store found
// the file the first try had put there. The version is this attempt's only when the file there
// holds the very bytes this attempt wrote: a transaction's id or its file's name may be another
// writer's too (two forked processes, or one id passed to two writers), while the bytes also
// hold this attempt's time and the random names of everything it wrote. Two commits that write
// no file and no transaction file and are given one time can make the same bytes; the second
// is then told the version is its own, which it is in every byte a reader can see.
std::optional<ManifestLocation> landed_own_manifest(const io::ObjectStore& store,
                                                    const io::ObjectPath& base,
                                                    const Manifest& manifest,
                                                    ManifestNamingScheme scheme,
                                                    const io::Bytes& written) {
  const io::ObjectPath path = manifest_path(scheme, base, manifest.version);
  auto size = store.size(path);
  if (!size || *size != written.size()) return std::nullopt;
  // The end first: the manifest's own message, with its time, is there; a foreign file differs
  // in it and is told apart without reading the whole.
  const uint64_t tail = std::min<uint64_t>(written.size(), kManifestTailSize);
  auto same_range = [&](uint64_t from, uint64_t to) {
    auto got = store.inner->get_range(path, {from, to});
    return got && got->size() == to - from &&
           std::equal(got->data(), got->data() + got->size(), written.data() + from);
  };
  if (!same_range(written.size() - tail, written.size())) return std::nullopt;
  if (tail < written.size() && !same_range(0, written.size() - tail)) return std::nullopt;
  return ManifestLocation{manifest.version, path, written.size(), scheme, {}};
}

}  // namespace

Result<unsigned __int128> nanos_since_1970(std::chrono::system_clock::time_point when) {
  // A clock set before 1970 gives a negative count: cast to the record's unsigned count it would
  // stamp the version some 10^22 years ahead.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  if (nanos.count() < 0) {
    return fail(TorvoError::invalid_input("The commit time lies before 1970-01-01T00:00:00Z"));
  }
  return static_cast<unsigned __int128>(nanos.count());
}

Result<ManifestLocation> write_manifest_version(const CommitHandler& handler,
                                                const io::ObjectStore& store,
                                                const io::ObjectPath& base, Manifest& manifest,
                                                const std::vector<IndexMetadata>* indices,
                                                const pb::Transaction* transaction,
                                                const ManifestWriteConfig& config) {
  // Flags carried over from the version this one follows name the features its writers used:
  // one this writer does not know is refused here, before any flag is worked out anew.
  TRY(check_writer_flags(manifest));
  if (config.auto_set_feature_flags) {
    TRY(manifest.apply_feature_flags(config.use_stable_row_ids, config.skip_transaction_file));
  }
  if (config.timestamp_nanos) {
    manifest.timestamp_nanos = *config.timestamp_nanos;
  } else {
    TRY_ASSIGN(manifest.timestamp_nanos, nanos_since_1970(std::chrono::system_clock::now()));
  }
  TRY(manifest.update_max_fragment_id());
  // Encoded once, so that what the handler writes is known byte for byte if its write is
  // reported failed.
  TRY_ASSIGN(const io::Bytes written,
             encode_in_memory(write_manifest_file, manifest, indices, transaction));
  const ManifestWriter put_written =
      [&written](const io::ObjectStore& target, const io::ObjectPath& path, Manifest&,
                 const std::vector<IndexMetadata>*,
                 const pb::Transaction*) { return target.put(path, written.span()); };
  auto committed = [&] {
    const AddedFilesScope scope(&config.added_files);
    return handler.commit(manifest, indices, base, store, put_written, config.naming_scheme,
                          transaction);
  }();
  if (!committed) {
    if (auto ours = landed_own_manifest(store, base, manifest, config.naming_scheme, written)) {
      return std::move(*ours);
    }
    return fail(committed.error().to_torvo_error(manifest.version));
  }
  return std::move(*committed);
}

}  // namespace torvo::table
