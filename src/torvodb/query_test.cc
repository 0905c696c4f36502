#include "torvodb/query.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "platform/arrow/array.h"
#include "torvo/dataset/test_util.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;

arrow::ArrayRef floats(std::vector<float> values) {
  return arrow::Float32Array::from_values(values);
}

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
    auto out = testing::query_ids(*table, q, options, sizes);
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? *out : std::vector<int64_t>{};
  }

  // 40 rows of id and vec = (id, 0).
  std::shared_ptr<NativeTable> vectors_table() {
    std::vector<int64_t> id_values;
    std::vector<float> values;
    for (int64_t i = 0; i < 40; ++i) {
      id_values.push_back(i);
      values.push_back(static_cast<float>(i));
      values.push_back(0.0f);
    }
    auto vectors = *arrow::FixedSizeListArray::make(
        arrow::Field("item", arrow::DataType::float32(), true), 2,
        arrow::Float32Array::from_values(values));
    auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                       arrow::Field("vec", vectors->type(), true)});
    return testing::create_from(
        *db, "vectors",
        {*arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(id_values), vectors})});
  }

  // 16 rows of id and bytes = (id, 255 - id), UInt8 vectors.
  std::shared_ptr<NativeTable> bytes_table() {
    std::vector<int64_t> ids;
    std::vector<uint8_t> values;
    for (int64_t i = 0; i < 16; ++i) {
      ids.push_back(i);
      values.insert(values.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i)});
    }
    auto vectors =
        *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::uint8(), true), 2,
                                         arrow::UInt8Array::from_values(values));
    auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                       arrow::Field("bytes", vectors->type(), true)});
    return testing::create_from(
        *db, "bytes",
        {*arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vectors})});
  }

  // The names of the columns the query's stream gives; none when the query fails.
  static std::vector<std::string> output_names(NativeTable& t, const TableQuery& q) {
    std::vector<std::string> names;
    auto stream = t.query(q, {});
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return names;
    for (const auto& f : (*stream)->schema()->fields()) names.push_back(f.name());
    return names;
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

// Plain names are output columns named for themselves: a name given twice is refused, and a
// path into a struct column is that field, named for the path.
TEST_F(QueryTest, ColumnsByNameTakeNestedPathsAndRefuseRepeats) {
  std::vector<arrow::Field> inner = {arrow::Field("x", arrow::DataType::int64(), true),
                                     arrow::Field("y", arrow::DataType::utf8(), true)};
  auto s = *arrow::StructArray::make(
      inner, {arrow::Int64Array::from({10, std::nullopt, 30}),
              arrow::StringArray::from({"a", "b", std::nullopt})});
  auto schema = arrow::Schema::make(
      {arrow::Field("id", arrow::DataType::int64(), true),
       arrow::Field("s", arrow::DataType::struct_(inner), true)});
  auto nested = testing::create_from(
      *db, "nested", {*arrow::RecordBatch::make(schema, {arrow::Int64Array::from({1, 2, 3}), s})});
  ASSERT_TRUE(nested);
  auto run = [&](std::vector<std::string> columns) -> Result<arrow::RecordBatch> {
    TableQuery q;
    q.selection.value = ColumnSelection::Columns{std::move(columns)};
    TRY_ASSIGN(auto stream, nested->query(q, {}));
    auto batches = query::exec::collect_stream(*stream);
    if (!batches) return fail(Error::invalid_input(batches.error().to_string()));
    return torvo::testing::concat(*batches);
  };
  auto picked = run({"s.x", "id"});
  ASSERT_TRUE(picked) << picked.error().to_string();
  ASSERT_EQ(picked->num_columns(), 2);
  EXPECT_EQ(picked->schema()->field(0).name(), "s.x");
  EXPECT_EQ(picked->schema()->field(1).name(), "id");
  EXPECT_TRUE(picked->column(0)->equals(*arrow::Int64Array::from({10, std::nullopt, 30})));

  for (const auto& columns : std::vector<std::vector<std::string>>{{"id", "id"}, {"s.x", "id", "s.x"}}) {
    auto repeated = run(columns);
    ASSERT_FALSE(repeated) << columns.back() << " twice";
    EXPECT_EQ(repeated.error().kind(), ErrorKind::kInvalidInput) << repeated.error().to_string();
    EXPECT_NE(repeated.error().to_string().find("Duplicate column name: " + columns.back()),
              std::string::npos)
        << repeated.error().to_string();
  }
  // A path to nothing is refused as a column that does not exist.
  auto missing = run({"s.z"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("s.z"), std::string::npos)
      << missing.error().to_string();
}

// Counts are signed 64-bit: 2^63 and beyond are refused, the largest signed count still reads.
TEST_F(QueryTest, LimitsAndOffsetsPastTheSignedRangeAreRefused) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  struct Case {
    std::optional<uint64_t> limit, offset;
    std::string error;  // empty: the query runs
  };
  const Case cases[] = {
      {kMax + 1, std::nullopt, "Limit must be non-negative"},
      {std::numeric_limits<uint64_t>::max(), 2, "Limit must be non-negative"},
      {2, kMax + 1, "Offset must be non-negative"},
      {kMax + 1, kMax + 1, "Limit must be non-negative"},
      {kMax, std::nullopt, ""},
      {2, kMax, ""},
  };
  for (const auto& c : cases) {
    TableQuery q;
    q.filter = TableFilter::sql("id < 5");
    q.limit = c.limit;
    q.offset = c.offset;
    auto stream = table->query(q, {});
    if (c.error.empty()) {
      ASSERT_TRUE(stream) << stream.error().to_string();
      const auto got = ids(q);
      EXPECT_EQ(got.size(), c.offset ? 0u : 5u);
      continue;
    }
    ASSERT_FALSE(stream) << c.error;
    EXPECT_EQ(stream.error().kind(), ErrorKind::kTorvo);
    EXPECT_NE(stream.error().to_string().find(c.error), std::string::npos)
        << stream.error().to_string();
  }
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

// A timeout too large for the clock to reach never fires; a negative one is refused before any
// stream is made.
TEST_F(QueryTest, TimeoutsAtTheEdgesOfTheirRange) {
  using std::chrono::nanoseconds;
  for (nanoseconds timeout :
       {nanoseconds::max(), nanoseconds(std::chrono::hours(24 * 365 * 200)), nanoseconds::max() - nanoseconds(1)}) {
    QueryRunOptions options;
    options.timeout = timeout;
    EXPECT_EQ(ids(TableQuery{}, options).size(), 3000u) << timeout.count();
  }
  for (nanoseconds timeout : {nanoseconds(-1), nanoseconds(-5'000'000), nanoseconds::min()}) {
    QueryRunOptions options;
    options.timeout = timeout;
    auto stream = table->query(TableQuery{}, options);
    ASSERT_FALSE(stream) << timeout.count();
    EXPECT_EQ(stream.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(stream.error().to_string(), "Invalid input, timeout must not be negative");
  }
}

// Timeouts are unsigned seconds and nanoseconds: every count of seconds a caller can give is
// kept, and those past what the clock can add to now never fire rather than wrapping into a
// short one.
TEST_F(QueryTest, TimeoutsInSecondsNeverWrap) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string name;
    QueryTimeout timeout;
    uint64_t seconds;
    uint32_t nanoseconds;
  };
  const std::vector<Case> cases = {
      {"2^63 - 1 seconds", QueryTimeout::seconds(uint64_t{INT64_MAX}), uint64_t{INT64_MAX}, 0},
      {"2^63 seconds", QueryTimeout::seconds(uint64_t{1} << 63), uint64_t{1} << 63, 0},
      {"2^64 - 1 seconds", QueryTimeout::seconds(kMax), kMax, 0},
      {"the longest", QueryTimeout(kMax, 999'999'999), kMax, 999'999'999},
      {"nanoseconds carried past the longest", QueryTimeout(kMax, kMax), kMax, 999'999'999},
      {"a second carried past the longest", QueryTimeout(kMax, 1'000'000'000), kMax, 999'999'999},
      {"nanoseconds carried into seconds", QueryTimeout(1, 2'500'000'000), 3, 500'000'000},
      {"an hour from the clock library", std::chrono::hours(1), 3600, 0},
      {"the longest hours from the clock library", std::chrono::hours::max(), kMax, 999'999'999},
      {"milliseconds from the clock library", std::chrono::milliseconds(2'345), 2, 345'000'000},
      {"2^64 - 1 nanoseconds", QueryTimeout(0, kMax), kMax / 1'000'000'000,
       static_cast<uint32_t>(kMax % 1'000'000'000)},
      {"2^63 - 1 nanoseconds from the clock library",
       QueryTimeout(std::chrono::nanoseconds::max()), uint64_t{INT64_MAX} / 1'000'000'000,
       static_cast<uint32_t>(INT64_MAX % 1'000'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.timeout.whole_seconds(), c.seconds);
    EXPECT_EQ(c.timeout.subsec_nanoseconds(), c.nanoseconds);
    EXPECT_LT(QueryTimeout(std::chrono::nanoseconds(-1)), QueryTimeout::seconds(0));
    if (c.seconds < kMax) {
      EXPECT_LT(c.timeout, QueryTimeout::seconds(c.seconds + 1));
    }
    EXPECT_GT(c.timeout, QueryTimeout(std::chrono::nanoseconds(-1)));
    // Only the long ones run: a short one could fire under a slow machine.
    if (c.seconds < 3600) continue;
    QueryRunOptions options;
    options.timeout = c.timeout;
    EXPECT_EQ(ids(TableQuery{}, options).size(), 3000u);
  }
}

// A timeout that the clock does reach fails the pull after it, naming its whole milliseconds.
TEST(TimeoutStreamTest, FiresAfterShortTimeouts) {
  // Each pull waits `pause` before it answers a one-row batch.
  class SlowStream final : public query::exec::RecordBatchStream {
   public:
    explicit SlowStream(std::chrono::milliseconds pause) : pause_(pause) {}
    arrow::SchemaRef schema() const override { return batch_.schema(); }
    query::Result<std::optional<arrow::RecordBatch>> next() override {
      std::this_thread::sleep_for(pause_);
      return std::optional<arrow::RecordBatch>(batch_);
    }

   private:
    std::chrono::milliseconds pause_;
    arrow::RecordBatch batch_ = torvo::testing::mixed_batch(0, 1);
  };
  struct Case {
    std::string name;
    QueryTimeout timeout;
    std::chrono::milliseconds pause;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one nanosecond", QueryTimeout(0, 1), std::chrono::milliseconds(1),
       "Execution error: Query timeout after 0 ms"},
      {"one second", QueryTimeout::seconds(1), std::chrono::milliseconds(1100),
       "Execution error: Query timeout after 1000 ms"},
      {"1.5 seconds as nanoseconds", QueryTimeout(0, 1'500'000'000),
       std::chrono::milliseconds(1600), "Execution error: Query timeout after 1500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeoutStream stream(std::make_unique<SlowStream>(c.pause), c.timeout);
    // The clock starts at the first pull, which a nanosecond may already have outlasted.
    auto first = stream.next();
    if (c.timeout >= QueryTimeout::seconds(1)) {
      ASSERT_TRUE(first && *first) << "the first pull answers";
    }
    auto second = first ? stream.next() : first;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), c.error);
    auto after = stream.next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value()) << "the stream ends after its timeout";
  }
  // Zero fails every pull and never pulls the inner stream (which would wait an hour).
  TimeoutStream zero(std::make_unique<SlowStream>(std::chrono::hours(1)), QueryTimeout::seconds(0));
  for (int pull = 0; pull < 2; ++pull) {
    auto item = zero.next();
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().to_string(), "Execution error: Query timeout after 0 ms");
  }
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

// Filters and output columns given as expressions of the query engine read like their SQL text.
TEST_F(QueryTest, ExpressionFiltersAndColumns) {
  using query::Operator;
  auto ge = [](std::string column, int64_t v) {
    return query::binary(query::col(std::move(column)), Operator::kGtEq,
                         query::lit(query::ScalarValue::int64(v)));
  };
  TableQuery q;
  q.filter = TableFilter::expr(query::and_(
      ge("id", 100),
      query::binary(query::col("id"), Operator::kLt, query::lit(query::ScalarValue::int64(104)))));
  q.selection.value = ColumnSelection::NamedExprs{
      {"id", query::col("id")},
      {"twice", query::binary(query::col("id"), Operator::kMultiply,
                              query::lit(query::ScalarValue::int64(2)))}};
  EXPECT_EQ(ids(q), (std::vector<int64_t>{100, 101, 102, 103}));
  auto stream = table->query(q, {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto batch = (*stream)->next();
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ((*batch)->schema()->field(1).name(), "twice");
  EXPECT_EQ((*batch)->column(1)->as<arrow::Int64Array>().value(3), 206);
  auto counted = table->count_rows(query::col("id"));
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().kind(), ErrorKind::kNotSupported);

  // A column that cannot be written as SQL fails the planning with nothing read.
  q.selection.value = ColumnSelection::NamedExprs{
      {"id", query::col("id")},
      {"bad", query::cast(query::col("id"), arrow::DataType::list(arrow::DataType::int64()))}};
  auto refused = table->query(q, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_TRUE(refused.error().message().starts_with("failed to serialize expression to SQL: "))
      << refused.error().message();
}

TEST_F(QueryTest, NearestNeighboursWithFilterBeforeOrAfter) {
  // vec = (id, 0): the distance to (10.2, 0) orders the ids 10, 11, 9, 12, 8, ...
  auto vt = vectors_table();
  TableQuery q;
  q.selection.value = ColumnSelection::Columns{"id"};
  q.nearest = VectorSearch{"vec", {floats({10.2f, 0.0f})}};
  q.limit = 3;
  auto got = testing::query_ids(*vt, q, {}, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<int64_t>{10, 11, 9}));
  q.filter = TableFilter::sql("id % 2 = 1");
  got = testing::query_ids(*vt, q, {}, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<int64_t>{11, 9, 13}));
  q.prefilter = false;  // only the 3 nearest are filtered
  got = testing::query_ids(*vt, q, {}, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<int64_t>{11, 9}));
  q.nearest->metric = "hamming";
  got = testing::query_ids(*vt, q, {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("Distance type hamming does not support Float32 vectors"),
            std::string::npos)
      << got.error().to_string();
}

// A search that names no column takes the one vector column of the query's dimension.
TEST_F(QueryTest, NearestNeighboursFindTheirColumnByDimension) {
  auto vt = vectors_table();
  TableQuery q;
  q.selection.value = ColumnSelection::Columns{"id"};
  q.nearest = VectorSearch{"", {floats({10.2f, 0.0f})}};
  q.limit = 3;
  auto got = testing::query_ids(*vt, q, {}, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<int64_t>{10, 11, 9}));

  // The dimension is the key's array length: a flat key's values, a packed key's lists (three
  // lists of the column's two values match no column).
  const arrow::ArrayRef three_pairs =
      *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float32(), true), 2,
                                       floats({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}));
  for (const arrow::ArrayRef& key : {floats({1.0f, 2.0f, 3.0f}), three_pairs}) {
    SCOPED_TRACE(key->type().to_string());
    q.nearest->query_vectors = {key};
    got = testing::query_ids(*vt, q, {}, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(got.error().message(),
              "No vector column found to match with the query vector dimension: 3");
  }

  // Two columns of that dimension, one a list of vectors: the column must be named.
  auto vectors = *arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::float32(), true), 2,
      arrow::Float32Array::from_values(std::vector<float>{1, 2, 3, 4}));
  auto lists = *arrow::ListArray::make(arrow::Field("item", vectors->type(), true),
                                       arrow::Buffer::from_vector(std::vector<int32_t>{0, 1, 2}),
                                       vectors);
  auto schema = arrow::Schema::make({arrow::Field("a\"b", vectors->type(), true),
                                     arrow::Field("many", lists->type(), true)});
  auto both = testing::create_from(*db, "both", {*arrow::RecordBatch::make(schema, {vectors, lists})});
  q.nearest->query_vectors = {floats({1.0f, 2.0f})};
  got = testing::query_ids(*both, q, {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::kSchema);
  EXPECT_EQ(got.error().message(),
            "More than one vector columns found, please specify which column to create index or "
            "query: [\"a\\\"b\", \"many\"]");
}

// A vector column whose name holds a backtick: found by its dimension, and listed with every
// column when only the index may answer, each time by its name and not by a path it cannot be.
TEST_F(QueryTest, SearchesFindAndListColumnsWhoseNamesNeedQuotes) {
  std::vector<int64_t> id_values;
  std::vector<float> values;
  for (int64_t i = 0; i < 40; ++i) {
    id_values.push_back(i);
    values.insert(values.end(), {static_cast<float>(i), 0.0f});
  }
  auto vectors = *arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::float32(), true), 2,
      arrow::Float32Array::from_values(values));
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                     arrow::Field("v`c", vectors->type(), true)});
  auto vt = testing::create_from(
      *db, "quoted",
      {*arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(id_values), vectors})});
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kIvfFlat;
  index.columns = {"v`c"};  // the database layer names an index column exactly
  index.index.vector.num_partitions = 2;
  auto made = vt->create_index(index);
  ASSERT_TRUE(made) << made.error().to_string();
  for (const bool indexed_only : {false, true}) {
    SCOPED_TRACE(fmt::format("indexed_only {}", indexed_only));
    TableQuery q;
    q.nearest = VectorSearch{"", {floats({10.2f, 0.0f})}};
    q.nearest->minimum_nprobes = 2;
    q.indexed_only = indexed_only;
    q.limit = 3;
    EXPECT_EQ(output_names(*vt, q), indexed_only
                         ? (std::vector<std::string>{"id", "v`c", "_rowid", "_distance"})
                         : (std::vector<std::string>{"id", "v`c", "_distance"}));
    auto got = testing::query_ids(*vt, q, {}, nullptr);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::vector<int64_t>{10, 11, 9}));
  }
}

// The builder's vector search refuses what no search can answer, exact or through an index:
// a k (the limit plus the offset) past the signed 64-bit range, a maximum of 0 probes, a query
// holding a non-finite value.
TEST_F(QueryTest, NearestNeighbourArgumentsOutsideTheirRangeAreRefused) {
  auto vt = vectors_table();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    uint64_t limit;
    std::optional<uint64_t> offset;
    std::optional<size_t> maximum_nprobes;
    float first;
    std::string error;  // empty: every row answers
  };
  const Case cases[] = {
      {kMax, 1, std::nullopt, 1.0f, "k must be at most"},
      {kMax, kMax, std::nullopt, 1.0f, "k must be at most"},
      {3, std::nullopt, 0, 1.0f, "maximum_nprobes must be positive"},
      {3, std::nullopt, std::nullopt, inf, "finite values only"},
      {3, std::nullopt, std::nullopt, -inf, "finite values only"},
      {3, std::nullopt, std::nullopt, std::nanf(""), "finite values only"},
      {kMax, std::nullopt, std::nullopt, 1.0f, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {}, first value {}", c.limit, c.first));
    TableQuery q;
    q.selection.value = ColumnSelection::Columns{"id"};
    q.nearest = VectorSearch{"vec", {floats({c.first, 0})}};
    q.nearest->maximum_nprobes = c.maximum_nprobes;
    q.limit = c.limit;
    q.offset = c.offset;
    auto stream = vt->query(q, {});
    if (c.error.empty()) {
      ASSERT_TRUE(stream) << stream.error().to_string();
      auto got = testing::query_ids(*vt, q, {}, nullptr);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->size(), 40u);
      continue;
    }
    ASSERT_FALSE(stream);
    EXPECT_NE(stream.error().to_string().find(c.error), std::string::npos)
        << stream.error().to_string();
  }
}

// A search finds as many rows as the limit and offset take (10 without a limit), and the
// offset skips the nearest of them. vec = (id, 0), so the order from (10.2, 0) is known.
TEST_F(QueryTest, NearestNeighboursTakeTheLimitAndOffset) {
  auto vt = vectors_table();
  struct Case {
    std::optional<uint64_t> limit, offset;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {10, 11, 9, 12, 8, 13, 7, 14, 6, 15}},
      {20, std::nullopt, {10, 11, 9, 12, 8, 13, 7, 14, 6, 15, 5, 16, 4, 17, 3, 18, 2, 19, 1, 20}},
      {5, 3, {12, 8, 13, 7, 14}},
      // 18 candidates, the 8 nearest skipped.
      {std::nullopt, 8, {6, 15, 5, 16, 4, 17, 3, 18, 2, 19}},
      {50, std::nullopt, {}},  // every row: checked by count below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {}, offset {}", c.limit.value_or(0), c.offset.value_or(0)));
    TableQuery q;
    q.selection.value = ColumnSelection::Columns{"id"};
    q.nearest = VectorSearch{"vec", {floats({10.2f, 0.0f})}};
    q.limit = c.limit;
    q.offset = c.offset;
    auto got = testing::query_ids(*vt, q, {}, nullptr);
    ASSERT_TRUE(got) << got.error().to_string();
    if (c.ids.empty()) {
      EXPECT_EQ(got->size(), 40u);
    } else {
      EXPECT_EQ(*got, c.ids);
    }
  }
  // Vector settings without a query vector leave a plain scan.
  TableQuery plain;
  plain.nearest = VectorSearch{"vec", {}};
  plain.nearest->ef = 5;
  plain.nearest->refine_factor = 2;
  plain.nearest->upper_bound = 0.5f;
  plain.nearest->metric = "cosine";
  plain.limit = 3;
  auto stream = vt->query(plain, {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ((*stream)->schema()->find_field("_distance"), nullptr);
  auto got = testing::query_ids(*vt, plain, {}, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<int64_t>{0, 1, 2}));
}

// Several query vectors over a column of one vector per row: one search each, every row
// tagged with its vector's position, the columns of one search after it, in one partition.
TEST_F(QueryTest, SeveralQueryVectorsAreSearchedOneByOne) {
  auto vt = vectors_table();
  TableQuery q;
  q.selection.value = ColumnSelection::Columns{"id"};
  q.nearest = VectorSearch{"", {floats({10.2f, 0.0f}), floats({30.1f, 0.0f}), floats({0, 0})}};
  q.limit = 2;
  auto plan = vt->create_plan(q, {});
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ((*plan)->properties().output_partitioning().partition_count(), 1);
  const auto& schema = *(*plan)->schema();
  ASSERT_EQ(schema.num_fields(), 3);
  EXPECT_EQ(schema.field(0).name(), "query_index");
  EXPECT_EQ(schema.field(0).type(), arrow::DataType::int32());
  EXPECT_EQ(schema.field(1).name(), "id");
  EXPECT_EQ(schema.field(2).name(), "_distance");

  auto stream = vt->query(q, {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::vector<std::pair<int32_t, int64_t>> rows;
  while (true) {
    auto item = (*stream)->next();
    ASSERT_TRUE(item) << item.error().to_string();
    if (!*item) break;
    const auto& index = (*item)->column(0)->as<arrow::Int32Array>();
    const auto& id = (*item)->column(1)->as<arrow::Int64Array>();
    for (int64_t i = 0; i < (*item)->num_rows(); ++i)
      rows.emplace_back(index.value(i), id.value(i));
  }
  EXPECT_EQ(rows, (std::vector<std::pair<int32_t, int64_t>>{
                      {0, 10}, {0, 11}, {1, 30}, {1, 31}, {2, 0}, {2, 1}}));

  // One vector whose dimension matches no column fails the whole query.
  q.nearest->query_vectors = {floats({10.2f, 0.0f}), floats({1, 2, 3})};
  auto refused = vt->query(q, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().message(),
            "No vector column found to match with the query vector dimension: 3");
  // A named column the table lacks.
  q.nearest->query_vectors = {floats({10.2f, 0.0f}), floats({1, 2})};
  q.nearest->column = "nope";
  refused = vt->query(q, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("column nope does not exist in schema"),
            std::string::npos)
      << refused.error().to_string();
}

// Several query vectors over a column of lists of vectors are one multivector query.
TEST_F(QueryTest, SeveralQueryVectorsOverListsAreOneMultivectorQuery) {
  // Row i holds the vectors (i, 0) and (0, i).
  std::vector<int64_t> ids;
  std::vector<float> values;
  std::vector<int32_t> offsets{0};
  for (int64_t i = 0; i < 20; ++i) {
    ids.push_back(i);
    values.insert(values.end(), {static_cast<float>(i), 0.0f, 0.0f, static_cast<float>(i)});
    offsets.push_back(offsets.back() + 2);
  }
  auto vectors =
      *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float32(), true), 2,
                                       arrow::Float32Array::from_values(values));
  auto lists = *arrow::ListArray::make(arrow::Field("item", vectors->type(), true),
                                       arrow::Buffer::from_vector(offsets), vectors);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                     arrow::Field("many", lists->type(), true)});
  auto mt = testing::create_from(
      *db, "many",
      {*arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), lists})});
  TableQuery q;
  q.selection.value = ColumnSelection::Columns{"id"};
  q.nearest = VectorSearch{"", {floats({7.1f, 0.0f}), floats({0.0f, 7.2f})}};
  q.nearest->use_index = false;
  q.limit = 3;
  auto stream = mt->query(q, {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ((*stream)->schema()->find_field("query_index"), nullptr);
  auto got = testing::query_ids(*mt, q, {}, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<int64_t>{7, 8, 6}));

  struct Refusal {
    std::vector<arrow::ArrayRef> vectors;
    std::string error;
  };
  const Refusal refusals[] = {
      {{floats({7, 0}), floats({1, 2, 3})},
       "query vector 1 of a multivector query has 3 values where the first has 2"},
      {{floats({7, 0}), arrow::Float64Array::from_values(std::vector<double>{1, 2})},
       "query vector 1 of a multivector query must be Float32, not Float64"},
  };
  for (const auto& r : refusals) {
    q.nearest->query_vectors = r.vectors;
    auto refused = mt->query(q, {});
    ASSERT_FALSE(refused) << r.error;
    EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(refused.error().message(), r.error);
  }
}

// With no column named, several query vectors choose the column by their dimension, not by their
// number: two vectors of 3 values search the column of lists of 3-value vectors, also beside a
// column of 2-value vectors.
TEST_F(QueryTest, SeveralQueryVectorsChooseTheColumnByTheirDimension) {
  // Row i holds the vectors (i, 0, 0) and (0, 0, i), and the 2-value vector (i, i).
  std::vector<int64_t> ids;
  std::vector<float> values, pairs;
  std::vector<int32_t> offsets{0};
  for (int64_t i = 0; i < 20; ++i) {
    const auto f = static_cast<float>(i);
    ids.push_back(i);
    values.insert(values.end(), {f, 0.0f, 0.0f, 0.0f, 0.0f, f});
    pairs.insert(pairs.end(), {f, f});
    offsets.push_back(offsets.back() + 2);
  }
  const arrow::Field item("item", arrow::DataType::float32(), true);
  auto vectors = *arrow::FixedSizeListArray::make(item, 3, arrow::Float32Array::from_values(values));
  auto lists = *arrow::ListArray::make(arrow::Field("item", vectors->type(), true),
                                       arrow::Buffer::from_vector(offsets), vectors);
  auto pair = *arrow::FixedSizeListArray::make(item, 2, arrow::Float32Array::from_values(pairs));
  for (const bool with_pairs : {false, true}) {
    SCOPED_TRACE(with_pairs ? "beside a 2-value column" : "alone");
    std::vector<arrow::Field> fields = {arrow::Field("id", arrow::DataType::int64(), true),
                                        arrow::Field("many", lists->type(), true)};
    std::vector<arrow::ArrayRef> columns = {arrow::Int64Array::from_values(ids), lists};
    if (with_pairs) {
      fields.emplace_back("pair", pair->type(), true);
      columns.push_back(pair);
    }
    auto mt = testing::create_from(
        *db, with_pairs ? "three_and_two" : "three",
        {*arrow::RecordBatch::make(arrow::Schema::make(std::move(fields)), columns)});
    TableQuery q;
    q.selection.value = ColumnSelection::Columns{"id"};
    q.nearest = VectorSearch{"", {floats({7.1f, 0.0f, 0.0f}), floats({0.0f, 0.0f, 7.2f})}};
    q.nearest->use_index = false;
    q.limit = 3;
    auto got = testing::query_ids(*mt, q, {}, nullptr);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::vector<int64_t>{7, 8, 6}));
  }
}

// A column of UInt8 vectors is searched with the query vector cast to UInt8.
TEST_F(QueryTest, ByteVectorColumnsTakeFloatQueries) {
  auto bt = bytes_table();
  TableQuery q;
  q.selection.value = ColumnSelection::Columns{"id", "_distance"};
  q.nearest = VectorSearch{"bytes", {floats({9.0f, 246.0f})}};
  q.limit = 1;
  auto stream = bt->query(q, {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto batch = (*stream)->next();
  ASSERT_TRUE(batch && *batch) << (batch ? "no batch" : batch.error().to_string());
  EXPECT_EQ((*batch)->column(0)->as<arrow::Int64Array>().value(0), 9);
  EXPECT_EQ((*batch)->column(1)->as<arrow::Float32Array>().value(0), 0.0f);
}

// A query for UInt8 vectors that holds a value no byte holds, or a fraction, is refused with
// its own reason, never searched as a null (refused as "not finite") or as the truncated vector.
TEST_F(QueryTest, ByteVectorQueriesOfValuesNoByteHoldsAreRefused) {
  auto bt = bytes_table();
  const struct {
    const char* name;
    arrow::ArrayRef key;
    std::string text;
  } cases[] = {
      {"300", floats({9, 300}), "value 300 of type Float32 does not fit UInt8"},
      {"-1", floats({-1, 246}), "value -1 of type Float32 does not fit UInt8"},
      {"1.5", floats({1.5f, 246}), "value 1.5 of type Float32 is not a whole number"},
      {"infinity", floats({9, INFINITY}), "value inf of type Float32 does not fit UInt8"},
      {"256 of Int64", arrow::Int64Array::from_values(std::vector<int64_t>{9, 256}),
       "value 256 of type Int64 does not fit UInt8"},
      {"2^63-1 of Int64", arrow::Int64Array::from_values(std::vector<int64_t>{9, INT64_MAX}),
       "of type Int64 does not fit UInt8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableQuery q;
    q.nearest = VectorSearch{"bytes", {c.key}};
    q.limit = 1;
    auto stream = bt->query(q, {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind(), ErrorKind::kArrow) << stream.error().to_string();
    EXPECT_NE(stream.error().to_string().find(c.text), std::string::npos)
        << stream.error().to_string();
  }
  // Whole numbers of any numeric type are the bytes they name.
  TableQuery q;
  q.selection.value = ColumnSelection::Columns{"id"};
  q.nearest = VectorSearch{"bytes", {arrow::Int64Array::from_values(std::vector<int64_t>{4, 251})}};
  q.limit = 1;
  auto ids = testing::query_ids(*bt, q, {}, nullptr);
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(*ids, std::vector<int64_t>{4});
}

// The search's own column is added only where the caller lets it.
TEST_F(QueryTest, ScoreColumnsAndRowIdsOfSearches) {
  auto vt = vectors_table();
  struct Case {
    ColumnSelection::Columns columns;
    bool no_auto_score, with_row_id;
    std::vector<std::string> output;
  };
  const Case cases[] = {
      {{"id"}, false, false, {"id", "_distance"}},
      {{"id"}, true, false, {"id"}},
      {{"_distance", "id"}, true, false, {"_distance", "id"}},
      {{}, true, false, {"id", "vec"}},
      {{"id"}, false, true, {"id", "_distance", "_rowid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} columns, no_auto_score {}", c.columns.size(), c.no_auto_score));
    TableQuery q;
    q.selection.value = c.columns;
    q.nearest = VectorSearch{"vec", {floats({10.2f, 0.0f})}};
    q.no_auto_score_columns = c.no_auto_score;
    q.with_row_id = c.with_row_id;
    q.limit = 2;
    auto stream = vt->query(q, {});
    ASSERT_TRUE(stream) << stream.error().to_string();
    std::vector<std::string> names;
    for (const auto& f : (*stream)->schema()->fields()) names.push_back(f.name());
    EXPECT_EQ(names, c.output);
  }
}

// indexed_only: the search goes through the index even where the query asks for an exact one,
// rows added since the index was built are not searched, and the output carries _rowid.
TEST_F(QueryTest, IndexedOnlyVectorSearches) {
  auto vt = vectors_table();
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kIvfFlat;
  index.columns = {"vec"};
  index.index.vector.num_partitions = 2;
  ASSERT_TRUE(vt->create_index(index));
  // Row 100 = (10.2, 0): an exact search finds it first, an indexed-only one never.
  auto vectors = *arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::float32(), true), 2, floats({10.2f, 0.0f}));
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                     arrow::Field("vec", vectors->type(), true)});
  AddRequest add;
  add.data =
      std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{*arrow::RecordBatch::make(
          schema, {arrow::Int64Array::from_values(std::vector<int64_t>{100}), vectors})});
  ASSERT_TRUE(vt->add(add));
  for (const bool indexed_only : {false, true}) {
    SCOPED_TRACE(fmt::format("indexed_only {}", indexed_only));
    TableQuery q;
    q.selection.value = ColumnSelection::Columns{"id"};
    q.nearest = VectorSearch{"vec", {floats({10.2f, 0.0f})}};
    q.nearest->use_index = false;
    q.nearest->minimum_nprobes = 2;
    q.indexed_only = indexed_only;
    q.limit = 3;
    EXPECT_EQ(output_names(*vt, q),
              indexed_only ? (std::vector<std::string>{"id", "_rowid", "_distance"})
                           : (std::vector<std::string>{"id", "_distance"}));
    auto got = testing::query_ids(*vt, q, {}, nullptr);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, indexed_only ? (std::vector<int64_t>{10, 11, 9})
                                 : (std::vector<int64_t>{100, 10, 11}));
  }
}

TEST(ExprToSqlTest, QuotesNamesThatAreNotPlainLowerCase) {
  struct Case {
    std::string column;
    std::string sql;
  };
  const Case cases[] = {{"rt", "rt"},
                        {"scan_num", "scan_num"},
                        {"_rowid", "_rowid"},
                        {"RT", "`RT`"},
                        {"Intensity", "`Intensity`"},
                        {"m/z", "`m/z`"},
                        {"2nd", "`2nd`"},
                        {"gr\xc3\xb6\xc3\x9f"
                         "e",
                         "`gr\xc3\xb6\xc3\x9f"
                         "e`"}};
  for (const auto& c : cases) {
    auto sql = torvodb::expr_to_sql(*query::col(c.column));
    ASSERT_TRUE(sql) << sql.error().to_string();
    EXPECT_EQ(*sql, c.sql);
  }
  auto cast = torvodb::expr_to_sql(*query::cast(query::col("rt"), arrow::DataType::float64()));
  ASSERT_TRUE(cast);
  EXPECT_EQ(*cast, "CAST(rt AS DOUBLE)");

  ColumnSelection::NamedExprs exprs{
      {"a", query::col("RT")},
      {"b", query::cast(query::col("rt"), arrow::DataType::list(arrow::DataType::int64()))}};
  auto pairs = select_exprs_to_sql(exprs);
  ASSERT_FALSE(pairs);
  EXPECT_TRUE(pairs.error().to_string().starts_with(
      "Invalid input, failed to serialize expression to SQL: "));
  exprs.pop_back();
  EXPECT_EQ(*select_exprs_to_sql(exprs), (ColumnSelection::NamedSql{{"a", "`RT`"}}));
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
