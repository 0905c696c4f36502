#include "kevrilon/core/ingest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "kevrilon/core/from_batch.h"
#include "kevrilon/core/queries.h"
#include "kevrilon/core/schemas.h"
#include "kevrilon/ms/reader.h"
#include "kevrilon/ms/run.h"
#include "kevrilon/ms/test_util.h"
#include "kevrilon/testing/mzml_data.h"
#include "kevrilon/testing/temp_dir.h"

namespace kevrilon {
namespace {

namespace fs = std::filesystem;

// What a store holds after ingests: the rows of each table, and its version (0: no table).
struct Contents {
  std::vector<SpectrumRow> spectra;
  std::vector<RunRow> runs;
  std::vector<ChromatogramRow> chromatograms;
  std::map<std::string, uint64_t> versions;
};

std::optional<arrow::RecordBatch> read_table(const StoreCore& core, const std::string& name,
                                             uint64_t& version) {
  version = 0;
  auto names = table_names(core);
  EXPECT_TRUE(names) << names.error().to_string();
  if (!names || std::ranges::find(*names, name) == names->end()) return std::nullopt;
  torvodb::OpenTableRequest request;
  request.name = name;
  auto table = core.database().open_table(request);
  EXPECT_TRUE(table) << table.error().to_string();
  if (!table) return std::nullopt;
  version = *(*table)->version();
  auto batch = (*(*table)->dataset().get())->read_all({});
  EXPECT_TRUE(batch) << batch.error().to_string();
  if (!batch) return std::nullopt;
  return *batch;
}

Contents read_store(const StoreCore& core) {
  Contents c;
  if (auto b = read_table(core, "spectra", c.versions["spectra"])) {
    auto rows = spectra_from_batches({*b});
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows) c.spectra = std::move(*rows);
  }
  if (auto b = read_table(core, "runs", c.versions["runs"])) {
    auto rows = runs_from_batches({*b});
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows) c.runs = std::move(*rows);
  }
  if (auto b = read_table(core, "chromatograms", c.versions["chromatograms"])) {
    auto rows = chromatograms_from_batches({*b});
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows) c.chromatograms = std::move(*rows);
  }
  return c;
}

template <class Row>
size_t rows_of(const std::vector<Row>& rows, const std::string& run_id) {
  return static_cast<size_t>(std::ranges::count(rows, run_id, &Row::run_id));
}

// What an ingest of `path` commits before its run row, as a process killed between its commits
// leaves it (or as a reader finds an ingest under way between them): the spectra alone, or the
// spectra and the chromatograms.
void commit_without_run_row(const StoreCore& core, const std::string& path,
                            bool with_chromatograms) {
  auto reader = ms::MzmlReader::open(path);
  ASSERT_TRUE(reader) << reader.error().to_string();
  std::vector<SpectrumRow> rows;
  while (true) {
    auto row = reader->next_spectrum();
    ASSERT_TRUE(row) << row.error().to_string();
    if (!*row) break;
    rows.push_back(std::move(**row));
  }
  ASSERT_TRUE(write_spectra(core, rows));
  auto chroms = reader->chromatograms();
  ASSERT_TRUE(chroms);
  if (with_chromatograms) {
    ASSERT_TRUE(write_chromatograms(core, *chroms));
  }
}

size_t rows_in(const StoreResult<std::vector<arrow::RecordBatch>>& batches) {
  EXPECT_TRUE(batches) << batches.error().to_string();
  size_t rows = 0;
  if (batches) {
    for (const auto& b : *batches) rows += static_cast<size_t>(b.num_rows());
  }
  return rows;
}

class IngestTest : public testing::TempDirTest {
 protected:
  StoreCore open_store(const std::string& name = "store") {
    auto core = StoreCore::open((dir / name).string());
    EXPECT_TRUE(core) << core.error().to_string();
    return std::move(*core);
  }
  fs::path write_file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
};

// A document of `count` one-peak MS1 spectra; with `broken_at`, that spectrum has no end tag
// (the last one, so no later end tag closes it).
std::string synthetic(int count, std::optional<int> broken_at = std::nullopt) {
  std::string spectra;
  for (int i = 0; i < count; ++i) {
    if (broken_at && i == *broken_at) {
      spectra += "<spectrum index=\"x\">";
      continue;
    }
    spectra +=
        ms::testing::spectrum_xml(i, {100.0 + i}, {1.0f}, ms::testing::cv("MS:1000511", "1"));
  }
  return ms::testing::document(spectra);
}

TEST_F(IngestTest, EveryRealFileFillsTheThreeTables) {
  KEV_REQUIRE_MZML_DATA(data);
  std::ifstream in(data / "reference.json");
  ASSERT_TRUE(in);
  const nlohmann::json ref = nlohmann::json::parse(in);
  for (const auto& [name, entry] : ref.at("files").items()) {
    SCOPED_TRACE(name);
    const auto& c = entry.at("consensus");
    StoreCore core = open_store(name);
    const std::string path = (data / name).string();
    auto run_id = ingest_mzml(core, path);
    Contents got = read_store(core);
    if (name == "FileConverter_24_output.mzML") {
      // Its arrays use a refused compression, found in the first spectrum: nothing is stored.
      ASSERT_FALSE(run_id);
      EXPECT_EQ(run_id.error().to_string(),
                "parse spectrum: unsupported: compression codec MS:1002746 not yet supported");
      EXPECT_TRUE(table_names(core)->empty());
      continue;
    }
    ASSERT_TRUE(run_id) << run_id.error().to_string();
    ASSERT_EQ(run_id->size(), 16u);

    const uint64_t spectra = c.at("spectra").get<uint64_t>();
    const uint64_t chromatograms = c.at("chromatograms").get<uint64_t>();
    uint64_t ms1 = 0;
    uint64_t msn = 0;
    for (const auto& [level, count] : c.at("ms_levels").items()) {
      (level == "1" ? ms1 : msn) += count.get<uint64_t>();
    }
    EXPECT_EQ(got.spectra.size(), spectra);
    EXPECT_EQ(rows_of(got.spectra, *run_id), spectra);
    uint64_t peaks = 0;
    for (const auto& s : got.spectra) peaks += s.mz.size();
    EXPECT_EQ(peaks, c.at("spectrum_peaks").get<uint64_t>());
    EXPECT_EQ(got.chromatograms.size(), chromatograms);
    EXPECT_EQ(rows_of(got.chromatograms, *run_id), chromatograms);
    uint64_t points = 0;
    for (const auto& ch : got.chromatograms) points += ch.time.size();
    EXPECT_EQ(points, c.at("chromatogram_points").get<uint64_t>());

    ASSERT_EQ(got.runs.size(), 1u);
    const RunRow& run = got.runs[0];
    EXPECT_EQ(run.run_id, *run_id);
    EXPECT_EQ(run.source_path, path);
    EXPECT_EQ(run.source_format, "mzml");
    EXPECT_EQ(run.spectrum_count, spectra);
    EXPECT_EQ(run.ms1_count, ms1);
    EXPECT_EQ(run.ms2_count, msn);
    EXPECT_TRUE(run.run_metadata && nlohmann::json::accept(*run.run_metadata));

    // One version per write; a table with nothing to write is not created.
    EXPECT_EQ(got.versions["spectra"], spectra == 0 ? 0 : 1 + (spectra + 2047) / 2048);
    EXPECT_EQ(got.versions["runs"], 2u);
    EXPECT_EQ(got.versions["chromatograms"], chromatograms == 0 ? 0u : 2u);
  }
}

TEST_F(IngestTest, TwoFilesInOneStoreReadBackAfterReopening) {
  KEV_REQUIRE_MZML_DATA(data);
  const std::string a = (data / "tiny.pwiz.1.1.mzML").string();
  const std::string b = (data / "small.mzML").string();
  std::string id_a;
  std::string id_b;
  {
    StoreCore core = open_store();
    auto ra = ingest_mzml(core, a);
    auto rb = ingest_mzml(core, b);
    ASSERT_TRUE(ra) << ra.error().to_string();
    ASSERT_TRUE(rb) << rb.error().to_string();
    id_a = *ra;
    id_b = *rb;
  }
  ASSERT_NE(id_a, id_b);
  StoreCore reopened = open_store();
  Contents got = read_store(reopened);
  ASSERT_EQ(got.runs.size(), 2u);
  EXPECT_EQ(rows_of(got.runs, id_a), 1u);
  EXPECT_EQ(rows_of(got.runs, id_b), 1u);
  EXPECT_EQ(rows_of(got.spectra, id_a), 4u);
  EXPECT_EQ(rows_of(got.spectra, id_b), 48u);
  EXPECT_EQ(rows_of(got.chromatograms, id_a), 2u);
  EXPECT_EQ(rows_of(got.chromatograms, id_b), 1u);
  EXPECT_EQ(got.spectra.size(), 52u);
}

TEST_F(IngestTest, TwoIngestsAtOnceBothComplete) {
  KEV_REQUIRE_MZML_DATA(data);
  const std::string files[] = {(data / "tiny.pwiz.1.1.mzML").string(),
                               (data / "three_test_scans.mzML").string()};
  {
    // Two first creations racing each other are the database layer's to settle.
    StoreCore core = open_store();
    ASSERT_TRUE(spectra_table(core) && runs_table(core) && chromatograms_table(core));
  }
  std::string outcomes[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto core = StoreCore::open((dir / "store").string());
      if (!core) return;
      auto run_id = ingest_mzml(*core, files[i]);
      outcomes[i] = run_id ? *run_id : "failed: " + run_id.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(outcomes[0].size(), 16u) << outcomes[0];
  ASSERT_EQ(outcomes[1].size(), 16u) << outcomes[1];
  Contents got = read_store(open_store());
  EXPECT_EQ(got.runs.size(), 2u);
  EXPECT_EQ(rows_of(got.spectra, outcomes[0]), 4u);
  EXPECT_EQ(rows_of(got.spectra, outcomes[1]), 3u);
  EXPECT_EQ(rows_of(got.chromatograms, outcomes[0]), 2u);
  EXPECT_EQ(rows_of(got.chromatograms, outcomes[1]), 1u);
}

TEST_F(IngestTest, SameFileTwiceAppendsASecondCopyUnderTheSameRunId) {
  KEV_REQUIRE_MZML_DATA(data);
  const std::string path = (data / "tiny.pwiz.1.1.mzML").string();
  StoreCore core = open_store();
  auto first = ingest_mzml(core, path);
  auto second = ingest_mzml(core, path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  Contents got = read_store(core);
  EXPECT_EQ(rows_of(got.spectra, *first), 8u);
  EXPECT_EQ(rows_of(got.runs, *first), 2u);
  EXPECT_EQ(rows_of(got.chromatograms, *first), 4u);
}

TEST_F(IngestTest, AllSpectraOfAnIngestAreOneVersion) {
  struct Case {
    int spectra;
    uint64_t spectra_version;  // 0: no spectra table; 1 is the empty table made first
  };
  const Case cases[] = {{0, 0}, {1, 2}, {2048, 2}, {2049, 2}, {3 * 2048 + 5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spectra);
    const std::string name = "n" + std::to_string(c.spectra);
    const fs::path file = write_file(name + ".mzML", synthetic(c.spectra));
    StoreCore core = open_store(name);
    auto run_id = ingest_mzml(core, file.string());
    ASSERT_TRUE(run_id) << run_id.error().to_string();
    Contents got = read_store(core);
    EXPECT_EQ(got.versions["spectra"], c.spectra_version);
    EXPECT_EQ(got.spectra.size(), static_cast<size_t>(c.spectra));
    ASSERT_EQ(got.runs.size(), 1u);
    EXPECT_EQ(got.runs[0].spectrum_count, static_cast<uint32_t>(c.spectra));
    EXPECT_EQ(got.runs[0].ms1_count, static_cast<uint32_t>(c.spectra));
    EXPECT_EQ(got.runs[0].ms2_count, 0u);
    EXPECT_EQ(got.versions["chromatograms"], 0u);
  }
}

TEST_F(IngestTest, ABadSpectrumAfterFullBatchesStoresNothingOfTheRun) {
  // Two full batches are written before the bad spectrum is met; none of it becomes visible,
  // and the same file mended then ingests as the only copy.
  const std::string good = synthetic(5000);
  std::string bad = good;
  bad.replace(bad.rfind("</spectrum>"), 11, "</spectruX>");
  const fs::path file = write_file("bad.mzML", bad);
  StoreCore core = open_store();
  auto run_id = ingest_mzml(core, file.string());
  ASSERT_FALSE(run_id);
  EXPECT_EQ(run_id.error().to_string(), "parse spectrum: malformed mzML: no </spectrum>");
  Contents got = read_store(core);
  EXPECT_TRUE(got.spectra.empty());
  EXPECT_EQ(got.versions["spectra"], 1u);
  EXPECT_EQ(got.versions["runs"], 0u);
  EXPECT_TRUE(got.runs.empty());

  write_file("bad.mzML", good);  // the same path and size, so the same run id
  auto again = ingest_mzml(core, file.string());
  ASSERT_TRUE(again) << again.error().to_string();
  got = read_store(core);
  EXPECT_EQ(rows_of(got.spectra, *again), 5000u);
  ASSERT_EQ(got.runs.size(), 1u);
  EXPECT_EQ(got.runs[0].spectrum_count, 5000u);
  auto window = query_spectra_window(core, *again, kNoLowerBound, kNoUpperBound, std::nullopt);
  ASSERT_TRUE(window) << window.error().to_string();
  size_t rows = 0;
  for (const auto& b : *window) rows += static_cast<size_t>(b.num_rows());
  EXPECT_EQ(rows, 5000u);
}

TEST_F(IngestTest, WhatADeadIngestCommittedWithoutItsRunRowIsTakenOverNotRepeated) {
  KEV_REQUIRE_MZML_DATA(data);
  const std::string path = (data / "tiny.pwiz.1.1.mzML").string();
  const auto leave_behind = [&](const StoreCore& core, bool with_chromatograms) {
    commit_without_run_row(core, path, with_chromatograms);
  };
  for (bool with_chromatograms : {false, true}) {
    for (int complete_before : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << with_chromatograms << " " << complete_before);
      StoreCore core =
          open_store(std::to_string(with_chromatograms) + std::to_string(complete_before));
      for (int i = 0; i < complete_before; ++i) ASSERT_TRUE(ingest_mzml(core, path));
      leave_behind(core, with_chromatograms);
      auto run_id = ingest_mzml(core, path);
      ASSERT_TRUE(run_id) << run_id.error().to_string();
      const size_t copies = static_cast<size_t>(complete_before) + 1;
      Contents got = read_store(core);
      EXPECT_EQ(rows_of(got.runs, *run_id), copies);
      EXPECT_EQ(rows_of(got.spectra, *run_id), 4 * copies);
      EXPECT_EQ(rows_of(got.chromatograms, *run_id), 2 * copies);
      // A second complete ingest still adds a copy of its own.
      ASSERT_TRUE(ingest_mzml(core, path));
      got = read_store(core);
      EXPECT_EQ(rows_of(got.spectra, *run_id), 4 * (copies + 1));
      EXPECT_EQ(rows_of(got.chromatograms, *run_id), 2 * (copies + 1));
    }
  }
}

TEST_F(IngestTest, RowsCommittedBeforeTheirRunRowStayOutOfEveryAnswer) {
  KEV_REQUIRE_MZML_DATA(data);
  const std::string path = (data / "tiny.pwiz.1.1.mzML").string();
  // The file's 4 spectra and 2 chromatograms, and how many of its spectra a window of part of
  // the run and one of MS2 alone give per copy.
  StoreCore clean = open_store("clean");
  auto id = ingest_mzml(clean, path);
  ASSERT_TRUE(id) << id.error().to_string();
  const std::string run_id = *id;
  const auto part = [&](const StoreCore& core) {
    return query_spectra_window(core, run_id, 300.0, 400.0, std::nullopt);
  };
  const auto ms2 = [&](const StoreCore& core) {
    return query_spectra_window(core, run_id, kNoLowerBound, kNoUpperBound, 2);
  };
  const size_t part_rows = rows_in(part(clean));
  const size_t ms2_rows = rows_in(ms2(clean));
  ASSERT_GT(part_rows, 0u);
  ASSERT_LT(part_rows, 4u);
  ASSERT_GT(ms2_rows, 0u);
  struct Case {
    int complete;     // whole ingests stored first
    int unlisted;     // copies committed without their run row after them
    bool with_chromatograms;
  };
  for (const Case& c : {Case{1, 1, false}, Case{1, 1, true}, Case{2, 1, true},
                        Case{1, 2, true}}) {
    SCOPED_TRACE(::testing::Message() << c.complete << " " << c.unlisted << " "
                                      << c.with_chromatograms);
    StoreCore core = open_store("s" + std::to_string(c.complete) + std::to_string(c.unlisted) +
                                std::to_string(c.with_chromatograms));
    for (int i = 0; i < c.complete; ++i) ASSERT_TRUE(ingest_mzml(core, path));
    for (int i = 0; i < c.unlisted; ++i) commit_without_run_row(core, path, c.with_chromatograms);
    // Every answer holds what the run rows list, each spectrum once per listed copy.
    const auto answers_list = [&](size_t copies) {
      auto whole = query_spectra_window(core, run_id, kNoLowerBound, kNoUpperBound, std::nullopt);
      EXPECT_EQ(rows_in(whole), 4 * copies);
      if (whole) {
        auto rows = spectra_from_batches(*whole);
        ASSERT_TRUE(rows);
        std::map<uint32_t, size_t> per_scan;
        for (const SpectrumRow& r : *rows) ++per_scan[r.scan_num];
        for (const auto& [scan, n] : per_scan) EXPECT_EQ(n, copies) << scan;
      }
      EXPECT_EQ(rows_in(part(core)), part_rows * copies);
      EXPECT_EQ(rows_in(ms2(core)), ms2_rows * copies);
      EXPECT_EQ(rows_in(fetch_chromatograms(core, run_id)), 2 * copies);
      uint64_t listed = 0;
      for (const RunRow& r : read_store(core).runs) listed += r.spectrum_count.value_or(0);
      EXPECT_EQ(listed, 4 * copies);
    };
    answers_list(static_cast<size_t>(c.complete));
    // A store opened afresh answers the same.
    {
      StoreCore reopened = open_store("s" + std::to_string(c.complete) +
                                      std::to_string(c.unlisted) +
                                      std::to_string(c.with_chromatograms));
      EXPECT_EQ(rows_in(query_spectra_window(reopened, run_id, kNoLowerBound, kNoUpperBound,
                                             std::nullopt)),
                4u * static_cast<size_t>(c.complete));
    }
    // The next ingest of the file lists one copy more, and the answers follow it.
    ASSERT_TRUE(ingest_mzml(core, path));
    answers_list(static_cast<size_t>(c.complete) + 1);
  }
}

// A run's total ion current has a point per spectrum, so a long run ends with one long
// chromatogram, read after all of its spectra are staged. Whole, it is stored point for point;
// bad, it fails the ingest with the array's own failure, and nothing of the run is visible.
// A file may give one id to many chromatograms, or none: every one of them is listed once per
// listed copy of the run, also while an ingest's copy without its run row is in the table.
TEST_F(IngestTest, ChromatogramsSharingAnIdAreListedOncePerListedCopy) {
  using ms::testing::array_xml;
  using ms::testing::base64;
  using ms::testing::cv;
  using ms::testing::pack;
  const auto chromatogram = [&](const std::string& id_attribute, float first) {
    return fmt::format(
        "<chromatogram {} defaultArrayLength=\"2\">{}<binaryDataArrayList count=\"2\">{}{}"
        "</binaryDataArrayList></chromatogram>",
        id_attribute, cv("MS:1000235"),
        array_xml(cv("MS:1000595") + cv("MS:1000523") + cv("MS:1000576"),
                  base64(pack(std::vector<double>{1.0, 2.0}))),
        array_xml(cv("MS:1000515") + cv("MS:1000521") + cv("MS:1000576"),
                  base64(pack(std::vector<float>{first, first + 1}))));
  };
  // Three "TIC", two without an id and one with an empty id: no id is given once.
  const std::string chromatograms =
      chromatogram("id=\"TIC\"", 10) + chromatogram("id=\"TIC\"", 20) +
      chromatogram("id=\"TIC\"", 30) + chromatogram("index=\"3\"", 40) +
      chromatogram("index=\"4\"", 50) + chromatogram("id=\"\"", 60);
  const std::string spectra =
      ms::testing::spectrum_xml(0, {100.0}, {1.0f}) + ms::testing::spectrum_xml(1, {200.0}, {2.0f});
  const fs::path file = write_file("shared_ids.mzML", ms::testing::document(spectra, chromatograms));
  // Per copy, each chromatogram once, known by its id and first intensity.
  const std::multiset<std::pair<std::string, float>> one_copy = {
      {"TIC", 10}, {"TIC", 20}, {"TIC", 30}, {"", 40}, {"", 50}, {"", 60}};
  struct Case {
    int complete;       // whole ingests of the file
    bool leftover;      // then a copy committed without its run row, as a killed ingest leaves
    bool with_chromatograms;
  };
  for (const Case& c : {Case{1, false, false}, Case{2, false, false}, Case{1, true, true},
                        Case{2, true, true}, Case{1, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.complete << " " << c.leftover << " "
                                      << c.with_chromatograms);
    StoreCore core = open_store(fmt::format("s{}{}{}", c.complete, c.leftover,
                                            c.with_chromatograms));
    std::string run_id;
    for (int i = 0; i < c.complete; ++i) {
      auto id = ingest_mzml(core, file.string());
      ASSERT_TRUE(id) << id.error().to_string();
      run_id = *id;
    }
    if (c.leftover) commit_without_run_row(core, file.string(), c.with_chromatograms);
    const auto listed = [&](int copies) {
      auto batches = fetch_chromatograms(core, run_id);
      ASSERT_TRUE(batches) << batches.error().to_string();
      auto rows = chromatograms_from_batches(*batches);
      ASSERT_TRUE(rows) << rows.error().message;
      std::multiset<std::pair<std::string, float>> want;
      for (int k = 0; k < copies; ++k) want.insert(one_copy.begin(), one_copy.end());
      std::multiset<std::pair<std::string, float>> got;
      for (const ChromatogramRow& r : *rows) {
        ASSERT_EQ(r.intensity.size(), 2u);
        got.emplace(r.chrom_id, r.intensity[0]);
      }
      EXPECT_EQ(got, want);
    };
    listed(c.complete);
    // The next ingest takes the leftover copy over (or stores its own): one copy more.
    ASSERT_TRUE(ingest_mzml(core, file.string()));
    listed(c.complete + 1);
  }
}

// Spectra without an index (scan number 0) whose native ids repeat or are empty: every one is
// answered once per listed copy, also while an ingest's copy without its run row is stored.
TEST_F(IngestTest, SpectraSharingTheirKeysAreAnsweredOncePerListedCopy) {
  using ms::testing::array_xml;
  using ms::testing::base64;
  using ms::testing::cv;
  using ms::testing::pack;
  const auto spectrum = [&](const std::string& id_attribute, double rt, double mz) {
    return fmt::format(
        "<spectrum {} defaultArrayLength=\"1\">{}<scanList count=\"1\"><scan>{}</scan>"
        "</scanList><binaryDataArrayList count=\"2\">{}{}</binaryDataArrayList></spectrum>",
        id_attribute, cv("MS:1000511", "1"),
        cv("MS:1000016", std::to_string(rt), " unitAccession=\"UO:0000010\""),
        array_xml(cv("MS:1000514") + cv("MS:1000523") + cv("MS:1000576"),
                  base64(pack(std::vector<double>{mz}))),
        array_xml(cv("MS:1000515") + cv("MS:1000521") + cv("MS:1000576"),
                  base64(pack(std::vector<float>{1.0f}))));
  };
  // No index attribute: every scan number is 0. Two share an id, three have none or an empty one.
  const std::string spectra = spectrum("id=\"a\"", 10, 100) + spectrum("id=\"a\"", 50, 200) +
                              spectrum("", 20, 300) + spectrum("id=\"\"", 60, 400) +
                              spectrum("", 30, 500);
  const fs::path file = write_file("shared_keys.mzML", ms::testing::document(spectra));
  for (const bool with_chromatograms : {false, true}) {
    StoreCore core = open_store(fmt::format("keys{}", with_chromatograms));
    auto id = ingest_mzml(core, file.string());
    ASSERT_TRUE(id) << id.error().to_string();
    commit_without_run_row(core, file.string(), with_chromatograms);
    for (int copies : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << with_chromatograms << " " << copies);
      // The whole run and a window of part of it, each spectrum known by its m/z.
      for (const auto& [lo, hi, want] :
           {std::tuple{kNoLowerBound, kNoUpperBound, std::vector<double>{100, 200, 300, 400, 500}},
            std::tuple{15.0, 55.0, std::vector<double>{200, 300, 500}}}) {
        auto batches = query_spectra_window(core, *id, lo, hi, std::nullopt);
        ASSERT_TRUE(batches) << batches.error().to_string();
        auto rows = spectra_from_batches(*batches);
        ASSERT_TRUE(rows) << rows.error().message;
        std::multiset<double> got;
        for (const SpectrumRow& r : *rows) got.insert(r.mz.at(0));
        std::multiset<double> expected;
        for (int k = 0; k < copies; ++k) expected.insert(want.begin(), want.end());
        EXPECT_EQ(got, expected);
      }
      if (copies == 1) {
        ASSERT_TRUE(ingest_mzml(core, file.string()));  // takes the leftover copy over
      }
    }
  }
}

TEST_F(IngestTest, ALongChromatogramEndsTheRunWholeOrFailsItWithNothingVisible) {
  using ms::testing::array_xml;
  using ms::testing::base64;
  using ms::testing::cv;
  using ms::testing::pack;
  constexpr size_t kPoints = 400'000;
  std::vector<double> minutes(kPoints);
  std::vector<float> intensity(kPoints);
  for (size_t i = 0; i < kPoints; ++i) {
    minutes[i] = 0.001 * static_cast<double>(i) + 1e-9 * static_cast<double>(i % 89);
    intensity[i] = static_cast<float>((i * 7919) % 65'521) + 0.5f;
  }
  const std::string zlib_times = ms::testing::zlib(pack(minutes));
  const std::string zlib_intensity = ms::testing::zlib(pack(intensity));
  const auto tic = [&](const std::string& times, const std::string& intensities) {
    return fmt::format(
        "<chromatogram index=\"0\" id=\"TIC\" defaultArrayLength=\"{}\">{}"
        "<binaryDataArrayList count=\"2\">{}{}</binaryDataArrayList></chromatogram>",
        kPoints, cv("MS:1000235"),
        array_xml(cv("MS:1000595", "", " unitAccession=\"UO:0000031\"") + cv("MS:1000523") +
                      cv("MS:1000574"),
                  base64(times)),
        array_xml(cv("MS:1000515") + cv("MS:1000521") + cv("MS:1000574"), base64(intensities)));
  };
  std::string spectra;
  for (int i = 0; i < 5000; ++i) {  // more than two full batches staged before the end
    spectra +=
        ms::testing::spectrum_xml(i, {100.0 + i}, {1.0f}, ms::testing::cv("MS:1000511", "1"));
  }
  struct Case {
    std::string name;
    std::string chromatogram;
    std::string error;  // empty: the ingest succeeds
  };
  const Case cases[] = {
      {"whole", tic(zlib_times, zlib_intensity), ""},
      {"intensities cut short",
       tic(zlib_times, zlib_intensity.substr(0, zlib_intensity.size() / 2)),
       "parse chromatograms: io error: corrupt deflate stream"},
      {"times of a width they cannot hold",
       tic(ms::testing::zlib(pack(minutes) + "abc"), zlib_intensity),
       "parse chromatograms: malformed mzML: f64 array length not multiple of 8"},
      {"times past their declared length",
       tic(ms::testing::zlib(pack(minutes) + pack(minutes) + pack(minutes)), zlib_intensity),
       fmt::format("parse chromatograms: malformed mzML: zlib array inflates past {} bytes, more "
                   "than its declared length allows",
                   kPoints * 16 + 65536)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file =
        write_file(c.name + ".mzML", ms::testing::document(spectra, c.chromatogram));
    StoreCore core = open_store(c.name);
    auto run_id = ingest_mzml(core, file.string());
    Contents got = read_store(core);
    if (!c.error.empty()) {
      ASSERT_FALSE(run_id);
      EXPECT_EQ(run_id.error().to_string(), c.error);
      EXPECT_TRUE(got.spectra.empty());
      EXPECT_TRUE(got.runs.empty());
      EXPECT_TRUE(got.chromatograms.empty());
      EXPECT_EQ(got.versions["chromatograms"], 0u);
      continue;
    }
    ASSERT_TRUE(run_id) << run_id.error().to_string();
    EXPECT_EQ(rows_of(got.spectra, *run_id), 5000u);
    ASSERT_EQ(got.chromatograms.size(), 1u);
    const ChromatogramRow& row = got.chromatograms[0];
    EXPECT_EQ(row.chrom_id, "TIC");
    EXPECT_EQ(row.chrom_type, "TIC");
    ASSERT_EQ(row.time.size(), kPoints);
    ASSERT_EQ(row.intensity.size(), kPoints);
    for (size_t i = 0; i < kPoints; ++i) {
      ASSERT_EQ(row.time[i], static_cast<float>(minutes[i] * 60.0)) << i;
      ASSERT_EQ(row.intensity[i], intensity[i]) << i;
    }
    // The same rows as the chromatogram parser gives for the document's list.
    auto reader = ms::MzmlReader::open(file.string());
    ASSERT_TRUE(reader) << reader.error().to_string();
    while (true) {
      auto next = reader->next_spectrum_fragment();
      ASSERT_TRUE(next);
      if (!*next) break;
    }
    auto parsed = reader->chromatograms();
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_TRUE((*parsed)[0] == row);
  }
}

TEST_F(IngestTest, AnInterruptedIngestStoresNothing) {
  const fs::path file = write_file("long.mzML", synthetic(3 * 2048));
  StoreCore core = open_store();
  for (int allowed : {0, 1, 2, 3}) {
    SCOPED_TRACE(allowed);
    int asked = 0;
    auto run_id = ingest_mzml(core, file.string(), [&] { return asked++ >= allowed; });
    ASSERT_FALSE(run_id);
    EXPECT_TRUE(run_id.error().is_interrupted());
    Contents got = read_store(core);
    EXPECT_TRUE(got.spectra.empty());
    EXPECT_TRUE(got.runs.empty());
  }
  auto done = ingest_mzml(core, file.string(), [] { return false; });
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_store(core).spectra.size(), 3u * 2048);
}

// An interrupt check that throws ends the ingest as a failure of its own, not as a stop the
// caller asked for, and stores nothing either; the next ingest works.
TEST_F(IngestTest, AThrowingInterruptCheckFailsTheIngestAndStoresNothing) {
  const fs::path file = write_file("long.mzML", synthetic(3 * 2048));
  StoreCore core = open_store();
  for (int allowed : {0, 2}) {
    for (bool plain : {false, true}) {
      SCOPED_TRACE(::testing::Message() << allowed << " " << plain);
      int asked = 0;
      auto run_id = ingest_mzml(core, file.string(), [&]() -> bool {
        if (asked++ < allowed) return false;
        if (plain) throw 3;
        throw std::runtime_error("checker gone");
      });
      ASSERT_FALSE(run_id);
      EXPECT_FALSE(run_id.error().is_interrupted());
      EXPECT_EQ(run_id.error().to_string(),
                std::string("the interrupt check threw an exception: ") +
                    (plain ? "unknown exception" : "checker gone"));
      Contents got = read_store(core);
      EXPECT_TRUE(got.spectra.empty());
      EXPECT_TRUE(got.runs.empty());
    }
  }
  auto done = ingest_mzml(core, file.string(), [] { return false; });
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_store(core).spectra.size(), 3u * 2048);
}

TEST_F(IngestTest, AFileCutShortDuringTheIngestFailsItAndStoresNothing) {
  const std::string doc = synthetic(10 * 2048);
  const fs::path file = write_file("cut.mzML", doc);
  StoreCore core = open_store();
  // Asked after the first batch: the file loses its last third, which is not read yet.
  bool cut = false;
  auto run_id = ingest_mzml(core, file.string(), [&] {
    if (!cut) fs::resize_file(file, doc.size() * 2 / 3);
    cut = true;
    return false;
  });
  ASSERT_TRUE(cut);
  ASSERT_FALSE(run_id);
  EXPECT_EQ(run_id.error().to_string(),
            "parse spectrum: io error: the file was cut short while it was read: " +
                std::to_string(doc.size() * 2 / 3) + " of its " + std::to_string(doc.size()) +
                " bytes are left");
  Contents got = read_store(core);
  EXPECT_TRUE(got.spectra.empty());
  EXPECT_TRUE(got.runs.empty());
}

// Spectra of differing lengths and levels, with invalid UTF-8 at fragment index `bad_at` in the
// spectra `bad` names.
std::string varied(int count, const std::map<int, size_t>& bad = {}) {
  std::string spectra;
  for (int i = 0; i < count; ++i) {
    std::vector<double> mz;
    std::vector<float> intensity;
    for (int p = 0; p < i % 7; ++p) {
      mz.push_back(100.0 + i + p * 0.5);
      intensity.push_back(static_cast<float>(i * 3 + p));
    }
    std::string xml = ms::testing::spectrum_xml(
        i, mz, intensity, ms::testing::cv("MS:1000511", i % 3 == 0 ? "1" : "2"));
    if (auto b = bad.find(i); b != bad.end()) xml.insert(b->second, "\xff");
    spectra += xml;
  }
  return ms::testing::document(spectra);
}

std::string without_last_end_tag(std::string doc) {
  return doc.erase(doc.rfind("</spectrum>"), 11);
}

TEST_F(IngestTest, SpectraAreStoredInDocumentOrderAsTheReaderParsesThemOneByOne) {
  constexpr int kSpectra = 2 * 2048 + 700;
  const fs::path file = write_file("varied.mzML", varied(kSpectra));
  auto reader = ms::MzmlReader::open(file.string());
  ASSERT_TRUE(reader) << reader.error().to_string();
  std::vector<SpectrumRow> expected;
  while (true) {
    auto row = reader->next_spectrum();
    ASSERT_TRUE(row) << row.error().to_string();
    if (!*row) break;
    expected.push_back(std::move(**row));
  }
  ASSERT_EQ(expected.size(), static_cast<size_t>(kSpectra));

  StoreCore core = open_store();
  auto run_id = ingest_mzml(core, file.string());
  ASSERT_TRUE(run_id) << run_id.error().to_string();
  Contents got = read_store(core);
  EXPECT_EQ(got.versions["spectra"], 2u);  // created, then its three batches in one commit
  ASSERT_EQ(got.spectra.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(got.spectra[i], expected[i]) << "spectrum " << i;
  }
  ASSERT_EQ(got.runs.size(), 1u);
  EXPECT_EQ(got.runs[0].spectrum_count, static_cast<uint32_t>(kSpectra));
  EXPECT_EQ(got.runs[0].ms1_count, static_cast<uint32_t>((kSpectra + 2) / 3));
  EXPECT_EQ(got.runs[0].ms2_count, static_cast<uint32_t>(kSpectra - (kSpectra + 2) / 3));
}

TEST_F(IngestTest, TheFirstBadSpectrumInDocumentOrderEndsTheIngest) {
  struct Case {
    std::string name;
    std::string document;
    std::string message;
  };
  const std::string utf8 = "parse spectrum: malformed mzML: invalid utf-8 sequence of 1 bytes ";
  const Case cases[] = {
      {"two bad ones in the second batch", varied(3 * 2048, {{2048 + 1900, 40}, {2051, 30}}),
       utf8 + "from index 30"},
      {"a bad one in the first batch, the last never ends",
       without_last_end_tag(varied(300, {{10, 35}})), utf8 + "from index 35"},
      {"the last of a full batch never ends", without_last_end_tag(varied(2048)),
       "parse spectrum: malformed mzML: no </spectrum>"},
      {"a bad one right after a full batch", varied(2049, {{2048, 33}}), utf8 + "from index 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = write_file(c.name + ".mzML", c.document);
    StoreCore core = open_store(c.name);
    auto run_id = ingest_mzml(core, file.string());
    ASSERT_FALSE(run_id);
    EXPECT_EQ(run_id.error().to_string(), c.message);
    // Whatever batches were written before it, none of the run is stored.
    Contents got = read_store(core);
    EXPECT_TRUE(got.spectra.empty());
    EXPECT_TRUE(got.runs.empty());
  }
}

// A spectrum of large arrays, decoded on several threads, fails the ingest at its first bad array
// in document order (a cut zlib stream late in it, a bad symbol after it) and stores nothing;
// whole, it is stored as the reader parses it on its own.
TEST_F(IngestTest, ALargeSpectrumsFirstBadArrayEndsTheIngest) {
  using ms::testing::array_xml;
  using ms::testing::base64;
  using ms::testing::cv;
  using ms::testing::pack;
  std::vector<double> mz(70000);
  std::vector<float> intensity(mz.size());
  for (size_t i = 0; i < mz.size(); ++i) {
    mz[i] = 100.0 + static_cast<double>(i) * 0.0137;
    intensity[i] = static_cast<float>((i * 7919) % 10007);
  }
  const std::string mz_array =
      array_xml(cv("MS:1000514") + cv("MS:1000523"), base64(pack(mz)));
  std::string cut = ms::testing::zlib(pack(intensity));
  cut.resize(cut.size() - 20);
  const std::string cut_intensity =
      array_xml(cv("MS:1000515") + cv("MS:1000521") + cv("MS:1000574"), base64(cut));
  std::string spoiled = base64(pack(mz));
  spoiled[100] = '*';
  const std::string bad_mz = array_xml(cv("MS:1000514") + cv("MS:1000523"), spoiled);
  const std::string good_intensity =
      array_xml(cv("MS:1000515") + cv("MS:1000521"), base64(pack(intensity)));
  const auto large = [&](const std::string& arrays) {
    return "<spectrum index=\"1\" id=\"scan=2\" defaultArrayLength=\"70000\">" +
           cv("MS:1000511", "1") + "<binaryDataArrayList count=\"3\">" + arrays +
           "</binaryDataArrayList></spectrum>";
  };
  const auto doc = [&](const std::string& arrays) {
    return ms::testing::document(ms::testing::spectrum_xml(0, {1, 2}, {3, 4}) + large(arrays) +
                                 ms::testing::spectrum_xml(2, {5}, {6}));
  };
  {
    const fs::path file = write_file("bad.mzML", doc(mz_array + cut_intensity + bad_mz));
    ASSERT_GE(fs::file_size(file), size_t{1} << 20);  // a batch parsed on the CPU pool
    StoreCore core = open_store("bad");
    auto run_id = ingest_mzml(core, file.string());
    ASSERT_FALSE(run_id);
    EXPECT_EQ(run_id.error().to_string(), "parse spectrum: io error: corrupt deflate stream");
    Contents got = read_store(core);
    EXPECT_TRUE(got.spectra.empty());
    EXPECT_TRUE(got.runs.empty());
  }
  const fs::path file = write_file("good.mzML", doc(mz_array + good_intensity));
  StoreCore core = open_store("good");
  ASSERT_TRUE(ingest_mzml(core, file.string()));
  auto reader = ms::MzmlReader::open(file.string());
  ASSERT_TRUE(reader);
  std::vector<SpectrumRow> want;
  while (true) {
    auto row = reader->next_spectrum();
    ASSERT_TRUE(row) << row.error().to_string();
    if (!*row) break;
    want.push_back(std::move(**row));
  }
  Contents got = read_store(core);
  ASSERT_EQ(got.spectra.size(), 3u);
  EXPECT_TRUE(got.spectra == want);
  EXPECT_EQ(got.spectra[1].mz, mz);
}

TEST_F(IngestTest, BadInputsFailBeforeAnyWrite) {
  const std::string whole = synthetic(3);
  fs::create_directory(dir / "a-directory");
  struct Case {
    std::string name;
    fs::path file;
    std::string message;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"missing", dir / "missing.mzML", "open mzml: io error: "},
      {"directory", dir / "a-directory", "open mzml: io error: "},
      {"empty", write_file("empty.mzML", ""), "open mzml: malformed mzML: no <spectrumList> found"},
      {"not xml", write_file("binary.mzML", std::string("\x89PNG\r\n\x1a\n\0\0", 10)),
       "open mzml: malformed mzML: no <spectrumList> found"},
      {"truncated", write_file("truncated.mzML", whole.substr(0, whole.size() * 2 / 3)),
       "open mzml: malformed mzML: no </spectrumList> found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreCore core = open_store(c.name);
    auto run_id = ingest_mzml(core, c.file.string());
    ASSERT_FALSE(run_id);
    ASSERT_NE(run_id.error().mzml(), nullptr);
    const std::string text = run_id.error().to_string();
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.message)) << text;
      EXPECT_GT(text.size(), c.message.size()) << text;
    } else {
      EXPECT_EQ(text, c.message);
    }
    EXPECT_TRUE(table_names(core)->empty());
  }
}

// The path is stored as text in the runs table, whose text columns hold UTF-8 only: a path of
// other bytes is refused, naming the column, before anything of the run is written.
TEST_F(IngestTest, APathThatIsNotUtf8FailsBeforeAnyWrite) {
  const fs::path file = write_file("bad\xff.mzML", synthetic(3));
  StoreCore core = open_store();
  auto run_id = ingest_mzml(core, file.string());
  ASSERT_FALSE(run_id);
  EXPECT_EQ(run_id.error().to_string(),
            "arrow error: Invalid argument error: column source_path of table runs: Invalid UTF8 "
            "sequence at string index 0")
      << run_id.error().to_string();
  EXPECT_TRUE(table_names(core)->empty());
  EXPECT_TRUE(read_store(core).spectra.empty());
}

// A document held whole has its chromatograms read before its last spectra are stored; the
// failure reported must still be the first one in the ingest's order: a failed store of the
// spectra before bad chromatograms, and bad chromatograms only once the spectra are stored.
// Nothing of the run is visible after any of them.
TEST_F(IngestTest, TheSpectraStoreFailsBeforeTheChromatogramsAreReported) {
  const std::string good =
      "<chromatogram index=\"0\" id=\"TIC\" defaultArrayLength=\"0\">"
      "<binaryDataArrayList count=\"0\"/></chromatogram>";
  const std::string bad = "<chromatogram index=\"0\" id=\"TIC\" defaultArrayLength=\"0\">";
  struct Case {
    std::string name;
    bool spectra_table_of_another_schema;
    std::string chromatogram;
    std::string error_start;  // empty: the ingest succeeds
  };
  const Case cases[] = {
      {"both fine", false, good, ""},
      {"bad chromatograms", false, bad, "parse chromatograms: "},
      {"spectra not stored", true, good, "torvo error: "},
      {"spectra not stored and bad chromatograms", true, bad, "torvo error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreCore core = open_store(c.name);
    if (c.spectra_table_of_another_schema) {
      ASSERT_TRUE(open_or_create_table(core, "spectra", chromatograms_schema()));
    }
    std::string spectra;
    for (int i = 0; i < 3; ++i) spectra += ms::testing::spectrum_xml(i, {100.0 + i}, {1.0f});
    const fs::path file =
        write_file(c.name + ".mzML", ms::testing::document(spectra, c.chromatogram));
    auto run_id = ingest_mzml(core, file.string());
    if (c.error_start.empty()) {
      ASSERT_TRUE(run_id) << run_id.error().to_string();
      Contents got = read_store(core);
      EXPECT_EQ(rows_of(got.spectra, *run_id), 3u);
      EXPECT_EQ(got.chromatograms.size(), 1u);
      continue;
    }
    ASSERT_FALSE(run_id);
    EXPECT_TRUE(run_id.error().to_string().starts_with(c.error_start))
        << run_id.error().to_string();
    // The spectra table is read as this test made it, when it did: only the other two are read.
    uint64_t version = 0;
    for (const char* table : {"runs", "chromatograms"}) {
      auto rows = read_table(core, table, version);
      EXPECT_TRUE(!rows || rows->num_rows() == 0) << table;
    }
    const std::string id = ms::derive_run_id(file.string(), fs::file_size(file));
    auto window = query_spectra_window(core, id, kNoLowerBound, kNoUpperBound, std::nullopt);
    ASSERT_TRUE(window) << window.error().to_string();
    EXPECT_TRUE(window->empty());
  }
}

TEST_F(IngestTest, StoreFailuresCarryTheStoreTextAlone) {
  // A "runs" table of another schema: the run row cannot be fitted to it.
  StoreCore core = open_store();
  ASSERT_TRUE(open_or_create_table(core, "runs", chromatograms_schema()));
  const fs::path file = write_file(
      "one.mzML", ms::testing::document(ms::testing::spectrum_xml(0, {100.0}, {1.0f}),
                                        "<chromatogram index=\"0\" id=\"TIC\" defaultArrayLength="
                                        "\"0\"><binaryDataArrayList count=\"0\"/></chromatogram>"));
  auto run_id = ingest_mzml(core, file.string());
  ASSERT_FALSE(run_id);
  ASSERT_NE(run_id.error().store(), nullptr);
  EXPECT_EQ(run_id.error().to_string(), run_id.error().store()->to_string());
  EXPECT_TRUE(run_id.error().to_string().starts_with("torvo error: "))
      << run_id.error().to_string();
  // The spectra and chromatograms written before the run row stay, and no query shows them.
  uint64_t version = 0;
  auto spectra = read_table(core, "spectra", version);
  ASSERT_TRUE(spectra);
  EXPECT_EQ(spectra->num_rows(), 1);
  auto stored_chromatograms = read_table(core, "chromatograms", version);
  ASSERT_TRUE(stored_chromatograms);
  EXPECT_EQ(stored_chromatograms->num_rows(), 1);
  const std::string id = ms::derive_run_id(file.string(), fs::file_size(file));
  auto window = query_spectra_window(core, id, kNoLowerBound, kNoUpperBound, std::nullopt);
  ASSERT_TRUE(window) << window.error().to_string();
  EXPECT_TRUE(window->empty());
  auto chromatograms = fetch_chromatograms(core, id);
  ASSERT_TRUE(chromatograms) << chromatograms.error().to_string();
  EXPECT_TRUE(chromatograms->empty());
}

}  // namespace
}  // namespace kevrilon
