/*
 * Fetches rows out of order, one of them deleted, from a table of two four-row files, once with
 * stable row ids and once with row addresses. The ids to ask for come from a full read, so the
 * same test body serves both kinds.
 */
#include "torvo/dataset/write/fetch_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"

namespace torvo {
namespace {

std::vector<int64_t> ids(const arrow::RecordBatch& batch) {
  auto values = batch.column_by_name("id")->as<arrow::Int64Array>().values();
  return {values.begin(), values.end()};
}

class FetchRowsTest : public ::testing::TestWithParam<bool> {};

TEST_P(FetchRowsTest, RowsComeInTheAskedOrderWithTheProjectedColumns) {
  auto table = testing::memory_table("fetch");
  table.stable_row_ids = GetParam();
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 8)}, 4).has_value());
  // Fragment 1 holds ids 4 to 7, so its offset 2 is id 6. As an address that row is fragment 1 in
  // the high 32 bits and offset 2 in the low ones.
  ASSERT_TRUE(table.delete_rows(1, {2}).has_value());  // id 6
  auto ds = table.open();
  ASSERT_TRUE(ds.has_value());
  auto truth = (*ds)->read_all({"id"}, {.with_row_id = true});
  ASSERT_TRUE(truth.has_value());
  auto row_ids = truth->column_by_name("_rowid")->as<arrow::UInt64Array>().values();
  ASSERT_EQ(row_ids.size(), 7u);  // ids 0-5 and 7

  const auto& schema = (*ds)->manifest().schema;
  Schema projection;
  projection.fields = {schema.fields[1], schema.fields[0]};  // name, id
  // Rows of ids 7, 0, 3; the id of the deleted row 6 is left out.
  const uint64_t deleted = GetParam() ? 6 : (uint64_t{1} << 32) | 2;
  // With id 6 gone from the full read, position 6 belongs to id 7.
  std::vector<uint64_t> asked = {row_ids[6], row_ids[0], deleted, row_ids[3]};
  auto batch = fetch_rows_by_id(*ds, asked, projection);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  EXPECT_THAT(ids(*batch), ::testing::ElementsAre(7, 0, 3));
  ASSERT_EQ(batch->num_columns(), 2);
  EXPECT_EQ(batch->schema()->field(0).name(), "name");
  EXPECT_EQ(batch->schema()->field(1).name(), "id");
}

INSTANTIATE_TEST_SUITE_P(StableRowIds, FetchRowsTest, ::testing::Bool());

}  // namespace
}  // namespace torvo
