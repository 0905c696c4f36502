// An external manifest store backed by a namespace: the versions of one table are created,
// listed and described through the namespace's table-version operations, so commits of a table
// whose versions the namespace manages go through it.
//
//   TRY_ASSIGN(auto ds, open_managed_table(ns, {"lab", "spectra"}));   // latest version
//   TRY_ASSIGN(auto next, InsertBuilder(ds).with_params(append).insert_reader(...));
//
// Only the namespace's "version N already exists" answer is a commit conflict (which the commit
// loop retries on the next version); any other failure is returned as itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "torvo/dataset/dataset.h"
#include "torvo/namespace/namespace.h"
#include "torvo/table/external_commit.h"

namespace torvo::ns {

class NamespaceManifestStore final : public table::ExternalManifestStore {
 public:
  // A caller's namespace is called behind a guard (guard_namespace).
  NamespaceManifestStore(std::shared_ptr<const Namespace> ns, std::vector<std::string> table_id);

  std::string debug_string() const override;
  Result<std::string> get(const std::string& base_uri, uint64_t version) const override;
  Result<std::optional<std::pair<uint64_t, std::string>>> get_latest_version(
      const std::string& base_uri) const override;
  Result<table::ManifestLocation> commit_manifest(const io::ObjectPath& base, uint64_t version,
                                                  const io::ObjectPath& staging, uint64_t size,
                                                  std::optional<std::string> e_tag,
                                                  table::ManifestNamingScheme scheme) override;
  // The namespace writes the final version files itself; the conditional puts are refused.
  Result<void> put_if_not_exists(const std::string&, uint64_t, const std::string&, uint64_t,
                                 std::optional<std::string>) override;
  Result<void> put_if_exists(const std::string&, uint64_t, const std::string&, uint64_t,
                             std::optional<std::string>) override;

 private:
  std::shared_ptr<const Namespace> ns_;
  std::vector<std::string> table_id_;
};

// Commits through a namespace: the external manifest protocol over NamespaceManifestStore. A
// version the namespace does not hold is VersionNotFound, which is how the commit loop learns
// that no newer version exists.
class NamespaceCommitHandler final : public table::CommitHandler {
 public:
  NamespaceCommitHandler(std::shared_ptr<const Namespace> ns, std::vector<std::string> table_id);
  std::string debug_string() const override;
  table::CommitResult commit(table::Manifest& manifest,
                             const std::vector<table::IndexMetadata>* indices,
                             const io::ObjectPath& base, const io::ObjectStore& store,
                             const table::ManifestWriter& writer,
                             table::ManifestNamingScheme scheme,
                             const table::pb::Transaction* transaction) const override;
  Result<table::ManifestLocation> resolve_latest_location(
      const io::ObjectPath& base, const io::ObjectStore& store) const override;
  Result<table::ManifestLocation> resolve_version_location(
      const io::ObjectPath& base, uint64_t version, const io::ObjectStore& store) const override;

 private:
  table::ExternalManifestCommitHandler inner_;
};

// Opens a table of `ns` (its location as describe_table answers it) at its latest version, with
// commits going through the namespace.
Result<std::shared_ptr<Dataset>> open_managed_table(std::shared_ptr<const Namespace> ns,
                                                    std::vector<std::string> table_id,
                                                    OpenOptions options = {});

}  // namespace torvo::ns
