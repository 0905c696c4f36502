#include "torvo/core/null_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/arrow/array.h"

namespace torvo {
namespace {

using arrow::DataType;
namespace a = arrow;

std::vector<int64_t> batch_rows(NullBatchStream& stream) {
  std::vector<int64_t> rows;
  while (auto b = stream.next().value()) {
    for (const auto& c : b->columns()) EXPECT_EQ(c->null_count(), b->num_rows());
    rows.push_back(b->num_rows());
  }
  return rows;
}

TEST(NullReaderTest, RowCountsMatchRequests) {
  auto schema = std::make_shared<Schema>(
      Schema::try_from_arrow(a::Schema({a::Field("x", DataType::int32(), true),
                                        a::Field("s", DataType::utf8(), true)}))
          .value());
  NullReader reader(schema, 10);
  EXPECT_THAT(batch_rows(*reader.read_all(4, *schema).value()), ::testing::ElementsAre(4, 4, 2));
  EXPECT_THAT(batch_rows(*reader.read_ranges({{0, 3}, {10, 12}}, 100, *schema).value()),
              ::testing::ElementsAre(5));
  EXPECT_TRUE(batch_rows(*reader.read_range({5, 5}, 4, *schema).value()).empty());
  EXPECT_THAT(batch_rows(*reader.take({7, 8, 9}, 2, *schema).value()),
              ::testing::ElementsAre(2, 1));
  // A batch size of 0 still ends: a row a batch. A range ending before its start holds no row.
  EXPECT_THAT(batch_rows(*reader.read_range({2, 5}, 0, *schema).value()),
              ::testing::ElementsAre(1, 1, 1));
  EXPECT_THAT(batch_rows(*reader.read_ranges({{5, 2}, {0, 2}}, 10, *schema).value()),
              ::testing::ElementsAre(2));
  // Ranges whose rows add up past 2^64 hold the largest count, not the few rows of a wrapped sum.
  auto huge = reader.read_ranges({{0, UINT64_MAX}, {0, 2}}, 100, *schema).value();
  auto first = huge->next().value();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->num_rows(), 100);
  auto stream = reader.read_all(100, *schema).value();
  EXPECT_EQ(stream->schema()->field(1).type(), DataType::utf8());

  Schema empty;
  auto no_columns = reader.read_all(6, empty).value();
  EXPECT_THAT(batch_rows(*no_columns), ::testing::ElementsAre(6, 4));
  EXPECT_THAT(reader.debug_string(), ::testing::StartsWith("NullReader { schema: Schema {"));
  EXPECT_THAT(reader.debug_string(), ::testing::EndsWith("num_rows: 10 }"));
}

// Whole reads of fragments of no rows, of exact batch multiples and of a remainder; the columns
// are those of the projection asked for, in its order.
TEST(NullReaderTest, WholeReadsAndTheProjectionsColumns) {
  auto schema = std::make_shared<Schema>(
      Schema::try_from_arrow(a::Schema({a::Field("x", DataType::int32(), true)})).value());
  const Schema projection =
      Schema::try_from_arrow(a::Schema({a::Field("s", DataType::utf8(), true),
                                        a::Field("x", DataType::int32(), true)}))
          .value();
  struct Case {
    uint32_t rows, batch_size;
    std::vector<int64_t> batches;
  };
  const Case cases[] = {{0, 4096, {}},
                        {10000, 4096, {4096, 4096, 1808}},
                        {8192, 4096, {4096, 4096}},
                        {UINT32_MAX, UINT32_MAX, {UINT32_MAX}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    NullReader reader(schema, c.rows);
    if (c.rows == UINT32_MAX) {
      // Too large to build: only the first batch's row count is looked at, through an empty
      // projection.
      auto stream = reader.read_all(c.batch_size, Schema{}).value();
      EXPECT_EQ(stream->next().value()->num_rows(), int64_t{UINT32_MAX});
      EXPECT_FALSE(stream->next().value().has_value());
      continue;
    }
    auto stream = reader.read_all(c.batch_size, projection).value();
    ASSERT_EQ(stream->schema()->num_fields(), 2);
    EXPECT_EQ(stream->schema()->field(0).name(), "s");
    EXPECT_EQ(stream->schema()->field(1).type(), DataType::int32());
    EXPECT_EQ(batch_rows(*stream), c.batches);
  }
}

}  // namespace
}  // namespace torvo
