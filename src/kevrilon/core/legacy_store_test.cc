// The store over tables created with legacy data files answers as it does over 2.x tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "kevrilon/core/from_batch.h"
#include "kevrilon/core/queries.h"
#include "kevrilon/core/schemas.h"
#include "kevrilon/core/store.h"
#include "kevrilon/testing/temp_dir.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"

namespace kevrilon {
namespace {

// Runs the same rows through a store whose tables were created beforehand with legacy data files
// and through one that starts from an empty directory, then expects equal answers from both.
// Legacy tables have to exist before the store opens their directory, so that its writes land in
// them. Rows come from a generator that depends only on the run name and an index, which makes the
// two stores comparable row by row. A second test has several threads append to one legacy store
// at once and counts what landed.
class LegacyStoreTest : public testing::TempDirTest {};

// An MS2 spectrum whose every fixed-width column holds a value.
SpectrumRow full_spectrum(const std::string& run, uint32_t i) {
  SpectrumRow r;
  r.run_id = run;
  r.scan_num = i;
  r.native_id = "scan=" + std::to_string(i + 1);
  // Rows 0, 3, 6 and so on are MS1, so a window on level 2 has something to leave out.
  r.ms_level = static_cast<uint8_t>(i % 3 == 0 ? 1 : 2);
  r.rt = 0.5 * i;
  r.tic = 1000.0 + i;
  r.base_peak_mz = 400.25 + i;
  r.base_peak_intensity = 50.0 * i;
  r.polarity = static_cast<int8_t>(i % 2 == 0 ? 1 : -1);
  r.centroided = i % 2 == 0;
  // Set on MS1 rows too: a missing precursor would put nulls in fixed-width columns, which a
  // legacy table refuses.
  r.precursor =
      PrecursorInfo{500.5 + i, static_cast<int8_t>(2 + i % 2), 10.0 * i, 500.5 + i, 0.5, 0.5};
  // Strings may be null in either layout, so every fourth row leaves this one out.
  r.activation = i % 4 == 0 ? std::nullopt : std::optional<std::string>("HCD");
  r.collision_energy = 30.0f;
  r.inv_mobility = 0.8 + 0.001 * i;
  r.mz_precision = 64;
  r.intensity_precision = 32;
  r.scan_window_lower = 100.0;
  r.scan_window_upper = 2000.0;
  // Gives 0 to 6 peaks, so empty lists are stored as well: row 7 has none, row 9 has m/z 109 and
  // 110 with intensities 1 and 2.
  for (uint32_t k = 0; k < i % 7; ++k) {
    r.mz.push_back(100.0 + k + i);
    r.intensity.push_back(1.0f + static_cast<float>(k));
  }
  r.cv_params = i % 5 == 0 ? std::nullopt : std::optional<std::string>("[]");
  return r;
}

struct Answers {
  std::vector<RunRow> runs;
  std::vector<SpectrumRow> window;
  std::vector<ChromatogramRow> chromatograms;
};

// A failed query is reported and leaves its field empty, and the remaining queries still run.
Answers ask(const StoreCore& core, const std::string& run) {
  Answers a;
  auto runs = fetch_runs(core);
  EXPECT_TRUE(runs) << runs.error().to_string();
  if (runs) a.runs = *runs_from_batches(*runs);
  // Both bounds are inclusive and rt is 0.5 * i, so rows 6 to 80 are in range; without the MS1
  // ones, a run of 120 gives 50 spectra.
  auto window = query_spectra_window(core, run, 3.0, 40.0, 2);
  EXPECT_TRUE(window) << window.error().to_string();
  if (window) {
    a.window = *spectra_from_batches(*window);
    // The query promises no row order, so sorting keeps the comparison about content.
    std::ranges::sort(a.window, {}, &SpectrumRow::scan_num);
  }
  auto chroms = fetch_chromatograms(core, run);
  EXPECT_TRUE(chroms) << chroms.error().to_string();
  if (chroms) a.chromatograms = *chromatograms_from_batches(*chroms);
  return a;
}

// A failed ASSERT returns from this helper only; the calling test carries on.
void ingest(const StoreCore& core, const std::string& run, uint32_t n) {
  std::vector<SpectrumRow> spectra;
  for (uint32_t i = 0; i < n; ++i) spectra.push_back(full_spectrum(run, i));
  ASSERT_TRUE(write_spectra(core, spectra));
  ChromatogramRow c{run,       "TIC", "total ion current chromatogram", 1.0, 2.0, {0, 1, 2},
                    {5, 6, 7}, "[]"};
  ASSERT_TRUE(write_chromatograms(core, {&c, 1}));
  RunRow row{run, "/data/" + run + ".mzML", "mzML", "Orbitrap", std::nullopt, "today", n, 1, 2,
             "{}"};
  // Written last, since window and chromatogram queries answer nothing for a run that has no run
  // row.
  ASSERT_TRUE(write_run(core, row));
}

// The three tables created empty with legacy data files through the database layer.
void create_legacy_tables(const std::filesystem::path& legacy_dir) {
  std::filesystem::create_directories(legacy_dir);
  {
    torvodb::ConnectRequest request;
    request.uri = legacy_dir.string();
    request.storage_options["new_table_data_storage_version"] = "legacy";
    auto connection = torvodb::connect(request);
    ASSERT_TRUE(connection) << connection.error().to_string();
    for (auto [name, schema] : {std::pair{"spectra", spectra_schema()},
                                {"runs", runs_schema()},
                                {"chromatograms", chromatograms_schema()}}) {
      torvodb::TableCreationRequest create;
      create.name = name;
      // One batch without rows is enough to give the table its schema.
      create.data = std::make_shared<torvodb::BatchListSource>(
          std::vector<arrow::RecordBatch>{arrow::RecordBatch::make_empty(schema)});
      auto made = connection->database->create_table(std::move(create));
      ASSERT_TRUE(made) << made.error().to_string();
    }
  }
}

TEST_F(LegacyStoreTest, AnswersAsA2xStoreAndRefusesRowsItCannotStore) {
  const auto legacy_dir = dir / "legacy", modern_dir = dir / "modern";
  create_legacy_tables(legacy_dir);
  auto legacy = StoreCore::open(legacy_dir.string());
  auto modern = StoreCore::open(modern_dir.string());
  ASSERT_TRUE(legacy && modern);
  ingest(*legacy, "r1", 120);
  ingest(*modern, "r1", 120);
  auto spectra = spectra_table(*legacy);
  ASSERT_TRUE(spectra);
  // Read after the ingest, this shows that the store appended to the legacy table and kept its
  // format.
  EXPECT_EQ((*(*spectra)->dataset().get())->manifest().data_format.version, "0.1");

  Answers a = ask(*legacy, "r1"), b = ask(*modern, "r1");
  EXPECT_EQ(a.runs, b.runs);
  // Two empty windows would compare equal and prove nothing.
  ASSERT_FALSE(b.window.empty());
  EXPECT_EQ(a.window, b.window);
  EXPECT_EQ(a.chromatograms, b.chromatograms);

  ASSERT_TRUE(create_default_indexes(*legacy));
  ASSERT_TRUE(create_default_indexes(*modern));
  // r2 arrives after the indexes were built, so the queries below meet both indexed and newer
  // rows. With two runs listed, the window also has to filter by run.
  ingest(*legacy, "r2", 40);
  ingest(*modern, "r2", 40);
  for (const char* run : {"r1", "r2"}) {
    Answers c = ask(*legacy, run), d = ask(*modern, run);
    EXPECT_EQ(c.runs, d.runs);
    EXPECT_EQ(c.window, d.window);
    EXPECT_EQ(c.chromatograms, d.chromatograms);
  }

  // An MS1 spectrum without a precursor holds nulls in fixed-width columns.
  std::vector<SpectrumRow> with_nulls{full_spectrum("r3", 0), full_spectrum("r3", 1)};
  // Only the second row lacks values, yet the whole write must fail.
  with_nulls[1].precursor.reset();
  auto refused = write_spectra(*legacy, with_nulls);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("holds null values, which the legacy data file layout "
                                             "cannot store"),
            std::string::npos)
      << refused.error().to_string();
  // r3 has no run row, which already keeps it out of the window; the row count below is what shows
  // that nothing was stored.
  auto after = query_spectra_window(*legacy, "r3", 0, 100, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_TRUE(spectra_from_batches(*after)->empty());
  auto version_after = (*spectra_table(*legacy))->version();
  auto version_before = (*(*spectra)->dataset().get())->version();
  EXPECT_GT(*version_after, version_before);  // the indexes and r2, nothing of r3
  auto all = (*(*spectra_table(*legacy))->dataset().get())->count_rows();
  ASSERT_TRUE(all);
  // 120 rows of r1 plus 40 of r2.
  EXPECT_EQ(*all, 160u);
}

TEST_F(LegacyStoreTest, ConcurrentLegacyAppendsAllLand) {
  create_legacy_tables(dir);
  constexpr int kWriters = 4;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::string> failures(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Every writer opens its own core, so the appends meet at the table on disk and not in a
      // shared handle.
      auto core = StoreCore::open(dir.string());
      if (!core) {
        failures[i] = core.error().to_string();
        return;
      }
      std::vector<SpectrumRow> rows;
      for (uint32_t k = 0; k < 10; ++k) rows.push_back(full_spectrum("r" + std::to_string(i), k));
      auto written = write_spectra(*core, rows);
      if (!written) failures[i] = written.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(failures[i], "") << i;
  auto core = StoreCore::open(dir.string());
  ASSERT_TRUE(core);
  auto table = spectra_table(*core);
  ASSERT_TRUE(table);
  // Counted on the table itself, because these runs have no run rows and queries would skip them.
  EXPECT_EQ(*(*table)->count_rows(), static_cast<uint64_t>(kWriters) * 10);
  EXPECT_EQ((*(*table)->dataset().get())->manifest().data_format.version, "0.1");
}

}  // namespace
}  // namespace kevrilon
