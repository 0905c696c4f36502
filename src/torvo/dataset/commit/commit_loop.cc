#include "torvo/dataset/commit/commit_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "torvo/core/settings.h"
#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/commit/completion.h"
#include "torvo/dataset/commit/conflict.h"
#include "torvo/dataset/commit/newer_transactions.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/table/deletion.h"
#include "torvo/table/naming.h"

namespace torvo::commit {
namespace {

// The files in the table's own directory that `next` names and `previous` (the version it is
// built on) does not: what a cleanup could have taken as unreferenced before this commit. Both
// lists are in id order, so one walk pairs a fragment with its former self. Files under other
// bases are another directory's and left out. An index's files are those its entry lists (the
// writer's record, or the listing made for the commit for an entry that came without one); a
// system index lists none, but a fragment-reuse entry may keep its details in a file.
std::vector<io::ObjectPath> files_added(const io::ObjectPath& base, const table::Manifest& previous,
                                        const std::vector<table::IndexMetadata>& previous_indices,
                                        const table::Manifest& next,
                                        const std::vector<table::IndexMetadata>& next_indices) {
  std::vector<io::ObjectPath> out;
  const auto& before = *previous.fragments;
  size_t at = 0;
  for (const auto& f : *next.fragments) {
    while (at < before.size() && before[at].id < f.id) ++at;
    const table::Fragment* old =
        at < before.size() && before[at].id == f.id ? &before[at] : nullptr;
    for (const auto& file : f.files) {
      if (file.base_id) continue;
      const bool kept =
          old && std::any_of(old->files.begin(), old->files.end(), [&](const auto& o) {
            return o.path == file.path && o.base_id == file.base_id;
          });
      if (!kept) out.push_back(base.child(table::kDataDir).child(file.path));
    }
    if (f.deletion_file && !f.deletion_file->base_id &&
        !(old && old->deletion_file == f.deletion_file)) {
      out.push_back(table::deletion_file_path(base, f.id, *f.deletion_file));
    }
  }
  for (const auto& index : next_indices) {
    if (index.base_id) continue;
    const bool kept =
        std::any_of(previous_indices.begin(), previous_indices.end(),
                    [&](const table::IndexMetadata& o) { return o.uuid == index.uuid; });
    if (kept) continue;
    const io::ObjectPath dir =
        base.child(table::kIndicesDir).child(table::uuid_to_string(index.uuid));
    if (index.files) {
      for (const auto& file : *index.files) out.push_back(dir.child(file.path));
    } else if (auto details = frag_reuse_details_file(index)) {
      out.push_back(dir.child(*details));
    }
  }
  if (next.transaction_file && !next.transaction_file->empty()) {
    out.push_back(base.child(table::kTransactionsDir).child(*next.transaction_file));
  }
  return out;
}

}  // namespace

void publish_commit(const TorvoCache& cache, table::pb::Transaction message,
                    const table::Manifest& manifest, const table::ManifestLocation& location) {
  cache.insert(TransactionKey{manifest.version}.key_text(),
               std::make_shared<const CachedTransaction>(CachedTransaction{std::move(message)}));
  cache.insert_keyed(ManifestKey{location.version, location.e_tag},
                     std::make_shared<const table::Manifest>(manifest));
}

Result<CommittedVersion> run_commit_loop(const Dataset& dataset,
                                         const table::Transaction& transaction,
                                         const ManifestWriteOptions& config,
                                         const CommitOptions& options,
                                         table::ManifestNamingScheme naming_scheme,
                                         const RowAddrTreeMap* affected_rows) {
  // The store and the commit handler are the dataset's own: the caller opens the dataset
  // through the commit's store, so one handle carries both for every attempt.
  TRY(table::check_transaction_text(transaction));
  uint64_t target_version = transaction.read_version + 1;
  const auto given = std::make_shared<const Dataset>(dataset);
  const bool single_attempt_overwrite =
      transaction.as<table::op::Overwrite>() && options.retry_limit == 0;
  std::shared_ptr<const Dataset> working = given;
  if (dataset.version() != transaction.read_version &&
      (transaction.read_version != 0 || single_attempt_overwrite)) {
    TRY_ASSIGN(working, dataset.checkout_version(transaction.read_version));
  }
  table::Transaction txn = transaction;
  const uint32_t max_attempts = std::max<uint32_t>(options.retry_limit, 1);
  SlotBackoff delay;
  const auto started = std::chrono::steady_clock::now();

  while (delay.attempt() < max_attempts) {
    if (single_attempt_overwrite) {
      // Its one attempt still lands only above the newest version: a number that a cleanup
      // freed below the newest is never taken.
      TRY_ASSIGN(auto newest, working->guarded_commit_handler().resolve_latest_location(
                                  working->base(), *working->store()));
      if (newest.version > working->version()) break;
    } else {
      TRY_ASSIGN(NewerTransactions concurrent, newer_transactions(*working));
      working = concurrent.latest;
      TRY_ASSIGN(RebaseContext rebase, RebaseContext::create(*given, txn, affected_rows));
      for (const auto& [version, other] : concurrent.transactions) {
        TRY(rebase.check_against(*other, version));
      }
      TRY_ASSIGN(txn, std::move(rebase).finish(*working));
    }
    // One stored form of the transaction serves its file, the manifest and the cache.
    // Refused before anything is written, so a refused commit leaves no file behind. A base
    // that is itself detached counts too: its successor is detached, or wraps past 2^64-1.
    if (version_is_detached(working->version()) || version_is_detached(working->version() + 1)) {
      return fail(TorvoError::internal(
          "more than 2^65 versions have been created and so regular version numbers are "
          "appearing as 'detached' versions."));
    }
    target_version = working->version() + 1;
    auto message = table::transaction_to_protobuf(txn);
    std::string transaction_file;
    if (!config.skip_transaction_file) {
      TRY_ASSIGN(transaction_file,
                 table::write_transaction_file(*working->store(), working->base(), message));
    }
    BuiltManifest built;
    // Loaded for every operation, a restore too: one read of the version's index list, which
    // keeps the branches below alike.
    TRY_ASSIGN(IndexList indices, load_indices(*working));
    if (const auto* restore = txn.as<table::op::Restore>()) {
      TRY_ASSIGN(built, restore_manifest(*working->store(), working->guarded_commit_handler(),
                                         working->base(), restore->version, config,
                                         transaction_file, working->manifest()));
    } else {
      TRY_ASSIGN(built,
                 build_manifest(&working->manifest(), *indices, txn, transaction_file, config));
    }
    built.manifest.version = target_version;
    TRY(complete_fragment_metadata(*working, built.manifest, !working->manifest().writer_version,
                                   config.prune_empty_fragments));
    TRY(repair_duplicate_field_ids(built.manifest));
    TRY(check_data_storage_version(built.manifest));
    TRY(refresh_index_metadata(*working, built.indices, dsindex::recompute_index_coverage));
    TRY_ASSIGN(auto write, manifest_write_config(config, naming_scheme));
    write.added_files =
        files_added(working->base(), working->manifest(), *indices, built.manifest, built.indices);
    // Entries of index formats this engine cannot read pass through unchanged, unless the
    // commit replaces the table (an overwrite, a restore) or removes them by name: dropping
    // them would lose a newer writer's index at this engine's next write. They are added after
    // the coverage refresh and the added files, which would read them as this commit's own.
    if (!txn.as<table::op::Overwrite>() && !txn.as<table::op::Restore>()) {
      TRY_ASSIGN(IndexList unreadable, load_unreadable_indices(*working));
      const auto* create = txn.as<table::op::CreateIndex>();
      for (const auto& entry : *unreadable) {
        const bool removed =
            create &&
            std::any_of(create->removed_indices.begin(), create->removed_indices.end(),
                        [&](const table::IndexMetadata& r) { return r.uuid == entry.uuid; });
        if (!removed) built.indices.push_back(entry);
      }
    }
    const auto* index_list = built.indices.empty() ? nullptr : &built.indices;
    auto location =
        table::write_manifest_version(working->guarded_commit_handler(), *working->store(),
                                      working->base(), built.manifest, index_list, &message, write);
    if (location) {
      CommittedVersion committed{std::move(built.manifest), std::move(*location),
                                 std::move(built.indices)};
      publish_commit(working->metadata_cache(), std::move(message), committed.manifest,
                     committed.location);
      // The new index list too, so the next reader of this version's indexes needs no read. A
      // version without indexes gets no entry: its manifest has no index section, and reading
      // its list is answered without a read. It goes where the index-list reader looks, the
      // index cache, with the rest of what the indexes keep.
      if (!committed.indices.empty()) {
        cache_index_list(working->index_cache(), committed.manifest.version, committed.indices);
      }
      if (!options.skip_auto_cleanup) {
        // Run from the new version, which the cleanup keeps with every newer one: run from the
        // version the commit was built on, each cleanup would keep one version more. Its
        // failures never undo a commit.
        const auto committed_handle = working->with_manifest(
            std::make_shared<const table::Manifest>(committed.manifest), committed.location);
        auto_cleanup_hook(*committed_handle, committed.manifest);
      }
      return committed;
    }
    if (location.error().kind() != TorvoErrorKind::kCommitConflict) {
      return fail(std::move(location).error());
    }
    if (delay.attempt() == 0) {
      // The delay unit: 1.1 times how long the first attempt took, and at least 1 ms: with a
      // unit of 0 every delay would be 0 and fast writers would collide until out of attempts.
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
      uint64_t unit =
          std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(elapsed, 0)) * 11 / 10, 1);
      // A first attempt of 49 days or more gives the longest unit, not one wrapped to a few ms.
      delay.set_unit(static_cast<uint32_t>(std::min<uint64_t>(unit, UINT32_MAX)));
    }
    if (delay.attempt() + 1 >= max_attempts) break;
    // The commit runs on the caller's thread, so the back-off waits there.
    std::this_thread::sleep_for(delay.next_delay());
  }
  return fail(TorvoError::commit_conflict(
      target_version,
      fmt::format("Failed to commit the transaction after {} retries.", options.retry_limit)));
}

}  // namespace torvo::commit
