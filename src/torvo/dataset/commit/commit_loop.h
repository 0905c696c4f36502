// The optimistic commit of one transaction as the next version of an existing table.
//
//   TRY_ASSIGN(auto committed,
//              run_commit_loop(*dataset, txn, basic_transaction_rules(), write, options,
//                              dataset->location().naming_scheme));
//   committed.manifest / committed.location
//
// Each attempt loads what other writers committed since the version it last saw, checks the
// transaction against each of those and rebases it, writes the transaction file, builds the
// next manifest and has the commit handler create its file. Only "that version exists" is
// retried, after a random delay; every other failure ends the commit. Files written by failed
// attempts stay in the store, unreferenced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/commit/commit_settings.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/manifest.h"
#include "torvo/table/naming.h"
#include "torvo/table/proto/table.pb.h"
#include "torvo/table/records.h"

namespace torvo {

struct BuiltManifest {
  table::Manifest manifest;
  std::vector<table::IndexMetadata> indices;
};

// What the loop needs to know about the operations it commits.
struct TransactionRules {
  // Whether `mine` may still commit after `other` was committed at `other_version`:
  // RetryableCommitConflict or IncompatibleTransaction when it may not.
  std::function<Result<void>(const table::pb::Transaction& mine,
                             const table::pb::Transaction& other, uint64_t other_version)>
      check;
  // `mine` moved onto `latest`, after every check passed.
  std::function<Result<table::pb::Transaction>(table::pb::Transaction mine, const Dataset& latest)>
      rebase;
  // The next manifest after `previous` (null for a new table) with `indices` as its index list.
  std::function<Result<BuiltManifest>(
      const table::Manifest* previous, std::vector<table::IndexMetadata> indices,
      const table::pb::Transaction& transaction, const std::string& transaction_file,
      const ManifestWriteOptions& options)>
      build_manifest;
};

// Rules for appends and overwrites (the insert path); any other operation is refused.
const TransactionRules& basic_transaction_rules();

// "Append", "Overwrite", ... for messages.
std::string operation_name(const table::pb::Transaction& transaction);

struct CommittedVersion {
  table::Manifest manifest;
  table::ManifestLocation location;
  std::vector<table::IndexMetadata> indices;
};

// The versions after `dataset`'s, in ascending order, with the transaction each recorded
// (absent when it recorded none), and a handle on the newest of them (`dataset` itself when
// there is none).
struct ConcurrentCommits {
  std::shared_ptr<const Dataset> latest;
  std::vector<std::pair<uint64_t, std::optional<table::pb::Transaction>>> transactions;
};
Result<ConcurrentCommits> load_transactions_since(const Dataset& dataset);

// The index list `dataset`'s manifest file holds.
Result<std::vector<table::IndexMetadata>> load_index_list(const Dataset& dataset);

// Publishes a committed version's transaction and manifest in `dataset`'s metadata cache and
// its index list, when not empty, in the index cache.
void publish_commit(const Dataset& dataset, const table::pb::Transaction& transaction,
                    const CommittedVersion& committed);

// `dataset` is any version of the table; the transaction's read version picks the start.
Result<CommittedVersion> run_commit_loop(const Dataset& dataset,
                                         const table::pb::Transaction& transaction,
                                         const TransactionRules& rules,
                                         const ManifestWriteOptions& write,
                                         const CommitOptions& options,
                                         table::ManifestNamingScheme naming_scheme);

}  // namespace torvo
