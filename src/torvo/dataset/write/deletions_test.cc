/*
 * Exercises merging new deletions into old ones at two levels: the in-memory vector alone, then
 * whole fragments of a table held in memory. The fixture appends one batch of ten rows, can delete
 * some of them in an earlier version, and hands out the resulting fragment. Each fragment test
 * counts the stored deletion files before and after the call, which shows whether the call wrote
 * anything as well as what it returned. Where a file is expected, it is read back from the store
 * and compared with the full list of deleted offsets.
 */
#include "torvo/dataset/write/deletions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/table/deletion.h"

namespace torvo {
namespace {

using ::testing::ElementsAreArray;

// Half-open: range(0, 8) gives 0 to 7. The size is an unsigned subtraction, so `from` must not be
// greater than `to`.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out(to - from);
  std::iota(out.begin(), out.end(), from);
  return out;
}

// Lists the offsets in ascending order, so a set and a bitmap with the same content compare equal.
std::vector<uint32_t> sorted(const DeletionVector& dv) {
  std::vector<uint32_t> out;
  auto it = dv.sorted_offsets();
  while (auto o = it.next()) out.push_back(*o);
  return out;
}

// The limit is met differently on the two paths: 5,000 offsets added to no deletions give a
// bitmap, while an existing set of exactly 5,000 stays a set until one more distinct offset
// arrives.
TEST(AddToDeletionVectorTest, SetsBecomeBitmapsPastFiveThousand) {
  struct Case {
    const char* name;
    DeletionVector existing;
    std::vector<uint32_t> added;
    bool bitmap;
    size_t len;
  };
  DeletionVector::OffsetSet four_thousand;
  for (uint32_t i = 0; i < 4000; ++i) four_thousand.insert(i);
  // Copied before it grows, so the 4,000-offset set stays as it is for its own case.
  DeletionVector::OffsetSet five_thousand = four_thousand;
  for (uint32_t i = 4000; i < 5000; ++i) five_thousand.insert(i);
  const std::vector<Case> cases = {
      {"6,000 at once start a bitmap", DeletionVector::none(), range(0, 6000), true, 6000},
      {"4,000 at once start a set", DeletionVector::none(), range(0, 4000), false, 4000},
      {"4,999 at once start a set", DeletionVector::none(), range(0, 4999), false, 4999},
      {"5,000 at once start a bitmap", DeletionVector::none(), range(0, 5000), true, 5000},
      {"one more than a set of 5,000", DeletionVector::from_set(five_thousand), {5000}, true, 5001},
      {"a set that grows past 5,000", DeletionVector::from_set(four_thousand), range(4000, 5500),
       true, 5500},
      {"exactly 5,000 stays a set",
       DeletionVector::from_set(five_thousand),
       {1, 2, 3},
       false,
       5000},
      {"a bitmap stays a bitmap",
       DeletionVector::from_bitmap(RoaringBitmap::bitmapOf(2, 1, 2)),
       {2, 9},
       true,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeletionVector out = add_to_deletion_vector(c.existing, c.added);
    EXPECT_EQ(out.as_bitmap() != nullptr, c.bitmap);
    // Counts distinct offsets: the bitmap {1, 2} with {2, 9} added has length 3, and a set of
    // 5,000 given 1, 2 and 3 again stays at 5,000.
    EXPECT_EQ(out.len(), c.len);
  }
}

class AddDeletedOffsetsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(table_.append({testing::mixed_batch(0, 10)}).has_value()); }
  // The table's one fragment, after deleting `already` in an earlier version.
  FileFragment fragment(const std::vector<uint32_t>& already = {}) {
    // The earlier deletion is committed through the table, so it must come before the open below
    // for the returned fragment to carry it.
    if (!already.empty()) {
      EXPECT_TRUE(table_.delete_rows(0, already).has_value());
    }
    auto ds = table_.open();
    EXPECT_TRUE(ds.has_value());
    return FileFragment(*ds, ds.value()->manifest().fragments->at(0), 0);
  }
  // Counts deletion files in the whole store, whichever version they belong to, so only the
  // difference between two calls says anything about the step in between.
  size_t deletion_files() {
    size_t n = 0;
    for (const auto& path : testing::list_objects(*table_.store)) {
      n += path.find("_deletions/") != std::string::npos;
    }
    return n;
  }

  testing::TestTable table_ = testing::memory_table("deletions");
};

TEST_F(AddDeletedOffsetsTest, NewDeletionFileHoldsOldAndNewOffsets) {
  struct Case {
    const char* name;
    std::vector<uint32_t> already;
    std::vector<uint32_t> added;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"no earlier deletions", {}, {2, 5}, {2, 5}},
      {"joins earlier deletions", {1}, {5, 2}, {1, 2, 5}},
      {"an offset already deleted still writes a file", {3}, {3}, {3}},
      {"nothing added to earlier deletions still writes a file", {4, 7}, {}, {4, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own table, since deletions left by the case before would change the
    // expected offsets. GoogleTest runs SetUp once per test and not per loop round, hence the
    // direct call to fill the new table.
    table_ = testing::memory_table(std::string("del-") + c.name);
    SetUp();
    FileFragment before = fragment(c.already);
    // Taken after fragment(), whose own delete may add a file that must not be counted as written
    // by the call under test.
    size_t files_before = deletion_files();
    auto out = add_deleted_offsets(before, c.added);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_TRUE(out->has_value());
    const table::Fragment& meta = (*out)->metadata();
    ASSERT_TRUE(meta.deletion_file.has_value());
    EXPECT_EQ(meta.deletion_file->read_version, before.dataset()->version());
    EXPECT_EQ(deletion_files(), files_before + 1);
    auto ds = before.dataset();
    auto read = table::read_deletion_file(*ds->store(), ds->base(), 0, *meta.deletion_file);
    ASSERT_TRUE(read.has_value());
    EXPECT_THAT(sorted(*read), ElementsAreArray(c.expected));
    // Only the deletion file changed.
    table::Fragment expected = before.metadata();
    // Taking over the new deletion file makes the comparison cover all the other metadata: a
    // change to anything else in the fragment fails it.
    expected.deletion_file = meta.deletion_file;
    EXPECT_EQ(meta, expected);
  }
}

TEST_F(AddDeletedOffsetsTest, EveryRowDeletedDropsTheFragmentWithoutWriting) {
  // Offsets 0 to 7 are gone already, so adding 8 and 9 reaches all ten rows. The call succeeds,
  // and the empty optional inside the result is what tells the caller to drop the fragment.
  FileFragment before = fragment(range(0, 8));
  size_t files_before = deletion_files();
  auto out = add_deleted_offsets(before, std::vector<uint32_t>{8, 9});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(deletion_files(), files_before);
}

TEST_F(AddDeletedOffsetsTest, NothingAddedToAFragmentWithoutDeletionsWritesNothing) {
  FileFragment before = fragment();
  size_t files_before = deletion_files();
  auto out = add_deleted_offsets(before, std::vector<uint32_t>{});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->metadata(), before.metadata());
  EXPECT_FALSE((*out)->metadata().deletion_file.has_value());
  EXPECT_EQ(deletion_files(), files_before);
  // Adding nothing to no deletions stays "none" and does not turn into an empty set.
  EXPECT_TRUE(add_to_deletion_vector(DeletionVector::none(), {}).is_none());
}

TEST_F(AddDeletedOffsetsTest, OffsetsPastTheFragmentAreRefused) {
  struct Case {
    std::vector<uint32_t> added;
    const char* message;
  };
  auto with = [](std::vector<uint32_t> v, std::vector<uint32_t> extra) {
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  // The first case has 11 deletions for 10 rows. The second has exactly 10, so the count alone
  // would look like a fully deleted fragment although offset 15 is not in it. The third has seven
  // offsets out of range, of which the message names the five smallest, leaving out 16 and 40.
  const std::vector<Case> cases = {
      {with(range(0, 10), {12}),
       "Deletion vector includes rows that aren't in the fragment. Num physical rows 10; "
       "Deletion vector length: 11; Examples: [12]"},
      {with(range(0, 9), {15}),
       "Deletion vector includes rows that aren't in the fragment. Num physical rows 10; "
       "Deletion vector length: 10; Examples: [15]"},
      // Fewer deletions than rows: still refused, or row counts would go wrong later.
      {{1, 40, 11, 12, 13, 14, 15, 16},
       "Deletion vector includes rows that aren't in the fragment. Num physical rows 10; "
       "Deletion vector length: 8; Examples: [11, 12, 13, 14, 15]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FileFragment before = fragment();
    size_t files_before = deletion_files();
    auto out = add_deleted_offsets(before, c.added);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), TorvoErrorKind::kInternal);
    EXPECT_EQ(out.error().message(), c.message);
    // A refused call leaves no deletion file behind.
    EXPECT_EQ(deletion_files(), files_before);
  }
}

}  // namespace
}  // namespace torvo
