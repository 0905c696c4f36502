// Building the next manifest of a table from the current one and a transaction.
//
//   ManifestWriteOptions config{.with_stable_row_ids = false};
//   TRY_ASSIGN(auto built, build_manifest(&current, current_indices, txn, txn_file, config));
//   // built.manifest.version == current.version + 1; built.indices is the new index list
//
// Pure: no I/O, nothing shared is changed; the first error ends the build with no partial result.
// The list operations the builder uses are public so that rebasing and tests can use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/index_list_cache.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/commit.h"
#include "torvo/table/manifest.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

namespace torvo::commit {

using table::Fragment;
using table::IndexMetadata;
using table::Manifest;
using table::Transaction;

struct ManifestWriteOptions {
  std::optional<table::DataStorageFormat> new_storage_format{};
  // No write sets it today: the write parameters name a storage version, which comes in as
  // new_storage_format. The switch stays for a builder's caller that asks only for the older or
  // the newer file form, and is honoured when new_storage_format is absent.
  std::optional<bool> legacy_format{};
  bool with_stable_row_ids = false;
  bool derive_feature_flags = true;
  bool skip_transaction_file = false;
  std::optional<std::chrono::system_clock::time_point> timestamp{};
  // Fragments without a live row (all rows deleted, as two concurrent deletes may leave one)
  // leave the next manifest when the commit completes it, as completing a manifest does: left
  // in, such a fragment has nothing to read and stays listed in every later version. Off, the
  // completion keeps the fragment list's length and order, as the statistics pass alone does.
  bool prune_empty_fragments = true;
};

struct BuiltManifest {
  Manifest manifest{};
  std::vector<IndexMetadata> indices{};
};

// `current` absent: a new table (only Overwrite, Merge and UpdateMemWalState can build one).
// Restore is refused here; restore_manifest serves it.
Result<BuiltManifest> build_manifest(const Manifest* current, std::vector<IndexMetadata> indices,
                                     const Transaction& transaction,
                                     const std::string& transaction_file,
                                     const ManifestWriteOptions& config);

// An earlier version as the next one: its manifest and index list as stored, with this commit's
// time and transaction file, and the larger of the two highest fragment ids.
Result<BuiltManifest> restore_manifest(const io::ObjectStore& store,
                                       const table::CommitHandler& handler,
                                       const io::ObjectPath& base, uint64_t version,
                                       const ManifestWriteOptions& config,
                                       const std::string& transaction_file,
                                       const Manifest& current);

// Nanoseconds since the epoch of the commit time (now when absent); earlier than the epoch fails.
Result<unsigned __int128> commit_timestamp_nanos(const ManifestWriteOptions& config);

// ---- fragment lists ----
// Fragments with id 0 take the counter's next values, in list order; other ids stay.
void assign_new_fragment_ids(std::vector<Fragment>& fragments, uint64_t& next_fragment_id);
void remove_fragments_by_id(std::vector<Fragment>& fragments, const std::vector<uint64_t>& ids);
// The last entry with an id wins.
void replace_fragments_by_id(std::vector<Fragment>& fragments,
                             const std::vector<Fragment>& updated);
// Kept fragments in order, each replaced by the first updated entry with its id.
std::vector<Fragment> carry_fragments_for_update(const std::vector<Fragment>& previous,
                                                 const std::vector<uint64_t>& removed,
                                                 const std::vector<Fragment>& updated);
void sort_fragments_by_id(std::vector<Fragment>& fragments);

// ---- row ids ----
// Hands fresh row ids from `next_row_id` to the rows of each fragment that have none.
Result<void> fill_row_id_sequences(uint64_t& next_row_id, std::vector<Fragment>& fragments);
// Ids of the fragments whose row-id sequence covers every row.
Result<std::vector<uint64_t>> ids_of_fully_sequenced_fragments(
    const std::vector<Fragment>& fragments);

// ---- index lists ----
void prune_index_list(std::vector<IndexMetadata>& indices, const std::vector<torvo::Field>& fields,
                      const std::vector<Fragment>& fragments);
void uncover_modified_fragments(std::vector<IndexMetadata>& indices,
                                const std::vector<Fragment>& fragments,
                                const std::vector<uint32_t>& modified_fields);
void cover_carried_over_fragments(std::vector<IndexMetadata>& indices,
                                  const std::vector<uint64_t>& new_ids,
                                  const std::vector<uint64_t>& replaced_ids,
                                  const std::vector<uint32_t>& fields);
// Zone maps and bloom filters: they find rows by fragment and offset, not by row id, so rows
// that move to other fragments under their old ids are lost to them.
bool index_finds_rows_by_address(const IndexMetadata& index);
Result<void> merge_mem_wal_generations(std::vector<IndexMetadata>& indices, uint64_t version,
                                       std::vector<table::MergedGeneration> generations);

// ---- rewrites ----
Result<void> replace_rewritten_fragments(std::vector<Fragment>& fragments,
                                         const std::vector<table::RewriteGroup>& groups,
                                         uint64_t& next_fragment_id, uint64_t version);
Result<RoaringBitmap> remap_bitmap_for_rewrite(const RoaringBitmap& bitmap,
                                               const std::vector<table::RewriteGroup>& groups);
Result<void> apply_rewritten_indices(std::vector<IndexMetadata>& indices,
                                     const std::vector<table::RewrittenIndex>& rewritten,
                                     const std::vector<table::RewriteGroup>& groups);
void remove_indices_named(std::vector<IndexMetadata>& indices, std::string_view name);

}  // namespace torvo::commit
