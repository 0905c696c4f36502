// The catalog of a directory namespace in manifest mode: the table `__manifest` under the root,
// one row per child namespace, table and recorded table version, keyed by object id.
//
// All reads go through the catalog's one shared handle, brought to the latest committed version
// first; writes commit against a snapshot of it and then install the version they made (never
// an older one). No lock is held across a write: concurrent writers meet in the table's commits.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/dataset/dataset.h"
#include "torvo/namespace/requests.h"

namespace torvo::ns {

enum class CatalogObjectType : uint8_t { kNamespace, kTable, kTableVersion };
std::string_view object_type_text(CatalogObjectType type);

struct CatalogRow {
  std::string object_id;
  CatalogObjectType object_type = CatalogObjectType::kTable;
  std::optional<std::string> location;
  std::optional<std::string> metadata;
};

struct CatalogTableEntry {
  std::vector<std::string> namespace_;
  std::string name;
  std::string location;
};

// The catalog's Arrow schema: object_id (the primary key), object_type, location, metadata,
// base_objects.
arrow::SchemaRef catalog_schema();

// Turns the failure of a catalog write into what the namespace reports: commit conflicts and
// contention become coded namespace failures, anything else IO "<context>: <debug text>".
TorvoError map_catalog_write_error(const TorvoError& error, std::string_view context,
                                   Location loc = Location::current());

struct CatalogOptions {
  std::string root;
  std::optional<TextMap> storage_options;
  std::shared_ptr<Session> session;
  std::optional<uint32_t> commit_retries;
  bool optimize_after_write = true;
  bool table_version_storage_enabled = false;
};

class ManifestCatalog {
 public:
  // Opens the catalog under the root, creating it when there is none. A catalog that exists but
  // cannot be opened is an error.
  static Result<std::shared_ptr<ManifestCatalog>> open(CatalogOptions options);

  const std::string& root() const { return options_.root; }
  std::string uri() const;

  // The held dataset at the latest committed version.
  Result<std::shared_ptr<Dataset>> current() const;
  // Replaces the held dataset when `dataset` is newer.
  void install(std::shared_ptr<Dataset> dataset) const;

  // Every row that passes `filter`, the given columns in one batch.
  Result<arrow::RecordBatch> query(const std::string& filter,
                                   std::vector<std::string> columns) const;
  Result<uint64_t> count(const std::string& filter) const;
  // True when some row has exactly this object id, whatever its type.
  Result<bool> contains_object(std::string_view object_id) const;
  Result<std::optional<CatalogTableEntry>> find_table(std::string_view object_id) const;

  // Adds rows whose object ids are new to the catalog, as one commit. An id already present
  // (before the commit or committed concurrently) fails the whole write and leaves no row.
  Result<void> insert_rows(std::vector<CatalogRow> rows) const;
  // Deletes the rows that pass `filter` (10 retries, 30 s); answers the rows removed.
  Result<uint64_t> delete_rows(const std::string& filter, std::string_view context) const;
  Result<void> delete_object(std::string_view object_id) const;

  // Maintenance after each write; failures are the caller's to drop.
  Result<void> optimize() const;

 private:
  ManifestCatalog(CatalogOptions options, std::shared_ptr<Dataset> dataset)
      : options_(std::move(options)), dataset_(std::move(dataset)) {}
  Result<void> refresh() const;
  static Result<std::shared_ptr<Dataset>> upgrade(std::shared_ptr<Dataset> dataset,
                                                  bool table_version_storage_enabled);

  CatalogOptions options_;
  mutable std::shared_mutex mu_;
  mutable std::shared_ptr<Dataset> dataset_;  // guarded by mu_
};

}  // namespace torvo::ns
