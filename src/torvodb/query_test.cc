#include "torvodb/query.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/arrow/array.h"
#include "torvo/dataset/test_util.h"
#include "torvodb/connection.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("torvodb_query");
    db = testing::connect_to(dir);
    table = testing::create_from(
        *db, "t", {torvo::testing::mixed_batch(0, 1500), torvo::testing::mixed_batch(1500, 1500)});
  }
  void TearDown() override { fs::remove_all(dir); }

  // The ids of every row the query returns, and the batch sizes.
  std::vector<int64_t> ids(const TableQuery& q, QueryRunOptions options = {},
                           std::vector<int64_t>* sizes = nullptr) {
    auto stream = table->query(q, options);
    EXPECT_TRUE(stream) << stream.error().to_string();
    std::vector<int64_t> out;
    if (!stream) return out;
    while (true) {
      auto item = (*stream)->next();
      EXPECT_TRUE(item) << item.error().to_string();
      if (!item || !*item) break;
      if (sizes) sizes->push_back((*item)->num_rows());
      const auto& col = (*item)->column_by_name("id")->as<arrow::Int64Array>();
      for (int64_t i = 0; i < col.length(); ++i) out.push_back(col.value(i));
    }
    return out;
  }

  fs::path dir;
  std::shared_ptr<ListingDatabase> db;
  std::shared_ptr<NativeTable> table;
};

TEST_F(QueryTest, FiltersLimitsOffsetsAndColumns) {
  TableQuery q;
  q.filter = TableFilter::sql("id >= 100 AND id < 110");
  auto got = ids(q);
  EXPECT_EQ(got, (std::vector<int64_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));

  q.limit = 3;
  q.offset = 2;
  EXPECT_EQ(ids(q), (std::vector<int64_t>{102, 103, 104}));

  TableQuery cols;
  cols.selection.value = ColumnSelection::Columns{"id"};
  cols.limit = 1;
  auto stream = table->query(cols, {});
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->schema()->num_fields(), 1);

  EXPECT_EQ(*table->count_rows("id < 10"), 10u);
  EXPECT_EQ(*table->count_rows(), 3000u);
  auto bad = table->query(
      [] {
        TableQuery b;
        b.filter = TableFilter::sql("no_such_column = 1");
        return b;
      }(),
      {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kTorvo);
}

TEST_F(QueryTest, BatchesAreCutToTheLimitAndTimeoutsFail) {
  std::vector<int64_t> sizes;
  QueryRunOptions options;
  options.max_batch_rows = 1024;
  EXPECT_EQ(ids(TableQuery{}, options, &sizes).size(), 3000u);
  for (auto s : sizes) EXPECT_LE(s, 1024);

  QueryRunOptions zero;
  zero.timeout = std::chrono::nanoseconds(0);
  auto stream = table->query(TableQuery{}, zero);
  ASSERT_TRUE(stream);
  auto first = (*stream)->next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "Execution error: Query timeout after 0 ms");

  auto report = table->analyze_plan(TableQuery{}, {});
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_NE(report->find("TracedExec"), std::string::npos);
  EXPECT_NE(report->find("metrics=["), std::string::npos);

  auto text = table->explain_plan(TableQuery{}, false);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_FALSE(text->empty());
}

// A selective filter reads strings and lists for the matching rows only; they must still come
// back beside the right ids, nulls included, in both fragments and across a batch edge.
TEST_F(QueryTest, SelectiveFilterKeepsWideColumnsWithTheirRows) {
  TableQuery q;
  q.filter = TableFilter::sql("id % 97 = 3 OR (id >= 1495 AND id < 1505)");
  auto stream = table->query(q, {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  int64_t rows = 0;
  while (true) {
    auto item = (*stream)->next();
    ASSERT_TRUE(item) << item.error().to_string();
    if (!*item) break;
    const auto& batch = **item;
    const auto& id = batch.column_by_name("id")->as<arrow::Int64Array>();
    for (int64_t i = 0; i < batch.num_rows(); ++i, ++rows) {
      const int64_t want = id.value(i);
      EXPECT_TRUE(want % 97 == 3 || (want >= 1495 && want < 1505)) << want;
      auto expected = torvo::testing::mixed_batch(want, 1);
      for (const char* name : {"name", "score", "values"}) {
        EXPECT_TRUE(batch.column_by_name(name)->slice(i, 1)->equals(*expected.column_by_name(name)))
            << name << " of row " << want;
      }
    }
  }
  EXPECT_EQ(rows, 31 + 10);
}

TEST(BatchSizeLimitStreamTest, SlicesWithoutChangingRows) {
  auto batch = torvo::testing::mixed_batch(0, 2500);
  BatchSizeLimitStream s(query::exec::MemoryStream::make(batch.schema(), {batch}), 1024);
  std::vector<int64_t> sizes;
  while (auto item = s.next()) {
    if (!*item) break;
    sizes.push_back((*item)->num_rows());
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{1024, 1024, 452}));
}

}  // namespace
}  // namespace torvodb
