#include "kevrilon/core/queries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <thread>
#include <tuple>

#include "kevrilon/core/from_batch.h"
#include "kevrilon/core/schemas.h"
#include "kevrilon/testing/temp_dir.h"
#include "torvo/table/versions_dir.h"

namespace kevrilon {
namespace {

namespace fs = std::filesystem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PlainDecimalTest, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {10.0, "10"},
      {10.5, "10.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text) << c.value;

  for (double v : {5e-324, 1e300, -1.7976931348623157e308, 2.2250738585072014e-308}) {
    const std::string text = plain_decimal(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(WindowFilterTest, ClausesInOrderAndOnlyForUsableBounds) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string run_id;
    double rt_min;
    double rt_max;
    std::optional<uint8_t> ms_level;
    std::string filter;
  };
  const Case cases[] = {
      {"ab'c", 10.5, inf, 2, "run_id = 'ab''c' AND rt >= 10.5 AND ms_level = 2"},
      {"r", -inf, inf, std::nullopt, "run_id = 'r'"},
      {"r", kNaN, kNaN, std::nullopt, "run_id = 'r'"},
      // Infinities of the "wrong" sign write no clause either: the window query answers them
      // with no rows before it builds a filter.
      {"r", inf, -inf, std::nullopt, "run_id = 'r'"},
      {"r", 10.0, 20.0, 0, "run_id = 'r' AND rt >= 10 AND rt <= 20 AND ms_level = 0"},
      {"r", -inf, -1.5, 255, "run_id = 'r' AND rt <= -1.5 AND ms_level = 255"},
      {"", -inf, inf, std::nullopt, "run_id = ''"},
      {"a\\b%_\"c", -inf, inf, std::nullopt, "run_id = 'a\\b%_\"c'"},
      {"x' OR '1'='1", -inf, inf, std::nullopt, "run_id = 'x'' OR ''1''=''1'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_filter(c.run_id, c.rt_min, c.rt_max, c.ms_level), c.filter) << c.run_id;
  }
}

SpectrumRow spectrum(const std::string& run_id, uint32_t scan, uint8_t level,
                     std::optional<double> rt) {
  SpectrumRow row;
  row.run_id = run_id;
  row.scan_num = scan;
  row.ms_level = level;
  row.rt = rt;
  row.mz = {100.0 + scan};
  row.intensity = {1.0f};
  return row;
}

ChromatogramRow chromatogram(const std::string& run_id, const std::string& id) {
  ChromatogramRow row;
  row.run_id = run_id;
  row.chrom_id = id;
  row.time = {0.1f, 0.2f};
  row.intensity = {5.0f, 6.0f};
  return row;
}

// A window asked of the store and the scan numbers it answers.
struct WindowCase {
  std::string run_id;
  double rt_min;
  double rt_max;
  std::optional<uint8_t> level;
  std::vector<uint32_t> scans;
};

class QueriesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto opened = StoreCore::open((dir / "store").string());
    ASSERT_TRUE(opened) << opened.error().to_string();
    core.emplace(std::move(*opened));
  }

  // Queries show a run only once `runs` holds its row.
  void list_runs(std::initializer_list<std::string> run_ids) {
    for (const std::string& id : run_ids) {
      RunRow run;
      run.run_id = id;
      run.source_format = "mzml";
      auto written = write_run(*core, run);
      ASSERT_TRUE(written) << written.error().to_string();
    }
  }

  size_t chromatogram_rows(const std::string& run_id) {
    auto batches = fetch_chromatograms(*core, run_id);
    EXPECT_TRUE(batches) << batches.error().to_string();
    if (!batches) return 0;
    auto rows = chromatograms_from_batches(*batches);
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }

  std::vector<std::string> names() {
    auto n = table_names(*core);
    EXPECT_TRUE(n) << n.error().to_string();
    return n ? *n : std::vector<std::string>{};
  }

  // The scan numbers of the window, in the order the rows are returned.
  std::vector<uint32_t> window(const std::string& run_id, double lo, double hi,
                               std::optional<uint8_t> level,
                               std::optional<uint64_t> limit = std::nullopt) {
    auto batches = query_spectra_window(*core, run_id, lo, hi, level);
    EXPECT_TRUE(batches) << batches.error().to_string();
    if (!batches) return {};
    auto rows = spectra_from_batches(*batches);
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) return {};
    sort_by_scan_and_limit(*rows, limit);
    std::vector<uint32_t> scans;
    for (const auto& r : *rows) scans.push_back(r.scan_num);
    return scans;
  }

  // Each window's scan numbers, in the order returned.
  void expect_windows(std::span<const WindowCase> cases, const std::string& when = {}) {
    for (const WindowCase& c : cases) {
      SCOPED_TRACE(when + " " + c.run_id + " " + std::to_string(c.rt_min) + ".." +
                   std::to_string(c.rt_max));
      EXPECT_EQ(window(c.run_id, c.rt_min, c.rt_max, c.level), c.scans);
    }
  }

  // Drops the spectra table through `writer` and makes it again, a spectrum a commit, up to
  // `version`: the version number held before, in another file with other rows.
  static void remake_spectra_at(const StoreCore& writer, uint64_t version,
                                std::vector<uint32_t>& scans) {
    auto dropped = writer.database().drop_table(std::string(kSpectraTable), {});
    ASSERT_TRUE(dropped) << dropped.error().to_string();
    for (uint32_t scan = 7;; ++scan) {
      ASSERT_TRUE(write_spectra(writer, std::vector<SpectrumRow>{spectrum("r", scan, 1, 1.0)}));
      scans.push_back(scan);
      auto remade = spectra_table(writer);
      ASSERT_TRUE(remade) << remade.error().to_string();
      auto new_version = (*remade)->version();
      ASSERT_TRUE(new_version);
      ASSERT_LE(*new_version, version);
      if (*new_version == version) break;
    }
  }

  std::optional<StoreCore> core;
};

TEST_F(QueriesTest, WindowSelectsByRunBoundsAndLevel) {
  const std::string quoted_run = "ru'n";
  std::vector<SpectrumRow> rows = {
      spectrum("a", 5, 1, 10.0),   spectrum("a", 3, 2, 20.0),
      spectrum("a", 4, 1, 30.0),   spectrum("a", 1, 2, std::nullopt),
      spectrum("b", 2, 1, 20.0),   spectrum(quoted_run, 7, 1, 15.0),
      spectrum("a\\", 8, 1, 15.0),
  };
  ASSERT_TRUE(write_spectra(*core, rows));
  list_runs({"a", "b", quoted_run, "a\\"});
  constexpr double lo = kNoLowerBound;
  constexpr double hi = kNoUpperBound;
  const WindowCase cases[] = {
      {"a", lo, hi, std::nullopt, {1, 3, 4, 5}},  // the null rt only without bounds
      {"a", 20.0, hi, std::nullopt, {3, 4}},      // bounds are inclusive
      {"a", lo, 20.0, std::nullopt, {3, 5}},
      {"a", 10.0, 20.0, std::nullopt, {3, 5}},
      {"a", lo, hi, 1, {4, 5}},
      {"a", 15.0, hi, 2, {3}},
      {"a", 30.0, 10.0, std::nullopt, {}},  // an empty window
      {"a", hi, hi, std::nullopt, {}},  // nothing lies above +inf, nor below -inf
      {"a", lo, lo, std::nullopt, {}},
      {"a", hi, lo, std::nullopt, {}},
      {"b", lo, hi, std::nullopt, {2}},
      {quoted_run, lo, hi, std::nullopt, {7}},
      {"a\\", lo, hi, std::nullopt, {8}},
      {"A", lo, hi, std::nullopt, {}},
      {"a' OR '1'='1", lo, hi, std::nullopt, {}},
      {"", lo, hi, std::nullopt, {}},
  };
  expect_windows(cases);
  EXPECT_EQ(window("a", lo, hi, std::nullopt, 2), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(window("a", lo, hi, std::nullopt, 0), (std::vector<uint32_t>{}));
  EXPECT_EQ(window("a", lo, hi, std::nullopt, 99), (std::vector<uint32_t>{1, 3, 4, 5}));
}

// A NaN bound is refused, naming the bound, before anything is read or created.
TEST_F(QueriesTest, ANaNBoundIsRefusedByName) {
  struct Case {
    double rt_min;
    double rt_max;
    const char* named;
  };
  for (const Case& c : {Case{kNaN, 10.0, "rt_min"}, Case{kNoLowerBound, kNaN, "rt_max"},
                        Case{kNaN, kNaN, "rt_min"}}) {
    SCOPED_TRACE(c.named);
    auto batches = query_spectra_window(*core, "a", c.rt_min, c.rt_max, std::nullopt);
    ASSERT_FALSE(batches);
    EXPECT_EQ(batches.error().to_string(),
              std::string(c.named) + ": a retention-time bound cannot be NaN");
  }
  EXPECT_TRUE(names().empty());
}

// A window of the only run listed, whose count accounts for every row of the table, is read
// without the run's clause; rows its listing does not count (an unfinished ingest of another
// run, here or through another connection after a first answer) send it back to the clause.
TEST_F(QueriesTest, AWindowOfTheOnlyRunListedKeepsOutRowsItsListingDoesNotCount) {
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{
                                       spectrum("a", 5, 1, 10.0), spectrum("a", 3, 2, 20.0),
                                       spectrum("a", 4, 1, 30.0), spectrum("a", 1, 2, std::nullopt)}));
  RunRow run;
  run.run_id = "a";
  run.source_format = "mzml";
  run.spectrum_count = 4;
  ASSERT_TRUE(write_run(*core, run));
  constexpr double lo = kNoLowerBound;
  constexpr double hi = kNoUpperBound;
  const WindowCase cases[] = {
      {"a", lo, hi, std::nullopt, {1, 3, 4, 5}},  // no clause at all: the null rt too
      {"a", 20.0, hi, std::nullopt, {3, 4}},
      {"a", 10.0, 20.0, 2, {3}},
      {"a", hi, hi, 1, {}},
      {"a", 30.0, 10.0, std::nullopt, {}},
      {"b", lo, hi, std::nullopt, {}},
  };
  expect_windows(cases, "the listed rows alone");
  // Another process's ingest of "b" has committed spectra but not its run row.
  auto writer = StoreCore::open((dir / "store").string());
  ASSERT_TRUE(writer) << writer.error().to_string();
  ASSERT_TRUE(write_spectra(*writer, std::vector<SpectrumRow>{spectrum("b", 7, 1, 20.0),
                                                              spectrum("b", 8, 2, std::nullopt)}));
  expect_windows(cases, "rows of an unlisted run committed elsewhere");
  // And one of this connection: the same file again, unfinished.
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{spectrum("c", 9, 1, 20.0)}));
  expect_windows(cases, "rows of an unlisted run committed here");
}

// A window asked for some columns reads only those the table holds (a name it does not hold is
// left out, not an error) and gives each row the values the whole row has, on every road: the
// only run read without its clause, a run among others, and copies kept out by the listing.
TEST_F(QueriesTest, AWindowOfSomeColumnsGivesTheirValuesOfTheWholeRows) {
  std::vector<std::string_view> asked(std::begin(kSpectrumColumnNames),
                                      std::end(kSpectrumColumnNames));
  asked.push_back("no_such_column");
  const std::vector<std::string> held(std::begin(kSpectrumColumnNames),
                                      std::end(kSpectrumColumnNames));
  auto some = [](SpectrumRow row, std::optional<std::string> native, double tic, double mz) {
    row.native_id = std::move(native);
    row.tic = tic;
    row.precursor.emplace();
    row.precursor->precursor_mz = mz;
    row.precursor->precursor_charge = 2;
    row.activation = "CID";  // a column left out
    row.cv_params = "[]";
    row.intensity = {2.5f, static_cast<float>(row.scan_num)};
    row.mz.push_back(mz);
    return row;
  };
  std::vector<SpectrumRow> rows = {
      some(spectrum("a", 5, 1, 10.0), "s5", 1.5, 400.0),
      some(spectrum("a", 3, 2, 20.0), std::nullopt, 2.5, 500.0),
      some(spectrum("a", 4, 2, 30.0), "s4", 3.5, 600.0),
  };
  ASSERT_TRUE(write_spectra(*core, rows));
  RunRow run;
  run.run_id = "a";
  run.source_format = "mzml";
  run.spectrum_count = 3;
  ASSERT_TRUE(write_run(*core, run));
  auto expect_same = [&](const std::string& when) {
    for (const auto& [lo, hi, level] :
         std::vector<std::tuple<double, double, std::optional<uint8_t>>>{
             {kNoLowerBound, kNoUpperBound, std::nullopt}, {15.0, 30.0, std::nullopt},
             {kNoLowerBound, kNoUpperBound, 2}, {31.0, 40.0, std::nullopt}}) {
      SCOPED_TRACE(when + " " + std::to_string(lo) + ".." + std::to_string(hi));
      auto whole = query_spectra_window(*core, "a", lo, hi, level);
      auto narrow = query_spectra_window(*core, "a", lo, hi, level, asked);
      ASSERT_TRUE(whole && narrow);
      auto expected = spectra_from_batches(*whole);
      ASSERT_TRUE(expected);
      sort_by_scan_and_limit(*expected, std::nullopt);
      std::vector<SpectrumColumns> columns;
      for (const auto& batch : *narrow) {
        std::vector<std::string> names;
        for (const auto& field : batch.schema()->fields()) names.push_back(field.name());
        EXPECT_EQ(names, held);
        auto c = spectrum_columns(batch);
        ASSERT_TRUE(c) << c.error().message;
        columns.push_back(*c);
      }
      const auto order = rows_by_scan(columns, std::nullopt);
      ASSERT_EQ(order.size(), expected->size());
      for (size_t i = 0; i < order.size(); ++i) {
        const SpectrumColumns& c = columns[order[i].batch];
        const int64_t r = order[i].row;
        const SpectrumRow& want = (*expected)[i];
        EXPECT_EQ(c.run_id->value(r), want.run_id);
        EXPECT_EQ(c.scan_num->value(r), want.scan_num);
        EXPECT_EQ(c.ms_level->value(r), want.ms_level);
        EXPECT_EQ(c.rt->value(r), *want.rt);
        EXPECT_EQ(c.tic->value(r), *want.tic);
        EXPECT_EQ(c.precursor_mz->value(r), *want.precursor->precursor_mz);
        EXPECT_EQ(c.native_id->is_valid(r), want.native_id.has_value());
        if (want.native_id) {
          EXPECT_EQ(c.native_id->value(r), *want.native_id);
        }
        const auto mz = c.mz_of(r);
        const auto intensity = c.intensity_of(r);
        EXPECT_EQ(std::vector<double>(mz.begin(), mz.end()), want.mz);
        EXPECT_EQ(std::vector<float>(intensity.begin(), intensity.end()), want.intensity);
      }
    }
  };
  expect_same("the only run");
  // Rows of another run, unlisted: the window goes through the run's clause.
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{spectrum("b", 9, 2, 20.0)}));
  expect_same("another run's rows");
  // The same file again, unlisted: the copy beyond the listing is kept out by its keys.
  ASSERT_TRUE(write_spectra(*core, rows));
  expect_same("a copy beyond the listing");
}

TEST_F(QueriesTest, WindowOnAStoreWithoutSpectraCreatesTheEmptyTable) {
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(window("a", kNoLowerBound, kNoUpperBound, std::nullopt).empty());
  EXPECT_EQ(names(), std::vector<std::string>{"spectra"});
}

TEST_F(QueriesTest, ManyRowsArriveInSeveralBatchesEachOnce) {
  std::vector<SpectrumRow> rows;
  for (uint32_t i = 0; i < 2500; ++i) rows.push_back(spectrum("a", 2499 - i, 1, i * 0.5));
  ASSERT_TRUE(write_spectra(*core, rows));
  list_runs({"a"});
  auto batches = query_spectra_window(*core, "a", kNoLowerBound, kNoUpperBound, std::nullopt);
  ASSERT_TRUE(batches) << batches.error().to_string();
  EXPECT_GE(batches->size(), 3u);
  for (const auto& b : *batches) EXPECT_LE(b.num_rows(), kQueryBatchRows);
  std::vector<uint32_t> scans = window("a", kNoLowerBound, kNoUpperBound, std::nullopt);
  ASSERT_EQ(scans.size(), 2500u);
  for (uint32_t i = 0; i < 2500; ++i) EXPECT_EQ(scans[i], i);
}

// The read calls the process has made so far (pread among them).
uint64_t read_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return 0;
}

// A window asked for again, or one among the same rows, reads no data file again: the pages
// the first read are kept. The answers are the same, and a commit's new rows are read from
// their new file.
TEST_F(QueriesTest, AWindowAgainReadsNoPageAgain) {
  std::vector<SpectrumRow> rows;
  for (uint32_t i = 0; i < 3000; ++i) rows.push_back(spectrum("a", i, 1 + i % 2, i * 0.5));
  ASSERT_TRUE(write_spectra(*core, rows));
  list_runs({"a"});
  ASSERT_TRUE(create_default_indexes(*core));
  const std::vector<uint32_t> first = window("a", 500.0, 510.0, std::nullopt);
  ASSERT_EQ(first.size(), 21u);
  ASSERT_EQ(window("a", 500.0, 510.0, 2).size(), 10u);
  // Reading the count is a read too.
  const uint64_t own = read_calls();
  const uint64_t before = read_calls();
  EXPECT_EQ(window("a", 500.0, 510.0, std::nullopt), first);
  EXPECT_EQ(window("a", 502.0, 506.0, 2), (std::vector<uint32_t>{1005, 1007, 1009, 1011}));
  EXPECT_EQ(read_calls() - before, before - own);

  const std::vector<SpectrumRow> more = {spectrum("a", 5000, 1, 505.25)};
  ASSERT_TRUE(write_spectra(*core, more));
  std::vector<uint32_t> grown = first;
  grown.push_back(5000);
  EXPECT_EQ(window("a", 500.0, 510.0, std::nullopt), grown);
}

TEST_F(QueriesTest, RunsAndChromatogramsReadOnlyExistingTables) {
  auto runs = fetch_runs(*core);
  ASSERT_TRUE(runs) << runs.error().to_string();
  EXPECT_TRUE(runs->empty());
  auto chroms = fetch_chromatograms(*core, "a");
  ASSERT_TRUE(chroms) << chroms.error().to_string();
  EXPECT_TRUE(chroms->empty());
  EXPECT_TRUE(names().empty());  // neither listing creates its table

  RunRow run;
  run.run_id = "a";
  run.source_format = "mzml";
  run.spectrum_count = 4294967295u;
  ASSERT_TRUE(write_run(*core, run));
  ASSERT_TRUE(write_run(*core, run));
  runs = fetch_runs(*core);
  ASSERT_TRUE(runs) << runs.error().to_string();
  auto run_rows = runs_from_batches(*runs);
  ASSERT_TRUE(run_rows);
  ASSERT_EQ(run_rows->size(), 2u);  // the same run twice is two rows
  EXPECT_EQ((*run_rows)[0], run);

  const std::vector<ChromatogramRow> written = {chromatogram("a", "tic"),
                                                chromatogram("a'b", "sic"),
                                                chromatogram("b", "tic"), chromatogram("a", "tic")};
  ASSERT_TRUE(write_chromatograms(*core, written));
  list_runs({"a'b", "b", "a'", ""});
  struct Case {
    std::string run_id;
    size_t rows;
  };
  for (const Case& c : {Case{"a", 2}, Case{"a'b", 1}, Case{"b", 1}, Case{"a'", 0}, Case{"", 0}}) {
    SCOPED_TRACE(c.run_id);
    auto batches = fetch_chromatograms(*core, c.run_id);
    ASSERT_TRUE(batches) << batches.error().to_string();
    auto rows = chromatograms_from_batches(*batches);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), c.rows);
    for (const auto& r : *rows) {
      EXPECT_EQ(r.run_id, c.run_id);
      EXPECT_EQ(r.time, (std::vector<float>{0.1f, 0.2f}));
    }
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"chromatograms", "runs"}));
}

TEST_F(QueriesTest, ARunWithoutItsRowShowsNothingUntilTheRowIsWritten) {
  // What an ingest that failed part-way, or one still running, leaves: spectra and chromatograms
  // but no run row.
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{spectrum("r", 1, 1, 1.0),
                                                            spectrum("r", 2, 2, 2.0)}));
  ASSERT_TRUE(write_chromatograms(*core, std::vector<ChromatogramRow>{chromatogram("r", "tic")}));
  EXPECT_TRUE(window("r", kNoLowerBound, kNoUpperBound, std::nullopt).empty());
  EXPECT_EQ(chromatogram_rows("r"), 0u);
  list_runs({"other", "r'"});  // a runs table without the run is no different
  EXPECT_TRUE(window("r", kNoLowerBound, kNoUpperBound, std::nullopt).empty());
  EXPECT_EQ(chromatogram_rows("r"), 0u);
  list_runs({"r"});
  EXPECT_EQ(window("r", kNoLowerBound, kNoUpperBound, std::nullopt),
            (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(chromatogram_rows("r"), 1u);
}

TEST_F(QueriesTest, ARunListedThroughAnotherConnectionIsSeenAtOnce) {
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{spectrum("r", 1, 1, 1.0)}));
  ASSERT_TRUE(write_chromatograms(*core, std::vector<ChromatogramRow>{chromatogram("r", "tic")}));
  list_runs({"other"});
  // Checked twice against the same version of runs: both times not listed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(window("r", kNoLowerBound, kNoUpperBound, std::nullopt).empty());
    EXPECT_EQ(chromatogram_rows("r"), 0u);
  }
  EXPECT_EQ(window("other", kNoLowerBound, kNoUpperBound, std::nullopt).size(), 0u);

  // What another process finishing its ingest does: a run row committed by a connection of its
  // own.
  auto writer = StoreCore::open((dir / "store").string());
  ASSERT_TRUE(writer) << writer.error().to_string();
  RunRow run;
  run.run_id = "r";
  run.source_format = "mzml";
  ASSERT_TRUE(write_run(*writer, run));
  EXPECT_EQ(window("r", kNoLowerBound, kNoUpperBound, std::nullopt),
            (std::vector<uint32_t>{1}));
  EXPECT_EQ(chromatogram_rows("r"), 1u);
}

TEST_F(QueriesTest, ARunsTableMadeAgainAtTheSameVersionNumberIsReadAgain) {
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{spectrum("r", 1, 1, 1.0)}));
  list_runs({"other"});
  EXPECT_TRUE(window("r", kNoLowerBound, kNoUpperBound, std::nullopt).empty());
  auto before = runs_table(*core);
  ASSERT_TRUE(before) << before.error().to_string();
  auto old_version = (*before)->version();
  ASSERT_TRUE(old_version);

  // Another connection drops runs and makes it again, with the run's row, in as many commits.
  auto writer = StoreCore::open((dir / "store").string());
  ASSERT_TRUE(writer) << writer.error().to_string();
  auto dropped = writer->database().drop_table(std::string(kRunsTable), {});
  ASSERT_TRUE(dropped) << dropped.error().to_string();
  RunRow run;
  run.run_id = "r";
  run.source_format = "mzml";
  ASSERT_TRUE(write_run(*writer, run));
  auto after = runs_table(*core);
  ASSERT_TRUE(after) << after.error().to_string();
  auto new_version = (*after)->version();
  ASSERT_TRUE(new_version);
  ASSERT_EQ(*new_version, *old_version);

  EXPECT_EQ(window("r", kNoLowerBound, kNoUpperBound, std::nullopt),
            (std::vector<uint32_t>{1}));
  EXPECT_TRUE(window("other", kNoLowerBound, kNoUpperBound, std::nullopt).empty());
}

TEST_F(QueriesTest, AHeldTableServesOnlyTheVersionItWasOpenedAt) {
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{spectrum("r", 1, 1, 1.0)}));
  list_runs({"r"});
  using Scans = std::vector<uint32_t>;
  EXPECT_EQ(window("r", kNoLowerBound, kNoUpperBound, std::nullopt), Scans{1});
  const auto held = core->held_tables().current(std::string(kSpectraTable));
  ASSERT_TRUE(held);
  EXPECT_EQ(window("r", kNoLowerBound, kNoUpperBound, std::nullopt), Scans{1});
  EXPECT_EQ(core->held_tables().current(std::string(kSpectraTable)), held);

  // A commit of this core's own writes, then one through another connection.
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{spectrum("r", 2, 1, 2.0)}));
  EXPECT_FALSE(core->held_tables().current(std::string(kSpectraTable)));
  EXPECT_EQ(window("r", kNoLowerBound, kNoUpperBound, std::nullopt), (Scans{1, 2}));
  auto writer = StoreCore::open((dir / "store").string());
  ASSERT_TRUE(writer) << writer.error().to_string();
  ASSERT_TRUE(write_spectra(*writer, std::vector<SpectrumRow>{spectrum("r", 3, 2, 3.0)}));
  EXPECT_FALSE(core->held_tables().current(std::string(kSpectraTable)));
  EXPECT_EQ(window("r", kNoLowerBound, kNoUpperBound, std::nullopt), (Scans{1, 2, 3}));
  // Indexes made there: the window is answered by the version that has them.
  const auto unindexed = core->held_tables().current(std::string(kSpectraTable));
  ASSERT_TRUE(unindexed);
  EXPECT_NE(*unindexed, *held);
  auto indexed = create_default_indexes(*writer);
  ASSERT_TRUE(indexed) << indexed.error().to_string();
  EXPECT_FALSE(core->held_tables().current(std::string(kSpectraTable)));
  EXPECT_EQ(window("r", 1.5, 2.5, std::nullopt), Scans{2});
  auto before = core->held_tables().current(std::string(kSpectraTable));
  ASSERT_TRUE(before);
  EXPECT_NE(*before, *unindexed);
  auto held_version = (*before)->dataset().get();
  ASSERT_TRUE(held_version);
  EXPECT_TRUE((*held_version)->manifest().index_section.has_value());
  auto old_version = (**before).version();
  ASSERT_TRUE(old_version);

  // The table dropped there and made again with other rows at the version number held here.
  Scans remade_scans;
  ASSERT_NO_FATAL_FAILURE(remake_spectra_at(*writer, *old_version, remade_scans));
  EXPECT_EQ(window("r", kNoLowerBound, kNoUpperBound, std::nullopt), remade_scans);
}

// The same changes made by another connection to a store that had been still for a while, whose
// held tables are then checked by one look at their version directories: each shows at once.
TEST_F(QueriesTest, AHeldTableOfAStillStoreFollowsEveryChangeMadeThere) {
  using Scans = std::vector<uint32_t>;
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{spectrum("r", 1, 1, 1.0)}));
  list_runs({"r"});
  auto writer = StoreCore::open((dir / "store").string());
  ASSERT_TRUE(writer) << writer.error().to_string();
  // Past the time a version directory must have been still before its stamp is taken.
  const auto stay_still = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  const auto held_spectra = [&] { return core->held_tables().current(std::string(kSpectraTable)); };
  const auto all = [&] { return window("r", kNoLowerBound, kNoUpperBound, std::nullopt); };

  stay_still();
  EXPECT_EQ(all(), Scans{1});
  const auto held = held_spectra();  // stamps the directory
  ASSERT_TRUE(held);
  EXPECT_EQ(held_spectra(), held);  // by the stamp alone
  EXPECT_EQ(all(), Scans{1});

  ASSERT_TRUE(write_spectra(*writer, std::vector<SpectrumRow>{spectrum("r", 2, 1, 2.0)}));
  EXPECT_FALSE(held_spectra());
  EXPECT_EQ(all(), (Scans{1, 2}));

  stay_still();
  ASSERT_TRUE(held_spectra());
  ASSERT_TRUE(held_spectra());
  auto indexed = create_default_indexes(*writer);
  ASSERT_TRUE(indexed) << indexed.error().to_string();
  EXPECT_FALSE(held_spectra());
  EXPECT_EQ(window("r", 1.5, 2.5, std::nullopt), Scans{2});

  stay_still();
  auto before = held_spectra();
  ASSERT_TRUE(before);
  ASSERT_EQ(held_spectra(), before);
  auto old_version = (**before).version();
  ASSERT_TRUE(old_version);
  Scans remade_scans;
  ASSERT_NO_FATAL_FAILURE(remake_spectra_at(*writer, *old_version, remade_scans));
  EXPECT_EQ(all(), remade_scans);
}

// The settling rule as a held table's check goes by it. While the clock is not past the version
// directory's times by the rule's margin (5 ms on a local file system, 100 ms on another), each
// check reads the names again, which asks for the newest manifest's size and tag; once it is
// past, the check keeps a stamp and the next one is a stat alone. Every commit made after that
// shows, its directory's modification time put back or not. The clock and the file system type
// are set through the rule's test hooks, relative to the directory's times after each commit.
TEST_F(QueriesTest, AHeldTableIsCheckedByItsNamesUntilItsDirectoryHasSettled) {
  namespace settling = torvo::table::testing;
  struct HooksReset {
    ~HooksReset() {
      settling::set_settling_clock(std::nullopt);
      settling::set_file_system_type(std::nullopt);
    }
  } reset;
  using Scans = std::vector<uint32_t>;
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{spectrum("r", 1, 1, 1.0)}));
  list_runs({"r"});
  auto writer = StoreCore::open((dir / "store").string());
  ASSERT_TRUE(writer) << writer.error().to_string();
  const fs::path versions = dir / "store" / "spectra.torvo" / "_versions";
  ASSERT_TRUE(fs::is_directory(versions));
  const auto all = [&] { return window("r", kNoLowerBound, kNoUpperBound, std::nullopt); };
  const auto times = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(versions.c_str(), &st), 0);
    return st;
  };
  // The clock `nanos` past the later of the directory's two times.
  const auto set_clock_past_times = [&](int64_t nanos) {
    const struct stat st = times();
    const timespec& later = std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) <
                                    std::tie(st.st_ctim.tv_sec, st.st_ctim.tv_nsec)
                                ? st.st_ctim
                                : st.st_mtim;
    const __int128 at = static_cast<__int128>(later.tv_sec) * 1'000'000'000 + later.tv_nsec + nanos;
    settling::set_settling_clock(timespec{static_cast<time_t>(at / 1'000'000'000),
                                          static_cast<long>(at % 1'000'000'000)});
  };
  // The held table if the check hands it out, and the store reads the check made.
  const auto check = [&] {
    auto held = core->held_tables().current(std::string(kSpectraTable));
    std::optional<uint64_t> reads;
    if (held) {
      auto [version, pinned] = (*held)->dataset().snapshot();
      if (version) {
        const uint64_t before = version->store()->io_stats().read_iops;
        auto again = core->held_tables().current(std::string(kSpectraTable));
        EXPECT_EQ(again, held);
        reads = version->store()->io_stats().read_iops - before;
      }
    }
    return std::pair(held, reads);
  };
  struct Case {
    const char* name;
    uint32_t type;
    int64_t past;  // nanoseconds past the directory's times
    bool stamped;
  };
  const Case cases[] = {
      {"ext4, read in the commit's tick", 0xEF53, 0, false},
      {"ext4, at the margin", 0xEF53, 5'000'000, false},
      {"ext4, past the margin", 0xEF53, 5'000'001, true},
      {"tmpfs, past the margin", 0x01021994, 5'000'001, true},
      {"overlayfs, past the local margin", 0x794C7630, 5'000'001, false},
      {"nfs, at 100 ms", 0x6969, 100'000'000, false},
      {"nfs, past 100 ms", 0x6969, 100'000'001, true},
  };
  Scans scans = {1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settling::set_file_system_type(c.type);
    // A commit there, then a window: the table held at the new version.
    const uint32_t scan = static_cast<uint32_t>(scans.size() + 1);
    ASSERT_TRUE(write_spectra(*writer, std::vector<SpectrumRow>{spectrum("r", scan, 1, 1.0)}));
    scans.push_back(scan);
    set_clock_past_times(c.past);
    EXPECT_FALSE(check().first);
    EXPECT_EQ(all(), scans);
    // The first check reads the names; the second needs no read if the first kept a stamp.
    auto [held, reads] = check();
    ASSERT_TRUE(held);
    ASSERT_TRUE(reads);
    EXPECT_EQ(*reads == 0, c.stamped) << *reads << " reads";
  }
  {
    SCOPED_TRACE("a commit after the stamp, the modification time put back");
    settling::set_file_system_type(0xEF53);
    set_clock_past_times(1'000'000'000);
    ASSERT_TRUE(check().first);
    ASSERT_EQ(check().second, 0u);
    const struct stat stamped = times();
    ASSERT_TRUE(write_spectra(*writer, std::vector<SpectrumRow>{spectrum("r", 99, 1, 1.0)}));
    scans.push_back(99);
    const timespec put_back[2] = {{0, UTIME_OMIT}, stamped.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, versions.c_str(), put_back, 0), 0);
    EXPECT_FALSE(check().first);
    EXPECT_EQ(all(), scans);
  }
}

// The listing a window goes by is the runs table's live rows, in every one of its fragments:
// a run row deleted there takes its run's spectra out of the answers, whichever connection
// deleted it.
TEST_F(QueriesTest, AWindowFollowsTheRunRowsDeletedFromTheRunsTable) {
  ASSERT_TRUE(write_spectra(*core, std::vector<SpectrumRow>{spectrum("a", 1, 1, 1.0),
                                                            spectrum("b", 2, 1, 1.0),
                                                            spectrum("c", 3, 2, 2.0)}));
  list_runs({"a"});
  list_runs({"b", "c"});  // a fragment each
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<WindowCase> all = {
      {"a", -inf, inf, std::nullopt, {1}}, {"b", -inf, inf, std::nullopt, {2}},
      {"c", -inf, inf, std::nullopt, {3}}};
  expect_windows(all, "listed");
  auto runs = runs_table(*core);
  ASSERT_TRUE(runs) << runs.error().to_string();
  ASSERT_TRUE((*runs)->delete_rows("run_id = 'b'"));
  const std::vector<WindowCase> without_b = {
      {"a", -inf, inf, std::nullopt, {1}}, {"b", -inf, inf, std::nullopt, {}},
      {"c", -inf, inf, std::nullopt, {3}}};
  expect_windows(without_b, "b deleted");
  auto writer = StoreCore::open((dir / "store").string());
  ASSERT_TRUE(writer) << writer.error().to_string();
  auto theirs = runs_table(*writer);
  ASSERT_TRUE(theirs) << theirs.error().to_string();
  ASSERT_TRUE((*theirs)->delete_rows("run_id = 'a'"));
  const std::vector<WindowCase> only_c = {
      {"a", -inf, inf, std::nullopt, {}}, {"b", -inf, inf, std::nullopt, {}},
      {"c", -inf, inf, std::nullopt, {3}}};
  expect_windows(only_c, "a deleted by another connection");
}

TEST_F(QueriesTest, TheRunsListedFollowEveryVersionOfTheRunsTable) {
  const auto listed = [&](const StoreCore& from) {
    std::vector<std::string> ids;
    auto batches = fetch_runs(from);
    EXPECT_TRUE(batches) << batches.error().to_string();
    if (!batches) return ids;
    auto rows = runs_from_batches(*batches);
    EXPECT_TRUE(rows);
    if (!rows) return ids;
    for (const RunRow& r : *rows) ids.push_back(r.run_id);
    std::ranges::sort(ids);
    return ids;
  };
  using Ids = std::vector<std::string>;
  list_runs({"a", "b"});
  EXPECT_EQ(listed(*core), (Ids{"a", "b"}));
  EXPECT_EQ(listed(*core), (Ids{"a", "b"}));  // the same version, answered again
  list_runs({"c"});
  EXPECT_EQ(listed(*core), (Ids{"a", "b", "c"}));

  // A commit through another connection, then the table dropped there and made again with
  // other rows at the version number this connection last listed.
  auto writer = StoreCore::open((dir / "store").string());
  ASSERT_TRUE(writer) << writer.error().to_string();
  RunRow run;
  run.source_format = "mzml";
  run.run_id = "d";
  ASSERT_TRUE(write_run(*writer, run));
  EXPECT_EQ(listed(*core), (Ids{"a", "b", "c", "d"}));
  auto before = runs_table(*core);
  ASSERT_TRUE(before) << before.error().to_string();
  auto old_version = (*before)->version();
  ASSERT_TRUE(old_version);
  auto dropped = writer->database().drop_table(std::string(kRunsTable), {});
  ASSERT_TRUE(dropped) << dropped.error().to_string();
  EXPECT_EQ(listed(*core), Ids{});
  for (const char* id : {"x", "y", "z", "w"}) {
    run.run_id = id;
    ASSERT_TRUE(write_run(*writer, run));
  }
  auto after = runs_table(*core);
  ASSERT_TRUE(after) << after.error().to_string();
  auto new_version = (*after)->version();
  ASSERT_TRUE(new_version);
  ASSERT_EQ(*new_version, *old_version);
  EXPECT_EQ(listed(*core), (Ids{"w", "x", "y", "z"}));
  EXPECT_EQ(listed(*writer), (Ids{"w", "x", "y", "z"}));
}

TEST(SortByScanTest, StableByScanThenCut) {
  std::vector<SpectrumRow> rows = {spectrum("first", 2, 1, 1.0), spectrum("a", 1, 1, 2.0),
                                   spectrum("second", 2, 1, 3.0), spectrum("b", 0, 1, 4.0)};
  auto sorted = rows;
  sort_by_scan_and_limit(sorted, std::nullopt);
  std::vector<std::string> order;
  for (const auto& r : sorted) order.push_back(r.run_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "first", "second"}));

  auto cut = rows;
  sort_by_scan_and_limit(cut, 3);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut.back().run_id, "first");
  auto none = rows;
  sort_by_scan_and_limit(none, 0);
  EXPECT_TRUE(none.empty());
  auto all = rows;
  sort_by_scan_and_limit(all, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(all.size(), 4u);
}

}  // namespace
}  // namespace kevrilon
