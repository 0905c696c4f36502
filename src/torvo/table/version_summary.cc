#include "torvo/table/version_summary.h"

#include <limits>

#include "platform/base/civil_date.h"
#include "platform/base/checked.h"

namespace torvo::table {

namespace {

constexpr int64_t kFirstDay = base::days_from_civil(-262'143, 1, 1);
constexpr int64_t kLastDay = base::days_from_civil(262'142, 12, 31);

}  // namespace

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
  // The year must lie in -262143..262142, compared as day numbers: the calendar's own year type
  // would wrap a year past 32767 back into that range.
  if (days < kFirstDay || days > kLastDay) return {};
  const std::chrono::sys_days date{std::chrono::days(days)};
  return UtcDateTime{date, static_cast<uint32_t>(second_of_day), rest};
}

ManifestSummary summarize_fragments(const Manifest& manifest) {
  ManifestSummary s;
  if (!manifest.fragments) return s;
  s.total_fragments = manifest.fragments->size();
  // The sums hold at the largest count: the records' sizes and counts are as stored, and a
  // damaged one must not wrap a total round to a small, plausible figure.
  auto add = [](uint64_t& total, uint64_t n) {
    total = base::saturating_add(total, n);
  };
  for (const auto& fragment : *manifest.fragments) {
    add(s.total_data_files, fragment.files.size());
    for (const auto& file : fragment.files) add(s.total_files_size, file.file_size());
    std::optional<uint64_t> deleted;
    if (fragment.deletion_file) {
      add(s.total_deletion_files, 1);
      deleted = fragment.deletion_file->num_deleted_rows;
      add(s.total_deletion_file_rows, deleted.value_or(0));
    }
    if (!fragment.physical_rows) continue;
    if (!fragment.deletion_file) {
      add(s.total_rows, *fragment.physical_rows);
    } else if (deleted) {
      // A count past the physical rows is damage; such a fragment adds nothing.
      if (*deleted <= *fragment.physical_rows) {
        add(s.total_rows, *fragment.physical_rows - *deleted);
      }
    }
  }
  s.total_data_file_rows = s.total_rows;
  add(s.total_data_file_rows, s.total_deletion_file_rows);
  return s;
}

VersionSummary manifest_summary(const Manifest& manifest) {
  return VersionSummary{manifest.version, utc_date_time_of_nanos(manifest.timestamp_nanos),
                        summarize_fragments(manifest).to_string_map()};
}

}  // namespace torvo::table
