#include "torvo/namespace/manifest_store.h"

#include <fmt/format.h>

#include "torvo/namespace/guarded.h"
#include "torvo/namespace/ids.h"

namespace torvo::ns {

NamespaceManifestStore::NamespaceManifestStore(std::shared_ptr<const Namespace> ns,
                                               std::vector<std::string> table_id)
    : ns_(guard_namespace(std::move(ns))), table_id_(std::move(table_id)) {}

std::string NamespaceManifestStore::debug_string() const {
  return "TorvoNamespaceExternalManifestStore { namespace: " + ns_->id_string() +
         ", table_id: " + id_list_text(table_id_) + " }";
}

Result<std::string> NamespaceManifestStore::get(const std::string& base_uri,
                                                uint64_t version) const {
  // The namespace counts versions in a signed 64-bit number: a version past its largest is one
  // no namespace holds, not a negative number for it to look up.
  if (version > static_cast<uint64_t>(INT64_MAX)) {
    return fail(TorvoError::not_found(fmt::format("{}@{}", base_uri, version)));
  }
  DescribeTableVersionRequest request;
  request.id = table_id_;
  request.version = static_cast<int64_t>(version);
  auto described = ns_->describe_table_version(std::move(request));
  if (described) return described->version.manifest_path;
  // A version the namespace does not hold is NotFound, as the handler expects of any store;
  // every other failure is passed on as it is.
  const std::string text = described.error().to_string();
  if (text.find(" not found in manifest for table ") != std::string::npos ||
      text.find("Failed to checkout version ") != std::string::npos) {
    return fail(TorvoError::not_found(fmt::format("{}@{}", base_uri, version)));
  }
  return fail(std::move(described).error());
}

Result<std::optional<std::pair<uint64_t, std::string>>> NamespaceManifestStore::get_latest_version(
    const std::string&) const {
  ListTableVersionsRequest request;
  request.id = table_id_;
  request.descending = true;
  request.limit = 1;
  TRY_ASSIGN(auto listed, ns_->list_table_versions(std::move(request)));
  if (listed.versions.empty()) return std::optional<std::pair<uint64_t, std::string>>();
  const auto& v = listed.versions.front();
  return std::optional<std::pair<uint64_t, std::string>>(
      std::pair(static_cast<uint64_t>(v.version), v.manifest_path));
}

Result<table::ManifestLocation> NamespaceManifestStore::commit_manifest(
    const io::ObjectPath&, uint64_t version, const io::ObjectPath& staging, uint64_t size,
    std::optional<std::string> e_tag, table::ManifestNamingScheme scheme) {
  // The request names the staged file only: the namespace reads it and reports the size and
  // e-tag of the version file it writes, which the location below prefers to the staged ones.
  // The version it records is the one asked for.
  if (version > static_cast<uint64_t>(INT64_MAX)) {
    return fail(TorvoError::invalid_input(
        fmt::format("version {} is past the largest a namespace records", version)));
  }
  CreateTableVersionRequest request;
  request.id = table_id_;
  request.version = static_cast<int64_t>(version);
  request.manifest_path = staging.as_str();
  request.naming_scheme = scheme == table::ManifestNamingScheme::V1 ? "V1" : "V2";
  auto created = ns_->create_table_version(std::move(request));
  if (!created) {
    // A version another writer recorded first is a commit conflict, so that the commit loop
    // rebases and tries the next version instead of failing the write.
    const std::string taken = fmt::format("Version {} already exists for table at '", version);
    if (created.error().kind() == TorvoErrorKind::kNamespace &&
        created.error().to_string().find(taken) != std::string::npos) {
      return fail(TorvoError::commit_conflict(version, created.error().to_string()));
    }
    return fail(std::move(created).error());
  }
  if (!created->version) {
    return fail(TorvoError::internal("create_table_version response missing version info"));
  }
  auto path = io::ObjectPath::parse(created->version->manifest_path);
  if (!path) return fail(TorvoError::io(path.error().message));
  // A size the namespace reports below zero is none a file has: the staged file's size stands.
  const auto& reported = created->version->manifest_size;
  return table::ManifestLocation{
      version, *path,
      reported && *reported >= 0 ? static_cast<uint64_t>(*reported) : size, scheme,
      created->version->e_tag ? created->version->e_tag : e_tag};
}

Result<void> NamespaceManifestStore::put_if_not_exists(const std::string&, uint64_t,
                                                      const std::string&, uint64_t,
                                                      std::optional<std::string>) {
  return fail(TorvoError::not_supported(
      "put_if_not_exists is not supported for namespace-backed stores"));
}

Result<void> NamespaceManifestStore::put_if_exists(const std::string&, uint64_t,
                                                  const std::string&, uint64_t,
                                                  std::optional<std::string>) {
  return fail(
      TorvoError::not_supported("put_if_exists is not supported for namespace-backed stores"));
}

NamespaceCommitHandler::NamespaceCommitHandler(std::shared_ptr<const Namespace> ns,
                                               std::vector<std::string> table_id)
    : inner_(std::make_shared<NamespaceManifestStore>(std::move(ns), std::move(table_id))) {}

std::string NamespaceCommitHandler::debug_string() const {
  // The handler shows itself and the external-manifest handler it wraps, whose text is kept.
  return "NamespaceCommitHandler { " + inner_.debug_string() + " }";
}

table::CommitResult NamespaceCommitHandler::commit(
    table::Manifest& manifest, const std::vector<table::IndexMetadata>* indices,
    const io::ObjectPath& base, const io::ObjectStore& store, const table::ManifestWriter& writer,
    table::ManifestNamingScheme scheme, const table::pb::Transaction* transaction) const {
  // The namespace records a version by writing its file into the table's "_versions"
  // directory, create-only, at whatever free number it is asked for: it keeps no note of the
  // numbers a cleanup removed. A cleanup that removed the version this commit was about to take
  // leaves a newer version standing, and the commit would be recorded below it, never in the
  // latest version. So the commit holds the table's version lock, against which cleanups remove
  // manifests, and is refused as a conflict (the loop rebases and retries) while any version at
  // or above its number is there.
  return table::place_above_listed(store, base, manifest.version, [&] {
    return inner_.commit(manifest, indices, base, store, writer, scheme, transaction);
  });
}

Result<table::ManifestLocation> NamespaceCommitHandler::resolve_latest_location(
    const io::ObjectPath& base, const io::ObjectStore& store) const {
  return inner_.resolve_latest_location(base, store);
}

Result<table::ManifestLocation> NamespaceCommitHandler::resolve_version_location(
    const io::ObjectPath& base, uint64_t version, const io::ObjectStore& store) const {
  auto found = inner_.resolve_version_location(base, version, store);
  if (!found && found.error().kind() == TorvoErrorKind::kNotFound) {
    return fail(TorvoError::version_not_found(fmt::format("version {} does not exist", version)));
  }
  return found;
}

Result<std::shared_ptr<Dataset>> open_managed_table(std::shared_ptr<const Namespace> ns,
                                                    std::vector<std::string> table_id,
                                                    OpenOptions options) {
  ns = guard_namespace(std::move(ns));
  DescribeTableRequest request;
  request.id = table_id;
  TRY_ASSIGN(auto described, ns->describe_table(std::move(request)));
  if (!described.location) {
    return fail(TorvoError::namespace_error("Table location not found for: Some(" +
                                            id_list_text(table_id) + ")"));
  }
  TRY_ASSIGN(auto plain, Dataset::open(*described.location, std::move(options)));
  auto handler = std::make_shared<NamespaceCommitHandler>(std::move(ns), std::move(table_id));
  auto managed = std::make_shared<Dataset>(Dataset::Parts{
      plain->store(), plain->base(), plain->uri(), plain->manifest_ptr(), plain->location(),
      plain->session(), std::move(handler), std::nullopt, plain->store_params()});
  return managed->checkout_latest();
}

}  // namespace torvo::ns
