// The demo's path on real mzML files: batches -> data file -> projected, filtered read, checked
// against the reference counts and against the same window applied to the batches in memory.
#include "window_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "platform/arrow/array.h"
#include "kevrilon/testing/mzml_data.h"

namespace kevrilon::demo {
namespace {

using Row = std::tuple<uint32_t, unsigned, double>;  // scan_num, ms_level, rt
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<Row> rows_of(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<Row> out;
  for (const auto& b : batches) {
    const auto& schema = *b.schema();
    const auto& scan = b.column(*schema.index_of("scan_num"))->as<arrow::UInt32Array>();
    const auto& lvl = b.column(*schema.index_of("ms_level"))->as<arrow::UInt8Array>();
    const auto& rt = b.column(*schema.index_of("rt"))->as<arrow::Float64Array>();
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      out.emplace_back(scan.value(i), lvl.value(i), rt.is_null(i) ? std::nan("") : rt.value(i));
    }
  }
  return out;
}

// The window applied row by row to the batches as read from the mzML file.
std::vector<Row> expected_window(const std::vector<arrow::RecordBatch>& batches, const Window& w) {
  std::vector<Row> out;
  for (const Row& r : rows_of(batches)) {
    const double rt = std::get<2>(r);
    if (std::isnan(rt) || rt < w.rt_min || rt > w.rt_max) continue;
    if (w.ms_level != 0 && std::get<1>(r) != static_cast<unsigned>(w.ms_level)) continue;
    out.push_back(r);
  }
  return out;
}

std::filesystem::path scratch_dir() {
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("kevrilon_demo_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(WindowQueryTest, RealFilesThroughADataFileMatchReferenceAndMemory) {
  KEV_REQUIRE_MZML_DATA(dir);
  std::ifstream in(dir / "reference.json");
  ASSERT_TRUE(in) << "reference.json missing in " << dir;
  const nlohmann::json ref = nlohmann::json::parse(in);
  const auto scratch = scratch_dir();

  for (const std::string name : {"small.mzML", "tiny.pwiz.1.1.mzML"}) {
    SCOPED_TRACE(name);
    // Batches of 16 rows, so that small.mzML (48 spectra) spans several writer batches.
    auto run = read_mzml_batches((dir / name).string(), 16);
    ASSERT_TRUE(run.has_value()) << run.error();
    const auto& consensus = ref.at("files").at(name).at("consensus");
    EXPECT_EQ(run->spectra, consensus.at("spectra").get<uint64_t>());
    std::map<int, uint64_t> levels;
    for (const auto& [level, n] : consensus.at("ms_levels").items()) {
      levels[std::stoi(level)] = n.get<uint64_t>();
    }
    EXPECT_EQ(run->per_level, levels);

    const std::string file = (scratch / (name + ".torvo")).string();
    auto bytes = write_spectra_file(run->batches, file);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, std::filesystem::file_size(file));

    const double lo = consensus.at("spectrum_rt_min_s").get<double>();
    const double hi = consensus.at("spectrum_rt_max_s").get<double>();
    const double mid = (lo + hi) / 2;
    const Window windows[] = {
        {},                   // everything
        {-kInf, kInf, 1},     // one level over the whole run
        {lo, mid, 2},         // first half, MS2 only
        {mid, hi, 0},         // second half, bounds on real values
        {lo, lo, 0},          // a single instant: the inclusive lower bound
        {hi + 1, hi + 2, 0},  // after the run: nothing
        {mid, lo, 0},         // reversed bounds: nothing
        {-1e300, 1e300, 0},   // bounds written with an exponent
    };
    const torvo::TorvoCache cache = torvo::TorvoCache::with_capacity(1 << 20);
    for (const Window& w : windows) {
      SCOPED_TRACE(window_filter_text(w));
      auto answer = query_window(file, w, cache);
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(answer->file_rows, run->spectra);
      const auto expected = expected_window(run->batches, w);
      EXPECT_EQ(answer->hits, expected.size());
      EXPECT_EQ(rows_of(answer->batches), expected);
      for (const auto& b : answer->batches) {
        std::vector<std::string> names;
        for (const auto& f : b.schema()->fields()) names.push_back(f.name());
        EXPECT_EQ(names, window_columns()) << "only the window's columns are read";
      }
    }
    // Every query after the first found the file's metadata in the cache.
    EXPECT_EQ(cache.misses(), 1u);
    EXPECT_EQ(cache.hits(), std::size(windows) - 1);
  }
  std::filesystem::remove_all(scratch);
}

TEST(WindowQueryTest, FilterText) {
  const struct {
    Window window;
    std::string text;
  } cases[] = {
      {{}, "rt IS NOT NULL"},
      {{-kInf, kInf, 1}, "rt IS NOT NULL AND ms_level = 1"},
      {{300, 360, 2}, "rt >= 300 AND rt <= 360 AND ms_level = 2"},
      {{-kInf, 5.5, 0}, "rt <= 5.5"},
      {{-0.25, kInf, 1}, "rt >= -0.25 AND ms_level = 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_filter_text(c.window), c.text);
}

TEST(WindowQueryTest, RefusesWhatIsNotADataFile) {
  const auto scratch = scratch_dir();
  const auto text_file = scratch / "not_data.torvo";
  std::ofstream(text_file) << "this is not a data file";
  const torvo::TorvoCache cache = torvo::TorvoCache::with_capacity(1 << 20);
  for (const auto& path : {text_file, scratch / "missing.torvo"}) {
    SCOPED_TRACE(path.string());
    auto answer = query_window(path.string(), {}, cache);
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().empty());
  }
  auto nan_bound = query_window(text_file.string(), {std::nan(""), 1, 0}, cache);
  ASSERT_FALSE(nan_bound.has_value());
  EXPECT_EQ(nan_bound.error(), "retention-time bounds must be numbers");
  EXPECT_FALSE(write_spectra_file({}, (scratch / "empty.torvo").string()).has_value());
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace kevrilon::demo
