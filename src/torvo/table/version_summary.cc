#include "torvo/table/version_summary.h"

#include <limits>

namespace torvo::table {

UtcDateTime utc_date_time_of_nanos(unsigned __int128 nanos) {
  constexpr unsigned __int128 kNanosPerSecond = 1'000'000'000;
  const unsigned __int128 whole = nanos / kNanosPerSecond;
  const auto rest = static_cast<uint32_t>(nanos - whole * kNanosPerSecond);
  // Past 2^63 seconds the time lies far beyond any calendar date: shown as the epoch, not as a
  // date made up of the count's low bits.
  if (whole > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return {};
  const auto seconds = static_cast<int64_t>(whole);
  int64_t days = seconds / 86'400;
  if (seconds % 86'400 < 0) --days;
  const int64_t second_of_day = seconds - days * 86'400;
  // Day 1 is 0001-01-01; the day number must fit 32 bits, the year the range above.
  constexpr int64_t kDaysBeforeEpoch = 719'163;
  if (days + kDaysBeforeEpoch > std::numeric_limits<int32_t>::max() ||
      days + kDaysBeforeEpoch < std::numeric_limits<int32_t>::min()) {
    return {};
  }
  const std::chrono::sys_days date{std::chrono::days(days)};
  const std::chrono::year_month_day ymd{date};
  if (static_cast<int>(ymd.year()) < -262'143 || static_cast<int>(ymd.year()) > 262'142) return {};
  return UtcDateTime{date, static_cast<uint32_t>(second_of_day), rest};
}

ManifestSummary summarize_fragments(const Manifest& manifest) {
  ManifestSummary s;
  if (!manifest.fragments) return s;
  s.total_fragments = manifest.fragments->size();
  for (const auto& fragment : *manifest.fragments) {
    s.total_data_files += fragment.files.size();
    for (const auto& file : fragment.files) s.total_files_size += file.file_size();
    std::optional<uint64_t> deleted;
    if (fragment.deletion_file) {
      ++s.total_deletion_files;
      deleted = fragment.deletion_file->num_deleted_rows;
      s.total_deletion_file_rows += deleted.value_or(0);
    }
    if (!fragment.physical_rows) continue;
    if (!fragment.deletion_file) {
      s.total_rows += *fragment.physical_rows;
    } else if (deleted) {
      // A count past the physical rows is damage; such a fragment adds nothing.
      if (*deleted <= *fragment.physical_rows) s.total_rows += *fragment.physical_rows - *deleted;
    }
  }
  s.total_data_file_rows = s.total_rows + s.total_deletion_file_rows;
  return s;
}

VersionSummary manifest_summary(const Manifest& manifest) {
  return VersionSummary{manifest.version, utc_date_time_of_nanos(manifest.timestamp_nanos),
                        summarize_fragments(manifest).to_string_map()};
}

}  // namespace torvo::table
