#include "torvo/dataset/scan/prefilter_source.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/scan/index_stubs_test_util.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

class IndexOnId final : public index::ColumnIndexLookup {
 public:
  std::optional<index::ColumnIndexInfo> find_index(const std::string& column) const override {
    if (column != "id") return std::nullopt;
    return index::ColumnIndexInfo{arrow::DataType::int64(),
                                  std::make_shared<index::SargableQueryParser>("idx", false)};
  }
};

// Three fragments of ids 0-3, 4-7, 8-11; id 4 (fragment 1, offset 0) deleted.
struct Table {
  testing::TestTable table = testing::memory_table("pre");
  std::shared_ptr<Dataset> dataset;
  Table() {
    arrow::SchemaRef schema =
        arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)});
    for (int64_t start : {0, 4, 8}) {
      arrow::Int64Builder b;
      for (int64_t i = start; i < start + 4; ++i) b.append(i);
      EXPECT_TRUE(table.append({arrow::RecordBatch::make(schema, {b.finish().value()}).value()}));
    }
    EXPECT_TRUE(table.delete_rows(1, {0}));
    dataset = table.open().value();
  }
  uint64_t addr(int64_t id) const {
    return make_row_addr(static_cast<uint32_t>(id / 4), static_cast<uint32_t>(id % 4));
  }
};

RoaringBitmap bits(std::initializer_list<uint32_t> values) {
  RoaringBitmap out;
  for (uint32_t v : values) out.add(v);
  return out;
}

std::vector<uint64_t> row_ids(const query::exec::ExecutionPlanRef& plan) {
  sql::PlanExecutionOptions opts;
  opts.skip_summary = true;
  auto stream = sql::execute_plan(plan, opts).value();
  std::vector<uint64_t> out;
  while (auto next = stream->next().value()) {
    EXPECT_EQ(next->num_columns(), 1);
    EXPECT_EQ(next->schema()->fields()[0].name(), kRowIdColumn);
    const auto& col = next->column(0)->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < next->num_rows(); ++i) out.push_back(col.value(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PrefilterSourceTest, PicksTheSourceAndItsRows) {
  Table t;
  auto schema = filter_schema(*t.dataset).value();
  auto lookup = std::make_shared<IndexOnId>();
  auto exact =
      index::plan_index_filter(filter_to_expression("id < 6", schema).value(), *lookup, true)
          .value();
  ASSERT_TRUE(exact.index_expr);
  ASSERT_TRUE(exact.index_result_exact);
  ASSERT_FALSE(exact.residual_filter);
  auto residual = index::plan_index_filter(
                      filter_to_expression("id < 6 AND id % 2 = 1", schema).value(), *lookup, true)
                      .value();
  ASSERT_TRUE(residual.residual_filter);
  auto rechecked = exact;
  rechecked.index_result_exact = false;

  // The index holds ids below 6 (the deleted one too, as an index keeps it until rebuilt).
  RowAddrTreeMap below_six;
  for (int64_t id = 0; id < 6; ++id) below_six.insert(t.addr(id));
  auto loader = std::make_shared<FixedLoader>();
  loader->by_name["idx"] =
      std::make_shared<FixedIndex>(index::SearchResult::Kind::kExact, below_six);
  auto indexes = [&](RoaringBitmap indexed) {
    table::IndexMetadata meta;
    meta.name = "idx";
    meta.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(indexed));
    return std::optional<ScanIndexes>(ScanIndexes{lookup, loader, {meta}});
  };
  const auto& all = *t.dataset->manifest().fragments;
  using K = PrefilterKind;
  struct Case {
    const char* name;
    const index::IndexFilterPlan& filter;
    RoaringBitmap covered;
    std::optional<std::vector<table::Fragment>> scan;
    RoaringBitmap indexed;
    K kind;
    std::vector<int64_t> ids;  // for the row-id and index answers
  };
  const index::IndexFilterPlan none;
  const Case cases[] = {
      {"no filter, whole scan", none, bits({0, 1, 2}), std::nullopt, bits({0, 1, 2}), K::kNone, {}},
      {"no filter, some fragments",
       none,
       bits({0, 1}),
       std::vector<table::Fragment>{all[1], all[2]},
       bits({0, 1, 2}),
       K::kFilteredRowIds,
       {5, 6, 7}},
      {"exact index over every covered fragment",
       exact,
       bits({0, 1}),
       std::nullopt,
       bits({0, 1}),
       K::kScalarIndexQuery,
       {}},
      {"a covered fragment the scalar index lacks",
       exact,
       bits({0, 1, 2}),
       std::nullopt,
       bits({0, 1}),
       K::kFilteredRowIds,
       {0, 1, 2, 3, 5}},
      {"a residual filter",
       residual,
       bits({0, 1, 2}),
       std::nullopt,
       bits({0, 1, 2}),
       K::kFilteredRowIds,
       {1, 3, 5}},
      {"no fragment covered",
       residual,
       bits({}),
       std::nullopt,
       bits({0, 1, 2}),
       K::kFilteredRowIds,
       {}},
      {"an answer to recheck",
       rechecked,
       bits({1, 2}),
       std::nullopt,
       bits({0, 1, 2}),
       K::kFilteredRowIds,
       {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source =
        plan_prefilter_source(t.dataset, c.covered, c.scan, c.filter, indexes(c.indexed), {})
            .value();
    ASSERT_EQ(source.kind, c.kind);
    if (c.kind == K::kNone) {
      EXPECT_FALSE(source.plan);
      continue;
    }
    ASSERT_TRUE(source.plan);
    if (c.kind == K::kScalarIndexQuery) {
      EXPECT_EQ(source.plan->name(), "ScalarIndexExec");
      continue;
    }
    std::vector<uint64_t> want;
    for (int64_t id : c.ids) want.push_back(t.addr(id));
    EXPECT_EQ(row_ids(source.plan), want);
  }
}

// The read of the filter's row ids reads as the search asked its own scan to: in its batch size.
TEST(PrefilterSourceTest, TheRowIdReadTakesTheSearchsReadSettings) {
  Table t;
  auto schema = filter_schema(*t.dataset).value();
  index::IndexFilterPlan filter;
  filter.residual_filter = filter_to_expression("id != 100", schema).value();
  filter.full_filter = filter.residual_filter;
  for (uint32_t batch_size : {1u, 3u}) {
    SCOPED_TRACE(batch_size);
    ScanRequest search;
    search.batch_size = batch_size;
    search.fragment_readahead = 1;
    auto source =
        plan_prefilter_source(t.dataset, bits({0, 1, 2}), std::nullopt, filter, std::nullopt,
                              search)
            .value();
    ASSERT_EQ(source.kind, PrefilterKind::kFilteredRowIds);
    sql::PlanExecutionOptions opts;
    opts.skip_summary = true;
    auto stream = sql::execute_plan(source.plan, opts).value();
    int64_t rows = 0;
    while (auto next = stream->next().value()) {
      EXPECT_LE(next->num_rows(), batch_size);
      rows += next->num_rows();
    }
    EXPECT_EQ(rows, 11);  // every live row
  }
}

}  // namespace
}  // namespace torvo::scan
