/*
 * Feeds hand-made batches to FilteredRowIdsLoader and compares the set it collects with the
 * expected ids in ascending order, whatever order they arrived in. A last check covers a batch
 * without the row id column, which must fail with a message that says so.
 */
#include <gtest/gtest.h>

#include "platform/arrow/array.h"
#include "torvo/dataset/take/filtered_row_ids.h"
#include "torvo/dataset/test_util.h"
#include "torvo/sql/query_error.h"

namespace torvo::take {
namespace {

arrow::SchemaRef row_id_schema() {
  // "_rowid" comes second, so a loader that took the first column instead of looking it up by name
  // would fail.
  return arrow::Schema::make({arrow::Field("x", arrow::DataType::int32(), true),
                              arrow::Field("_rowid", arrow::DataType::uint64(), true)});
}

arrow::RecordBatch ids_batch(const std::vector<std::optional<uint64_t>>& ids) {
  std::vector<std::optional<int32_t>> xs(ids.size(), 1);
  return arrow::RecordBatch::make(row_id_schema(),
                                  {arrow::Int32Array::from(xs), arrow::UInt64Array::from(ids)})
      .value();
}

std::vector<uint64_t> members(const RowAddrTreeMap& set) {
  std::vector<uint64_t> out;
  auto it = set.iter();
  while (auto v = it->next()) out.push_back(*v);
  return out;
}

TEST(FilteredRowIdsLoaderTest, CollectsEveryRowIdOnce) {
  // 5 and kHigh + 5 share their lower 32 bits and differ only above them, so a set that dropped
  // the upper half would merge them into one.
  constexpr uint64_t kHigh = uint64_t{1} << 32;
  struct Case {
    std::string what;
    std::vector<std::vector<std::optional<uint64_t>>> batches;
    std::vector<uint64_t> want;
  };
  // A stream without batches gives an empty set and not an error; an empty batch among others adds
  // nothing.
  const std::vector<Case> cases = {
      {"empty stream", {}, {}},
      {"nulls skipped", {{1, std::nullopt, 3}}, {1, 3}},
      {"repeats across batches", {{7, 2}, {2, 7}, {}}, {2, 7}},
      {"two fragments' keys", {{kHigh + 5, 5}}, {5, kHigh + 5}},
      {"any order", {{9, 4}, {kHigh, 1}}, {1, 4, 9, kHigh}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<arrow::RecordBatch> batches;
    for (const auto& b : c.batches) batches.push_back(ids_batch(b));
    FilteredRowIdsLoader loader(testing::stream_of(row_id_schema(), batches));
    // collect() is called on an rvalue: the loader is used up by it, so each case builds its own.
    auto set = std::move(loader).collect();
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
    EXPECT_EQ(members(*set), c.want);
  }
  auto other = arrow::Schema::make({arrow::Field("x", arrow::DataType::int32(), true)});
  auto no_ids =
      arrow::RecordBatch::make(other, {arrow::Int32Array::from_values(std::vector<int32_t>{1})})
          .value();
  auto missing = FilteredRowIdsLoader(testing::stream_of(other, {no_ids})).collect();
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find(
                "input batch missing row id column even though it is in the schema for the stream"),
            std::string::npos);
}

}  // namespace
}  // namespace torvo::take
