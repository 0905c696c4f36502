#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace kevrilon::testing {

// A fixture with a fresh folder under the system's temporary directory, removed with all it
// holds when the test ends.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir;
};

}  // namespace kevrilon::testing
