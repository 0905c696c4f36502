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

// Manifests and transactions come through the session's caches. A newer version without a
// transaction is an Internal error, as is any load that fails.
Result<NewerTransactions> newer_transactions(const Dataset& dataset);

// The transaction that produced the handle's version, as a record; absent when none is recorded.
Result<std::shared_ptr<const table::Transaction>> read_transaction_record(const Dataset& dataset);

}  // namespace torvo::commit
