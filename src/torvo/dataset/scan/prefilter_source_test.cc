/*
 * Checks the choice of prefilter source against a small in-memory table, then the prefilter that
 * turns such a source into a row mask. The planning tests build filter plans, compare the chosen
 * kind and run the row-id reads to see which rows come back. The mask tests skip planning and feed
 * hand-made selection vectors straight to the prefilter. Expected rows are written as ids and
 * turned into row addresses by the shared table, so its layout of four ids to a fragment must hold
 * throughout.
 */
#include "torvo/dataset/scan/prefilter_source.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/scan/ann_exec.h"
#include "torvo/dataset/scan/index_stubs_test_util.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

// Stands in for a table's index lookup, so that filters on the id column plan to an index
// expression without a real index being built.
class IndexOnId final : public index::ColumnIndexLookup {
 public:
  std::optional<index::ColumnIndexInfo> find_index(const std::string& column) const override {
    if (column != "id") return std::nullopt;
    // The name given to the parser is the one the test's loader and index metadata use; all three
    // must agree for the index to be found.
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
    // Each append makes one fragment of four consecutive ids, the layout that addr() computes
    // from.
    for (int64_t start : {0, 4, 8}) {
      arrow::Int64Builder b;
      for (int64_t i = start; i < start + 4; ++i) b.append(i);
      EXPECT_TRUE(table.append({arrow::RecordBatch::make(schema, {b.finish().value()}).value()}));
    }
    // Done before the dataset is opened, so that the opened version includes the deletion.
    EXPECT_TRUE(table.delete_rows(1, {0}));
    dataset = table.open().value();
  }
  // Id 5 gives fragment 1, offset 1. A deletion does not shift the offsets of the rows after it,
  // so this holds for the ids behind the deleted one too.
  uint64_t addr(int64_t id) const {
    return make_row_addr(static_cast<uint32_t>(id / 4), static_cast<uint32_t>(id % 4));
  }
};

RoaringBitmap bits(std::initializer_list<uint32_t> values) {
  RoaringBitmap out;
  for (uint32_t v : values) out.add(v);
  return out;
}

// Runs the plan to its end and collects its row ids, checking on the way that each batch holds
// that column alone. The ids are sorted so that comparisons do not depend on the order of batches.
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
  // This filter is answered wholly by the index, as the three assertions below confirm; without
  // them a change in filter planning could make the cases test something else.
  auto exact =
      index::plan_index_filter(filter_to_expression("id < 6", schema).value(), *lookup, true)
          .value();
  ASSERT_TRUE(exact.index_expr);
  ASSERT_TRUE(exact.index_result_exact);
  ASSERT_FALSE(exact.residual_filter);
  // The modulo term is beyond the index, so it stays behind as a residual that has to be evaluated
  // on the rows.
  auto residual = index::plan_index_filter(
                      filter_to_expression("id < 6 AND id % 2 = 1", schema).value(), *lookup, true)
                      .value();
  ASSERT_TRUE(residual.residual_filter);
  // A copy that differs from the exact plan in one flag, so its case shows that the flag alone
  // rules out the index answer.
  auto rechecked = exact;
  rechecked.index_result_exact = false;

  // The index holds ids below 6 (the deleted one too, as an index keeps it until rebuilt).
  RowAddrTreeMap below_six;
  for (int64_t id = 0; id < 6; ++id) below_six.insert(t.addr(id));
  auto loader = std::make_shared<FixedLoader>();
  loader->by_name["idx"] =
      std::make_shared<FixedIndex>(index::SearchResult::Kind::kExact, below_six);
  // Varies just the fragments the scalar index says it holds, which is what the planner compares
  // with the fragments the search considers.
  auto indexes = [&](RoaringBitmap indexed) {
    table::IndexMetadata meta;
    meta.name = "idx";
    meta.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(indexed));
    return std::optional<ScanIndexes>(ScanIndexes{lookup, loader, {meta}});
  };
  const auto& all = *t.dataset->manifest().fragments;
  using K = PrefilterKind;
  // The filter is held by reference, so the plans above must outlive the cases. The ids are left
  // empty for the index answer, whose rows are not checked.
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
  // In the second case, covered 0 and 1 meet scanned 1 and 2 in fragment 1, whose live ids are 5,
  // 6 and 7. In the last, fragments 1 and 2 hold ids 4 and 5 below 6, and 4 is deleted, which
  // leaves 5.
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
    // The name is enough here: the plan yields a selection vector, not the row-id column that
    // row_ids() expects.
    if (c.kind == K::kScalarIndexQuery) {
      EXPECT_EQ(source.plan->name(), "ScalarIndexExec");
      continue;
    }
    // The ids are listed in ascending order and their addresses rise with them, so this matches
    // the sorted result without a sort of its own.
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
  // Every row passes this filter. As a residual with no index expression it leads to the row-id
  // read, and the full filter set next is the one that read applies.
  filter.residual_filter = filter_to_expression("id != 100", schema).value();
  filter.full_filter = filter.residual_filter;
  // Three does not divide a fragment's four rows, so batches may come out short; the check is
  // therefore an upper bound.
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
    // Counted so that a batch limit which dropped rows would show: twelve rows appended less one
    // deleted.
    int64_t rows = 0;
    while (auto next = stream->next().value()) {
      EXPECT_LE(next->num_rows(), batch_size);
      rows += next->num_rows();
    }
    EXPECT_EQ(rows, 11);  // every live row
  }
}

// The rows of `addrs` in the stored set form.
std::string set_bytes(std::vector<uint64_t> addrs) {
  auto bytes = RowAddrTreeMap::from_addrs(std::move(addrs)).serialize();
  return std::string(bytes.begin(), bytes.end());
}

// A selection vector: a batch whose "result" column holds the block list and the allow list.
template <class Builder>
arrow::RecordBatch selection(std::optional<std::string> block, std::optional<std::string> allow) {
  // The builder decides the column's type, which lets a case pass a type that the prefilter
  // refuses.
  Builder b;
  // Position carries the meaning: the block list is row 0 and the allow list row 1. A missing list
  // becomes a null, which is not the same as an empty set.
  b.append_option(block);
  b.append_option(allow);
  auto result = b.finish().value();
  return arrow::RecordBatch::make(
             arrow::Schema::make({arrow::Field("result", result->type(), true)}), {result})
      .value();
}

// The mask comes from the first item of the index query's stream alone; a stream that yields
// nothing, an error item or a column of another type fails the prefilter, and every later wait
// gets the same failure.
TEST(PrefilterSourceTest, SelectionVectorsMakeTheMaskFromTheirFirstBatch) {
  Table t;
  using Items = std::vector<query::Result<arrow::RecordBatch>>;
  // These rows lie in fragment 0, which has no deletions, so the lists alone decide what passes.
  const uint64_t r1 = make_row_addr(0, 1), r2 = make_row_addr(0, 2), r3 = make_row_addr(0, 3);
  auto both = selection<arrow::BinaryBuilder>(set_bytes({r1, r2}), set_bytes({r1, r2, r3}));
  auto neither = selection<arrow::BinaryBuilder>(std::nullopt, std::nullopt);
  // Used as a second batch, this would let r1 pass, so a prefilter that read it could not give the
  // expected r3.
  auto only_r1 = selection<arrow::BinaryBuilder>(std::nullopt, set_bytes({r1}));
  // An empty failure text marks a case that must succeed, and its passing rows are then compared;
  // otherwise they are ignored.
  struct Case {
    const char* what;
    Items items;
    std::vector<uint64_t> passing;  // of r1, r2, r3
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"an allow list less a block list", {both}, {r3}, ""},
      {"no list at all", {neither}, {r1, r2, r3}, ""},
      {"a second batch is not read", {both, only_r1}, {r3}, ""},
      {"nothing", {}, {}, "Selection vector source for prefilter did not yield any batches"},
      {"an error item",
       {query::fail(query::QueryError::execution("index query broke"))},
       {},
       "index query broke"},
      {"large binary",
       {selection<arrow::LargeBinaryBuilder>(std::nullopt, std::nullopt)},
       {},
       "Expected selection vector input to yield binary arrays but got LargeBinary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stream declares plain binary even for the large binary case, so that failure has to come
    // from looking at the batch's own column.
    auto schema = arrow::Schema::make({arrow::Field("result", arrow::DataType::binary(), true)});
    SearchPrefilter prefilter(t.dataset, {}, PrefilterKind::kScalarIndexQuery,
                              std::make_unique<query::exec::MemoryStream>(schema, c.items));
    auto ready = prefilter.wait_for_ready();
    if (!c.failure.empty()) {
      ASSERT_FALSE(ready.has_value());
      EXPECT_NE(ready.error().to_string().find(c.failure), std::string::npos)
          << ready.error().to_string();
      EXPECT_NE(ready.error().to_string().find("A prerequisite task failed: "), std::string::npos);
      // The error item has already been taken from the stream, so an equal text here shows that
      // the first outcome was kept.
      auto again = prefilter.wait_for_ready();
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().to_string(), ready.error().to_string());
      continue;
    }
    ASSERT_TRUE(ready.has_value()) << ready.error().to_string();
    std::vector<uint64_t> passing;
    for (uint64_t r : {r1, r2, r3}) {
      if (prefilter.mask()->selected(r)) passing.push_back(r);
    }
    EXPECT_EQ(passing, c.passing);
  }
}

// The deletions of the fragments the index covers are masked with the filter's rows: a deleted
// row never passes, and fragments the index does not cover are not read for deletions.
TEST(PrefilterSourceTest, DeletedRowsOfCoveredFragmentsNeverPass) {
  Table t;
  // Only the fragment bitmap is filled in, since it tells the prefilter which fragments' deletions
  // matter.
  table::IndexMetadata covers_1;
  covers_1.fragment_bitmap = std::make_shared<const RoaringBitmap>(bits({1}));
  auto schema = arrow::Schema::make({arrow::Field("result", arrow::DataType::binary(), true)});
  auto allow = selection<arrow::BinaryBuilder>(std::nullopt, set_bytes({t.addr(4), t.addr(5)}));
  SearchPrefilter filtered(t.dataset, {covers_1}, PrefilterKind::kScalarIndexQuery,
                           query::exec::MemoryStream::make(schema, {allow}));
  ASSERT_TRUE(filtered.wait_for_ready().has_value());
  // Id 4 is on the allow list but deleted, 5 is allowed and live, and 6 is live but not on the
  // list.
  EXPECT_FALSE(filtered.mask()->selected(t.addr(4)));
  EXPECT_TRUE(filtered.mask()->selected(t.addr(5)));
  EXPECT_FALSE(filtered.mask()->selected(t.addr(6)));

  // With no filter there is no stream to pass, yet the deletion in fragment 1 still leaves
  // something to mask.
  SearchPrefilter deletions_only(t.dataset, {covers_1}, PrefilterKind::kNone, nullptr);
  EXPECT_FALSE(deletions_only.filters_nothing());
  ASSERT_TRUE(deletions_only.wait_for_ready().has_value());
  EXPECT_FALSE(deletions_only.mask()->selected(t.addr(4)));
  EXPECT_TRUE(deletions_only.mask()->selected(t.addr(7)));
  // Fragment 0 has no deletions, and the one in fragment 1 lies outside this index, so there is
  // nothing to filter.
  table::IndexMetadata covers_0;
  covers_0.fragment_bitmap = std::make_shared<const RoaringBitmap>(bits({0}));
  EXPECT_TRUE(
      SearchPrefilter(t.dataset, {covers_0}, PrefilterKind::kNone, nullptr).filters_nothing());
}

}  // namespace
}  // namespace torvo::scan
