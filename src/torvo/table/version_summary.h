// What a table version holds, read from its manifest alone: the version, its commit time as a
// UTC date-time, and seven counts over its fragments and files, each as decimal text.
//
//   VersionSummary s = manifest_summary(manifest);
//   s.metadata.at("total_rows");   // "1980"
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "torvo/table/manifest.h"
#include "torvo/table/manifest_utils.h"

namespace torvo::table {

// A calendar date, the second of that day and the nanoseconds of that second, in UTC.
struct UtcDateTime {
  std::chrono::sys_days date{};
  uint32_t second_of_day = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

struct VersionSummary {
  uint64_t version = 0;
  UtcDateTime timestamp{};
  std::map<std::string, std::string> metadata{};
};

// The commit time of a count of nanoseconds since the epoch; a time whose date lies outside
// years -262143..262142 is the epoch itself.
UtcDateTime utc_date_time_of_nanos(unsigned __int128 nanos);

// The counts of one pass over the fragments. A fragment that does not record its physical rows,
// or whose deletion file does not record its count, adds nothing to "total_rows".
ManifestSummary summarize_fragments(const Manifest& manifest);

VersionSummary manifest_summary(const Manifest& manifest);

}  // namespace torvo::table
