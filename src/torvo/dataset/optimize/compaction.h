// Compaction: rewriting small or deletion-heavy fragments of one version into fewer, fuller ones
// and committing the result as one `Rewrite` version (after a `ReserveFragments` version that
// gives the new fragments their ids).
//
//   CompactionSettings settings;
//   settings.target_rows = 100'000;
//   TRY_ASSIGN(CompactionCounts counts, compact_dataset(dataset, settings));  // dataset moves on
//
// The stages are public for callers that run tasks themselves (a distributed compaction):
//   TRY_ASSIGN(RewritePlan plan, make_rewrite_plan(*dataset, settings));
//   TRY_ASSIGN(RewriteOutcome out, rewrite_compaction_task(dataset, plan.tasks[0], plan.options));
//   TRY_ASSIGN(auto counts, commit_rewrite_outcomes(dataset, {std::move(out)}, plan.options));
//
// Row identity: without stable row ids every task hands back the old addresses of the rows it
// rewrote, and the commit either remaps the scalar indexes at once or records the moves in the
// "__torvo_frag_reuse" entry (`defer_index_remap`). With stable row ids the rows keep their ids
// and their created/last-updated versions, and the indexes need nothing.
//
// Nothing a task writes is visible before the final commit; files of a failed compaction stay
// unreferenced.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/fragment.h"
#include "torvo/table/transaction.h"

namespace torvo::optimize {

enum class RewriteMode : uint8_t { kReencode = 0, kPreferBinaryCopy = 1, kRequireBinaryCopy = 2 };

struct CompactionSettings {
  // Fragments with fewer physical rows are merged; tasks gather at least this many live rows;
  // re-encoded files hold at most this many rows.
  uint64_t target_rows = 1024 * 1024;
  uint64_t max_rows_per_group = 1024;
  std::optional<uint64_t> max_bytes_per_file;  // unset: the write default (90 GiB)
  // A fragment whose share of deleted rows is above the threshold is rewritten even alone.
  bool materialize_deletions = true;
  float deletion_ratio_threshold = 0.1f;
  std::optional<uint64_t> max_concurrent_tasks;  // unset: the CPU thread count
  std::optional<uint64_t> batch_size;
  std::optional<uint64_t> copy_read_budget_bytes = 16 * 1024 * 1024;
  std::optional<uint64_t> source_fragment_cap;  // total source fragments of one plan
  std::shared_ptr<const table::TransactionProperties> transaction_properties;
  // Record the row moves in the fragment-reuse entry instead of remapping the indexes.
  bool defer_index_remap = false;
  bool allow_binary_copy = false;
  bool require_binary_copy = false;
  std::optional<RewriteMode> mode;

  // A threshold of 1 or more turns `materialize_deletions` off. Zero target rows or zero
  // concurrent tasks is InvalidInput: no new file could hold a row, or no task could run; so
  // are transaction properties that are not well-formed UTF-8.
  Result<void> validate();
  RewriteMode mode_in_force() const;
};

struct CompactionCounts {
  uint64_t fragments_replaced = 0;
  uint64_t fragments_written = 0;
  uint64_t files_replaced = 0;
  uint64_t files_written = 0;
  CompactionCounts& operator+=(const CompactionCounts& o);
  friend bool operator==(const CompactionCounts&, const CompactionCounts&) = default;
};

struct RewriteTask {
  std::vector<table::Fragment> fragments;  // consecutive in manifest order, never empty
};

struct RewritePlan {
  std::vector<RewriteTask> tasks;  // in manifest order of their first fragments
  CompactionSettings options;
};

// Reads only. `options` should be validated. One planner serves every compaction, so it is a
// function rather than an interface a caller could replace.
Result<RewritePlan> make_rewrite_plan(const std::shared_ptr<const Dataset>& dataset, const CompactionSettings& options);

// Splits a run of live-row counts into bins of at least `target` rows each; a short tail joins
// the bin before it. Returns the bin sizes (counts of consecutive entries).
std::vector<size_t> split_by_target(const std::vector<uint64_t>& live_rows, uint64_t target);

struct RewriteOutcome {
  std::vector<table::Fragment> new_fragments;     // ids not final: the commit reserves them
  std::vector<table::Fragment> source_fragments;  // with their row counts recorded
  // Without stable row ids: the old addresses of the rewritten rows, a 64-bit Roaring set in the
  // portable form (bucket count, then per bucket its high 32 bits and a portable bitmap).
  std::optional<std::string> row_addrs;
  CompactionCounts metrics;
  uint64_t read_version = 0;
};

// Re-encodes (or, where the mode allows and the files qualify, copies) one task's rows into new
// fragments. Writes only new, unreferenced files.
Result<RewriteOutcome> rewrite_compaction_task(const std::shared_ptr<const Dataset>& dataset,
                                               RewriteTask task, const CompactionSettings& options);

// The source fragments with physical row counts recorded, and deleted-row counts on their
// deletion files; `recount` counts both again even where they are recorded.
Result<std::vector<table::Fragment>> fill_fragment_stats(const std::shared_ptr<const Dataset>& dataset,
                                                         std::vector<table::Fragment> fragments,
                                                         bool recount);

// The portable 64-bit set form of ascending row addresses, and back. A damaged form is an IO
// error.
std::string encode_row_addrs(const std::vector<uint64_t>& ascending);
Result<std::vector<uint64_t>> decode_row_addrs(std::string_view bytes);

// Stable row ids and row versions of the rewritten rows, cut into the new fragments (the
// rewrite wrote exactly the non-deleted rows of `sources`, in order).
Result<void> carry_over_row_ids(const Dataset& dataset,
                                const std::vector<table::Fragment>& sources,
                                std::vector<table::Fragment>& new_fragments);
Result<void> carry_over_row_versions(const Dataset& dataset,
                                     const std::vector<table::Fragment>& sources,
                                     std::vector<table::Fragment>& new_fragments);

// Rewrites the dataset's indexes for moved rows: `mapping` takes every old address of the
// affected fragments to its new address or to none. Returns the indexes that were rewritten;
// indexes it drops are left out (their coverage no longer names live fragments). A callable
// rather than a factory of remappers: a compaction asks for one remap, with its whole mapping.
using AddressRemapper = std::function<Result<std::vector<table::RewrittenIndex>>(
    const Dataset& dataset, const std::map<uint64_t, std::optional<uint64_t>>& mapping,
    const std::vector<uint64_t>& affected_fragment_ids)>;

// The scalar-index remapper (dataset/index/remap.h); vector indexes are not remapped yet.
AddressRemapper default_address_remapper();

// Gives `fragments` fresh ids through a committed ReserveFragments version; `dataset` stays.
Result<void> reserve_new_fragment_ids(const Dataset& dataset,
                                      const std::vector<table::Fragment*>& fragments);

// Commits every outcome as one Rewrite version; `dataset` moves to it on success.
Result<CompactionCounts> commit_rewrite_outcomes(std::shared_ptr<Dataset>& dataset,
                                                 std::vector<RewriteOutcome> outcomes,
                                                 const CompactionSettings& options,
                                                 const AddressRemapper& remapper = {});

// Plans, rewrites (at most `max_concurrent_tasks` tasks at once) and commits. The first failing
// task abandons the rest and nothing is committed. With nothing to compact, nothing is written.
Result<CompactionCounts> compact_dataset(std::shared_ptr<Dataset>& dataset,
                                         CompactionSettings settings,
                                         const AddressRemapper& remapper = {});

}  // namespace torvo::optimize
