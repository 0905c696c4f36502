/*
 * Translates manifest build options into the settings the commit handler writes with, and renders
 * a cleanup age as text. A failure to get the commit timestamp is passed on to the caller.
 */
#include "torvo/dataset/commit/commit_settings.h"


#include <vector>

namespace torvo::commit {

Result<table::ManifestWriteConfig> manifest_write_config(const ManifestWriteOptions& config,
                                                         table::ManifestNamingScheme scheme) {
  table::ManifestWriteConfig out;
  out.auto_set_feature_flags = config.derive_feature_flags;
  out.use_stable_row_ids = config.with_stable_row_ids;
  out.skip_transaction_file = config.skip_transaction_file;
  TRY_ASSIGN(out.timestamp_nanos, commit_timestamp_nanos(config));
  out.naming_scheme = scheme;
  return out;
}

std::string format_cleanup_duration(uint64_t seconds, uint32_t nanos) {
  // Whole seconds in `nanos` are carried first, so 1 s with 1500000000 ns reads "2s 500ms".
  seconds += nanos / 1000000000u;
  nanos %= 1000000000u;
  if (seconds == 0 && nanos == 0) return "0s";
  std::vector<std::string> items;
  auto add = [&](uint64_t n, std::string_view one, std::string_view many) {
    if (n != 0) items.push_back(std::to_string(n).append(n > 1 ? many : one));
  };
  // A year is 365.25 days and a month 30.44: 400 days leave 3002400 s after the year, then one
  // month and 372384 s, giving "1year 1month 4days 7h 26m 24s".
  uint64_t r = seconds;
  add(r / 31557600, "year", "years");
  r %= 31557600;
  add(r / 2630016, "month", "months");
  r %= 2630016;
  add(r / 86400, "day", "days");
  r %= 86400;
  add(r / 3600, "h", "h");
  add((r % 3600) / 60, "m", "m");
  add(r % 60, "s", "s");
  add(nanos / 1000000, "ms", "ms");
  add((nanos / 1000) % 1000, "us", "us");
  add(nanos % 1000, "ns", "ns");
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ' ';
    joined += item;
  }
  return joined;
}

}  // namespace torvo::commit
