#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kevrilon::testing {

// The folder of real mzML files beside the checkout (../shared/data/mzml), or
// KEVRILON_MZML_DIR when set. nullopt where it is missing.
std::optional<std::filesystem::path> mzml_data_dir();

// Path of one file in that folder, nullopt where the folder or the file is missing.
std::optional<std::filesystem::path> mzml_file(const std::string& name);

}  // namespace kevrilon::testing

// Skips the current test with a clear message where the mzML data is absent;
// otherwise declares `var` as the folder's path.
#define KEV_REQUIRE_MZML_DATA(var)                                                     \
  auto var##_opt_ = ::kevrilon::testing::mzml_data_dir();                                    \
  if (!var##_opt_) GTEST_SKIP() << "mzML test data not found (../shared/data/mzml or " \
                                   "KEVRILON_MZML_DIR); skipping";                     \
  const std::filesystem::path var = *var##_opt_
