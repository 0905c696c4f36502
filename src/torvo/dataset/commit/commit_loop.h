// The optimistic commit of one transaction as the next version of an existing table.
//
//   TRY_ASSIGN(auto committed, run_commit_loop(*dataset, txn, build_config, options,
//                                              dataset->location().naming_scheme));
//   committed.manifest / committed.location
//
// Each attempt loads what other writers committed since the version it last saw, up to the
// newest version (newer_transactions), checks the transaction against each of those and
// rebases it, writes the transaction file, builds and completes the manifest of the version
// after the newest and has the commit handler create its file. Only "that version exists" is
// retried, after a random delay; every other failure ends the commit. Files written by failed
// attempts stay in the store, unreferenced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/commit/commit_settings.h"
#include "torvo/dataset/commit/manifest_builder.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/manifest.h"
#include "torvo/table/naming.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

namespace torvo::commit {

struct CommittedVersion {
  table::Manifest manifest;
  table::ManifestLocation location;
  std::vector<table::IndexMetadata> indices;
};

// Publishes a committed version's transaction (in its stored form) and manifest in `cache` (a
// table's metadata cache), where opening that version finds them.
void publish_commit(const TorvoCache& cache, table::pb::Transaction message,
                    const table::Manifest& manifest, const table::ManifestLocation& location);

// `dataset` is any version of the table; the transaction's read version picks the start.
// `affected_rows`: the rows the transaction changed, when the caller knows them.
Result<CommittedVersion> run_commit_loop(const Dataset& dataset,
                                         const table::Transaction& transaction,
                                         const ManifestWriteOptions& config,
                                         const CommitOptions& options,
                                         table::ManifestNamingScheme naming_scheme,
                                         const RowAddrTreeMap* affected_rows = nullptr);

}  // namespace torvo::commit
