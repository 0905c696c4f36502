#include "torvo/dataset/commit/commit_settings.h"

#include <fmt/format.h>

#include <vector>

namespace torvo {

table::ManifestWriteConfig ManifestWriteOptions::write_config(
    table::ManifestNamingScheme scheme) const {
  table::ManifestWriteConfig config;
  config.auto_set_feature_flags = derive_feature_flags;
  config.use_stable_row_ids = with_stable_row_ids;
  config.skip_transaction_file = skip_transaction_file;
  config.timestamp_nanos = timestamp_nanos;
  config.naming_scheme = scheme;
  return config;
}

std::string format_cleanup_duration(uint64_t seconds, uint32_t nanos) {
  seconds += nanos / 1000000000u;
  nanos %= 1000000000u;
  if (seconds == 0 && nanos == 0) return "0s";
  std::vector<std::string> items;
  auto add = [&](uint64_t n, std::string_view one, std::string_view many) {
    if (n != 0) items.push_back(fmt::format("{}{}", n, n > 1 ? many : one));
  };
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
  return fmt::format("{}", fmt::join(items, " "));
}

}  // namespace torvo
