// Commits through an external manifest store: a service that records, per table and version,
// the path of the version's manifest. A manifest is written under a staging name, recorded by
// the store, and finalized (copied to its final name, the store pointed at it, the staging file
// deleted) by the next reader that resolves it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "torvo/table/commit.h"

namespace torvo::table {

// Versions are named by the table's base path text. A store reports a version it has not
// recorded with NotFound, and a version that is already taken, at commit, with CommitConflict.
class ExternalManifestStore {
 public:
  virtual ~ExternalManifestStore() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<std::string> get(const std::string& base_uri, uint64_t version) const = 0;
  virtual Result<std::optional<std::pair<uint64_t, std::string>>> get_latest_version(
      const std::string& base_uri) const = 0;
  // Records the version as staged at `staging`. No object-store client is handed over: the
  // handler makes every request of the table's files itself (the staged write, finalizing and
  // its copy, removing a refused staging file), and a store only records paths, so one handed a
  // client could use it only to move files behind the handler's back.
  virtual Result<ManifestLocation> commit_manifest(const io::ObjectPath& base, uint64_t version,
                                                   const io::ObjectPath& staging, uint64_t size,
                                                   std::optional<std::string> e_tag,
                                                   ManifestNamingScheme scheme) = 0;
  virtual Result<void> put_if_not_exists(const std::string& base_uri, uint64_t version,
                                         const std::string& path, uint64_t size,
                                         std::optional<std::string> e_tag) = 0;
  virtual Result<void> put_if_exists(const std::string& base_uri, uint64_t version,
                                     const std::string& path, uint64_t size,
                                     std::optional<std::string> e_tag) = 0;
  // Deletes what the store records of the table; a store without such records does nothing.
  // Named remove, as the handler's is, because delete is a C++ keyword.
  virtual Result<void> remove(const std::string& /*base_uri*/) { return {}; }

  // The version's location, NotFound when the store has no entry for it. A store that records
  // the size and e-tag of what it names may answer them here: a staged version of known size is
  // then finalized with no request of its staging file. By default the path `get` gives, with
  // neither.
  virtual Result<ManifestLocation> get_manifest_location(const std::string& base_uri,
                                                         uint64_t version) const;
  // The newest recorded version's location, as get_manifest_location's for it; by default the
  // path `get_latest_version` gives, with no size or e-tag.
  virtual Result<std::optional<ManifestLocation>> get_latest_manifest_location(
      const std::string& base_uri) const;
};

class ExternalManifestCommitHandler final : public CommitHandler {
 public:
  // The store is called behind a guard: a throw from any of its calls fails that call with an
  // IO error carrying the exception's text, and a commit it fails leaves no staging file.
  explicit ExternalManifestCommitHandler(std::shared_ptr<ExternalManifestStore> store);
  std::string debug_string() const override;
  CommitResult commit(Manifest&, const std::vector<IndexMetadata>*, const io::ObjectPath&,
                      const io::ObjectStore&, const ManifestWriter&, ManifestNamingScheme,
                      const pb::Transaction*) const override;
  Result<ManifestLocation> resolve_latest_location(const io::ObjectPath& base,
                                                   const io::ObjectStore& store) const override;
  Result<ManifestLocation> resolve_version_location(const io::ObjectPath& base, uint64_t version,
                                                    const io::ObjectStore& store) const override;
  // The store's own remove, for the table's base path text; its answer is the answer.
  Result<void> remove(const io::ObjectPath& base) const override {
    return store_->remove(base.as_str());
  }

  Result<ManifestLocation> finalize_manifest(const io::ObjectPath& base,
                                             const io::ObjectPath& staging, uint64_t version,
                                             uint64_t size, std::optional<std::string> e_tag,
                                             const io::ObjectStore& store,
                                             ManifestNamingScheme scheme) const;

 private:
  std::shared_ptr<ExternalManifestStore> store_;
};

}  // namespace torvo::table
