#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/test_util.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/gated_reads_test_util.h"
#include "torvo/dataset/scan/index_stubs_test_util.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/dataset/scan/scan_test_util.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"
#include "torvo/table/deletion.h"

namespace torvo::scan {
namespace {

query::exec::ExecutionPlanRef index_input(arrow::RecordBatch batch) {
  // The schema is taken first: the arguments of one call may be evaluated in either order, and
  // the batch moved into the list before batch.schema() is copied leaves no schema.
  auto schema = batch.schema();
  return std::make_shared<sql::OneShotExec>(
      query::exec::MemoryStream::make(std::move(schema), {std::move(batch)}));
}

TEST(ScanTest, IndexAnswerSelectsTheRowsOfCoveredFragments) {
  std::mt19937 rng(7);
  Fixture fx = make_table(rng, {30, 30, 30}, {{0, {1, 2, 3}}, {2, {0}}}, false);
  auto schema = filter_schema(*fx.dataset).value();
  auto full = filter_to_expression("f >= 0", schema).value();
  auto refine = filter_to_expression("a IS NOT NULL", schema).value();
  // Every even row of fragments 0 and 1; fragment 2 is not covered.
  RowAddrTreeMap even;
  for (uint32_t frag : {0u, 1u}) {
    for (uint32_t o = 0; o < 30; o += 2) even.insert(make_row_addr(frag, o));
  }
  using Kind = IndexLookupResult::Kind;
  struct Case {
    Kind kind;
    std::optional<RowRange> after;
    std::function<bool(const Row&)> want;
  };
  auto covered = [](const Row& r) { return (r.row_addr >> 32) < 2; };
  auto selected = [](const Row& r) { return (r.row_addr & 0xffffffff) % 2 == 0; };
  auto f_ok = [](const Row& r) { return r.f && *r.f >= 0; };
  const Case cases[] = {
      // Exact: the selected rows of covered fragments take the refine filter only.
      {Kind::kExact, std::nullopt,
       [&](const Row& r) { return covered(r) ? selected(r) && r.a.has_value() : f_ok(r); }},
      // At most: selected rows still take the whole filter.
      {Kind::kAtMost, std::nullopt,
       [&](const Row& r) { return covered(r) ? selected(r) && f_ok(r) : f_ok(r); }},
      // At least: rows it leaves out may match too, so every row takes the whole filter.
      {Kind::kAtLeast, std::nullopt, [&](const Row& r) { return f_ok(r); }},
  };
  for (const auto& c : cases) {
    IndexLookupResult answer;
    answer.kind = c.kind;
    answer.mask = RowAddrMask::allow_list(even);
    answer.fragments_covered.add(0);
    answer.fragments_covered.add(1);
    FilteredReadOptions options;
    options.columns = {"id"};
    options.full_filter = full;
    options.refine_filter = refine;
    auto node = FilteredReadExec::try_new(fx.dataset, options,
                                          index_input(serialize_index_result(answer).value()))
                    .value();
    auto stream = sql::execute_plan(node, {}).value();
    auto got = testing::concat(query::exec::collect_stream(*stream).value());
    std::vector<std::vector<std::string>> want;
    for (const auto& r : fx.rows) {
      if (r.live && c.want(r)) want.push_back({std::to_string(r.id)});
    }
    EXPECT_EQ(table_rows(got), want) << static_cast<int>(c.kind);
  }
}

TEST(ScanTest, IndexSearchNodeFeedsTheRead) {
  std::mt19937 rng(9);
  Fixture fx = make_table(rng, {20, 20, 20}, {{0, {0, 2}}, {1, {4}}}, false);
  RowAddrTreeMap low, even;
  for (uint32_t frag : {0u, 1u, 2u}) {
    for (uint32_t o = 0; o < 20; ++o) {
      if (o < 10) low.insert(make_row_addr(frag, o));
      if (o % 2 == 0) even.insert(make_row_addr(frag, o));
    }
  }
  auto loader = std::make_shared<FixedLoader>();
  loader->by_name["low_idx"] = std::make_shared<FixedIndex>(index::SearchResult::Kind::kExact, low);
  loader->by_name["even_idx"] =
      std::make_shared<FixedIndex>(index::SearchResult::Kind::kExact, even);
  using E = index::ScalarIndexExpr;
  auto search = [](std::string name) { return null_search("a", std::move(name)); };
  auto expr = std::make_shared<const E>(E{E::And{search("low_idx"), search("even_idx")}});
  // Fragment 2 is indexed by one of the two only: it is read with the whole filter.
  auto node = std::make_shared<ScalarIndexExec>(
      fx.dataset, expr, loader,
      std::vector<table::IndexMetadata>{index_covering("low_idx", {0, 1, 2}),
                                        index_covering("even_idx", {0, 1})});
  EXPECT_EQ(node->fmt_as(query::exec::DisplayFormatType::kDefault),
            "ScalarIndexQuery: query=" + expr->to_string());
  auto schema = filter_schema(*fx.dataset).value();
  FilteredReadOptions options;
  options.columns = {"id"};
  options.full_filter = filter_to_expression("id >= 45", schema).value();
  auto read = FilteredReadExec::try_new(fx.dataset, options, node).value();
  auto stream = sql::execute_plan(read, {}).value();
  auto got = testing::concat(query::exec::collect_stream(*stream).value());
  std::vector<std::vector<std::string>> want;
  for (const auto& r : fx.rows) {
    uint32_t frag = static_cast<uint32_t>(r.row_addr >> 32);
    uint32_t off = static_cast<uint32_t>(r.row_addr);
    bool pass = frag < 2 ? off < 10 && off % 2 == 0 : r.id >= 45;
    if (r.live && pass) want.push_back({std::to_string(r.id)});
  }
  EXPECT_EQ(table_rows(got), want);
  EXPECT_EQ(read->children().size(), 1u);
  EXPECT_FALSE(node->with_new_children({node}).has_value());
  // The search's stream says it holds exactly one item until that item is taken.
  auto searched = node->execute(0, query::exec::TaskContext::make_default()).value();
  using Hint = std::pair<int64_t, std::optional<int64_t>>;
  EXPECT_EQ(searched->size_hint(), (Hint{1, 1}));
  ASSERT_TRUE(searched->next().value().has_value());
  EXPECT_EQ(searched->size_hint(), (Hint{0, 0}));
  EXPECT_FALSE(searched->next().value().has_value());
  // The search and the serializing of its answer are timed apart.
  for (const char* name : {"search_time", "ser_time"}) {
    EXPECT_TRUE(node->metrics()->sum_by_name(name).has_value()) << name;
  }
}

// Hands on its inner node's stream but is no index search node itself: a read fed by it takes the
// answer from the batch the search yields.
class BatchOfSearch final : public query::exec::ExecBase {
 public:
  explicit BatchOfSearch(query::exec::ExecutionPlanRef inner)
      : ExecBase(inner->properties()), inner_(std::move(inner)) {}
  std::string fmt_as(query::exec::DisplayFormatType format) const override {
    return inner_->fmt_as(format);
  }
  std::string_view name() const override { return "BatchOfSearch"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef>) const override {
    return std::static_pointer_cast<const query::exec::ExecutionPlan>(shared_from_this());
  }
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override {
    return inner_->execute(partition, context);
  }

 private:
  query::exec::ExecutionPlanRef inner_;
};

// A search node's metrics with the times left out: name, partition and count; timestamps as set
// or not.
std::vector<std::string> search_metrics(const query::exec::ExecutionPlan& node) {
  using query::exec::MetricKind;
  std::vector<std::string> out;
  const auto metrics = node.metrics();
  for (const auto& m : metrics->iter()) {
    std::string value = std::to_string(m->value());
    if (m->is_timestamp()) value = m->value() != 0 ? "set" : "unset";
    if (m->kind() == MetricKind::kElapsedCompute || m->kind() == MetricKind::kTime) value = "time";
    // Bytes are those of a batch made, which the direct answer does not make: counted either way.
    if (m->kind() == MetricKind::kOutputBytes) value = "bytes";
    out.push_back(fmt::format("{}@{}={}", m->name(), m->partition().value_or(-1), value));
  }
  return out;
}

// The read takes an index search node's answer straight from the node, not through its batch: the
// rows, the error and the node's metrics are those of a read fed the batch. Over exact, at-most
// and at-least answers, a fragment one index does not cover, a filter beside the index, a failing
// search, with and without deleted rows.
TEST(ScanTest, IndexSearchAnswersTheReadAsItsBatchDoes) {
  RowAddrTreeMap low, even;
  for (uint32_t frag : {0u, 1u, 2u}) {
    for (uint32_t o = 0; o < 20; ++o) {
      if (o < 10) low.insert(make_row_addr(frag, o));
      if (o % 2 == 0) even.insert(make_row_addr(frag, o));
    }
  }
  using K = index::SearchResult::Kind;
  auto loader = std::make_shared<FixedLoader>();
  loader->by_name["low_exact"] = std::make_shared<FixedIndex>(K::kExact, low);
  loader->by_name["even_at_most"] = std::make_shared<FixedIndex>(K::kAtMost, even);
  loader->by_name["low_at_least"] = std::make_shared<FixedIndex>(K::kAtLeast, low);
  using E = index::ScalarIndexExpr;
  auto search = [](std::string name) { return null_search("a", std::move(name)); };
  const std::vector<table::IndexMetadata> indices = {
      index_covering("low_exact", {0, 1, 2}), index_covering("even_at_most", {0, 1}),
      index_covering("low_at_least", {0, 1, 2})};
  struct Case {
    std::string name;
    index::ScalarIndexExprRef expr;
    std::string filter;
    bool fails = false;
  };
  const Case cases[] = {
      {"exact", search("low_exact"), "id >= 3"},
      {"at most, fragment 2 not covered", search("even_at_most"), "id >= 5"},
      {"at least", search("low_at_least"), "id < 50"},
      {"and, fragment 2 covered by one", std::make_shared<const E>(E{E::And{
                                             search("low_exact"), search("even_at_most")}}),
       "id >= 1"},
      {"or", std::make_shared<const E>(E{E::Or{search("low_exact"), search("even_at_most")}}),
       "id >= 0"},
      {"search fails", search("missing"), "id >= 0", true},
  };
  using Deletions = std::vector<std::pair<size_t, std::vector<uint32_t>>>;
  for (const Deletions& deletions : {Deletions{}, Deletions{{0, {0, 2, 9}}, {2, {4, 5}}}}) {
    std::mt19937 rng(21);
    Fixture fx = make_table(rng, {20, 20, 20}, deletions, false);
    auto schema = filter_schema(*fx.dataset).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (deletions.empty() ? "" : ", with deletions"));
      // The rows read, or the error's text.
      auto read = [&](const query::exec::ExecutionPlanRef& input)
          -> std::pair<std::vector<std::vector<std::string>>, std::string> {
        FilteredReadOptions options;
        options.columns = {"id", "a"};
        options.full_filter = filter_to_expression(c.filter, schema).value();
        auto node = FilteredReadExec::try_new(fx.dataset, options, input).value();
        auto stream = sql::execute_plan(node, {}).value();
        auto got = query::exec::collect_stream(*stream);
        if (!got) return {{}, sql::from_query_error(got.error()).to_string()};
        return {table_rows(testing::concat(*got)), ""};
      };
      auto direct = std::make_shared<ScalarIndexExec>(fx.dataset, c.expr, loader, indices);
      auto batched = std::make_shared<ScalarIndexExec>(fx.dataset, c.expr, loader, indices);
      auto [rows, error] = read(direct);
      auto [batch_rows, batch_error] = read(std::make_shared<BatchOfSearch>(batched));
      EXPECT_EQ(rows, batch_rows);
      EXPECT_EQ(error, batch_error);
      EXPECT_EQ(!error.empty(), c.fails) << error;
      EXPECT_EQ(rows.empty(), c.fails);
      EXPECT_EQ(search_metrics(*direct), search_metrics(*batched));
    }
  }
}

// An exact index on column a, built from the reference rows (deleted ones included, as a real
// index holds them until it is rebuilt).
class ReferenceIndex final : public SearchOnlyIndex {
 public:
  explicit ReferenceIndex(const std::vector<Row>& rows) : rows_(rows) {}
  Result<index::SearchResult> search(const index::ScalarQuery& query,
                                     index::IndexSearchMetrics*) override {
    const auto& q = dynamic_cast<const index::SargableQuery&>(query);
    std::vector<int32_t> wanted;
    if (const auto* eq = std::get_if<index::SargableQuery::Equals>(&q.variant())) {
      wanted.push_back(eq->value.value<arrow::Int32Type>());
    } else if (const auto* in = std::get_if<index::SargableQuery::IsIn>(&q.variant())) {
      for (const auto& v : in->values) wanted.push_back(v.value<arrow::Int32Type>());
    } else {
      return fail(TorvoError::not_supported("only equality and IN lists here"));
    }
    index::SearchResult out;
    for (const auto& r : rows_) {
      if (r.a && std::find(wanted.begin(), wanted.end(), *r.a) != wanted.end()) {
        out.rows.selected.insert(r.row_addr);
      }
    }
    return out;
  }

 private:
  std::vector<Row> rows_;
};

class IndexOnA final : public index::ColumnIndexLookup {
 public:
  std::optional<index::ColumnIndexInfo> find_index(const std::string& column) const override {
    if (column != "a") return std::nullopt;
    return index::ColumnIndexInfo{arrow::DataType::int32(),
                                  std::make_shared<index::SargableQueryParser>("a_idx", false)};
  }
};

// The reference index on a, covering fragments 0 and 1 only.
ScanIndexes index_on_a_of_first_two(const std::vector<Row>& rows) {
  auto loader = std::make_shared<FixedLoader>();
  loader->by_name["a_idx"] = std::make_shared<ReferenceIndex>(rows);
  table::IndexMetadata meta;
  meta.name = "a_idx";
  RoaringBitmap covered;
  covered.add(0);
  covered.add(1);
  meta.fragment_bitmap = std::make_shared<const RoaringBitmap>(covered);
  return ScanIndexes{std::make_shared<IndexOnA>(), loader, {meta}};
}

TEST(ScanTest, ScalarIndexesAnswerTheirPartOfTheFilter) {
  std::mt19937 rng(13);
  Fixture fx = make_table(rng, {40, 40, 40}, {{0, {0, 1, 2, 3}}, {2, {10, 11}}}, false);
  // Fragment 2 was appended after the index was built.
  ScanIndexes indexes = index_on_a_of_first_two(fx.rows);
  struct Case {
    std::string filter;
    std::function<bool(const Row&)> pass;
    std::optional<uint64_t> limit;
  };
  const Case cases[] = {
      {"a = 5", [](const Row& r) { return r.a == 5; }, std::nullopt},
      {"a = 5 AND f >= 0", [](const Row& r) { return r.a == 5 && r.f && *r.f >= 0; }, std::nullopt},
      {"a IN (-1, 8) AND s IS NOT NULL",
       [](const Row& r) { return (r.a == -1 || r.a == 8) && r.s; }, 3},
  };
  for (const auto& c : cases) {
    for (bool use : {true, false}) {
      ScanRequest req;
      req.columns = {"id", "a"};
      req.filter = c.filter;
      req.limit = c.limit;
      req.indexes = indexes;
      req.use_scalar_index = use;
      auto plan = plan_scan(fx.dataset, req).value();
      EXPECT_EQ(plan->children().size(), use ? 1u : 0u) << c.filter;
      auto got = scan_all(fx.dataset, req).value();
      std::vector<std::vector<std::string>> want;
      for (const auto& r : fx.rows) {
        if (c.limit && want.size() == *c.limit) break;
        if (r.live && c.pass(r)) want.push_back({cell(r, "id"), cell(r, "a")});
      }
      EXPECT_EQ(table_rows(got), want) << c.filter << " index=" << use;
    }
  }
}

// A sorted scan whose filter an index answers in part and whose other columns wait for the
// filter takes those columns after the sort, from a read that keeps its index search, and gives
// the rows of the same scan reading every column with its filter.
TEST(ScanTest, SortedIndexedScansTakeTheirOtherColumnsAfterTheSort) {
  std::mt19937 rng(17);
  Fixture fx = make_table(rng, {40, 40, 40}, {{0, {0, 1, 2, 3}}, {2, {10, 11}}}, false);
  const ScanIndexes indexes = index_on_a_of_first_two(fx.rows);
  for (const char* filter : {"a = 5", "a = 5 AND f >= 0", "a IN (-1, 8) AND s IS NOT NULL"}) {
    for (const std::optional<uint64_t> limit : {std::optional<uint64_t>(), {3}}) {
      SCOPED_TRACE(fmt::format("{} limit {}", filter, limit.value_or(0)));
      ScanRequest req;
      req.columns = {"s", "id", "a"};
      req.filter = filter;
      req.ordering = {{"f", false, true}};  // ties among equal f in the read's order
      req.limit = limit;
      req.indexes = indexes;
      ASSERT_OK_AND_ASSIGN(const auto want, scan_all(fx.dataset, req));
      ScanRequest late = req;
      late.early_read = EarlyRead::kFilterColumns;
      ASSERT_OK_AND_ASSIGN(const auto plan, plan_scan(fx.dataset, late));
      const std::string text =
          query::exec::display_plan(*plan, query::exec::DisplayFormatType::kDefault);
      const auto take_at = text.find("Take:");
      ASSERT_NE(take_at, std::string::npos) << text;
      EXPECT_LT(take_at, text.find("SortExec")) << text;
      EXPECT_LT(text.find("FilteredReadExec"), text.find("ScalarIndexExec")) << text;
      ASSERT_OK_AND_ASSIGN(const auto got, scan_all(fx.dataset, late));
      EXPECT_TRUE(got.equals(want)) << got.to_string() << "\n" << want.to_string();
    }
  }
}

// An exact answer broken into many short ranges is read over its span and its rows picked out
// of it: the rows, their order and their system columns are those of the plain filter, across
// deletions inside the span, batches and segments that cut its ranges, a refine filter ANDed in,
// a limit, and a fragment the index does not cover.
TEST(ScanTest, ScatteredExactAnswersGiveThePlainFiltersRows) {
  std::mt19937 rng(17);
  Fixture fx = make_table(rng, {700, 700, 300},
                          {{0, {5, 6, 100, 101, 102, 400}}, {1, {0, 350, 699}}}, true);
  ScanIndexes indexes = index_on_a_of_first_two(fx.rows);
  // Every value but -10 (and null): about one row in five breaks the answer's ranges.
  const std::string in = "a IN (-7, -4, -1, 2, 5, 8, 11, 14, 17)";
  struct Case {
    std::string filter;
    std::optional<uint64_t> limit;
    uint32_t batch_size;
  };
  const Case cases[] = {
      {in, std::nullopt, 8192},
      {in, std::nullopt, 37},
      {in + " AND f >= 0", std::nullopt, 64},
      {in, 300, 50},
      {in + " AND s IS NOT NULL", 900, 8192},
  };
  for (const auto& c : cases) {
    for (uint64_t readahead : {1, 8}) {
      ScanRequest req;
      req.columns = {"id", "a", "s", "_rowid", "_rowoffset"};
      req.filter = c.filter;
      req.limit = c.limit;
      req.batch_size = c.batch_size;
      req.fragment_readahead = readahead;
      req.indexes = indexes;
      req.use_scalar_index = true;
      auto got = table_rows(scan_all(fx.dataset, req).value());
      req.use_scalar_index = false;
      auto plain = table_rows(scan_all(fx.dataset, req).value());
      EXPECT_EQ(got, plain) << c.filter << " batch " << c.batch_size << " readahead " << readahead;
      EXPECT_GT(got.size(), c.limit.value_or(1000) / 2) << c.filter;
    }
  }
}

// An exact index answer of a few rows in one fragment, with no filter left, is read in one batch
// on the consumer's thread straight from its pages. It gives the rows, order and nulls of the
// same answer read batch by batch on reader threads, and of the stored table: rows at a page's
// edges, across pages and fragments, beside and among deleted rows, on a local store (whose
// reads are kept and held) and in memory.
TEST(ScanTest, OneBatchAnswersGiveTheRowsOfTheBatchedRead) {
  // Small pages: a fragment's int64 column spans about ten of them.
  io::testing::ScopedEnv pages("TORVO_FILE_WRITER_MAX_PAGE_BYTES", "256");
  testing::ScratchDir dir("scan-one-batch");
  for (bool local : {true, false}) {
    std::mt19937 rng(41);
    Fixture fx = make_table(
        rng, {300, 300, 300}, {{1, {0, 31, 32, 33, 63, 64, 100, 299}}}, false, nullptr,
        local ? testing::local_table((dir.path() / "t").string()) : testing::memory_table("one"));
    auto schema = filter_schema(*fx.dataset).value();
    auto full = filter_to_expression("id >= 0", schema).value();
    using Offsets = std::vector<std::pair<uint32_t, uint32_t>>;  // (fragment, offset)
    auto span = [](uint32_t fragment, uint32_t from, uint32_t to, uint32_t step = 1) {
      Offsets out;
      for (uint32_t o = from; o < to; o += step) out.push_back({fragment, o});
      return out;
    };
    const std::pair<std::string, Offsets> cases[] = {
        {"first row", {{0, 0}}},
        {"last row", {{0, 299}}},
        {"each row of the first pages", span(0, 0, 70)},
        {"page edges", {{0, 31}, {0, 32}, {0, 63}, {0, 64}, {0, 127}, {0, 128}}},
        {"across pages", span(0, 20, 140, 9)},
        {"rows beside deleted ones", {{1, 1}, {1, 30}, {1, 34}, {1, 62}, {1, 65}, {1, 298}}},
        {"deleted rows among them", span(1, 0, 120, 3)},
        {"only deleted rows", {{1, 31}, {1, 32}, {1, 299}}},
        {"a whole fragment", span(2, 0, 300)},
        {"across fragments", {{0, 299}, {1, 1}, {2, 0}}},
    };
    const std::vector<std::string> column_sets[] = {
        {"id", "a", "s", "f", "_rowid", "_rowaddr", "_rowoffset"},
        {"s", "f"},
        {"_rowid", "a"},
    };
    for (const auto& [name, offsets] : cases) {
      RowAddrTreeMap rows;
      for (const auto& [fragment, offset] : offsets) rows.insert(make_row_addr(fragment, offset));
      IndexLookupResult answer;
      answer.kind = IndexLookupResult::Kind::kExact;
      answer.mask = RowAddrMask::allow_list(rows);
      for (uint32_t f : {0u, 1u, 2u}) answer.fragments_covered.add(f);
      for (const auto& columns : column_sets) {
        ScanRequest want_req;
        want_req.columns = columns;
        auto want = expected_rows(
            [&] {
              std::vector<const Row*> order;
              for (const auto& r : fx.rows) order.push_back(&r);
              return order;
            }(),
            [&](const Row& r) { return rows.contains(r.row_addr); }, want_req);
        for (uint32_t batch_size : {8192u, 300u, 1u, 7u}) {
          FilteredReadOptions options;
          options.columns = columns;
          options.full_filter = full;
          options.batch_size = batch_size;
          auto node = FilteredReadExec::try_new(
                          fx.dataset, options, index_input(serialize_index_result(answer).value()))
                          .value();
          auto stream = sql::execute_plan(node, {}).value();
          auto batches = query::exec::collect_stream(*stream).value();
          for (const auto& b : batches) {
            EXPECT_LE(b.num_rows(), static_cast<int64_t>(batch_size)) << name;
          }
          const auto got = batches.empty() ? std::vector<std::vector<std::string>>()
                                           : table_rows(testing::concat(batches));
          EXPECT_EQ(got, want) << name << " local " << local << " batch " << batch_size
                                      << " columns " << columns.size();
        }
      }
    }
  }
}

// 24 fragments whose column a holds the fragment's index (null in every seventh row), with
// deletions in five of them, and an index on a that covers all but fragments 10 to 13.
struct ManyFragments {
  Fixture fx;
  ScanIndexes indexes;
};

ManyFragments many_fragments(bool stable_row_ids) {
  std::mt19937 rng(29);
  ManyFragments out{make_table(rng, std::vector<int>(24, 20),
                               {{0, {1, 2}}, {3, {7}}, {5, {0, 19}}, {11, {4}}, {23, {0, 5, 6}}},
                               stable_row_ids,
                               [](size_t fragment, int row) -> std::optional<int32_t> {
                                 if (row % 7 == 3) return std::nullopt;
                                 return static_cast<int32_t>(fragment);
                               }),
                    {}};
  out.indexes = index_on_a_of_first_two(out.fx.rows);
  RoaringBitmap covered;
  for (uint32_t f = 0; f < 24; ++f) {
    if (f < 10 || f > 13) covered.add(f);
  }
  out.indexes.indices.front().fragment_bitmap = std::make_shared<const RoaringBitmap>(covered);
  return out;
}

// An indexed read over many fragments gives what the plain filter does, whichever fragments the
// answer falls in: one, the first and the last, none, only ones the index does not cover; with
// deletions in them, a refine filter, a window of matching rows and the row columns.
TEST(ScanTest, IndexedReadsOverManyFragmentsGiveThePlainFiltersRows) {
  struct Case {
    std::string filter;
    std::function<bool(const Row&)> pass;
    std::optional<uint64_t> offset, limit;
  };
  const Case cases[] = {
      {"a = 3", [](const Row& r) { return r.a == 3; }, {}, {}},
      {"a IN (0, 23)", [](const Row& r) { return r.a == 0 || r.a == 23; }, {}, {}},
      {"a IN (0, 23)", [](const Row& r) { return r.a == 0 || r.a == 23; }, 2, 20},
      {"a = 99", [](const Row&) { return false; }, {}, {}},
      {"a = 11", [](const Row& r) { return r.a == 11; }, {}, {}},
      // The first search selects a few rows: the second is left to the read's filter.
      {"a IN (0, 23) AND a IN (5, 23)", [](const Row& r) { return r.a == 23; }, {}, {}},
      {"a IN (2, 12, 20) AND f >= 0",
       [](const Row& r) { return (r.a == 2 || r.a == 12 || r.a == 20) && r.f && *r.f >= 0; }, {},
       {}},
  };
  for (bool stable : {false, true}) {
    ManyFragments t = many_fragments(stable);
    std::vector<const Row*> order;
    for (const auto& r : t.fx.rows) order.push_back(&r);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filter + (stable ? " stable row ids" : ""));
      ScanRequest req;
      req.columns = {"id", "a", "_rowid", "_rowoffset"};
      req.filter = c.filter;
      req.offset = c.offset;
      req.limit = c.limit;
      req.indexes = t.indexes;
      req.use_scalar_index = true;
      EXPECT_EQ(plan_scan(t.fx.dataset, req).value()->children().size(), 1u);
      auto got = table_rows(scan_all(t.fx.dataset, req).value());
      req.use_scalar_index = false;
      auto plain = table_rows(scan_all(t.fx.dataset, req).value());
      EXPECT_EQ(got, plain);
      EXPECT_EQ(got, expected_rows(order, c.pass, req));
    }
  }
}

// Keeps the path of every object read through it.
class RecordedReads final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    note(p);
    return inner_->get_opts(p, o);
  }
  io::ClientResult<std::vector<io::Bytes>> get_ranges(
      const io::ObjectPath& p, const std::vector<io::ByteRange>& r) override {
    note(p);
    return inner_->get_ranges(p, r);
  }
  std::set<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(paths_, {});
  }

 private:
  void note(const io::ObjectPath& p) {
    std::lock_guard lock(mu_);
    paths_.insert(p.as_str());
  }
  std::mutex mu_;
  std::set<std::string> paths_;
};

// An indexed read reads nothing of the covered fragments the answer finds no rows in: neither
// their data files nor their deletion files. The fragments the index does not cover are read.
TEST(ScanTest, IndexedReadsOpenOnlyTheFragmentsTheAnswerFindsRowsIn) {
  ManyFragments t = many_fragments(false);
  const std::set<uint64_t> uncovered = {10, 11, 12, 13};
  struct Case {
    std::string filter;
    std::set<uint64_t> answered;
  };
  const Case cases[] = {
      {"a = 3", {3}},
      {"a IN (0, 23)", {0, 23}},
      {"a = 99", {}},
      {"a IN (0, 23) AND a IN (5, 23)", {0, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto recorded = std::make_shared<RecordedReads>(t.fx.table.store->inner);
    TestTable view = t.fx.table;
    view.store = std::make_shared<io::ObjectStore>(*t.fx.table.store);
    view.store->inner = recorded;
    view.session = Session::make_default();  // nothing of the fragments cached
    auto ds = view.open().value();
    ScanRequest req;
    req.columns = {"id", "_rowid"};
    req.filter = c.filter;
    req.indexes = t.indexes;
    req.use_scalar_index = true;
    auto plan = plan_scan(ds, req).value();
    recorded->take();
    auto stream = sql::execute_plan(plan, sql::PlanExecutionOptions{}).value();
    ASSERT_TRUE(query::exec::collect_stream(*stream).has_value());
    const std::set<std::string> read = recorded->take();
    std::set<uint64_t> touched;
    for (const auto& fragment : *ds->manifest().fragments) {
      std::vector<std::string> paths;
      for (const auto& file : fragment.files) paths.push_back("/" + file.path);
      if (fragment.deletion_file) {
        paths.push_back(
            table::deletion_file_path(ds->base(), fragment.id, *fragment.deletion_file).as_str());
      }
      for (const auto& path : read) {
        for (const auto& own : paths) {
          if (path.ends_with(own)) touched.insert(fragment.id);
        }
      }
    }
    std::set<uint64_t> want = uncovered;
    want.insert(c.answered.begin(), c.answered.end());
    EXPECT_EQ(touched, want);
  }
}

// An index input that yields `answer` afresh at every execution and counts them. Until `open()`
// the first batch of a stream waits; a stream made while `failures` is above 0 fails instead
// (and takes one off).
class CountedIndexInput final : public query::exec::ExecBase {
 public:
  explicit CountedIndexInput(arrow::RecordBatch answer, bool gated = false)
      : ExecBase(query::exec::PlanProperties(query::exec::EquivalenceProperties(answer.schema()),
                                             query::exec::Partitioning::unknown(1),
                                             query::exec::EmissionType::kIncremental,
                                             query::exec::Boundedness::kBounded)),
        answer_(std::move(answer)),
        open_(!gated) {}
  std::string fmt_as(query::exec::DisplayFormatType) const override { return "counted"; }
  std::string_view name() const override { return "CountedIndexInput"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef>) const override {
    return std::static_pointer_cast<const query::exec::ExecutionPlan>(shared_from_this());
  }
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int, const query::exec::TaskContextRef&) const override {
    std::lock_guard lock(mu_);
    ++executions_;
    if (failures_ > 0) {
      --failures_;
      return std::unexpected(query::QueryError::execution("the index is away"));
    }
    return query::exec::SendableRecordBatchStream(std::make_unique<query::exec::FunctionStream>(
        answer_.schema(),
        [this, given = false]() mutable -> query::Result<std::optional<arrow::RecordBatch>> {
          if (given) return std::optional<arrow::RecordBatch>();
          given = true;
          std::unique_lock lock(mu_);
          ++waiting_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return open_; });
          return std::optional<arrow::RecordBatch>(answer_);
        }));
  }
  int executions() const {
    std::lock_guard lock(mu_);
    return executions_;
  }
  void fail_next(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  // Whether a stream waits for its batch within `bound`.
  bool waited_for(std::chrono::seconds bound) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  arrow::RecordBatch answer_;
  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable cv_;
  mutable int executions_ = 0;
  mutable int failures_ = 0;
  mutable int waiting_ = 0;
  bool open_;
};

// Rows 2..5 of fragment 0 and 10..12 of fragment 1, exactly; fragment 2 is not covered.
arrow::RecordBatch few_rows_answer() {
  RowAddrTreeMap picked;
  for (uint32_t o = 2; o < 5; ++o) picked.insert(make_row_addr(0, o));
  for (uint32_t o = 10; o < 12; ++o) picked.insert(make_row_addr(1, o));
  IndexLookupResult answer;
  answer.kind = IndexLookupResult::Kind::kExact;
  answer.mask = RowAddrMask::allow_list(picked);
  answer.fragments_covered.add(0);
  answer.fragments_covered.add(1);
  return serialize_index_result(answer).value();
}

std::vector<std::vector<std::string>> rows_of(const query::exec::ExecutionPlan& node) {
  auto stream = node.execute(0, query::exec::TaskContext::make_default()).value();
  return table_rows(testing::concat(query::exec::collect_stream(*stream).value()));
}

// The read is planned by its first execution: the index input runs then, and a later execution
// reads the same plan again without it. A node made from the read plans for itself.
TEST(ScanTest, TheFirstExecutionPlansTheReadForEveryLaterOne) {
  std::mt19937 rng(5);
  Fixture fx = make_table(rng, {20, 20, 20}, {}, false);
  auto schema = filter_schema(*fx.dataset).value();
  FilteredReadOptions options;
  options.columns = {"id"};
  options.full_filter = filter_to_expression("id >= 45", schema).value();
  auto input = std::make_shared<CountedIndexInput>(few_rows_answer());
  auto node = FilteredReadExec::try_new(fx.dataset, options, input).value();
  auto shown = [&](const std::string& plan, const std::string& stream) {
    return "FilteredReadExec { options: " + node->options().debug_string() +
           ", index_input: Some(" + input->debug_string() + "), plan: OnceCell { value: " + plan +
           " }, running_stream: Mutex { data: " + stream + " } }";
  };
  EXPECT_EQ(node->debug_string(), shown("None", "None"));

  std::vector<std::vector<std::string>> want;
  for (const auto& r : fx.rows) {
    const auto frag = r.row_addr >> 32, off = r.row_addr & 0xffffffff;
    if ((frag == 0 && off >= 2 && off < 5) || (frag == 1 && off >= 10 && off < 12) ||
        (frag == 2 && r.id >= 45)) {
      want.push_back({std::to_string(r.id)});
    }
  }
  const std::string plan =
      "Some(FilteredReadInternalPlan { rows: {0: [2..5], 1: [10..12], 2: "
      "[0..20]}, filters: {2: " +
      (*options.full_filter)->to_string() + "}, kept: {}, scan_range_after_filter: None })";
  {
    // The stream lives in the slot while a partition still reads it.
    auto stream = node->execute(0, query::exec::TaskContext::make_default()).value();
    ASSERT_TRUE(stream->next().value().has_value());
    EXPECT_EQ(node->debug_string(), shown(plan, "Some(FilteredReadStream)"));
  }
  EXPECT_EQ(node->debug_string(), shown(plan, "None"));
  EXPECT_EQ(input->executions(), 1);
  EXPECT_EQ(rows_of(*node), want);
  EXPECT_EQ(rows_of(*node), want);
  EXPECT_EQ(input->executions(), 1);

  // A node made from this one starts with no plan of its own.
  auto limited = node->with_fetch(2);
  ASSERT_TRUE(limited.has_value());
  auto rebuilt = node->with_new_children({input}).value();
  for (const auto& made : {*limited, rebuilt}) {
    EXPECT_NE(made->debug_string().find("plan: OnceCell { value: None }"), std::string::npos)
        << made->debug_string();
  }
  EXPECT_EQ(rows_of(*rebuilt), want);
  EXPECT_EQ(input->executions(), 2);
  EXPECT_EQ(rows_of(**limited),
            (std::vector<std::vector<std::string>>(want.begin(), want.begin() + 2)));
  EXPECT_EQ(input->executions(), 3);

  // A failed planning is not kept: the next execution plans again.
  auto retried = FilteredReadExec::try_new(fx.dataset, options, input).value();
  input->fail_next(1);
  auto stream = retried->execute(0, query::exec::TaskContext::make_default()).value();
  auto failed = query::exec::collect_stream(*stream);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(sql::from_query_error(failed.error()).to_string().find("the index is away"),
            std::string::npos);
  EXPECT_NE(retried->debug_string().find("plan: OnceCell { value: None }"), std::string::npos);
  EXPECT_EQ(rows_of(*retried), want);
  EXPECT_EQ(input->executions(), 5);
  EXPECT_EQ(rows_of(*retried), want);
  EXPECT_EQ(input->executions(), 5);
}

// While a pull holds the running stream (here: planning, waiting for the index answer), the node
// still prints at once, its stream shown as locked; an execution that comes meanwhile waits for
// that plan instead of making its own.
TEST(ScanTest, PrintingTheReadNeverWaitsForItsRunningStream) {
  std::mt19937 rng(6);
  Fixture fx = make_table(rng, {20, 20, 20}, {}, false);
  FilteredReadOptions options;
  options.columns = {"id"};
  options.full_filter =
      filter_to_expression("id >= 45", filter_schema(*fx.dataset).value()).value();
  auto input = std::make_shared<CountedIndexInput>(few_rows_answer(), /*gated=*/true);
  auto node = FilteredReadExec::try_new(fx.dataset, options, input).value();
  std::vector<std::vector<std::string>> first, second;
  std::thread planning([&] { first = rows_of(*node); });
  ASSERT_TRUE(input->waited_for(std::chrono::seconds(20)));
  auto printed = std::async(std::launch::async, [&] { return node->debug_string(); });
  const bool in_time = printed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::thread racing([&] { second = rows_of(*node); });
  // Time for the second execution to come to the plan being made.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  input->open();
  planning.join();
  racing.join();
  ASSERT_TRUE(in_time) << "printing waited for the running stream";
  const std::string text = printed.get();
  EXPECT_NE(text.find("plan: OnceCell { value: None }, running_stream: Mutex { data: <locked> }"),
            std::string::npos)
      << text;
  EXPECT_EQ(input->executions(), 1);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(second, first);
}

TEST(ScanTest, MalformedIndexAnswersAreRefused) {
  TestTable table = testing::memory_table("bad-index");
  auto ds = counted_table(table, 1, 10);
  IndexLookupResult answer;
  answer.fragments_covered.add(0);
  auto good = serialize_index_result(answer).value();
  auto binary = [](std::vector<std::optional<std::string>> values) {
    arrow::BinaryBuilder b;
    for (const auto& v : values) {
      if (v) {
        b.append(*v);
      } else {
        b.append_null();
      }
    }
    return b.finish().value();
  };
  auto kinds = [](std::vector<uint32_t> values) {
    arrow::UInt32Builder b;
    for (uint32_t v : values) b.append(v);
    return b.finish().value();
  };
  auto with = [&](std::vector<arrow::ArrayRef> columns, int64_t rows) {
    std::vector<arrow::Field> fields;
    for (size_t i = 0; i < columns.size(); ++i) {
      fields.push_back(index_result_schema()->field(static_cast<int>(i)));
    }
    return arrow::RecordBatch::make_unchecked(arrow::Schema::make(fields), std::move(columns),
                                              rows);
  };
  struct Case {
    arrow::RecordBatch batch;
    std::string message;
  };
  const Case cases[] = {
      {with({binary({"", std::nullopt, std::nullopt}), kinds({0, 0, 0}),
             binary({"", std::nullopt, std::nullopt})},
            3),
       "Expected a batch with exactly 2 rows but there are 3 rows"},
      {with({good.column(0), good.column(1)}, 2), "2 columns"},
      {with({good.column(0), kinds({3, 3}), good.column(2)}, 2),
       "Invalid IndexExprResult discriminant: 3"},
      {with({good.column(0), good.column(1), binary({"", std::nullopt})}, 2),
       "could not read the covered fragments"},
  };
  for (const auto& c : cases) {
    FilteredReadOptions options;
    options.columns = {"id"};
    auto node = FilteredReadExec::try_new(ds, options, index_input(c.batch)).value();
    auto stream = sql::execute_plan(node, {}).value();
    auto got = query::exec::collect_stream(*stream);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_NE(sql::from_query_error(got.error()).to_string().find(c.message), std::string::npos)
        << sql::from_query_error(got.error()).to_string();
  }
}

// The planner finds an indexed column by its exact name: no case folding, no path splitting.
// Two indexes of one column answer through one entry, in index-list order; an index whose
// fragments have all left the version answers for none of it.
// Unsigned values from 2^63 up written in a filter select exactly their rows, through a scalar
// index and without one alike: the index is asked for the same UInt64 values the plain filter
// compares, never neighbours rounded into one double. Row ids and addresses that large find no
// row rather than failing; a number past 2^64 - 1 is refused before anything is read.
TEST(ScanTest, UnsignedValuesPastTheSignedRangeSelectExactlyTheirRows) {
  testing::TestTable t = testing::memory_table("unsigned_edges");
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("u", arrow::DataType::uint64(), true)});
  ASSERT_TRUE(t.append({*arrow::RecordBatch::make(
                           schema, {arrow::Int64Array::from_values(
                                        std::vector<int64_t>{0, 1, 2, 3, 4, 5}),
                                    arrow::UInt64Array::from_values(std::vector<uint64_t>{
                                        18446744073709551615ull, 18446744073709551614ull,
                                        9223372036854775808ull, 9223372036854775809ull,
                                        9223372036854775807ull, 0})})},
                       3)
                  .has_value());
  auto plain = t.open();
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  struct Case {
    std::string filter;
    std::vector<int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"u = 18446744073709551615", {0}},
      {"u = 18446744073709551614", {1}},
      {"u IN (9223372036854775808, 18446744073709551615)", {0, 2}},
      {"u BETWEEN 9223372036854775808 AND 9223372036854775809", {2, 3}},
      {"u > 9223372036854775807", {0, 1, 2, 3}},
      {"u < 9223372036854775809", {2, 4, 5}},
      {"_rowid = 18446744073709551615 OR id = 5", {5}},
      {"_rowaddr >= 9223372036854775808", {}},
      {"_rowoffset = 18446744073709551615", {}},
      {"_rowid IN (9223372036854775808, 18446744073709551615) OR id < 1", {0}},
  };
  for (const char* plugin : {"btree", "bitmap"}) {
    auto ds = testing::create_scalar_index(*plain, "u", plugin, std::string("u_") + plugin);
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    for (const Case& c : cases) {
      for (bool use : {true, false}) {
        SCOPED_TRACE(fmt::format("{} {} index={}", c.filter, plugin, use));
        ScanRequest req;
        req.columns = {"id"};
        req.filter = c.filter;
        req.use_scalar_index = use;
        if (use && c.filter.starts_with("u ")) {
          auto plan = plan_scan(*ds, req);
          ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
          EXPECT_EQ((*plan)->children().size(), 1u);
        }
        auto got = scan_all(*ds, req);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        std::vector<int64_t> ids;
        const auto& id = got->column(0)->as<arrow::Int64Array>();
        for (int64_t i = 0; i < got->num_rows(); ++i) ids.push_back(id.value(i));
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
      }
    }
    ScanRequest past;
    past.columns = {"id"};
    past.filter = "u = 18446744073709551616";
    auto refused = scan_all(*ds, past);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("could not convert to literal of type 'UInt64'"),
              std::string::npos)
        << refused.error().to_string();
  }
}

TEST(IndexedColumns, IndexesOfTheVersionOnly) {
  std::mt19937 rng(11);
  Fixture fx = make_table(rng, {10, 10}, {}, false);
  auto none = dsindex::indexed_columns(*fx.dataset);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE((*none)->empty());

  auto ds = testing::create_scalar_index(fx.dataset, "a", "btree", "a_bt");
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  ds = testing::create_scalar_index(*ds, "a", "bitmap", "a_bm");
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  auto both = dsindex::indexed_columns(**ds);
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  EXPECT_EQ((*both)->size(), 1u);
  auto a = (*both)->find_index("a");
  ASSERT_TRUE(a.has_value());
  const std::string text = a->parser->debug_string();
  ASSERT_NE(text.find("a_bt"), std::string::npos) << text;
  ASSERT_NE(text.find("a_bm"), std::string::npos) << text;
  EXPECT_LT(text.find("a_bt"), text.find("a_bm")) << text;

  // Every indexed row deleted (their fragments dropped), then new rows that no index covers.
  std::vector<uint32_t> all(10);
  for (uint32_t i = 0; i < 10; ++i) all[i] = i;
  for (uint64_t fragment : {0, 1}) {
    ds = testing::delete_offsets(*ds, fragment, all);
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  }
  std::vector<Row> fresh(5);
  for (int i = 0; i < 5; ++i) fresh[static_cast<size_t>(i)].id = 100 + i;
  ds = testing::append_table(*ds, {to_batch(fresh)}, 100);
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  auto gone = dsindex::indexed_columns(**ds);
  ASSERT_TRUE(gone.has_value()) << gone.error().to_string();
  EXPECT_TRUE((*gone)->empty());
}

TEST(IndexedColumns, LookupIsByExactName) {
  auto parser = std::make_shared<index::SargableQueryParser>("name_idx", false);
  dsindex::IndexedColumnInfo info(
      {{"Name", {arrow::DataType::utf8(), {parser}}}, {"s.a", {arrow::DataType::int32(), {parser}}}});
  auto found = info.find_index("Name");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->data_type, arrow::DataType::utf8());
  EXPECT_NE(found->parser->debug_string().find("MultiQueryParser { parsers: [SargableQueryParser"),
            std::string::npos)
      << found->parser->debug_string();
  // Every lookup of the column gives the one parser made for it.
  EXPECT_EQ(info.find_index("Name")->parser, found->parser);
  EXPECT_TRUE(info.find_index("s.a").has_value());
  for (const char* missing : {"name", "NAME", "Name ", "`Name`", "s", "s.A"}) {
    EXPECT_FALSE(info.find_index(missing).has_value()) << missing;
  }
  EXPECT_FALSE(dsindex::IndexedColumnInfo({}).find_index("Name").has_value());
}

}  // namespace
}  // namespace torvo::scan
