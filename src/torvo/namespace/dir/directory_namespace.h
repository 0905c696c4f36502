// A namespace that is a directory of tables. Without a catalog (directory mode) a table is the
// directory "<name>.torvo" under the root and identifiers have one part. In manifest mode the
// catalog table `__manifest` under the root lists child namespaces, tables (at any location
// below the root) and, when asked to, table versions.
//
//   DirectoryNamespaceOptions options("/data/db");
//   options.table_version_storage_enabled = true;
//   TRY_ASSIGN(auto ns, std::move(options).build());
//   TRY(ns->create_namespace({{.id = std::vector<std::string>{"lab"}}}));
//
// Every table name and namespace level is checked (check_id_part): nothing is created, found,
// dropped or listed outside the root.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "torvo/dataset/dataset.h"
#include "torvo/namespace/dir/manifest_catalog.h"
#include "torvo/namespace/namespace.h"

namespace torvo::ns {

class DirectoryNamespace;

struct DirectoryNamespaceOptions {
  // Trailing "/" characters are removed.
  explicit DirectoryNamespaceOptions(std::string root);

  std::string root;
  std::optional<TextMap> storage_options;
  std::shared_ptr<Session> session;
  TextMap vendor_properties;
  std::optional<uint32_t> commit_retries;
  bool manifest_enabled = true;
  bool listing_fallback = true;
  bool catalog_optimization_enabled = true;
  bool report_managed_versioning = false;
  bool table_version_storage_enabled = false;

  // Merged into any options given before; a later value wins for the same key.
  DirectoryNamespaceOptions& with_storage_options(const TextMap& options);

  Result<std::shared_ptr<DirectoryNamespace>> build() &&;
};

class DirectoryNamespace final : public Namespace {
 public:
  struct Parts {
    std::string root;
    io::ObjectPath base_path;
    std::shared_ptr<io::ObjectStore> store;
    std::optional<TextMap> storage_options;
    std::shared_ptr<Session> session;
    std::shared_ptr<ManifestCatalog> catalog;
    bool listing_fallback = true;
    bool report_managed_versioning = false;
    bool table_version_storage_enabled = false;
  };
  explicit DirectoryNamespace(Parts parts) : p_(std::move(parts)) {}

  const std::string& root() const { return p_.root; }
  const std::shared_ptr<ManifestCatalog>& catalog() const { return p_.catalog; }
  const std::shared_ptr<io::ObjectStore>& store() const { return p_.store; }
  const std::shared_ptr<Session>& session() const { return p_.session; }

  std::string id_string() const override;

  Result<ListNamespacesResponse> list_namespaces(ListNamespacesRequest request) const override;
  Result<DescribeNamespaceResponse> describe_namespace(
      DescribeNamespaceRequest request) const override;
  Result<CreateNamespaceResponse> create_namespace(CreateNamespaceRequest request) const override;
  Result<DropNamespaceResponse> drop_namespace(DropNamespaceRequest request) const override;
  Result<void> namespace_exists(NamespaceExistsRequest request) const override;
  Result<ListTablesResponse> list_tables(ListTablesRequest request) const override;
  Result<DescribeTableResponse> describe_table(DescribeTableRequest request) const override;
  Result<RegisterTableResponse> register_table(RegisterTableRequest request) const override;
  Result<void> table_exists(TableExistsRequest request) const override;
  Result<DropTableResponse> drop_table(DropTableRequest request) const override;
  Result<DeregisterTableResponse> deregister_table(DeregisterTableRequest request) const override;
  Result<CreateTableResponse> create_table(CreateTableRequest request,
                                           std::span<const uint8_t> data) const override;
  Result<DeclareTableResponse> declare_table(DeclareTableRequest request) const override;
  Result<ListTableVersionsResponse> list_table_versions(
      ListTableVersionsRequest request) const override;
  Result<CreateTableVersionResponse> create_table_version(
      CreateTableVersionRequest request) const override;
  Result<DescribeTableVersionResponse> describe_table_version(
      DescribeTableVersionRequest request) const override;
  Result<BatchDeleteTableVersionsResponse> batch_delete_table_versions(
      BatchDeleteTableVersionsRequest request) const override;

  // The table's location as describe_table answers it.
  Result<std::string> resolve_table_location(const Id& id) const;

  struct TableStatus {
    bool exists = false;
    bool deregistered = false;
    bool reserved = false;
    // A creation that never finished (see table_dir.h): no table, though the directory exists.
    bool unfinished = false;
  };
  TableStatus table_status(std::string_view name) const;

 private:
  bool versions_in_catalog() const { return p_.catalog && p_.table_version_storage_enabled; }
  // Every operation finds a table of the root through these two: the URI that create writes
  // to, and the store path that this URI names, so creation, lookup, listing and removal all
  // see one directory.
  std::string dir_table_uri(std::string_view name) const;
  Result<io::ObjectPath> dir_table_path(std::string_view name) const;
  // The store path of a full table location, which must lie strictly below the root and
  // outside the catalog.
  Result<io::ObjectPath> path_below_root(const std::string& uri) const;
  Result<std::vector<std::string>> list_directory_tables() const;
  // The store and path of a location below the root.
  Result<std::pair<std::shared_ptr<io::ObjectStore>, io::ObjectPath>> locate(
      std::string_view location) const;
  OpenOptions open_options() const;
  Result<std::shared_ptr<Dataset>> write_new_table(const std::string& uri,
                                                   std::span<const uint8_t> data,
                                                   bool manifest_mode) const;
  // Removes a table directory the catalog pointed at, unless it is the root, the catalog or the
  // directory of another catalog row.
  Result<void> remove_table_dir(const std::string& relative_location) const;
  // The directory of a root table in manifest mode ("<name>.torvo" when the listing fallback is
  // on, a generated name otherwise) as the catalog row stores it; InvalidInput when that name is
  // too long for a file system.
  Result<std::string> new_catalog_location(const std::vector<std::string>& levels,
                                           const std::string& name,
                                           const std::string& object_id) const;

  // `catalogued` is set when the catalog holds a row for the table, whatever else fails.
  Result<DescribeTableResponse> describe_table_in_catalog(const DescribeTableRequest& r,
                                                          bool& catalogued) const;

  Parts p_;
};

}  // namespace torvo::ns
