// What other writers committed after a handle's version: each newer version's transaction, and
// a handle on the newest version.
//
//   TRY_ASSIGN(auto newer, newer_transactions(*dataset));
//   for (auto& [version, txn] : newer.transactions) ...   // ascending versions
//   dataset = newer.latest;                               // the handle itself when none is newer
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/transaction.h"

namespace torvo::commit {

struct NewerTransactions {
  std::shared_ptr<const Dataset> latest;
  std::vector<std::pair<uint64_t, std::shared_ptr<const table::Transaction>>> transactions;
};

// Every version from the handle's up to the newest the commit handler resolves is looked at:
// the newest is found by the handler (a listing, or the external store's record), not by
// probing upwards, so that versions a cleanup removed in between do not hide those above them.
// A removed version is still checked against when the session holds its transaction; otherwise
// nothing can tell what it did, and the call fails with RetryableCommitConflict (what a retry
// from the latest version settles) rather than skipping it.
//
// Manifests and transactions come through the session's caches. A newer version without a
// transaction is an Internal error, as is any load that fails.
Result<NewerTransactions> newer_transactions(const Dataset& dataset);

// The transaction that produced the handle's version, as a record; absent when none is recorded.
Result<std::shared_ptr<const table::Transaction>> read_transaction_record(const Dataset& dataset);

}  // namespace torvo::commit
