// Following other writers' commits from an open handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvo/dataset/dataset.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"

namespace torvo {
namespace {

// The bitmap iterates in ascending order, so callers can compare the result with an ordered list.
std::vector<uint32_t> ids_of(const RoaringBitmap& bitmap) {
  std::vector<uint32_t> out;
  for (uint32_t id : bitmap) out.push_back(id);
  return out;
}

// Commits go through the table helper while ds stays open, so ds can learn of them only by looking
// up the latest version. The checks separate asking for that version, checking it out as a new
// handle, and the old handle's unchanged view.
TEST(LatestVersionTest, HandlesMoveToWhatOthersCommitted) {
  auto table = testing::memory_table("latest");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 2)}).has_value());
  auto opened = table.open();
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<Dataset> ds = *opened;

  // Nothing new: the same version.
  EXPECT_EQ(*ds->resolve_latest_version(), 1u);
  auto same = ds->checkout_latest();
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)->version(), 1u);

  ASSERT_TRUE(table.append({testing::mixed_batch(2, 3)}).has_value());
  ASSERT_TRUE(table.append({testing::mixed_batch(5, 1)}).has_value());
  EXPECT_EQ(*ds->resolve_latest_version(), 3u);
  EXPECT_EQ(ds->version(), 1u);  // resolving moves nothing

  auto latest = ds->checkout_latest();
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ((*latest)->version(), 3u);
  EXPECT_EQ((*latest)->location().version, 3u);
  // Each append added one fragment, numbered on from the last. The row count below is the sum of
  // the three batches, 2 + 3 + 1.
  EXPECT_THAT(ids_of((*latest)->fragment_bitmap()), ::testing::ElementsAre(0, 1, 2));
  EXPECT_EQ(*(*latest)->count_rows(), 6u);
  // The old handle still shows its own version.
  EXPECT_EQ(ds->version(), 1u);
  EXPECT_THAT(ids_of(ds->fragment_bitmap()), ::testing::ElementsAre(0));
}

}  // namespace
}  // namespace torvo
