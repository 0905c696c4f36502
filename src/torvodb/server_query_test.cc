#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <tuple>

#include "torvo/dataset/scan/filter_template.h"
#include "torvo/namespace/namespace.h"
#include "torvo/namespace/test_util.h"
#include "torvodb/database.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using torvo::ns::QueryTableRequest;

// Answers query_table with fixed bytes (or an error) and keeps the requests it got.
class AnsweringNamespace final : public torvo::ns::Namespace {
 public:
  std::string id_string() const override { return "AnsweringNamespace"; }
  torvo::Result<std::vector<uint8_t>> query_table(QueryTableRequest request) const override {
    std::lock_guard lock(mu_);
    // The request is recorded before the failure check, so a call answered with an error is
    // counted too.
    requests.push_back(std::move(request));
    if (fails) return torvo::fail(torvo::TorvoError::io("the server is away"));
    return answer;
  }
  // Tests replace these bytes between queries to choose the next answer; `fails` takes precedence
  // over them.
  std::vector<uint8_t> answer;
  bool fails = false;
  // Mutable because query_table is const and still has to record; the same holds for the mutex.
  mutable std::vector<QueryTableRequest> requests;

 private:
  mutable std::mutex mu_;
};

// Makes a list of one row whose width is the number of values, so {1, 2, 3} is one vector of
// dimension 3.
arrow::ArrayRef vector_of(std::vector<float> values) {
  auto floats = arrow::Float32Array::from_values(values);
  return *arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::float32(), true), static_cast<int32_t>(values.size()),
      floats);
}

struct Served {
  std::shared_ptr<NativeTable> table;
  std::shared_ptr<AnsweringNamespace> ns;
};

// Creates table t with four rows and connects it to the namespace. The returned pair lets a test
// query the table and inspect or change the namespace behind it.
Served served_table(const fs::path& dir) {
  auto db = testing::connect_to(dir);
  EXPECT_TRUE(db);
  auto ns = std::make_shared<AnsweringNamespace>();
  // The answer holds ids 0, 1 and 5 while the table holds 0 to 3, so the ids returned show which
  // side ran the query.
  ns->answer = torvo::ns::testing::ipc_bytes(
      {torvo::ns::testing::rows_batch(0, 2), torvo::ns::testing::rows_batch(5, 1)});
  TableCreationRequest create;
  create.name = "t";
  create.data = std::make_shared<BatchListSource>(
      std::vector<arrow::RecordBatch>{torvo::ns::testing::rows_batch(0, 4)});
  create.namespace_client = ns;
  auto table = db->create_table(create);
  EXPECT_TRUE(table) << table.error().to_string();
  (*table)->set_server_side_query_enabled(true);
  return {*table, ns};
}

// Collects the first column of every batch, which must be Int64. An error item fails the test and
// ends the loop.
std::vector<int64_t> ids_of(query::exec::SendableRecordBatchStream stream) {
  std::vector<int64_t> out;
  while (true) {
    auto item = stream->next();
    EXPECT_TRUE(item.has_value());
    if (!item || !*item) break;
    const auto& ids = (*item)->column(0)->as<arrow::Int64Array>();
    for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.value(i));
  }
  return out;
}

// The query as the namespace receives it, and the answer's batches as the caller receives them.
TEST(ServerQueryTest, QueriesTravelAsRequestsAndAnswersComeBackAsBatches) {
  const fs::path dir = testing::fresh_test_dir("server_query_forms");
  auto served = served_table(dir);
  EXPECT_NE(served.table->debug_string().find("server_side_query_enabled: true"),
            std::string::npos);

  // This query has no vector: its filter and its one output column are expressions that must be
  // rendered as SQL.
  TableQuery plain;
  plain.filter = TableFilter::expr(
      query::binary(query::col("RT"), query::Operator::kGt, query::lit(query::ScalarValue::int64(3))));
  plain.selection.value = ColumnSelection::NamedExprs{
      {"total", query::binary(query::col("rt"), query::Operator::kPlus,
                              query::lit(query::ScalarValue::int64(1)))}};
  auto stream = served.table->query(plain, QueryRunOptions{});
  ASSERT_TRUE(stream) << stream.error().to_string();
  // Two batches, of two rows and one, come back in order.
  EXPECT_EQ(ids_of(std::move(*stream)), (std::vector<int64_t>{0, 1, 5}));
  ASSERT_EQ(served.ns->requests.size(), 1u);
  // This reference is good only until the next query, because adding to the vector may move its
  // elements. Each request is therefore checked before another query is run.
  const QueryTableRequest& p = served.ns->requests[0];
  EXPECT_EQ(p.id, (std::vector<std::string>{"t"}));
  EXPECT_EQ(p.k, 10);
  EXPECT_EQ(p.skip_vector_index, true);
  // The empty vector is present, which differs from a field left unset.
  EXPECT_EQ(p.vector.single, std::vector<float>());
  EXPECT_FALSE(p.vector.multiple);
  // These fields belong to vector searches and must be absent here.
  EXPECT_FALSE(p.vector_column || p.distance_type || p.nprobes || p.indexed_only);
  ASSERT_TRUE(p.filter);
  // The upper-case name must survive, quoted, and not be folded to rt.
  EXPECT_NE(p.filter->find("`RT`"), std::string::npos) << *p.filter;
  ASSERT_TRUE(p.columns && p.columns->aliases);
  EXPECT_FALSE(p.columns->names);
  ASSERT_EQ(p.columns->aliases->size(), 1u);
  EXPECT_NE(p.columns->aliases->at("total").find("rt"), std::string::npos);

  TableQuery nearest;
  nearest.nearest = VectorSearch{};
  nearest.nearest->column = "v";
  nearest.nearest->query_vectors = {vector_of({1, 2, 3})};
  // An alias on purpose: the request must carry l2.
  nearest.nearest->metric = "Euclidean";
  nearest.nearest->minimum_nprobes = 7;
  // Turning the index off must arrive as skip_vector_index true.
  nearest.nearest->use_index = false;
  nearest.limit = 5;
  nearest.offset = 2;
  nearest.selection.value = ColumnSelection::Columns{"id"};
  ASSERT_TRUE(served.table->query(nearest, QueryRunOptions{}));
  const QueryTableRequest& v = served.ns->requests[1];
  EXPECT_EQ(v.vector.single, (std::vector<float>{1, 2, 3}));
  EXPECT_FALSE(v.vector.multiple);
  EXPECT_EQ(v.k, 5);
  EXPECT_EQ(v.offset, 2);
  EXPECT_EQ(v.vector_column, "v");
  EXPECT_EQ(v.distance_type, "l2");
  EXPECT_EQ(v.nprobes, 7);
  EXPECT_EQ(v.skip_vector_index, true);
  EXPECT_EQ(v.indexed_only, false);
  ASSERT_TRUE(v.columns && v.columns->names);
  EXPECT_EQ(*v.columns->names, (std::vector<std::string>{"id"}));

  // One vector is a fixed-size list and the other a bare array; both forms must end up as plain
  // floats, in the order given.
  nearest.nearest->query_vectors = {vector_of({1, 2}),
                                    arrow::Float32Array::from_values(std::vector<float>{3, 4})};
  ASSERT_TRUE(served.table->query(nearest, QueryRunOptions{}));
  const QueryTableRequest& m = served.ns->requests[2];
  EXPECT_FALSE(m.vector.single);
  EXPECT_EQ(m.vector.multiple, (std::vector<std::vector<float>>{{1, 2}, {3, 4}}));

  // A search that names no column sends none: the server chooses it by the vector's dimension.
  nearest.nearest->column.clear();
  ASSERT_TRUE(served.table->query(nearest, QueryRunOptions{}));
  // The message dereferences the optional only when the expectation fails, which is when it holds
  // a value.
  EXPECT_FALSE(served.ns->requests[3].vector_column) << *served.ns->requests[3].vector_column;

  // Without the switch the table plans the query itself.
  served.table->set_server_side_query_enabled(false);
  auto local = served.table->query(TableQuery{}, QueryRunOptions{});
  ASSERT_TRUE(local) << local.error().to_string();
  // All four ids come from the table's own data.
  EXPECT_EQ(ids_of(std::move(*local)), (std::vector<int64_t>{0, 1, 2, 3}));
  // The count is still that of the four earlier queries, so the local one sent nothing.
  EXPECT_EQ(served.ns->requests.size(), 4u);
  fs::remove_all(dir);
}

// The request's counts are signed 32-bit numbers: each caller count is sent whole up to
// 2^31 - 1 and refused by name above it, never sent as its low bits.
TEST(ServerQueryTest, CountsAtTheirEdgesAreSentWholeOrRefused) {
  const fs::path dir = testing::fresh_test_dir("server_query_edges");
  auto served = served_table(dir);
  // These values stand around the limits of 32 and 64 bits. Cut to the low 32 bits, 2^32 would
  // read as 0, 2^32 + 1 as 1 and 2^63 - 1 as -1, so a plain cast would show up as a wrong number
  // sent.
  const uint64_t edges[] = {0,          1,                (1ull << 31) - 1, 1ull << 31,
                            1ull << 32, (1ull << 32) + 1, (1ull << 63) - 1, 1ull << 63,
                            UINT64_MAX};
  using Set = std::function<void(TableQuery&, uint64_t)>;
  using Sent = std::function<std::optional<int32_t>(const QueryTableRequest&)>;
  // Each entry has the name used in the error, a way to set the count on a query, and a way to
  // read it from the request. Note that limit is read back from k.
  const std::tuple<std::string, Set, Sent> counts[] = {
      {"limit", [](TableQuery& q, uint64_t v) { q.limit = v; },
       [](const QueryTableRequest& r) { return std::optional<int32_t>(r.k); }},
      {"offset", [](TableQuery& q, uint64_t v) { q.offset = v; },
       [](const QueryTableRequest& r) { return r.offset; }},
      {"minimum_nprobes", [](TableQuery& q, uint64_t v) { q.nearest->minimum_nprobes = v; },
       [](const QueryTableRequest& r) { return r.nprobes; }},
      {"ef", [](TableQuery& q, uint64_t v) { q.nearest->ef = v; },
       [](const QueryTableRequest& r) { return r.ef; }},
      {"refine_factor",
       [](TableQuery& q, uint64_t v) {
         // This field has 32 unsigned bits, so larger values are capped at 4294967295. A bare cast
         // would turn 2^32 into 0, which is accepted.
         q.nearest->refine_factor = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
       },
       [](const QueryTableRequest& r) { return r.refine_factor; }},
  };
  for (const auto& [name, set, sent] : counts) {
    for (uint64_t v : edges) {
      SCOPED_TRACE(name + "=" + std::to_string(v));
      TableQuery q;
      // The search is needed in every round because nprobes, ef and refine_factor are sent only
      // with one.
      q.nearest = VectorSearch{};
      q.nearest->query_vectors = {vector_of({1, 2, 3})};
      set(q, v);
      // Applies the same cap as the setter, so the expected result follows what the query really
      // holds. A capped value is still above 2147483647 and so still refused.
      const uint64_t given = name == "refine_factor" ? std::min<uint64_t>(v, UINT32_MAX) : v;
      const size_t before = served.ns->requests.size();
      auto r = served.table->query(q, QueryRunOptions{});
      if (given <= static_cast<uint64_t>(INT32_MAX)) {
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_EQ(served.ns->requests.size(), before + 1);
        // The newest request is this round's, since the count has just been seen to grow by one.
        EXPECT_EQ(sent(served.ns->requests.back()), static_cast<int32_t>(given));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
        // The whole text is compared, so the refusal must name the right count and give the
        // caller's full value.
        EXPECT_EQ(r.error().to_string(),
                  fmt::format("Invalid input, {} must be at most 2147483647 for a server-side "
                              "query, got {}",
                              name, given));
        // A refusal happens while the request is being built, so the namespace sees nothing.
        EXPECT_EQ(served.ns->requests.size(), before);
      }
    }
  }
  fs::remove_all(dir);
}

TEST(ServerQueryTest, RefusalsAndAnswersThatAreNoStream) {
  const fs::path dir = testing::fresh_test_dir("server_query_refusals");
  auto served = served_table(dir);
  // Runs a query that must fail and returns its kind and text. If it succeeds, the placeholder
  // pair lets the test go on without reading an error that is not there.
  auto refused = [&](const TableQuery& q) -> std::pair<ErrorKind, std::string> {
    auto got = served.table->query(q, QueryRunOptions{});
    EXPECT_FALSE(got);
    if (got) return {ErrorKind::kOther, ""};
    return {got.error().kind(), got.error().to_string()};
  };
  // A search with an empty vector list; the next two queries start as copies of it.
  TableQuery no_vector;
  no_vector.nearest = VectorSearch{};
  TableQuery ints = no_vector;
  ints.nearest->query_vectors = {arrow::Int32Array::from_values(std::vector<int32_t>{1, 2})};
  // Wrong in two ways, with no vector and a Substrait filter, so the error returned shows which
  // check runs first.
  TableQuery substrait_vector = no_vector;
  substrait_vector.filter = TableFilter{std::vector<uint8_t>{1, 2}};
  TableQuery named_sql_vector;
  named_sql_vector.nearest = VectorSearch{};
  named_sql_vector.nearest->query_vectors = {vector_of({1})};
  named_sql_vector.selection.value = ColumnSelection::NamedSql{{"x", "id + 1"}};
  // The same selection as above but without a vector, which must give the other wording.
  TableQuery named_sql_plain;
  named_sql_plain.selection.value = ColumnSelection::NamedSql{{"x", "id + 1"}};
  // Both the filter and the selection would be refused; the filter's error must win.
  TableQuery substrait_plain = named_sql_plain;
  substrait_plain.filter = TableFilter{std::vector<uint8_t>{1}};
  TableQuery null_vector;
  null_vector.nearest = VectorSearch{};
  // The list has one entry, so it passes the test for emptiness and reaches the one for null.
  null_vector.nearest->query_vectors = {arrow::ArrayRef()};
  TableQuery null_shape;
  // The variant holds the shape alternative with a null pointer inside, which differs from having
  // no filter.
  null_shape.filter = TableFilter{std::shared_ptr<const torvo::scan::FilterShape>()};
  struct Case {
    // Points to the queries above, which outlive the table of cases.
    const TableQuery* query;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      // The vectors are checked before the filter, the filter before the selection.
      {&substrait_vector, ErrorKind::kInvalidInput, "Query vector is required for vector search"},
      {&ints, ErrorKind::kInvalidInput, "Query vector must be Float32 type"},
      {&null_vector, ErrorKind::kInvalidInput, "the nearest-neighbour search has no vector"},
      {&null_shape, ErrorKind::kInvalidInput, "the filter's shape is missing"},
      {&named_sql_vector, ErrorKind::kNotSupported,
       "Dynamic column selection is not supported for server-side queries"},
      {&named_sql_plain, ErrorKind::kNotSupported,
       "Dynamic columns are not supported for server-side query"},
      {&substrait_plain, ErrorKind::kNotSupported,
       "Substrait filters are not supported for server-side queries"},
  };
  for (const auto& c : cases) {
    auto [kind, text] = refused(*c.query);
    EXPECT_EQ(kind, c.kind) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
  EXPECT_TRUE(served.ns->requests.empty());  // nothing was sent for a refused query

  // What the namespace answers decides what the caller gets.
  const auto full = torvo::ns::testing::ipc_bytes({torvo::ns::testing::rows_batch(0, 3)});
  // A valid stream with a schema and no batches, which must be a success with no rows, not an
  // error.
  const auto schema_only = torvo::ns::testing::ipc_bytes({});
  served.ns->answer = schema_only;
  auto empty = served.table->query(TableQuery{}, QueryRunOptions{});
  ASSERT_TRUE(empty) << empty.error().to_string();
  // The stream still knows its fields although no batch arrived.
  EXPECT_EQ((*empty)->schema()->field(0).name(), "id");
  EXPECT_TRUE(ids_of(std::move(*empty)).empty());
  struct Answer {
    std::vector<uint8_t> bytes;
    bool fails;
    std::string text;
  };
  // Each answer gets one step further than the last: the call fails, then empty bytes cannot be
  // opened, then a stream cut 20 bytes short opens on its intact schema but breaks while its
  // batches are read.
  const Answer answers[] = {
      {{}, true, "Failed to execute server-side query: "},
      {{}, false, "Failed to parse Arrow IPC response: "},
      {std::vector<uint8_t>(full.begin(), full.end() - 20), false,
       "Failed to read Arrow IPC batches: "},
  };
  for (const auto& a : answers) {
    served.ns->answer = a.bytes;
    // Set in every round, so the failure of the first case does not carry over to the next.
    served.ns->fails = a.fails;
    auto [kind, text] = refused(TableQuery{});
    // Unlike the refusals above, trouble with an answer is a Runtime error, and its prefix tells
    // the three steps apart.
    EXPECT_EQ(kind, ErrorKind::kRuntime) << text;
    EXPECT_NE(text.find(a.text), std::string::npos) << text;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvodb
