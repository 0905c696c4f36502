#include "torvo/dataset/write/fragment_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/arrow/array.h"

namespace torvo {
namespace {

arrow::RecordBatch rows_of(std::vector<int64_t> values) {
  auto schema = arrow::Schema::make({arrow::Field("x", arrow::DataType::int64(), true)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(values)});
}

std::vector<int64_t> values_of(const arrow::RecordBatch& batch) {
  auto span = batch.column(0)->as<arrow::Int64Array>().values();
  return {span.begin(), span.end()};
}

struct BlankCase {
  std::string name;
  std::vector<uint32_t> deleted;
  std::optional<uint32_t> expected;
  std::vector<std::vector<int64_t>> batches;
  std::vector<std::vector<int64_t>> filled;  // empty: the batch fails
  std::string error;
};

// Blanks copy the batch's first row; a deleted offset right after a batch joins it unless the
// fixed batch size is already reached.
TEST(BlankFillerTest, PutsBlanksAtDeletedOffsets) {
  const std::vector<BlankCase> cases = {
      {"no deletions", {}, std::nullopt, {{1, 2}, {3}}, {{1, 2}, {3}}, ""},
      {"inside the batch",
       {2, 3},
       std::nullopt,
       {{10, 11, 12, 13, 14, 15, 16, 17}},
       {{10, 11, 10, 10, 12, 13, 14, 15, 16, 17}},
       ""},
      {"right after the batch",
       {5, 6},
       std::nullopt,
       {{0, 1, 2, 3, 4}, {7}},
       {{0, 1, 2, 3, 4, 0, 0}, {7}},
       ""},
      {"fixed batch size keeps it for the next",
       {5, 6},
       5,
       {{0, 1, 2, 3, 4}, {7, 8, 9}},
       {{0, 1, 2, 3, 4}, {7, 7, 7, 8, 9}},
       ""},
      {"a batch without rows",
       {0},
       std::nullopt,
       {{}},
       {},
       "Missing too many rows in merge, run compaction to materialize deletions first"},
      {"fixed size not met",
       {9},
       4,
       {{1, 2, 3}},
       {},
       "Fragment Updater: batch size mismatch: 3 != 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlankFiller filler(c.deleted, c.expected);
    for (size_t i = 0; i < c.batches.size(); ++i) {
      auto out = filler.add_blanks(rows_of(c.batches[i]));
      if (c.filled.empty()) {
        ASSERT_FALSE(out.has_value());
        EXPECT_THAT(out.error().to_string(), ::testing::HasSubstr(c.error));
        break;
      }
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(values_of(*out), c.filled[i]);
    }
    if (!c.filled.empty()) {
      uint32_t total = 0;
      for (const auto& f : c.filled) total += static_cast<uint32_t>(f.size());
      EXPECT_EQ(filler.rows_passed(), total);
      EXPECT_FALSE(filler.pending());
    }
  }
}

}  // namespace
}  // namespace torvo
