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
  auto stream = reader.read_all(100, *schema).value();
  EXPECT_EQ(stream->schema()->field(1).type(), DataType::utf8());

  Schema empty;
  auto no_columns = reader.read_all(6, empty).value();
  EXPECT_THAT(batch_rows(*no_columns), ::testing::ElementsAre(6, 4));
  EXPECT_THAT(reader.debug_string(), ::testing::StartsWith("NullReader { schema: Schema {"));
  EXPECT_THAT(reader.debug_string(), ::testing::EndsWith("num_rows: 10 }"));
}

}  // namespace
}  // namespace torvo
