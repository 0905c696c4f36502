/*
 * Checks the lookup with the data present, and with the override pointing at a folder that does
 * not exist.
 */
#include "kevrilon/testing/mzml_data.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace kevrilon::testing {
namespace {

TEST(MzmlDataTest, FindsTheManifestWhereTheFolderExists) {
  KEV_REQUIRE_MZML_DATA(dir);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "MANIFEST.md"));
  EXPECT_TRUE(mzml_file("tiny.pwiz.1.1.mzML").has_value());
  EXPECT_FALSE(mzml_file("no-such-file.mzML").has_value());
}

TEST(MzmlDataTest, OverrideThatPointsNowhereMeansMissing) {
  const char* old = std::getenv("KEVRILON_MZML_DIR");
  // Copied, since setenv() may invalidate the pointer getenv() returned. The old state is put back
  // for tests that run later in the same process.
  std::string saved = old ? old : "";
  setenv("KEVRILON_MZML_DIR", "/nonexistent/kevrilon/mzml", 1);
  EXPECT_FALSE(mzml_data_dir().has_value());
  EXPECT_FALSE(mzml_file("tiny.pwiz.1.1.mzML").has_value());
  if (old) setenv("KEVRILON_MZML_DIR", saved.c_str(), 1); else unsetenv("KEVRILON_MZML_DIR");
}

}  // namespace
}  // namespace kevrilon::testing
