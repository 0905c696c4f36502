// Every public mzML file of the shared data folder against the consensus reference values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "kevrilon/ms/reader.h"
#include "kevrilon/testing/mzml_data.h"

namespace kevrilon::ms {
namespace {

// The extremes start at the infinity that any finite value replaces, so the first value read sets
// both. A file without retention times, peaks or chromatogram points leaves them infinite, and a
// comparison must then be skipped.
struct Totals {
  uint64_t spectra = 0;
  std::map<std::string, uint64_t> levels;
  uint64_t peaks = 0;
  uint64_t precursors = 0;
  uint64_t without_rt = 0;
  double intensity_sum = 0;
  double rt_min = std::numeric_limits<double>::infinity();
  double rt_max = -std::numeric_limits<double>::infinity();
  double mz_min = std::numeric_limits<double>::infinity();
  double mz_max = -std::numeric_limits<double>::infinity();
  uint64_t chromatograms = 0;
  uint64_t points = 0;
  double chrom_intensity_sum = 0;
  double time_min = std::numeric_limits<double>::infinity();
  double time_max = -std::numeric_limits<double>::infinity();
};

// Totals come back for a complete read; an error from open, from a spectrum or from the
// chromatogram list is returned in their place.
MzmlResult<Totals> read_all(const std::filesystem::path& file) {
  Totals t;
  TRY_ASSIGN(MzmlReader reader, MzmlReader::open(file.string()));
  while (true) {
    TRY_ASSIGN(std::optional<SpectrumRow> row, reader.next_spectrum());
    if (!row) break;
    ++t.spectra;
    // Keyed by the level as decimal text, since the keys of the reference's JSON object are
    // strings: level 2 counts under "2".
    ++t.levels[std::to_string(row->ms_level)];
    t.peaks += row->mz.size();
    if (row->precursor) ++t.precursors;
    if (row->rt) {
      t.rt_min = std::min(t.rt_min, *row->rt);
      t.rt_max = std::max(t.rt_max, *row->rt);
    } else {
      ++t.without_rt;
    }
    for (double mz : row->mz) {
      t.mz_min = std::min(t.mz_min, mz);
      t.mz_max = std::max(t.mz_max, mz);
    }
    // The floats are added up in a double: a float total would soon grow too large to take in
    // small intensities.
    for (float v : row->intensity) t.intensity_sum += v;
  }
  TRY_ASSIGN(std::vector<ChromatogramRow> chroms, reader.chromatograms());
  t.chromatograms = chroms.size();
  for (const auto& c : chroms) {
    t.points += c.time.size();
    for (float v : c.intensity) t.chrom_intensity_sum += v;
    for (float v : c.time) {
      // The template argument is needed: the operands are a double and a float, for which std::min
      // deduces no common type.
      t.time_min = std::min<double>(t.time_min, v);
      t.time_max = std::max<double>(t.time_max, v);
    }
  }
  return t;
}

// Allows `rel` of the expected value: 1000 at 1e-6 may be off by 0.001. The added 1e-12 leaves a
// little room when the expected value is 0, where the relative part vanishes.
void expect_near_rel(double actual, double expected, double rel, const std::string& what) {
  EXPECT_NEAR(actual, expected, std::abs(expected) * rel + 1e-12) << what;
}

TEST(MzmlReaderRealDataTest, EveryFileMatchesTheConsensusReference) {
  KEV_REQUIRE_MZML_DATA(dir);
  std::ifstream in(dir / "reference.json");
  ASSERT_TRUE(in) << "reference.json missing in " << dir;
  const nlohmann::json ref = nlohmann::json::parse(in);
  size_t files = 0;
  // The reference drives the loop, so a file lying in the folder without an entry there is not
  // read.
  for (const auto& [name, entry] : ref.at("files").items()) {
    SCOPED_TRACE(name);
    ++files;
    const auto& c = entry.at("consensus");
    auto totals = read_all(dir / name);
    if (name == "FileConverter_24_output.mzML") {
      // MS-Numpress arrays are refused rather than decoded as plain numbers.
      ASSERT_FALSE(totals.has_value());
      EXPECT_EQ(totals.error().to_string(),
                "unsupported: compression codec MS:1002746 not yet supported");
      continue;
    }
    ASSERT_TRUE(totals.has_value()) << totals.error().to_string();
    const Totals& t = *totals;
    EXPECT_EQ(t.spectra, c.at("spectra").get<uint64_t>());
    EXPECT_EQ(t.chromatograms, c.at("chromatograms").get<uint64_t>());
    EXPECT_EQ(t.peaks, c.at("spectrum_peaks").get<uint64_t>());
    EXPECT_EQ(t.points, c.at("chromatogram_points").get<uint64_t>());
    EXPECT_EQ(t.precursors, c.at("precursors").get<uint64_t>());
    EXPECT_EQ(t.without_rt, c.at("spectra_without_rt").get<uint64_t>());
    std::map<std::string, uint64_t> levels;
    // Rebuilt as a map of the same type, so the comparison also fails on a level that just one
    // side has.
    for (const auto& [level, count] : c.at("ms_levels").items()) levels[level] = count;
    EXPECT_EQ(t.levels, levels);
    expect_near_rel(t.intensity_sum, c.at("spectrum_intensity_sum"), 1e-6, "intensity sum");
    expect_near_rel(t.chrom_intensity_sum, c.at("chromatogram_intensity_sum"), 1e-6,
                    "chromatogram intensity sum");
    // Null stands where the reference has no such value. Converting null to a number would throw,
    // and the totals would still be infinite.
    if (!c.at("spectrum_rt_min_s").is_null()) {
      expect_near_rel(t.rt_min, c.at("spectrum_rt_min_s"), 1e-9, "rt min");
      expect_near_rel(t.rt_max, c.at("spectrum_rt_max_s"), 1e-9, "rt max");
    }
    if (!c.at("spectrum_mz_min").is_null()) {
      expect_near_rel(t.mz_min, c.at("spectrum_mz_min"), 1e-12, "m/z min");
      expect_near_rel(t.mz_max, c.at("spectrum_mz_max"), 1e-12, "m/z max");
    }
  }
  // An empty reference would otherwise pass without one file compared.
  EXPECT_GT(files, 0u);
}

// Chromatogram times are in seconds whatever unit the file used: the chromatogram-only files
// against the ranges in the MANIFEST, and TIC chromatograms in minutes against their spectra.
TEST(MzmlReaderRealDataTest, ChromatogramTimesInSeconds) {
  KEV_REQUIRE_MZML_DATA(dir);
  struct Case {
    std::string file;
    double min;
    double max;
    double tolerance;
  };
  // A tolerance of 0 marks the file that is compared with its own spectra; its min and max are
  // then not used.
  const Case cases[] = {
      {"Spyogenes.chrom.mzML", 1044.7, 7517.3, 0.06},
      {"mini.chrom.mzML", 3357.62, 4525.15, 0.006},
      {"small.mzML", 0.2961, 29.2342, 1e-4},  // minutes in the file
      {"three_test_scans.mzML", 0, 1e9, 0},   // minutes; checked against the spectra below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto t = read_all(dir / c.file);
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    if (c.tolerance > 0) {
      EXPECT_NEAR(t->time_min, c.min, c.tolerance);
      EXPECT_NEAR(t->time_max, c.max, c.tolerance);
    } else {
      // The run's TIC spans the whole run, so it covers the spectra's retention times.
      EXPECT_LE(t->time_min, t->rt_min + 1e-3);
      // The slack of 1e-3 covers rounding, as chromatogram times are floats and retention times
      // doubles.
      EXPECT_GE(t->time_max, t->rt_max - 1e-3);
      // The two comparisons above would also hold if times and retention times were both left in
      // minutes, so the end of the run is checked by itself too.
      EXPECT_GT(t->time_max, 60.0);
    }
  }
}

TEST(MzmlReaderRealDataTest, RunFrameOfAnIndexedFile) {
  KEV_REQUIRE_MZML_DATA(dir);
  auto reader = MzmlReader::open((dir / "tiny.pwiz.1.1.mzML").string());
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const MzmlSkeleton& s = reader->skeleton();
  // An indexed file is flagged as such, but its frame is that of the inner document: the wrapper's
  // tag is gone from the prefix, and the suffix stops at the end of mzML, before the index.
  EXPECT_TRUE(s.indexed);
  EXPECT_EQ(s.prefix.find("<indexedmzML"), std::string::npos);
  EXPECT_TRUE(s.prefix.starts_with("<?xml"));
  EXPECT_TRUE(s.spectrum_list_open.starts_with("<spectrumList "));
  ASSERT_TRUE(s.chromatogram_list_open.has_value());
  EXPECT_TRUE(s.chromatogram_list_open->starts_with("<chromatogramList "));
  EXPECT_TRUE(s.suffix.ends_with("</mzML>"));
  // The model is a specific term here, not the generic "instrument model" parameter.
  EXPECT_EQ(reader->run_row().instrument, std::nullopt);
  EXPECT_EQ(reader->run_row().start_time, "2007-06-27T15:23:45.00035");
  EXPECT_EQ(reader->run_row().run_id, reader->run_id());
  EXPECT_EQ(reader->file_size(), 25072u);
}

TEST(MzmlReaderRealDataTest, ChromatogramOnlyFileHasNoSpectra) {
  KEV_REQUIRE_MZML_DATA(dir);
  auto reader = MzmlReader::open((dir / "mini.chrom.mzML").string());
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto first = reader->next_spectrum();
  // The end of the spectra is a success holding an empty optional, so the outer result and the
  // inner one are checked apart.
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  EXPECT_TRUE(reader->skeleton().spectrum_list_open.empty());
  auto chroms = reader->chromatograms();
  ASSERT_TRUE(chroms.has_value());
  ASSERT_EQ(chroms->size(), 3u);
  EXPECT_EQ((*chroms)[0].chrom_type, "SRM");
}

}  // namespace
}  // namespace kevrilon::ms
