/*
 * Checks that names keep their order and spelling while their paths are normalized.
 */
#include "torvo/dataset/scan/projection.h"

#include <gtest/gtest.h>

#include "torvo/core/field_path.h"

namespace torvo::scan {
namespace {

TEST(ProjectionOfNamesTest, NamesBecomeNormalizedPaths) {
  auto pairs = projection_of_names({"*", "_rowid", "a.b"});
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"*", "*"}));
  EXPECT_EQ(pairs[1].first, "_rowid");
  EXPECT_EQ(pairs[2].first, "a.b");
  EXPECT_EQ(pairs[2].second, normalize_field_path("a.b"));
  EXPECT_TRUE(projection_of_names({}).empty());
}

}  // namespace
}  // namespace torvo::scan
