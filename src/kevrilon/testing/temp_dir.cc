/*
 * Makes and removes the temporary folder of each test.
 */
#include "kevrilon/testing/temp_dir.h"

#include <stdlib.h>

#include <string>

namespace kevrilon::testing {

void TempDirTest::SetUp() {
  // mkdtemp() overwrites the X's in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kevrilon-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir = tmpl;
}

void TempDirTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace kevrilon::testing
