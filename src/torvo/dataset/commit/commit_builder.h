// Committing a finished transaction to a table given by its URI or as an open dataset.
//
//   CommitBuilder builder("memory:///t");            // or CommitBuilder(dataset)
//   builder.session = session;
//   builder.commit_options.retry_limit = 5;
//   TRY_ASSIGN(std::shared_ptr<Dataset> committed, std::move(builder).execute(std::move(txn)));
//
// A table that does not exist yet gets its first version (overwrites and clones only);
// `detached` makes a version outside the table's history; everything else goes through the
// commit loop. The dataset given as destination is never changed: the result is a new handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/commit/commit_loop.h"
#include "torvo/dataset/commit/commit_settings.h"
#include "torvo/dataset/commit/manifest_builder.h"
#include "torvo/dataset/dataset.h"
#include "torvo/encoding/version.h"
#include "torvo/table/transaction.h"

namespace torvo::commit {

// Whether the operation fits the table it is committed to (`manifest` null: a new table).
Result<void> check_operation_fits(const table::Manifest* manifest,
                                  const table::Operation& operation);

// The first version of a table (for a clone: the cloned version, under its number); a lost
// race to create it is DatasetAlreadyExists. The transaction and manifest are published in
// `metadata_cache`; `registry` resolves a clone's source.
Result<CommittedVersion> commit_first_version(
    const io::ObjectStore& store, const table::CommitHandler& handler, const io::ObjectPath& base,
    const table::Transaction& transaction, const ManifestWriteOptions& config,
    const TorvoCache& metadata_cache, const io::ObjectStoreRegistry& registry,
    table::ManifestNamingScheme naming_scheme);

// A version with a random number whose top bit is set; never the table's latest.
Result<CommittedVersion> commit_detached_version(const Dataset& dataset,
                                                 const table::Transaction& transaction,
                                                 const ManifestWriteOptions& config,
                                                 const CommitOptions& options);

struct CommitBuilder {
  explicit CommitBuilder(std::string uri) : destination(std::move(uri)) {}
  explicit CommitBuilder(std::shared_ptr<const Dataset> dataset)
      : destination(std::move(dataset)) {}

  std::variant<std::string, std::shared_ptr<const Dataset>> destination;
  std::shared_ptr<Session> session;
  // URI destinations only: a handler and store of the caller's choice.
  std::shared_ptr<const table::CommitHandler> commit_handler;
  std::shared_ptr<io::ObjectStore> store;
  std::optional<io::ObjectStoreParams> store_params;
  bool enable_v2_manifest_paths = true;
  std::optional<bool> enable_stable_row_ids;
  std::optional<encoding::TorvoFileVersion> data_storage_version;
  bool detached = false;
  // The commit may only make the table's first version: a table that exists by then (another
  // writer created it meanwhile) is DatasetAlreadyExists instead of being replaced.
  bool require_new_table = false;
  CommitOptions commit_options;
  // The rows the transaction changed, for the conflict checks; borrowed.
  const RowAddrTreeMap* affected_rows = nullptr;

  Result<std::shared_ptr<Dataset>> execute(table::Transaction transaction) &&;
};

}  // namespace torvo::commit
