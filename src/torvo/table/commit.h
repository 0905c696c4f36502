// Making a manifest file the table's next version. A local directory writes a temporary file and
// renames it into place without replacing; object stores put the whole file create-only. Of two
// writers racing for one version exactly one wins and the other gets a conflict.
//
//   auto handler = commit_handler_for_scheme(store.scheme);
//   auto loc = handler->commit(manifest, &indices, base, store, write_manifest_file,
//                              ManifestNamingScheme::V2, &txn);
//   if (!loc && loc.error().is_conflict()) ...someone else took the version...
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/manifest.h"
#include "torvo/table/naming.h"
#include "torvo/table/records.h"

namespace torvo::table {

class CommitError {
 public:
  static CommitError conflict() { return CommitError(); }
  static CommitError failed(TorvoError e) { return CommitError(std::move(e)); }
  bool is_conflict() const { return !error_; }
  const TorvoError& error() const { return *error_; }
  // The engine error: a conflict becomes CommitConflict for `version`.
  TorvoError to_torvo_error(uint64_t version) const;

 private:
  CommitError() = default;
  explicit CommitError(TorvoError e) : error_(std::move(e)) {}
  std::optional<TorvoError> error_;
};

using CommitResult = base::Result<ManifestLocation, CommitError>;

using ManifestWriter = std::function<Result<io::WriteResult>(
    const io::ObjectStore&, const io::ObjectPath&, Manifest&, const std::vector<IndexMetadata>*,
    const pb::Transaction*)>;

Result<io::ObjectPath> temporary_manifest_path(const io::ObjectPath& final_path);

// Places version `version`'s manifest by `place` under the table's version lock, held shared,
// once the versions directory lists no version at or above it; a conflict otherwise. The
// create-only put alone lets a writer into a number a cleanup freed while newer versions stand,
// and its version would then sit below the newest, in no later version. A cleanup removes only
// versions below one that stays, and removes them under the lock held exclusive: so a number
// it freed before this check shows here as a newer version, and none is freed between the
// check and the put. Detached versions are never removed and go by their put alone.
//
// Under the same hold it confirms that the files the version adds (ManifestWriteConfig's
// added_files, given to write_manifest_version on this thread) are all there: until the version
// is placed no version names them, and a cleanup that takes recent unreferenced files may have
// removed them. A version naming a removed file is refused (RetryableCommitConflict: written
// again, the files are there); a cleanup removes such files under the lock held exclusive, and
// keeps those of versions placed since it looked. A store without a lock confirms nothing.
CommitResult place_above_listed(const io::ObjectStore& store, const io::ObjectPath& base,
                                uint64_t version, const std::function<CommitResult()>& place);
// The files part of place_above_listed alone, for every version: `place` runs under the lock
// held shared once the added files are confirmed there. For handlers whose version numbers are
// not decided by the versions directory (an external manifest store's, a caller's, the unsafe
// one) but whose placed versions a cleanup must not take files from.
CommitResult place_with_added_files(const io::ObjectStore& store, const io::ObjectPath& base,
                                    uint64_t version, const std::function<CommitResult()>& place);

class CommitHandler {
 public:
  virtual ~CommitHandler() = default;
  virtual std::string debug_string() const = 0;
  virtual CommitResult commit(Manifest& manifest, const std::vector<IndexMetadata>* indices,
                              const io::ObjectPath& base, const io::ObjectStore& store,
                              const ManifestWriter& writer, ManifestNamingScheme scheme,
                              const pb::Transaction* transaction) const = 0;
  virtual Result<ManifestLocation> resolve_latest_location(const io::ObjectPath& base,
                                                           const io::ObjectStore& store) const {
    return table::resolve_latest_location(store, base);
  }
  virtual Result<ManifestLocation> resolve_version_location(const io::ObjectPath& base,
                                                            uint64_t version,
                                                            const io::ObjectStore& store) const {
    return table::resolve_version_location(store, base, version);
  }
  virtual Result<std::vector<ManifestLocation>> list_manifest_locations(
      const io::ObjectPath& base, const io::ObjectStore& store) const {
    return table::list_manifest_locations(store, base);
  }
  // The listing above, newest first when `sorted_descending` (versions listed twice keep the
  // listing's order), as it comes otherwise.
  Result<std::vector<ManifestLocation>> list_manifest_locations(const io::ObjectPath& base,
                                                                const io::ObjectStore& store,
                                                                bool sorted_descending) const;
  // Detached versions, which the listing above leaves out, in listing order.
  virtual Result<std::vector<ManifestLocation>> list_detached_manifest_locations(
      const io::ObjectPath& base, const io::ObjectStore& store) const {
    return table::list_detached_manifest_locations(store, base);
  }
  // Deletes what the handler keeps of the table at `base` outside the table's directory (the
  // table being dropped). A handler over the object store alone keeps nothing there. The
  // handler's delete operation, named remove because delete is a C++ keyword.
  virtual Result<void> remove(const io::ObjectPath& /*base*/) const { return {}; }
};

class RenameCommitHandler final : public CommitHandler {
 public:
  std::string debug_string() const override { return "RenameCommitHandler"; }
  CommitResult commit(Manifest&, const std::vector<IndexMetadata>*, const io::ObjectPath&,
                      const io::ObjectStore&, const ManifestWriter&, ManifestNamingScheme,
                      const pb::Transaction*) const override;
};

class ConditionalPutCommitHandler final : public CommitHandler {
 public:
  std::string debug_string() const override { return "ConditionalPutCommitHandler"; }
  CommitResult commit(Manifest&, const std::vector<IndexMetadata>*, const io::ObjectPath&,
                      const io::ObjectStore&, const ManifestWriter&, ManifestNamingScheme,
                      const pb::Transaction*) const override;
};

class UnsafeCommitHandler final : public CommitHandler {
 public:
  std::string debug_string() const override { return "UnsafeCommitHandler"; }
  CommitResult commit(Manifest&, const std::vector<IndexMetadata>*, const io::ObjectPath&,
                      const io::ObjectStore&, const ManifestWriter&, ManifestNamingScheme,
                      const pb::Transaction*) const override;
};

// "file" (and a drive letter) renames; "memory", "s3", "gs", "az", "abfss", "oss", "cos" put
// create-only; others write unsafely.
std::shared_ptr<const CommitHandler> commit_handler_for_scheme(std::string_view scheme);
// The handler for a table's location text: a plain path renames, a URL goes by its scheme;
// "s3+ddb" is refused (InvalidInput).
Result<std::shared_ptr<const CommitHandler>> commit_handler_from_url(std::string_view location);

// A time as whole nanoseconds since 1970-01-01T00:00:00Z, the form a manifest records; a time
// before then has no such count and is refused.
Result<unsigned __int128> nanos_since_1970(std::chrono::system_clock::time_point when);

// Writes the manifest and commits it: applies the feature flags, stamps the time and the largest
// fragment id, encodes the file once and hands the handler a writer that puts those bytes. A
// write the handler reports failed still counts as committed when the version's file holds
// exactly those bytes.
struct ManifestWriteConfig {
  bool auto_set_feature_flags = true;
  bool use_stable_row_ids = false;
  bool skip_transaction_file = false;
  std::optional<unsigned __int128> timestamp_nanos;
  ManifestNamingScheme naming_scheme = ManifestNamingScheme::V2;
  // Files in the table's directory that this version names and the version it follows does not
  // (data, deletion, index and transaction files): confirmed where the version is placed.
  std::vector<io::ObjectPath> added_files;
};
Result<ManifestLocation> write_manifest_version(const CommitHandler& handler,
                                                const io::ObjectStore& store,
                                                const io::ObjectPath& base, Manifest& manifest,
                                                const std::vector<IndexMetadata>* indices,
                                                const pb::Transaction* transaction,
                                                const ManifestWriteConfig& config);

}  // namespace torvo::table
