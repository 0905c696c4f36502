// Removing old versions of a table branch and every file only they referenced.
//
//   CleanupOptions options;
//   options.cutoff_version = 5;            // versions below 5 are old (and below the handle's)
//   TRY_ASSIGN(CleanupStats stats, cleanup_old_versions(dataset, options));
//
// The handle's version and newer ones, tagged versions, and files that branches made from this
// one still use are always kept. Automatic cleanup after a commit reads its settings from the
// manifest's configuration ("torvo.auto_cleanup.*").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/manifest.h"

namespace torvo {

// The steps of a cleanup take the dataset and these options as two arguments rather than one
// job record holding both: neither changes while the cleanup runs, so a record would only pass
// the same two along.
struct CleanupOptions {
  std::optional<uint64_t> cutoff_version;
  std::optional<std::chrono::system_clock::time_point> cutoff_time;
  bool remove_recent_files = false;
  bool error_if_tagged_old_versions = true;
  bool include_referenced_branches = false;
  std::optional<uint64_t> delete_rate_limit;  // deletions per second, at least 1
  // The caller has made sure that no write to the table is under way: every data file that no
  // version names goes, however new (what a writer killed before its commit left). Other files
  // keep the rules above.
  bool no_write_in_flight = false;

  // Cleanup "delete_rate_limit must be greater than 0, got 0" for 0.
  Result<void> set_delete_rate_limit(uint64_t n);
};

struct CleanupStats {
  uint64_t removed_bytes = 0;
  uint64_t removed_versions = 0;
  uint64_t removed_data_files = 0;
  uint64_t removed_transaction_files = 0;
  uint64_t removed_index_files = 0;
  uint64_t removed_deletion_files = 0;
  CleanupStats& operator+=(const CleanupStats& o);
};

// Paths relative to the table's directory ("data/x.torvo", "_deletions/3-7-42.bin", ...) and
// index UUIDs.
struct FileReferences {
  std::unordered_set<std::string> data_files;
  std::unordered_set<std::string> deletion_files;
  std::unordered_set<std::string> transaction_files;
  std::unordered_set<std::string> index_ids;
};

struct VersionSurvey {
  std::map<std::string, uint64_t> removable_manifests;  // manifest path -> version
  FileReferences kept_files;
  FileReferences removable_files;
  std::set<uint64_t> removable_tagged_versions;
  std::optional<std::chrono::system_clock::time_point> earliest_kept_time;
  std::set<uint64_t> versions;  // every version the survey read
};

// Whether a version is old under the options, for a handle at `current`.
bool is_old_version(const CleanupOptions& options, uint64_t current, uint64_t version,
                    std::optional<std::chrono::system_clock::time_point> committed);

// Branches made from this one, by name, with the version of this branch each leaves from:
// those whose lineage extends this branch's and whose version the options call old, in
// descending order of lineage.
using ReferencedBranches = std::vector<std::pair<std::string, uint64_t>>;
Result<ReferencedBranches> find_referenced_branches(const Dataset& dataset,
                                                    const CleanupOptions& options);
// Moves every file of this table that a referenced branch's manifests still name to the kept
// side, and keeps the version such a branch left from.
Result<void> keep_branch_referenced_files(const Dataset& dataset, VersionSurvey& survey,
                                          const ReferencedBranches& referenced);

Result<VersionSurvey> survey_manifests(const Dataset& dataset, const CleanupOptions& options,
                                       const std::set<uint64_t>& tagged_versions);
Result<CleanupStats> remove_unreferenced_files(const Dataset& dataset,
                                               const CleanupOptions& options, VersionSurvey survey);
Result<CleanupStats> cleanup_old_versions(const Dataset& dataset, CleanupOptions options);

// The options the manifest's settings ask for at this version; absent when it is not due.
Result<std::optional<CleanupOptions>> auto_cleanup_options(const Dataset& dataset,
                                                           const table::Manifest& manifest);
// Runs the automatic cleanup a committed version is due for. Its errors never reach the commit.
void auto_cleanup_hook(const Dataset& dataset);
// The same after a commit: `manifest` is the new version's, and the cleanup runs from
// `dataset`, the handle of that new version, which it keeps like every newer one.
void auto_cleanup_hook(const Dataset& dataset, const table::Manifest& manifest);

// "14days", "1h 30min", "0" ...
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace torvo
