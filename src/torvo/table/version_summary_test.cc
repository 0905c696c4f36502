/*
 * Runs manifests built in memory through manifest_summary and compares the version, the text
 * counts and the commit time it gives. Small builders make the files and fragments, and the
 * expected counts are rendered by the same to_string_map that the summary uses, so the tables
 * compare whole maps. Because of that, the key names are checked apart, against a literal list.
 * The time cases set nothing but the nanosecond count.
 */
#include "torvo/table/version_summary.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvo::table {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// The size goes in through the shared cached value that summarize_fragments reads back with
// file_size(). A size of 0 plays a file whose size was never recorded: the file is counted and
// adds nothing to the sum.
DataFile file_of_size(uint64_t size) {
  DataFile f;
  f.path = "f.torvo";
  f.file_size_bytes = std::make_shared<io::CachedFileSize>(size);
  return f;
}

// `deleted` is used only when `deletion_file` is true. With true and nullopt the fragment has a
// deletion file of unknown count, which still counts as a file but leaves the fragment's live rows
// unknown.
Fragment fragment(std::optional<uint64_t> physical_rows, std::vector<uint64_t> file_sizes,
                  bool deletion_file, std::optional<uint64_t> deleted) {
  Fragment f;
  f.physical_rows = physical_rows;
  for (uint64_t size : file_sizes) f.files.push_back(file_of_size(size));
  if (deletion_file)
    f.deletion_file = DeletionFile{.num_deleted_rows = deleted, .base_id = std::nullopt};
  return f;
}

// Takes the live rows and derives the data file rows from them: 70 live and 30 deleted give 100.
// The addition is plain and would wrap, so the case at the largest count spells out its
// ManifestSummary instead.
std::map<std::string, std::string> counts(uint64_t fragments, uint64_t files, uint64_t size,
                                          uint64_t deletion_files, uint64_t deleted,
                                          uint64_t rows) {
  return ManifestSummary{.total_fragments = fragments,
                         .total_data_files = files,
                         .total_files_size = size,
                         .total_deletion_files = deletion_files,
                         .total_data_file_rows = rows + deleted,
                         .total_deletion_file_rows = deleted,
                         .total_rows = rows}
      .to_string_map();
}

TEST(VersionSummary, CountsOverFragmentsAndFiles) {
  struct Case {
    std::string name;
    std::vector<Fragment> fragments;
    std::map<std::string, std::string> expected;
  };
  // In "several" the rows are (100 - 30) + 50 = 120 and the sizes 4096 + 100 + 200 = 4396; the
  // third fragment adds only itself. In the last case 7 deleted of 5 rows adds no live rows, yet
  // the 7 still goes into the deleted total.
  const std::vector<Case> cases = {
      {"no fragments", {}, counts(0, 0, 0, 0, 0, 0)},
      {"100 rows, 30 deleted", {fragment(100, {4096}, true, 30)}, counts(1, 1, 4096, 1, 30, 70)},
      // Files, sizes and deleted rows still count; its rows are unknown.
      {"no physical rows", {fragment(std::nullopt, {10, 20}, true, 5)}, counts(1, 2, 30, 1, 5, 0)},
      {"deletion file without a count",
       {fragment(100, {1}, true, std::nullopt)},
       counts(1, 1, 1, 1, 0, 0)},
      {"file size never recorded",
       {fragment(8, {0, 7}, false, std::nullopt)},
       counts(1, 2, 7, 0, 0, 8)},
      {"several",
       {fragment(100, {4096}, true, 30), fragment(50, {100, 200}, false, std::nullopt),
        fragment(std::nullopt, {}, false, std::nullopt)},
       counts(3, 3, 4396, 1, 30, 120)},
      // Damaged records' sizes and counts hold the totals at the largest count, never wrapped.
      {"sums past the largest count",
       {fragment(UINT64_MAX, {UINT64_MAX, 2, 1}, false, std::nullopt),
        fragment(5, {}, true, 7), fragment(UINT64_MAX - 3, {}, true, UINT64_MAX)},
       ManifestSummary{.total_fragments = 3,
                       .total_data_files = 3,
                       .total_files_size = UINT64_MAX,
                       .total_deletion_files = 2,
                       .total_data_file_rows = UINT64_MAX,
                       .total_deletion_file_rows = UINT64_MAX,
                       .total_rows = UINT64_MAX}
           .to_string_map()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.version = 12;
    // Even "no fragments" gets a list here, an empty one, so it passes through the loop and not
    // through the early return for a null list.
    m.fragments = std::make_shared<const std::vector<Fragment>>(c.fragments);
    const auto summary = manifest_summary(m);
    EXPECT_EQ(summary.version, 12u);
    EXPECT_EQ(summary.metadata, c.expected);
  }
  // Keys come in byte order.
  std::vector<std::string> keys;
  // A renamed key would change both sides of the comparison above alike; only this list would show
  // it.
  for (const auto& [key, value] : counts(0, 0, 0, 0, 0, 0)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"total_data_file_rows", "total_data_files",
                                            "total_deletion_file_rows", "total_deletion_files",
                                            "total_files_size", "total_fragments", "total_rows"}));
}

TEST(VersionSummary, CommitTimeAsUtcDateTime) {
  constexpr unsigned __int128 kSecond = 1'000'000'000;
  constexpr unsigned __int128 kDay = 86'400 * kSecond;
  const sys_days epoch{};
  struct Case {
    std::string name;
    unsigned __int128 nanos;
    UtcDateTime expected;
  };
  // 1,797,720,601 s is 20,806 days and 82,201 s, which is 22:50:01. For 2^64 + 100 seconds the low
  // 64 bits alone would read as 00:01:40 on the first day, so the expected second 0 shows that the
  // count was not cut. The 9 ns of the case before it must go as well: an out-of-range time is the
  // bare epoch.
  const std::vector<Case> cases = {
      {"epoch", 0, {epoch, 0, 0}},
      {"one day and 5 ns", kDay + 5, {epoch + days(1), 0, 5}},
      {"2026-12-19T22:50:01.25",
       static_cast<unsigned __int128>(1'797'720'601) * kSecond + 250'000'000,
       {sys_days(std::chrono::year(2026) / 12 / 19), 22 * 3600 + 50 * 60 + 1, 250'000'000}},
      // Past 2^63 seconds: no calendar date, and not one before the epoch either.
      {"2^64 - 1 seconds", static_cast<unsigned __int128>(UINT64_MAX) * kSecond + 9, {epoch, 0, 0}},
      {"2^64 + 100 seconds", ((static_cast<unsigned __int128>(1) << 64) + 100) * kSecond,
       {epoch, 0, 0}},
      // Far outside any calendar the type holds: the epoch.
      {"2^62 seconds", (static_cast<unsigned __int128>(1) << 62) * kSecond, {epoch, 0, 0}},
      // The last second of year 262142 (day 95,026,236) is a date; the next one, and years past
      // 32767 that would wrap into the range as the calendar's year type holds them, are not.
      {"262142-12-31T23:59:59", (95'026'237 * kDay) - kSecond + 7,
       {epoch + days(95'026'236), 86'399, 7}},
      {"262143-01-01", 95'026'237 * kDay, {epoch, 0, 0}},
      {"about 300000", 109'572'750 * kDay, {epoch, 0, 0}},
      {"about 1000000", 364'500'000 * kDay + 3, {epoch, 0, 0}},
      {"year 40000", 13'890'000 * kDay, {epoch + days(13'890'000), 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.timestamp_nanos = c.nanos;
    EXPECT_EQ(manifest_summary(m).timestamp, c.expected);
  }
}

}  // namespace
}  // namespace torvo::table
