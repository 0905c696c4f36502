// A store that has seen many ingests and deletes answers every window query the same after its
// spectra table is compacted and optimized.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "kevrilon/core/from_batch.h"
#include "kevrilon/core/queries.h"
#include "kevrilon/core/store.h"
#include "kevrilon/testing/temp_dir.h"
#include "torvodb/table.h"

namespace kevrilon {
namespace {

// Together 6000 spectra, with each run stored by its own write so that the table is built up in
// many steps.
constexpr int kRuns = 50;
constexpr uint32_t kSpectraPerRun = 120;

// Contents depend on the scan number alone, so runs differ just in their id. Scan 30 shows the
// edge cases together: 30 % 5 = 0 makes it level 1, 30 % 23 = 7 leaves rt absent, and 30 % 6 = 0
// gives empty arrays.
SpectrumRow spectrum(const std::string& run_id, uint32_t scan) {
  SpectrumRow row;
  row.run_id = run_id;
  row.scan_num = scan;
  row.ms_level = scan % 5 == 0 ? 1 : 2;
  if (scan % 23 != 7) row.rt = 0.5 * scan;
  row.tic = 1000.0 + scan;
  for (uint32_t k = 0; k < scan % 6; ++k) {
    row.mz.push_back(100.0 + scan + k * 0.25);
    row.intensity.push_back(static_cast<float>(k + 1));
  }
  return row;
}

using Window = std::tuple<std::string, double, double, std::optional<uint8_t>>;

// Covers 17 runs with four windows each, plus one run that was never written: 69 windows. Since rt
// is half the scan number, 5 to 30 spans scans 10 to 60. Run 3 is among them although the test
// deletes it, so empty answers are compared too.
std::vector<Window> windows() {
  std::vector<Window> out;
  for (int r = 0; r < kRuns; r += 3) {
    const std::string run = "run" + std::to_string(r);
    out.emplace_back(run, kNoLowerBound, kNoUpperBound, std::nullopt);
    out.emplace_back(run, 5.0, 30.0, std::nullopt);
    out.emplace_back(run, 12.5, kNoUpperBound, 1);
    out.emplace_back(run, kNoLowerBound, 20.0, 2);
  }
  out.emplace_back("missing", kNoLowerBound, kNoUpperBound, std::nullopt);
  return out;
}

// The parameter says whether the default indexes are created before rows are deleted and the table
// is optimized.
class CompactedStoreTest : public testing::TempDirTest,
                           public ::testing::WithParamInterface<bool> {
 protected:
  // Uses EXPECT and skips a failed window, since ASSERT cannot be used in a function that returns
  // a value. The skipped window has no entry in the map, but the test has already failed by then.
  std::map<Window, std::vector<SpectrumRow>> answers(const StoreCore& core) {
    std::map<Window, std::vector<SpectrumRow>> out;
    for (const auto& w : windows()) {
      const auto& [run, lo, hi, level] = w;
      auto batches = query_spectra_window(core, run, lo, hi, level);
      EXPECT_TRUE(batches) << batches.error().to_string();
      if (!batches) continue;
      auto rows = spectra_from_batches(*batches);
      EXPECT_TRUE(rows);
      if (!rows) continue;
      // Puts the rows in scan order without a limit, so the comparison does not depend on the
      // order in which the store returns them.
      sort_by_scan_and_limit(*rows, std::nullopt);
      out[w] = std::move(*rows);
    }
    return out;
  }
};

TEST_P(CompactedStoreTest, EveryWindowAnswerIsUnchanged) {
  auto opened = StoreCore::open((dir / "store").string());
  ASSERT_TRUE(opened) << opened.error().to_string();
  const StoreCore& core = *opened;
  for (int r = 0; r < kRuns; ++r) {
    const std::string run = "run" + std::to_string(r);
    std::vector<SpectrumRow> rows;
    for (uint32_t s = 1; s <= kSpectraPerRun; ++s) rows.push_back(spectrum(run, s));
    ASSERT_TRUE(write_spectra(core, rows));
    RunRow listed;
    listed.run_id = run;
    listed.source_format = "mzml";
    ASSERT_TRUE(write_run(core, listed));
  }
  if (GetParam()) {
    ASSERT_TRUE(create_default_indexes(core));
  }
  auto table = spectra_table(core);
  ASSERT_TRUE(table) << table.error().to_string();
  // Some whole runs and scattered spectra go.
  ASSERT_TRUE((*table)->delete_rows("run_id = 'run3' OR run_id = 'run10' OR scan_num % 9 = 4"));
  // Taken after the delete, so both snapshots describe the same rows. The filter removes scans 4,
  // 13, up to 112, which is 13 of 120, leaving 107 in each run that remains.
  const auto before = answers(core);
  const size_t fragments_before = (*(*table)->dataset().get())->manifest().fragments->size();

  auto stats = (*table)->optimize(torvodb::OptimizeRequest{});
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_TRUE(stats->compaction);
  // Without proof that fragments were replaced, equal answers could simply mean that nothing had
  // happened.
  EXPECT_GT(stats->compaction->fragments_replaced, 0u);
  // A newly obtained table handle supplies the fragment count after the optimize.
  auto reopened = spectra_table(core);
  ASSERT_TRUE(reopened);
  EXPECT_LT((*(*reopened)->dataset().get())->manifest().fragments->size(), fragments_before);
  // The queries go through the same open store as before, which therefore has to cope with the
  // table having been rewritten.
  EXPECT_EQ(answers(core), before);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutDefaultIndexes, CompactedStoreTest, ::testing::Bool());

// The error text is evaluated only when the check fails, which is when there is an error to read.
// A failed query counts as 0 rows but has already been recorded as a failure.
uint64_t rows_in(const StoreResult<std::vector<arrow::RecordBatch>>& batches) {
  EXPECT_TRUE(batches) << batches.error().to_string();
  uint64_t rows = 0;
  if (batches) {
    for (const auto& batch : *batches) rows += static_cast<uint64_t>(batch.num_rows());
  }
  return rows;
}

class UnwrittenTablesTest : public testing::TempDirTest {};

// Tables made but not yet written to (a first ingest that died just after making them) have no
// data directory: a window query and the runs listing answer nothing, a compaction finds nothing
// to do, and another connection's writes land and are seen through the first.
TEST_F(UnwrittenTablesTest, ReadersACompactionAndAnotherWriterSeeTheRightThing) {
  const std::string path = (dir / "store").string();
  auto first = StoreCore::open(path);
  ASSERT_TRUE(first) << first.error().to_string();
  // Asking for the three tables is enough to create them on disk, and no row is written yet.
  ASSERT_TRUE(spectra_table(*first));
  ASSERT_TRUE(runs_table(*first));
  ASSERT_TRUE(chromatograms_table(*first));
  for (const char* name : {"spectra", "runs", "chromatograms"}) {
    SCOPED_TRACE(name);
    const auto table = dir / "store" / (std::string(name) + ".torvo");
    EXPECT_TRUE(std::filesystem::is_directory(table / "_versions"));
    EXPECT_FALSE(std::filesystem::exists(table / "data"));
  }
  EXPECT_EQ(rows_in(query_spectra_window(*first, "run0", kNoLowerBound, kNoUpperBound,
                                         std::nullopt)),
            0u);
  EXPECT_EQ(rows_in(fetch_runs(*first)), 0u);
  auto table = spectra_table(*first);
  ASSERT_TRUE(table) << table.error().to_string();
  auto stats = (*table)->optimize(torvodb::OptimizeRequest{});
  ASSERT_TRUE(stats) << stats.error().to_string();
  // Accepts either no compaction result or one that replaced nothing.
  EXPECT_EQ(stats->compaction ? stats->compaction->fragments_replaced : 0u, 0u);

  auto second = StoreCore::open(path);
  ASSERT_TRUE(second) << second.error().to_string();
  std::vector<SpectrumRow> rows;
  for (uint32_t s = 1; s <= 10; ++s) rows.push_back(spectrum("run0", s));
  ASSERT_TRUE(write_spectra(*second, rows));
  RunRow listed;
  listed.run_id = "run0";
  listed.source_format = "mzml";
  ASSERT_TRUE(write_run(*second, listed));
  // The first connection was opened before these writes and is not reopened, so it must notice the
  // new data by itself.
  EXPECT_EQ(rows_in(query_spectra_window(*first, "run0", kNoLowerBound, kNoUpperBound,
                                         std::nullopt)),
            10u);
  EXPECT_EQ(rows_in(fetch_runs(*first)), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "store" / "spectra.torvo" / "data"));
}

}  // namespace
}  // namespace kevrilon
