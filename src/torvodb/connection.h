// Connecting to a database location: a local directory (created when missing) or a URL whose
// query may name an engine and carry store options.
//
//   auto conn = connect(ConnectRequest{.uri = "/data/store"});
//   if (!conn) ... conn.error().to_string()
//   conn->database->table_names({});
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvo/dataset/dataset.h"
#include "torvodb/database.h"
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

struct Connection {
  std::shared_ptr<ListingDatabase> database;
  std::shared_ptr<EmbeddingRegistry> embedding_registry;
};

Result<Connection> connect(ConnectRequest request);

// Creates a local database directory with its parents when it is missing ("file://" or
// "file:" prefixes are stripped first).
Result<void> ensure_database_directory(std::string_view location);

}  // namespace torvodb
