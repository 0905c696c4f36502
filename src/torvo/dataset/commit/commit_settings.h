// Settings every commit path takes: how often to retry and whether to clean up afterwards
// (CommitOptions), and how the new manifest is stamped (ManifestWriteOptions).
//
//   CommitOptions options;                 // 20 retries, automatic cleanup on
//   ManifestWriteOptions write;            // feature flags derived, transaction file written
//   auto config = write.write_config(ManifestNamingScheme::V2);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "torvo/core/error.h"
#include "torvo/table/commit.h"
#include "torvo/table/manifest.h"
#include "torvo/table/naming.h"

namespace torvo {

struct CommitOptions {
  // The commit loop makes at most max(max_retries, 1) attempts; 0 with an overwrite is a
  // single attempt that does not look at concurrent commits.
  uint32_t max_retries = 20;
  bool skip_auto_cleanup = false;
};

struct ManifestWriteOptions {
  std::optional<table::DataStorageFormat> new_storage_format;
  // Absent: the time the manifest is written.
  std::optional<unsigned __int128> timestamp_nanos;
  bool derive_feature_flags = true;
  bool with_stable_row_ids = false;
  // No transaction file; the manifest records none.
  bool skip_transaction_file = false;
  // Drop fragments without live rows from the next manifest. Off by default: deletes and
  // rebases already list wholly deleted fragments as removed.
  bool prune_empty_fragments = false;

  table::ManifestWriteConfig write_config(table::ManifestNamingScheme scheme) const;
};

// Versions with the top bit set are detached: never the latest, named "d<version>.manifest".
inline bool version_is_detached(uint64_t version) { return table::is_detached_version(version); }

// The text form of a cleanup age, as stored in "torvo.auto_cleanup.older_than": "14days",
// "1h 30m", "1s 500ms", "0s".
std::string format_cleanup_duration(uint64_t seconds, uint32_t nanos);

}  // namespace torvo
