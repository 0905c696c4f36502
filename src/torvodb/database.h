// The database interface and the listing database: a directory whose entries named
// "<table>.torvo" are the tables. There is no catalogue file; only the root namespace exists.
//
//   auto conn = connect({.uri = "/data/store"});          // connection.h
//   conn->database->table_names({})                        // sorted names
//   table_uri(db, "spectra")                               // "/data/store/spectra.torvo"
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvo/dataset/dataset.h"
#include "torvo/dataset/write_params.h"
#include "torvo/encoding/version.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvodb/embedding_registry.h"
#include "torvodb/error.h"

namespace torvo::ns {
class Namespace;
}

namespace torvodb {

// Defaults for tables created through a database, from the connection's options.
struct NewTableConfig {
  std::optional<torvo::encoding::TorvoFileVersion> data_storage_version;
  std::optional<bool> enable_v2_manifest_paths;
  std::optional<bool> enable_stable_row_ids;

  std::string debug_string() const;
};

// How reads see other writers' commits: never (manual), after an interval, or at once.
struct ReadConsistency {
  enum class Mode : uint8_t { kManual, kEventual, kStrong };
  Mode mode = Mode::kManual;
  std::chrono::nanoseconds interval{0};  // kEventual only

  // No interval: manual; zero: strong; otherwise eventual.
  static ReadConsistency from_interval(std::optional<std::chrono::nanoseconds> interval);
};

struct TableNamesRequest {
  std::vector<std::string> namespace_path{};
  std::optional<std::string> start_after{};
  std::optional<uint32_t> limit{};
};

struct ListTablesRequest {
  std::optional<std::vector<std::string>> namespace_path{};
  std::optional<std::string> page_token{};
  std::optional<int32_t> limit{};
};

struct ListTablesResponse {
  std::vector<std::string> tables;
  std::optional<std::string> page_token;
};

// It carries no read parameters or index-cache size of its own: every table opened here reads
// through the database's session, whose caches would replace them anyway.
struct OpenTableRequest {
  std::string name{};
  std::vector<std::string> namespace_path{};
  // Taken unchanged when given; otherwise the table's place in the database.
  std::optional<std::string> location{};
  // Store options of this open; the database's options fill in the keys it does not set.
  // They are the only read setting taken: an open always shares the database's session, so a
  // cache size of the open's own would never reach the caches it reads through.
  std::map<std::string, std::string> storage_options{};
  // A namespace that may manage the table's versions. Unless `managed_versioning` says whether
  // it does, the namespace is asked (describe_table); a table it manages commits through it.
  std::shared_ptr<const torvo::ns::Namespace> namespace_client{};
  std::optional<bool> managed_versioning{};
};

// A new table that starts as a copy of another table's version (or tag), sharing its data
// files instead of copying them.
struct CloneTableRequest {
  std::string target_name{};
  std::vector<std::string> target_namespace{};
  std::string source_uri{};
  // At most one of the two; neither: the source's latest version.
  std::optional<uint64_t> source_version{};
  std::optional<std::string> source_tag{};
  // Only shallow clones are made.
  bool is_shallow = true;
  // Asked whether it manages the new table's versions, as an open with it is.
  std::shared_ptr<const torvo::ns::Namespace> namespace_client{};
};

class NativeTable;
class RecordBatchSource;

// What creating a table does when the table exists already.
struct TableCreationMode {
  enum class Kind : uint8_t { kCreate, kOpenExisting, kOverwrite };
  Kind kind = Kind::kCreate;
  // kOpenExisting: shapes the open request of the existing table.
  std::function<OpenTableRequest(OpenTableRequest)> on_open;

  static TableCreationMode create() { return {}; }
  static TableCreationMode overwrite() { return {Kind::kOverwrite, nullptr}; }
  static TableCreationMode open_existing(
      std::function<OpenTableRequest(OpenTableRequest)> callback = [](OpenTableRequest r) {
        return r;
      }) {
    return {Kind::kOpenExisting, std::move(callback)};
  }
};

struct TableCreationRequest {
  std::string name{};
  std::vector<std::string> namespace_path{};
  std::shared_ptr<const RecordBatchSource> data{};
  TableCreationMode mode{};
  std::optional<torvo::WriteParams> write_params{};
  std::optional<std::string> location{};
  // Kept by the new table; creating it never asks the namespace anything.
  std::shared_ptr<const torvo::ns::Namespace> namespace_client{};
};

struct ListNamespacesResponse {
  std::vector<std::string> namespaces;
  std::optional<std::string> page_token;
};

class Database {
 public:
  virtual ~Database() = default;
  virtual std::string debug_string() const = 0;
  virtual std::string to_string() const = 0;
  virtual const std::string& uri() const = 0;
  virtual ReadConsistency read_consistency() const = 0;
  virtual Result<ListNamespacesResponse> list_namespaces(
      const std::optional<std::vector<std::string>>& namespace_path) const = 0;
  virtual Result<void> create_namespace(const std::vector<std::string>& namespace_path) const = 0;
  virtual Result<void> drop_namespace(const std::vector<std::string>& namespace_path) const = 0;
  virtual Result<void> describe_namespace(const std::vector<std::string>& namespace_path) const = 0;
  virtual Result<std::vector<std::string>> table_names(const TableNamesRequest& request) const = 0;
  virtual Result<ListTablesResponse> list_tables(const ListTablesRequest& request) const = 0;
  virtual Result<void> rename_table(const std::string& current_name, const std::string& new_name,
                                    const std::vector<std::string>& current_namespace,
                                    const std::vector<std::string>& new_namespace) const = 0;
  virtual Result<void> drop_table(const std::string& name,
                                  const std::vector<std::string>& namespace_path) const = 0;
  virtual Result<void> drop_all_tables(const std::vector<std::string>& namespace_path) const = 0;
  // The tables come out as the native table rather than its operations (BaseTable, which it
  // converts to): the store front reads the native table's dataset holder for its
  // snapshots, and no operation of a table hands that out.
  virtual Result<std::shared_ptr<NativeTable>> open_table(
      const OpenTableRequest& request) const = 0;
  virtual Result<std::shared_ptr<NativeTable>> create_table(TableCreationRequest request) const = 0;
  virtual Result<std::shared_ptr<NativeTable>> clone_table(
      const CloneTableRequest& request) const = 0;
};

class ListingDatabase final : public Database {
 public:
  std::shared_ptr<torvo::io::ObjectStore> object_store;
  std::optional<std::string> query_string;
  std::string uri_;
  torvo::io::ObjectPath base_path;
  // Wraps the store of every table this database creates or opens (a mirroring store, say).
  // Connecting sets none.
  std::shared_ptr<torvo::io::ObjectStoreWrapper> store_wrapper;
  std::optional<std::chrono::nanoseconds> read_consistency_interval;
  std::map<std::string, std::string> storage_options;
  // Renews the storage options of every table this database creates or opens, in place of any
  // source the caller's own options carry. Connecting sets none.
  std::shared_ptr<torvo::io::StorageOptionsSource> storage_options_provider;
  NewTableConfig new_table_config;
  std::shared_ptr<torvo::Session> session;
  // The connection's embedding functions, handed to every table this database opens or makes.
  std::shared_ptr<const EmbeddingRegistry> embedding_registry;

  std::string debug_string() const override;
  // "ListingDatabase(uri=..., read_consistency_interval=None|<seconds>s)"
  std::string to_string() const override;
  const std::string& uri() const override { return uri_; }
  ReadConsistency read_consistency() const override;
  Result<ListNamespacesResponse> list_namespaces(
      const std::optional<std::vector<std::string>>& namespace_path) const override;
  Result<void> create_namespace(const std::vector<std::string>& namespace_path) const override;
  Result<void> drop_namespace(const std::vector<std::string>& namespace_path) const override;
  Result<void> describe_namespace(const std::vector<std::string>& namespace_path) const override;
  Result<std::vector<std::string>> table_names(const TableNamesRequest& request) const override;
  Result<ListTablesResponse> list_tables(const ListTablesRequest& request) const override;
  Result<void> rename_table(const std::string& current_name, const std::string& new_name,
                            const std::vector<std::string>& current_namespace,
                            const std::vector<std::string>& new_namespace) const override;
  Result<void> drop_table(const std::string& name,
                          const std::vector<std::string>& namespace_path) const override;
  Result<void> drop_all_tables(const std::vector<std::string>& namespace_path) const override;
  // Opens the table's latest version with the database's session, options and read
  // consistency; a missing table is TableNotFound.
  Result<std::shared_ptr<NativeTable>> open_table(const OpenTableRequest& request) const override;
  // Writes version 1 of a new table from the request's data (also when it has no rows), with
  // the connection's and the call's new-table settings. A store wrapper of the database is
  // refused beside one of the call's write parameters.
  Result<std::shared_ptr<NativeTable>> create_table(TableCreationRequest request) const override;
  // Commits the source's version as the first version of a new table of this database, which
  // reads the source's files, and opens it (without the database's session). A target that
  // exists already is TableAlreadyExists.
  Result<std::shared_ptr<NativeTable>> clone_table(const CloneTableRequest& request) const override;

  // Every listed table's name, sorted byte-wise.
  Result<std::vector<std::string>> list_table_names() const;
  // Whether the listing names the table `name`; a local directory answers by one look at the
  // table's entry rather than by reading the whole listing.
  Result<bool> is_listed(const std::string& name) const;
  // Removes the tables in order; the first failure ends it.
  Result<void> drop_tables(const std::vector<std::string>& names) const;
  // A new directory namespace over this database's URI, storage options and session
  // (namespace_client.cc).
  Result<std::shared_ptr<torvo::ns::Namespace>> namespace_client() const;
};

// Names of ASCII letters, digits, "_", "-" and "."; names of periods only, which read as
// directory references, are refused too.
Result<void> validate_table_name(const std::string& name);
// The table's location: the database URI, a separator, "<name>.torvo" and "?<query>" when the
// database has a query string.
Result<std::string> table_uri(const ListingDatabase& db, const std::string& name);
// The table a directory entry names, or nothing ("a.b.torvo" is table "a.b").
std::optional<std::string> table_name_of_entry(const std::string& entry);

}  // namespace torvodb
