// scripts/gen_mzml.py writes files that this reader reads back in full, in every variant.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "kevrilon/ms/reader.h"

namespace kevrilon::ms {
namespace {

std::string source_dir() {
  const char* env = std::getenv("KEVRILON_SOURCE_DIR");
  return env != nullptr ? env : KEVRILON_SOURCE_DIR_DEFAULT;
}

// The three option sets share one path, so each run writes over the previous variant's file.
// Without python3 the test is skipped, not failed.
TEST(GeneratorTest, EveryVariantReadsBack) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
  const std::string script = source_dir() + "/scripts/gen_mzml.py";
  // The expectations below search these strings for "--plain", "--mz-bits 32" and "--ms2-per-ms1
  // 0", so respelling an option here also changes what the test expects.
  const std::string options[] = {"--zlib", "--no-zlib --mz-bits 32 --intensity-bits 64 --plain",
                                 "--ms2-per-ms1 0"};
  for (const std::string& opt : options) {
    SCOPED_TRACE(opt);
    // Per process: the release and sanitizer runs of this test may overlap.
    const std::string path = fmt::format("{}/gen_test_{}.mzML", ::testing::TempDir(), getpid());
    const std::string cmd = fmt::format(
        "python3 '{}' '{}' --spectra 12 --peaks 40 --seed 7 {} 2>/dev/null", script, path, opt);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto reader = MzmlReader::open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ(reader->skeleton().indexed, opt.find("--plain") == std::string::npos);
    EXPECT_EQ(reader->run_row().instrument, "synthetic");
    size_t spectra = 0;
    size_t ms1 = 0;
    // Below zero, so that a first spectrum at retention time 0 still passes the strictly
    // increasing check.
    double last_rt = -1;
    while (true) {
      auto row = reader->next_spectrum();
      ASSERT_TRUE(row.has_value()) << row.error().to_string();
      // A result that holds no row is the normal end of the file; a read error has already failed
      // the assertion above.
      if (!*row) break;
      const SpectrumRow& r = **row;
      ++spectra;
      ms1 += r.ms_level == 1;
      // The count was raised just before, so scan numbers must run from 1 to 12 without a gap.
      EXPECT_EQ(r.scan_num, spectra);
      EXPECT_EQ(r.mz.size(), r.intensity.size());
      EXPECT_FALSE(r.mz.empty());
      EXPECT_TRUE(std::is_sorted(r.mz.begin(), r.mz.end()));
      ASSERT_TRUE(r.rt.has_value());
      EXPECT_GT(*r.rt, last_rt);
      last_rt = *r.rt;
      EXPECT_EQ(r.precursor.has_value(), r.ms_level == 2);
      EXPECT_EQ(r.activation.has_value(), r.ms_level == 2);
      EXPECT_EQ(r.mz_precision, opt.find("--mz-bits 32") != std::string::npos ? 32 : 64);
      double tic = 0;
      for (float v : r.intensity) tic += v;
      ASSERT_TRUE(r.tic.has_value());
      // The tolerance is relative because the intensities are summed as floats: rounding 64-bit
      // values to float shifts each by about 6e-8 of itself, well inside 1e-6.
      EXPECT_NEAR(*r.tic, tic, 1e-6 * tic);
    }
    EXPECT_EQ(spectra, 12u);
    // By default one spectrum in four is MS1, so 12 spectra give 3; with no MS2 spectra all 12 are
    // MS1.
    EXPECT_EQ(ms1, opt.find("--ms2-per-ms1 0") != std::string::npos ? 12u : 3u);
    auto chroms = reader->chromatograms();
    ASSERT_TRUE(chroms.has_value()) << chroms.error().to_string();
    ASSERT_EQ(chroms->size(), 1u);
    EXPECT_EQ((*chroms)[0].chrom_type, "TIC");
    EXPECT_EQ((*chroms)[0].time.size(), 12u);
  }
}

TEST(GeneratorTest, SameSeedSameBytes) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
  const std::string script = source_dir() + "/scripts/gen_mzml.py";
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    // The process id keeps runs of this test at the same time apart.
    const std::string path =
        fmt::format("{}/gen_seed_{}_{}.mzML", ::testing::TempDir(), getpid(), i);
    // The two runs differ only in their output path, so a file that contained its own name would
    // fail the comparison.
    ASSERT_EQ(
        std::system(fmt::format("python3 '{}' '{}' --spectra 5 --seed 3 2>/dev/null", script, path)
                        .c_str()),
        0);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    texts[i] = ss.str();
    std::filesystem::remove(path);
  }
  EXPECT_EQ(texts[0], texts[1]);
  // Two empty texts would also compare equal, so equality alone does not show that anything was
  // written.
  EXPECT_FALSE(texts[0].empty());
}

}  // namespace
}  // namespace kevrilon::ms
