// Checking a transaction against those committed since its read version, and rebasing it on
// top of them.
//
//   TRY_ASSIGN(auto ctx, RebaseContext::create(reference, std::move(txn), affected_rows));
//   for (auto& [version, other] : concurrent)   // oldest first
//     TRY(ctx.check_against(*other, version));  // RetryableCommitConflict /
//     IncompatibleTransaction
//   TRY_ASSIGN(txn, std::move(ctx).finish(*newest));
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/scalar/sbbf.h"
#include "torvo/table/transaction.h"

namespace torvo::commit {

using table::Fragment;
using table::IndexMetadata;
using table::MergedGeneration;
using table::Transaction;

struct ReadVersionFragment {
  Fragment fragment;
  bool touched_concurrently = false;
};

class RebaseContext {
 public:
  Transaction transaction;
  std::vector<IndexMetadata> frag_reuse_conflicts;
  std::vector<MergedGeneration> concurrent_merged_generations;
  // Ordered by fragment id rather than hashed: the rebase walks read_version_fragments and
  // rewrites the deletions of the fragments both writers changed in that order, so a retried
  // commit reads and writes them in the same order every time. Both hold only the fragments one
  // transaction touches, where a lookup by tree costs no more than by hash.
  std::map<uint64_t, ReadVersionFragment> read_version_fragments;
  std::set<uint64_t> touched_fragment_ids;
  const RowAddrTreeMap* affected_row_addrs = nullptr;  // borrowed; null when not given
  // A Project that makes some column non-nullable: its null check holds only for the rows of
  // its read version, so any commit that may have added rows makes it retry.
  bool tightens_nullability = false;

  // `reference`: the handle the commit was called with (normally at the read version).
  static Result<RebaseContext> create(const Dataset& reference, Transaction transaction,
                                      const RowAddrTreeMap* affected_row_addrs);
  // One concurrent transaction, committed as `version`; checked oldest first.
  Result<void> check_against(const Transaction& other, uint64_t version);
  // The transaction to commit on top of `newest`.
  Result<Transaction> finish(const Dataset& newest) &&;
};

// The fragments the operation changes, by id.
std::vector<uint64_t> touched_fragment_ids(const table::Operation& operation);

// ---- predicates ----
std::vector<std::string> upserted_config_keys(const table::Operation& operation);
std::vector<std::string> deleted_config_keys(const table::Operation& operation);
bool config_changes_conflict(const table::Operation& a, const table::Operation& b);
// `committed`: the generations the concurrent transaction installed; `own`: the committing ones.
Result<void> check_merged_generations(const Transaction& committing, const Transaction& concurrent,
                                      uint64_t version,
                                      const std::vector<MergedGeneration>& committed,
                                      const std::vector<MergedGeneration>& own);

TorvoError incompatible_conflict_error(const Transaction& committing, const Transaction& concurrent,
                                       uint64_t version);
TorvoError retryable_conflict_error(const Transaction& committing, const Transaction& concurrent,
                                    uint64_t version);

// ---- inserted-keys filters ----
struct FilterIntersection {
  bool may_intersect = false;
  bool may_be_false_positive = false;
};
Result<FilterIntersection> filters_intersect(const table::KeyExistenceFilter& self,
                                             const table::KeyExistenceFilter& other);

// Collects the hashes of inserted keys in the bloom form merge insert records.
class InsertedKeysBuilder {
 public:
  static constexpr uint64_t kItems = 8192;
  static constexpr double kProbability = 0.00057;
  static Result<InsertedKeysBuilder> create(std::vector<int32_t> field_ids, uint64_t items = kItems,
                                            double probability = kProbability);
  void add_key_hash(uint64_t hash);
  table::KeyExistenceFilter finish() const;

 private:
  std::vector<int32_t> field_ids_;
  uint64_t items_ = 0;
  double probability_ = 0;
  index::Sbbf bloom_;
};

// XXH64 (seed 0) of a key's canonical bytes.
uint64_t key_hash(std::string_view canonical_bytes);
// The hash of the key of `row` in the key columns; none when the row adds no key (a null
// anywhere in it, or a type keys can't be made of).
std::optional<uint64_t> inserted_key_hash(std::span<const arrow::ArrayRef> key_columns,
                                          int64_t row);

}  // namespace torvo::commit
