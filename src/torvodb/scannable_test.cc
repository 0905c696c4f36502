/*
 * Checks what the in-memory sources yield when scanned: several batches, an empty list, and one
 * batch without rows. A helper reduces a scan to the row count of each batch, which the tests
 * compare.
 */
#include "torvodb/scannable.h"

#include <gtest/gtest.h>

#include "torvo/dataset/test_util.h"
#include "torvodb/error.h"

namespace torvodb {
namespace {

// Stops at an error just as at the end, so a short result does not tell which of the two came.
std::vector<int64_t> scanned_rows(const RecordBatchSource& source) {
  std::vector<int64_t> rows;
  auto stream = source.scan();
  while (true) {
    auto item = stream->next();
    if (!item || !*item) break;
    rows.push_back((*item)->num_rows());
  }
  return rows;
}

TEST(RecordBatchSourceTest, BatchListYieldsItsBatchesEveryScan) {
  BatchListSource source({torvo::testing::mixed_batch(0, 2), torvo::testing::mixed_batch(2, 3),
                          torvo::testing::mixed_batch(5, 5)});
  EXPECT_EQ(source.num_rows(), 10u);
  EXPECT_TRUE(source.rescannable());
  EXPECT_EQ(scanned_rows(source), (std::vector<int64_t>{2, 3, 5}));
  // The second scan shows that the first did not use up the batches.
  EXPECT_EQ(scanned_rows(source), (std::vector<int64_t>{2, 3, 5}));
}

TEST(RecordBatchSourceTest, EmptyListAndEmptyBatch) {
  BatchListSource empty({});
  EXPECT_EQ(empty.schema()->num_fields(), 0);
  EXPECT_EQ(empty.num_rows(), 0u);
  auto stream = empty.scan();
  auto first = stream->next();
  ASSERT_FALSE(first);
  Error error = from_query(first.error());
  EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
  // The error was the only item; the stream then ends.
  EXPECT_FALSE(*stream->next());

  SingleBatchSource single(torvo::testing::mixed_batch(0, 0));
  EXPECT_EQ(single.num_rows(), 0u);
  EXPECT_EQ(scanned_rows(single), (std::vector<int64_t>{0}));
}

}  // namespace
}  // namespace torvodb
