// Settings every commit path takes: how often to retry and whether to clean up afterwards
// (CommitOptions). How the new manifest is built and stamped is set by ManifestWriteOptions.
//
//   CommitOptions options;                 // 20 retries, automatic cleanup on
//   TRY_ASSIGN(auto write, manifest_write_config(build_config, ManifestNamingScheme::V2));
#pragma once

#include <cstdint>
#include <string>

#include "torvo/core/error.h"
#include "torvo/dataset/commit/manifest_builder.h"
#include "torvo/table/commit.h"
#include "torvo/table/naming.h"

namespace torvo::commit {

struct CommitOptions {
  // The commit loop makes at most max(retry_limit, 1) attempts; 0 with an overwrite is a
  // single attempt that does not look at concurrent commits. A detached commit draws at most
  // this many version numbers.
  uint32_t retry_limit = 20;
  bool skip_auto_cleanup = false;
};

// Versions with the top bit set are detached: never the latest, named "d<version>.manifest".
inline bool version_is_detached(uint64_t version) { return table::is_detached_version(version); }

// How the handler writes a manifest built under `config`.
Result<table::ManifestWriteConfig> manifest_write_config(const ManifestWriteOptions& config,
                                                         table::ManifestNamingScheme scheme);

// The text form of a cleanup age, as stored in "torvo.auto_cleanup.older_than": "14days",
// "1h 30m", "1s 500ms", "0s".
std::string format_cleanup_duration(uint64_t seconds, uint32_t nanos);

}  // namespace torvo::commit
