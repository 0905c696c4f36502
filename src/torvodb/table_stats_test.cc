/*
 * Checks the table statistics at two levels: first the summary arithmetic on hand-made row counts,
 * then stats() on tables written to a fresh directory. The batch sizes are known, so the expected
 * numbers can be worked out by hand. The last test measures one table twice, and its second half
 * relies on the byte count taken in the first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using torvo::testing::mixed_batch;

TEST(FragmentStatsTest, SummaryOfStoredRowCounts) {
  struct Case {
    std::vector<uint64_t> rows;
    uint64_t small;
    FragmentRowSummary summary;
  };
  // The mean 55 / 10 is cut to 5, and the quartiles are plain indexes into the sorted counts: 10 /
  // 4 = 2 holds 3, and 30 / 4 = 7 holds 8.
  std::vector<uint64_t> ten{7, 1, 10, 2, 9, 3, 8, 4, 6, 5};
  std::vector<uint64_t> hundred;
  // With 42 replaced, the sorted values from 43 on sit one place lower, so index 50 holds 51. The
  // sum is 4,950 - 42 + 500,000 = 504,908, and its mean is cut to 5,049.
  for (uint64_t i = 0; i < 100; ++i) hundred.push_back(i == 42 ? 500'000 : i);
  const Case cases[] = {
      {{}, 0, {}},
      {{250'000}, 0, {250'000, 250'000, 250'000, 250'000, 250'000, 250'000, 250'000}},
      {ten, 10, {1, 10, 5, 3, 6, 8, 10}},
      {{100'000, 99'999}, 1, {99'999, 100'000, 99'999, 99'999, 100'000, 100'000, 100'000}},
      // The 99th percentile of 100 counts is the largest one.
      {hundred, 99, {0, 500'000, 5'049, 25, 51, 76, 500'000}},
  };
  for (const auto& c : cases) {
    auto stats = fragment_stats(c.rows);
    EXPECT_EQ(stats.fragment_count, c.rows.size());
    EXPECT_EQ(stats.small_fragment_count, c.small) << c.rows.size();
    EXPECT_EQ(stats.rows, c.summary) << c.rows.size();
  }
}

class TableStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("torvodb_stats");
    db = testing::connect_to(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  std::shared_ptr<ListingDatabase> db;
};

TEST_F(TableStatsTest, EmptyTableHasNoFragmentsAndNoBytes) {
  auto table = testing::create_from(*db, "t", {mixed_batch(0, 0)});
  ASSERT_TRUE(table);
  auto stats = table->stats();
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->data_bytes, 0u);
  EXPECT_EQ(stats->row_count, 0u);
  EXPECT_EQ(stats->index_count, 0u);
  EXPECT_EQ(stats->fragments.fragment_count, 0u);
  EXPECT_EQ(stats->fragments.rows, FragmentRowSummary{});
}

TEST_F(TableStatsTest, CountsRowsIndexesBytesAndFragments) {
  auto writer = torvo::testing::local_table((dir / "t.torvo").string());
  ASSERT_TRUE(writer.append({mixed_batch(0, 3)}));
  ASSERT_TRUE(writer.append({mixed_batch(3, 5)}));
  ASSERT_TRUE(writer.append({mixed_batch(8, 7)}));
  auto opened = db->open_table({.name = "t"});
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto table = *opened;
  auto before = table->stats();
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(before->row_count, 15u);
  EXPECT_EQ(before->fragments.fragment_count, 3u);
  EXPECT_EQ(before->fragments.small_fragment_count, 3u);
  // For the sorted counts 3, 5, 7 the indexes are 3 / 4 = 0, 3 / 2 = 1 and 9 / 4 = 2.
  EXPECT_EQ(before->fragments.rows, (FragmentRowSummary{3, 7, 5, 3, 5, 7, 7}));

  // Column bytes only: less than the files, which also hold their metadata.
  uint64_t file_bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir / "t.torvo" / "data")) {
    file_bytes += fs::file_size(entry.path());
  }
  EXPECT_GT(before->data_bytes, 0u);
  EXPECT_LT(before->data_bytes, file_bytes);

  // The same rows written again take the same bytes; deleted rows leave the fragment summary
  // (stored rows) alone.
  ASSERT_TRUE(writer.append({mixed_batch(0, 3)}));
  ASSERT_TRUE(writer.append({mixed_batch(3, 5)}));
  ASSERT_TRUE(writer.append({mixed_batch(8, 7)}));
  ASSERT_TRUE(writer.delete_rows(1, {0, 2}));
  // The writer committed outside this table, so the table moves to the latest version before the
  // index is built on it.
  ASSERT_TRUE(table->checkout_latest());
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kBTree;
  index.columns = {"id"};
  ASSERT_TRUE(table->create_index(std::move(index)));
  auto after = table->stats();
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->data_bytes, 2 * before->data_bytes);
  // Twice 15 stored rows, less the two deleted.
  EXPECT_EQ(after->row_count, 28u);
  EXPECT_EQ(after->index_count, 1u);
  EXPECT_EQ(after->fragments.fragment_count, 6u);
  EXPECT_EQ(after->fragments.rows, (FragmentRowSummary{3, 7, 5, 3, 5, 7, 7}));
}

}  // namespace
}  // namespace torvodb
