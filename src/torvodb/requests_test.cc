/*
 * Runs each request type against a small database in a test directory, and the result stream
 * against a hand-made list of items. The fixture builds the tables anew for each test, so versions
 * and row counts start from known values. Tests of refused adds compare those two numbers
 * afterwards to show that nothing was written.
 */
#include "torvodb/requests.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "torvo/dataset/test_util.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using torvo::testing::mixed_batch;

// Three tables exist, but only "spectra", with ids 0 to 9, is kept as `table`; the other two are
// there to be listed. They are created out of alphabetical order, so a sorted listing cannot come
// from creation order.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("torvodb_requests");
    db = testing::connect_to(dir);
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to use a
    // null database.
    ASSERT_TRUE(db);
    table = testing::create_from(*db, "spectra", {mixed_batch(0, 10)});
    ASSERT_TRUE(testing::create_from(*db, "chromatograms", {mixed_batch(0, 1)}));
    ASSERT_TRUE(testing::create_from(*db, "runs", {mixed_batch(0, 1)}));
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  std::shared_ptr<ListingDatabase> db;
  std::shared_ptr<NativeTable> table;
};

// Counts rows up to the end of the stream. An error gives -1, which no real count equals, so the
// caller's comparison fails too.
int64_t drain_rows(QueryResultStream& stream) {
  int64_t rows = 0;
  while (true) {
    auto item = stream.next();
    if (!item) {
      ADD_FAILURE() << item.error().to_string();
      return -1;
    }
    if (!*item) return rows;
    rows += (*item)->num_rows();
  }
}

TEST_F(RequestsTest, TableNamesWithDefaultsListsEveryTableSorted) {
  auto names = TableNamesQuery{db}.execute();
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(*names, (std::vector<std::string>{"chromatograms", "runs", "spectra"}));
  // The start name itself is excluded: "runs" is the first name after "chromatograms", and the
  // limit of 1 cuts off "spectra".
  auto after = TableNamesQuery{db, {.start_after = "chromatograms", .limit = 1}}.execute();
  EXPECT_EQ(*after, std::vector<std::string>{"runs"});
}

TEST_F(RequestsTest, AddWithWriteParallelismZeroLeavesTheTableAlone) {
  auto source = std::make_shared<BatchListSource>(std::vector{mixed_batch(10, 5)});
  AddRequest refused;
  refused.data = source;
  // Zero is a value that was set, unlike the empty optional in the loop below, which is accepted.
  refused.write_parallelism = 0;
  auto r = AddDataRequest{table, std::move(refused)}.execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(r.error().to_string(), "Invalid input, write_parallelism must be greater than 0");
  EXPECT_EQ(*table->version(), 1u);

  for (std::optional<uint64_t> parallelism :
       {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
    AddRequest add;
    add.data = source;
    add.write_parallelism = parallelism;
    auto added = AddDataRequest{table, std::move(add)}.execute();
    ASSERT_TRUE(added) << added.error().to_string();
  }
  // Creating the table gave version 1 and the two accepted adds one each, hence 3. The rows are 10
  // + 2 * 5 = 20, so the shared source delivered its batch in full both times.
  EXPECT_EQ(*table->version(), 3u);
  EXPECT_EQ(*table->count_rows(), 20u);
}

// A partition count past what an add can run is refused before the table is touched; never
// narrowed to an int (a negative or wrapped count) nor sized into one thread each.
TEST_F(RequestsTest, AddWriteParallelismAtItsEdges) {
  auto source = std::make_shared<BatchListSource>(std::vector{mixed_batch(10, 5)});
  const uint64_t taken[] = {1, 2, kMaxWriteParallelism};
  // Beyond the first value past the limit, these sit where a narrowing would show. Cut to 32 bits,
  // 1ull << 32 becomes 0 and (1ull << 32) + 1 becomes 1, which would pass as a valid count; 1ull
  // << 31 would turn negative as a signed int.
  const uint64_t refused[] = {kMaxWriteParallelism + 1, (1ull << 31) - 1, 1ull << 31, 1ull << 32,
                              (1ull << 32) + 1, (1ull << 63) - 1, 1ull << 63, UINT64_MAX};
  uint64_t version = *table->version();
  const uint64_t rows = *table->count_rows();
  for (uint64_t parallelism : taken) {
    AddRequest add;
    add.data = source;
    add.write_parallelism = parallelism;
    auto added = AddDataRequest{table, std::move(add)}.execute();
    ASSERT_TRUE(added) << parallelism << ": " << added.error().to_string();
    // An accepted add commits exactly one version, whatever its parallelism.
    EXPECT_EQ(added->version, ++version);
  }
  for (uint64_t parallelism : refused) {
    AddRequest add;
    add.data = source;
    add.write_parallelism = parallelism;
    auto r = AddDataRequest{table, std::move(add)}.execute();
    ASSERT_FALSE(r) << parallelism;
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Invalid input, write_parallelism must be at most 4096, got {}",
                          parallelism));
  }
  EXPECT_EQ(*table->version(), version);
  // Three accepted adds of 5 rows bring the 10 rows to 25; the refused ones add none.
  EXPECT_EQ(*table->count_rows(), rows + 5 * std::size(taken));
}

TEST_F(RequestsTest, AQueryRunsAgainAndReportsItsSchemaUpFront) {
  TableQueryRequest request{table, {}};
  request.query.filter = TableFilter::sql("id >= 4");
  auto first = request.execute(QueryRunOptions{});
  // Both streams are open before either is read, and the second is drained first, so a position
  // shared between runs would show up as a wrong count.
  auto second = request.execute(QueryRunOptions{});
  ASSERT_TRUE(first && second);
  // Ids 4 to 9 match, which makes 6 rows.
  EXPECT_EQ(drain_rows(**second), 6);
  EXPECT_EQ(drain_rows(**first), 6);

  request.query.filter = TableFilter::sql("id > 100");
  // The columns are named in the reverse of the order checked for most easily by accident: "name"
  // must come first in the schema. No id exceeds 9, so the schema has to be known without a single
  // row.
  request.query.selection.value = ColumnSelection::Columns{"name", "id"};
  auto none = request.execute(QueryRunOptions{});
  ASSERT_TRUE(none) << none.error().to_string();
  ASSERT_EQ((*none)->schema()->num_fields(), 2);
  EXPECT_EQ((*none)->schema()->field(0).name(), "name");
  EXPECT_EQ(drain_rows(**none), 0);
  EXPECT_EQ((*none)->size_hint(), (std::pair<uint64_t, std::optional<uint64_t>>{0, std::nullopt}));

  request.query.filter = TableFilter::sql("no_such_column = 1");
  // An unknown column fails execute() itself instead of arriving as the first item of a stream.
  auto bad = request.execute(QueryRunOptions{});
  ASSERT_FALSE(bad);
}

TEST_F(RequestsTest, AnIndexRequestNamesOneColumnAndReplacesOnRepeat) {
  auto request = IndexRequest::for_column(table, "id", {.kind = IndexKind::Kind::kBTree});
  // for_column() fills in the table, the index and the column; the checks after this one pin the
  // defaults that it leaves alone.
  EXPECT_EQ(request.request.columns, std::vector<std::string>{"id"});
  EXPECT_FALSE(request.request.name);
  EXPECT_TRUE(request.request.replace);
  EXPECT_TRUE(request.request.train);
  EXPECT_FALSE(request.wait_timeout);
  for (int round = 0; round < 2; ++round) {
    auto made = IndexRequest::for_column(table, "id", {.kind = IndexKind::Kind::kBTree}).execute();
    ASSERT_TRUE(made) << made.error().to_string();
    auto listed = table->list_indices();
    ASSERT_TRUE(listed) << listed.error().to_string();
    // The second round must leave one entry, not two, because it replaces the index that has the
    // same default name.
    EXPECT_EQ(*listed, (std::vector<IndexDescription>{{"id_idx", IndexType::kBTree, {"id"}}}));
  }
  // The table's refusal comes back unchanged.
  auto refused =
      IndexRequest::for_column(table, "values", {.kind = IndexKind::Kind::kBitmap}).execute();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kSchema);
}

TEST(QueryResultStreamTest, AnErrorItemIsConvertedAndTheStreamGoesOn) {
  auto batch = mixed_batch(0, 3);
  std::vector<query::Result<arrow::RecordBatch>> items;
  items.emplace_back(batch);
  // The error sits between two batches, so a stream that stopped at it would never yield the last
  // 2 rows.
  items.emplace_back(std::unexpected(query::QueryError::execution("disk hiccup")));
  items.emplace_back(mixed_batch(3, 2));
  QueryResultStream stream(batch.schema(), std::make_unique<query::exec::MemoryStream>(
                                               batch.schema(), std::move(items)));
  auto a = stream.next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->num_rows(), 3);
  auto e = stream.next();
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().to_string().find("disk hiccup"), std::string::npos);
  auto b = stream.next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->num_rows(), 2);
  auto end = stream.next();
  // The end is a successful result with an empty optional inside, which keeps it distinct from an
  // error item.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace torvodb
