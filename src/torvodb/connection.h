// Connecting to a database location: a local directory (created when missing) or a URL whose
// query may name an engine and carry store options.
//
//   auto conn = connect(ConnectRequest{.uri = "/data/store"});
//   if (!conn) ... conn.error().to_string()
//   conn->database->table_names({});
//   conn->create_table({.table = {.name = "docs", .data = rows},
//                       .embeddings = {{{"text", std::nullopt, "minilm"}, minilm}}});
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvo/dataset/dataset.h"
#include "torvodb/database.h"
#include "torvodb/embedding.h"
#include "torvodb/embedding_registry.h"
#include "torvodb/error.h"

namespace torvodb {

struct ConnectRequest {
  std::string uri{};
  std::optional<std::chrono::nanoseconds> read_consistency_interval{};
  // "new_table_data_storage_version", "new_table_enable_v2_manifest_paths" and
  // "new_table_enable_stable_row_ids" configure new tables; the rest configure the store.
  std::map<std::string, std::string> storage_options{};
  std::shared_ptr<torvo::Session> session{};
  std::shared_ptr<EmbeddingRegistry> embedding_registry{};
};

// A new table made through a connection, with embedding columns computed by the given
// functions from the data's columns.
struct CreateTableRequest {
  // What the database's table creation is given; its data is the caller's rows.
  TableCreationRequest table{};
  EmbeddingList embeddings{};
};

struct Connection {
  std::shared_ptr<ListingDatabase> database;
  std::shared_ptr<EmbeddingRegistry> embedding_registry;

  // Creates the table with the data's fields followed by one column per embedding, whose
  // values are computed from the data's rows, and stores the column definitions in its schema
  // (one physical column per data field, then the embeddings; the data's own schema metadata is
  // not kept), so that later adds through a registry holding the functions compute them too.
  Result<std::shared_ptr<NativeTable>> create_table(CreateTableRequest request) const;
};

Result<Connection> connect(ConnectRequest request);

// Creates the local database directory with its parents when it is missing: `directory` is the
// store path that the file store resolved `location` to; a failure is a CreateDir error naming
// `location`.
Result<void> ensure_database_directory(std::string_view location,
                                       const torvo::io::ObjectPath& directory);

}  // namespace torvodb
