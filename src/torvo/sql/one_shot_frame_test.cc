/*
 * Runs small in-memory batches through stream_as_table and group_batches_by_column and compares
 * the groups as short strings. groups_of does the whole trip, from a fresh session to the last
 * group, and checks on the way that the partition column is gone from the schema and the batches.
 * The other tests cover refused column lists and a second run of the same frame.
 */
#include "torvo/sql/one_shot_frame.h"

#include <gtest/gtest.h>

#include "platform/arrow/json_array.h"
#include "torvo/sql/session.h"

namespace torvo::sql {
namespace {

using arrow::DataType;
using query::exec::MemoryStream;
using query::exec::RecordBatch;

arrow::SchemaRef kab_schema() {
  static const auto s = arrow::Schema::make({arrow::Field("k", DataType::int64(), true),
                                             arrow::Field("a", DataType::int64(), true),
                                             arrow::Field("b", DataType::int64(), true)});
  return s;
}

// Column b repeats column a. Both texts must hold the same number of values, because the batch is
// built unchecked with the length of k.
RecordBatch kab(const char* k, const char* a) {
  auto kk = arrow::testing::json_array(DataType::int64(), k);
  auto aa = arrow::testing::json_array(DataType::int64(), a);
  return RecordBatch::make_unchecked(kab_schema(), {kk, aa, aa}, kk->length());
}

// Each group as "value:[rows per batch]".
std::vector<std::string> groups_of(std::vector<RecordBatch> batches) {
  auto ctx = new_session_context(PlanExecutionOptions{});
  auto frame = stream_as_table(*ctx, MemoryStream::make(kab_schema(), std::move(batches)));
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns void.
  EXPECT_TRUE(frame) << frame.error().to_string();
  auto groups = group_batches_by_column(*frame, {"k"});
  EXPECT_TRUE(groups) << groups.error().to_string();
  EXPECT_EQ((*groups)->schema()->num_fields(), 2);
  std::vector<std::string> out;
  while (true) {
    auto g = (*groups)->next();
    EXPECT_TRUE(g) << g.error().to_string();
    if (!g || !*g) return out;
    std::string text = (*g)->first.at(0).to_string() + ":";
    // Counts are written without a separator, so 2:11 means value 2 in two batches of one row
    // each.
    for (const auto& b : (*g)->second) {
      text += std::to_string(b.num_rows());
      EXPECT_EQ(b.num_columns(), 2);  // k removed
    }
    out.push_back(text);
  }
}

TEST(GroupBatchesByColumn, ConsecutiveRunsFormGroupsAcrossBatches) {
  EXPECT_EQ(groups_of({kab("[1, 1, 2]", "[0, 1, 2]"), kab("[2, 3]", "[3, 4]")}),
            (std::vector<std::string>{"1:2", "2:11", "3:1"}));
  // The second 1 does not follow the first directly, so it opens a group of its own.
  EXPECT_EQ(groups_of({kab("[1, 2, 1]", "[0, 1, 2]")}), (std::vector<std::string>{"1:1", "2:1", "1:1"}));
  EXPECT_EQ(groups_of({}), std::vector<std::string>{});
  // A batch without rows holds no run and is passed over.
  EXPECT_EQ(groups_of({kab("[]", "[]"), kab("[4, 4]", "[0, 1]"), kab("[]", "[]")}),
            (std::vector<std::string>{"4:2"}));
}

TEST(GroupBatchesByColumn, RefusesBadPartitionColumns) {
  auto ctx = new_session_context(PlanExecutionOptions{});
  // One frame serves the three refusals, since each is decided before the frame is run.
  auto frame = stream_as_table(*ctx, MemoryStream::make(kab_schema(), {}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(group_batches_by_column(*frame, {}).error().message(), "No partition columns specified");
  EXPECT_EQ(group_batches_by_column(*frame, {"k", "a"}).error().message(),
            "Only one partition column supported");
  EXPECT_EQ(group_batches_by_column(*frame, {"z"}).error().message(), "Partition column 'z' not found");
}

TEST(StreamAsTable, RunsOnce) {
  auto ctx = new_session_context(PlanExecutionOptions{});
  auto frame = stream_as_table(*ctx, MemoryStream::make(kab_schema(), {kab("[1]", "[2]")}));
  ASSERT_TRUE(frame);
  auto first = frame->execute_stream();
  ASSERT_TRUE(first);
  auto all = query::exec::collect_stream(**first);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1U);
  auto second = frame->execute_stream();
  std::string message;
  // The refusal may surface when the frame is executed or when its stream is read; the test
  // accepts either place.
  if (!second) {
    message = second.error().message();
  } else {
    auto items = query::exec::collect_stream(**second);
    ASSERT_FALSE(items);
    message = items.error().message();
  }
  EXPECT_NE(message.find("Attempt to consume a one shot dataframe multiple times"), std::string::npos)
      << message;
}

}  // namespace
}  // namespace torvo::sql
