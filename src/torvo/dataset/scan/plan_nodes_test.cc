/*
 * Runs the scan helpers and read nodes over small in-memory tables and compares rows, metrics,
 * printed forms and error texts with expectations written out by hand. The tests that read data
 * share one path: append to a memory table, open a dataset, plan a read, execute it and drain the
 * stream. A dataset is opened after the appends, deletions or store changes it has to see, and
 * metrics are checked after the stream that feeds them was pulled. The other tests build schemas,
 * index metadata or options directly, and many loop over a table of cases.
 */
#include "torvo/dataset/scan/plan_nodes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/index_stubs_test_util.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/scan/row_selection.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/take/row_nodes.h"
#include "torvo/dataset/test_util.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

// False for a success as well as for an error with another text, so a call that should have been
// refused fails the expectation. The value check comes first because error() may be asked only of
// a failed result.
template <class T>
bool has_text(const Result<T>& r, std::string_view text) {
  return !r.has_value() && r.error().to_string().find(text) != std::string::npos;
}

// Sets nothing but the columns; the filter and every other setting stay at the defaults of
// ScanRequest.
ScanRequest only(std::vector<std::string> columns) {
  ScanRequest req;
  req.columns = std::move(columns);
  return req;
}

// Computes the offsets in two ways and wants equal batches: once by putting AddRowOffsetExec over
// a read that lacks them, once by asking the read itself for _rowoffset.
TEST(RowOffsetsTest, NodeAgreesWithTheReadsOwnOffsets) {
  auto table = testing::memory_table("offsets");
  ASSERT_TRUE(table.append(testing::mixed_batches({30, 25}), 20));  // fragments of 20, 10, 20, 5
  // The deletions leave 17, 10, 0 and 4 live rows, so the offsets of the four fragments start at
  // 0, 17, 27 and 27. They cover gaps at both ends of a fragment, a gap inside one, and a fragment
  // that adds nothing to the offsets after it.
  ASSERT_TRUE(table.delete_rows(0, {0, 1, 19}));
  ASSERT_TRUE(
      table.delete_rows(2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  ASSERT_TRUE(table.delete_rows(3, {2}));
  auto ds = table.open().value();
  ScanRequest req;
  req.columns = {"id", "_rowaddr"};
  // The filter leaves holes between the output rows, so an offset has to come from a row's
  // address; counting the rows that pass would give other numbers.
  req.filter = "id % 3 <> 1";
  auto read = plan_scan(ds, req).value();
  auto node =
      take::AddRowOffsetExec::try_new(read, take::compute_frag_id_to_offset(*ds).value()).value();
  auto stream = sql::execute_plan(node, {}).value();
  auto got = testing::concat(query::exec::collect_stream(*stream).value());

  // _rowoffset is named last because the node appends it after its input's columns, and the
  // comparison below takes the column order into account.
  req.columns = {"id", "_rowaddr", "_rowoffset"};
  auto want = scan_all(ds, req).value();
  // Two empty results would compare equal, so some rows must have passed the filter before the
  // comparison means anything.
  ASSERT_GT(want.num_rows(), 0);
  EXPECT_TRUE(got.equals(want)) << got.to_string() << "\n" << want.to_string();

  // The node works out offsets from _rowaddr, so planning refuses an input that does not carry
  // that column.
  EXPECT_TRUE(
      has_text(take::AddRowOffsetExec::try_new(plan_scan(ds, only({"id"})).value(),
                                               take::compute_frag_id_to_offset(*ds).value()),
               "Input plan does not have a _rowaddr column"));
  // `req` asks for _rowoffset since the second read above, so this input already has the column
  // the node would add.
  EXPECT_TRUE(
      has_text(take::AddRowOffsetExec::try_new(plan_scan(ds, req).value(),
                                               take::compute_frag_id_to_offset(*ds).value()),
               "Input plan already has a _rowoffset column"));
}

// A node's output stream keeps its own batch count and the baseline metrics, one set per
// execution, and hands errors on unchanged.
TEST(MeteredBatchStreamTest, CountsBatchesAndPassesErrorsOn) {
  namespace qe = query::exec;
  arrow::Int64Builder values;
  values.append(1);
  values.append(2);
  auto schema = arrow::Schema::make({arrow::Field("x", arrow::DataType::int64(), false)});
  auto batch = arrow::RecordBatch::make_unchecked(schema, {values.finish().value()}, 2);
  // One metrics set serves both runs, as it would when one node is executed twice; each stream
  // adds its own metrics to it.
  qe::ExecutionPlanMetricsSet metrics;
  for (int run = 0; run < 2; ++run) {
    MeteredBatchStream stream(schema, qe::MemoryStream::make(schema, {batch, batch, batch}), 0,
                              metrics);
    EXPECT_EQ(qe::collect_stream(stream).value().size(), 3u);
  }
  // Taken before the failing stream below is made over the same metrics, so the counts cover the
  // two complete runs only.
  const auto set = metrics.clone_inner();
  // The same number of batches is kept in two metrics that differ in kind: a plain count named
  // "output_batches" and the baseline's own output-batches metric. Each has to appear once per
  // run, so the kind is tested and not just the name.
  int own = 0, baseline = 0, ended = 0;
  for (const auto& m : set.iter()) {
    if (m->kind() == qe::MetricKind::kCount && m->name() == "output_batches") {
      ++own;
      EXPECT_EQ(m->value(), 3);
    } else if (m->kind() == qe::MetricKind::kOutputBatches) {
      ++baseline;
      EXPECT_EQ(m->value(), 3);
    } else if (m->kind() == qe::MetricKind::kEndTimestamp) {
      // A value above zero shows that the end was recorded when the stream ran out, not merely
      // that the metric was registered.
      ++ended;
      EXPECT_GT(m->value(), 0);
    }
  }
  EXPECT_EQ(own, 2);
  EXPECT_EQ(baseline, 2);
  EXPECT_EQ(ended, 2);
  // Two runs of three batches with two rows each give 2 * 3 * 2 = 12, summed over both sets of
  // baseline metrics.
  EXPECT_EQ(set.output_rows(), 12);

  // The error comes first and a batch after it, to show that the wrapper neither ends the stream
  // at an error nor swallows what follows.
  std::vector<query::Result<arrow::RecordBatch>> items;
  items.push_back(query::fail(query::QueryError::execution("page missing")));
  items.push_back(batch);
  MeteredBatchStream failing(schema, std::make_unique<qe::MemoryStream>(schema, std::move(items)),
                             1, metrics);
  auto first = failing.next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), query::QueryErrorKind::kExecution);
  EXPECT_NE(first.error().to_string().find("page missing"), std::string::npos);
  auto second = failing.next();
  // A pull gives a result around an optional batch: the outer check rules out an error, the inner
  // one the end of the stream.
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->num_rows(), 2);
}

// Plans a filter over a real read, then tries two expressions that have to be refused while
// planning, before any row is read.
TEST(TorvoFilterExecTest, PlansTheFilterOverItsInput) {
  auto table = testing::memory_table("filter");
  ASSERT_TRUE(table.append(testing::mixed_batches({40})));
  auto ds = table.open().value();
  auto read = plan_scan(ds, only({"id", "score"})).value();
  // The planner gets the schema of the read, not of the table, so a filter can name just the
  // columns that the node's input delivers.
  sql::FilterPlanner planner(read->schema());
  auto keep = TorvoFilterExec::try_new(planner.parse_filter("id >= 35").value(), read);
  ASSERT_TRUE(keep.has_value());
  auto stream = sql::execute_plan(*keep, {}).value();
  // The ids run from 0 to 39, so `id >= 35` keeps 35, 36, 37, 38 and 39.
  EXPECT_EQ(testing::concat(query::exec::collect_stream(*stream).value()).num_rows(), 5);

  // Parsed as a plain expression, since `id + 1` gives a number; the refusal comes from try_new,
  // which wants a predicate.
  EXPECT_TRUE(has_text(TorvoFilterExec::try_new(planner.parse_expr("id + 1").value(), read),
                       "Filter predicate must return BOOLEAN values"));
  // This filter is valid for a schema with `name`, but the read outputs only id and score.
  // Planning it over that input has to fail, because the column cannot be found there.
  sql::FilterPlanner wider(
      arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                           arrow::Field("name", arrow::DataType::utf8(), true)}));
  EXPECT_FALSE(TorvoFilterExec::try_new(wider.parse_filter("name = 'x'").value(), read));
}

// New children: one is planned over, any other count is the inner filter's own refusal.
TEST(TorvoFilterExecTest, NewChildrenAreTheInnerFiltersToRefuse) {
  auto table = testing::memory_table("filter_children");
  ASSERT_TRUE(table.append(testing::mixed_batches({40})));
  auto read = plan_scan(table.open().value(), only({"id", "score"})).value();
  auto keep =
      TorvoFilterExec::try_new(sql::FilterPlanner(read->schema()).parse_filter("id >= 35").value(),
                               read)
          .value();
  // Rebuilding over the same child gives a node that must keep its name and still filter, so the
  // expression has to survive the exchange of children.
  auto again = keep->with_new_children({read});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ((*again)->name(), keep->name());
  auto stream = sql::execute_plan(*again, {}).value();
  EXPECT_EQ(testing::concat(query::exec::collect_stream(*stream).value()).num_rows(), 5);
  // The counts on either side of the one that is allowed: no child and two children.
  for (const std::vector<query::exec::ExecutionPlanRef>& children :
       {std::vector<query::exec::ExecutionPlanRef>{},
        std::vector<query::exec::ExecutionPlanRef>{read, read}}) {
    SCOPED_TRACE(children.size());
    auto got = keep->with_new_children(children);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), query::QueryErrorKind::kInternal);
    // The text speaks of FilterExec, not of TorvoFilterExec, which shows that the held node
    // refused and its message was handed on unchanged.
    EXPECT_EQ(got.error().message(),
              fmt::format("FilterExec wrong number of children: got {}, expected 1",
                          children.size()));
  }
}

// The wrapper answers for the filter it holds: its rows counted and its statistics per partition
// are the filter's, estimated from what the input knows; its whole statistics are unknown even
// over an input that knows its own exactly.
TEST(TorvoFilterExecTest, ReportsTheInnerFiltersMetricsAndStatistics) {
  auto table = testing::memory_table("filter_metrics");
  ASSERT_TRUE(table.append(testing::mixed_batches({40})));
  auto ds = table.open().value();
  auto read = plan_scan(ds, only({"id", "score"})).value();
  sql::FilterPlanner planner(read->schema());
  auto keep = TorvoFilterExec::try_new(planner.parse_filter("id >= 35").value(), read).value();
  auto stream = sql::execute_plan(keep, {}).value();
  // The stream is drained first because rows are counted as they are produced; the metrics are
  // then asked of the same node that was executed.
  ASSERT_TRUE(query::exec::collect_stream(*stream).has_value());
  auto metrics = keep->metrics();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->output_rows(), std::optional<int64_t>(5));

  const auto known = read->statistics().value();
  // Without this the next check would prove little: an input that knew nothing itself would make
  // unknown statistics the natural answer.
  ASSERT_NE(known, query::exec::Statistics::new_unknown(*read->schema()));
  EXPECT_EQ(keep->statistics().value(), query::exec::Statistics::new_unknown(*read->schema()));
  // The estimate repeats the input's numbers, marked inexact, although only 5 of the 40 rows pass;
  // no selectivity is worked into them for this filter.
  EXPECT_EQ(keep->partition_statistics(std::nullopt).value(), known.to_inexact());
  EXPECT_EQ(keep->benefits_from_input_partitioning(), std::vector<bool>{true});
  EXPECT_NE(keep->debug_string().find("TorvoFilterExec { expr: "), std::string::npos);
}

// A filter is a row selection when it pins rows through one row column by equality or IN. Under OR
// both sides must be pure selections of the same kind, and their values are joined. Under AND the
// other side becomes the remaining filter, but two selections joined by AND are not taken as one.
// Negation, ranges and nulls make it no selection at all.
TEST(RowSelectionTest, FiltersThatNameTheirRows) {
  // The row columns stand beside the ordinary column x because the filters are resolved against
  // this schema and name them.
  auto schema = arrow::Schema::make({
      arrow::Field("x", arrow::DataType::int64(), true),
      arrow::Field("_rowid", arrow::DataType::uint64(), true),
      arrow::Field("_rowaddr", arrow::DataType::uint64(), true),
      arrow::Field("_rowoffset", arrow::DataType::uint64(), true),
  });
  using Kind = RowSelection::Kind;
  struct Case {
    std::string filter;
    std::optional<Kind> kind;  // none: not a selection
    std::vector<uint64_t> values;
    std::string remaining;  // text the remaining filter contains; empty: none
  };
  // The values need 64 bits: 4294967296 is 2^32, one past what 32 bits hold. The mixed cases show
  // that a row id and a row address are never merged, even when their numbers are the same.
  const Case cases[] = {
      {"_rowid = 5", Kind::kRowIds, {5}, ""},
      {"_rowid = 5 AND x > 3", Kind::kRowIds, {5}, "x"},
      {"x > 3 AND _rowaddr = 9", Kind::kRowAddresses, {9}, "x"},
      {"_rowaddr IN (4294967296, 4294967297, 3, 8, 9, 10, 11, 12)",
       Kind::kRowAddresses,
       {4294967296, 4294967297, 3, 8, 9, 10, 11, 12},
       ""},
      {"_rowoffset IN (0, 0, 7)", Kind::kRowOffsets, {0, 0, 7}, ""},
      {"_rowid = 1 OR _rowid = 2", Kind::kRowIds, {1, 2}, ""},
      // Both sides' values are kept, a row named on both sides twice.
      {"_rowid IN (1, 2) OR _rowid IN (2, 3)", Kind::kRowIds, {1, 2, 2, 3}, ""},
      {"_rowoffset IN (4, 5) OR _rowaddr IN (4, 5)", std::nullopt, {}, ""},
      {"(_rowid = 1 AND x > 0) OR _rowid = 2", std::nullopt, {}, ""},
      {"_rowid NOT IN (1, 2)", std::nullopt, {}, ""},
      {"_rowid = 1 OR _rowaddr = 2", std::nullopt, {}, ""},
      {"_rowid = 1 OR x = 2", std::nullopt, {}, ""},
      {"_rowid = 1 AND _rowid = 2", std::nullopt, {}, ""},
      {"_rowid > 1", std::nullopt, {}, ""},
      {"x = 1", std::nullopt, {}, ""},
      // The planner puts a literal on the right; a null names no row.
      {"5 = _rowid", Kind::kRowIds, {5}, ""},
      {"_rowid = NULL", std::nullopt, {}, ""},
      {"_rowoffset IN (3, NULL)", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    // The selection is looked for in the planned expression, not in the text, which is why a
    // literal written on the left is recognised as well.
    auto expr = filter_to_expression(c.filter, schema);
    ASSERT_TRUE(expr.has_value()) << c.filter << ": " << expr.error().to_string();
    auto got = row_selection_of_filter(*expr);
    // Whether a selection was found is settled first; where none was expected and none came, the
    // case is done and there is nothing further to compare.
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.filter;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.filter;
    auto values = got->values;
    auto want = c.values;
    // Short IN lists may come back as a chain of ORs in either order.
    std::sort(values.begin(), values.end());
    // Sorting removes only the order. Repeated values still count, so {1, 2, 2, 3} would not match
    // {1, 2, 3}.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(values, want) << c.filter;
    if (c.remaining.empty()) {
      // A filter that is entirely a selection must leave nothing behind, otherwise the rows would
      // be filtered again after they were picked.
      EXPECT_FALSE(got->remaining) << c.filter;
    } else {
      ASSERT_TRUE(got->remaining) << c.filter;
      EXPECT_NE(got->remaining->to_string().find(c.remaining), std::string::npos);
    }
  }
}

// Checks the lenient coverage function, where And and Or both intersect: {0, 1, 2} with {1, 2, 3}
// gives {1, 2}. Or cannot take the union, because rows of a fragment that one side never indexed
// would be missing from the answer. Not keeps the coverage of its child instead of inverting it.
TEST(IndexCoverageTest, EveryIndexOfTheExpressionMustCoverAFragment) {
  const std::vector<table::IndexMetadata> indices = {
      index_covering("a_idx", {0, 1, 2}), index_covering("b_idx", {1, 2, 3}),
      index_covering("c_idx", {4})};
  using E = index::ScalarIndexExpr;
  // The column is the same in each search because coverage is decided by the index name alone.
  auto search = [](std::string name) { return null_search("col", std::move(name)); };
  struct Case {
    std::string name;
    index::ScalarIndexExprRef expr;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"one search", search("a_idx"), {0, 1, 2}},
      {"and", std::make_shared<const E>(E{E::And{search("a_idx"), search("b_idx")}}), {1, 2}},
      {"or", std::make_shared<const E>(E{E::Or{search("a_idx"), search("b_idx")}}), {1, 2}},
      {"not", std::make_shared<const E>(E{E::Not{search("c_idx")}}), {4}},
      {"unknown index", search("nope"), {}},
  };
  for (const auto& c : cases) {
    RoaringBitmap got = index_expression_coverage(*c.expr, indices);
    // The bitmap yields its members in ascending order, so the expected lists are written that way
    // too.
    std::vector<uint32_t> values(got.begin(), got.end());
    EXPECT_EQ(values, c.want) << c.name;
  }
}

// The index part of a plan prints without blanks between the operands, however deep.
TEST(IndexCoverageTest, IndexExpressionPrintsItsOperandsWithoutBlanks) {
  using E = index::ScalarIndexExpr;
  // Two leaves with different columns and indexes, so swapped operands would show in the printed
  // text.
  auto a = null_search("col", "a_idx");
  auto b = null_search("other", "b_idx");
  const std::string la = a->to_string(), lb = b->to_string();
  // Only the outline of a leaf is fixed here, the bracketed query followed by the index name. The
  // composed texts below are built from these leaf texts, so they test the operators and
  // separators alone.
  ASSERT_TRUE(la.starts_with("[") && la.ends_with("]@a_idx")) << la;
  auto both = std::make_shared<const E>(E{E::And{a, b}});
  const std::pair<index::ScalarIndexExprRef, std::string> cases[] = {
      {both, "AND(" + la + "," + lb + ")"},
      {std::make_shared<const E>(E{E::Or{a, b}}), "OR(" + la + "," + lb + ")"},
      {std::make_shared<const E>(E{E::Or{both, std::make_shared<const E>(E{E::Not{b}})}}),
       "OR(AND(" + la + "," + lb + "),NOT(" + lb + "))"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(expr->to_string(), want);
  // The node is built without a dataset, since printing needs none; the debug text further down
  // shows it as None.
  ScalarIndexExec node(nullptr, both, nullptr, std::vector<table::IndexMetadata>{});
  // The two display formats hold the same query text: the default one puts it on a single line,
  // the tree form gives it a line of its own.
  EXPECT_EQ(node.fmt_as(query::exec::DisplayFormatType::kDefault), "ScalarIndexQuery: query=" + cases[0].second);
  EXPECT_EQ(node.fmt_as(query::exec::DisplayFormatType::kTreeRender), "ScalarIndexQuery\nquery=" + cases[0].second);
  // The debug text names each node's variant and each search's fields.
  const auto leaf = [](const index::ScalarIndexExprRef& e) {
    // std::get throws for any other variant, so this helper may be given only the two searches,
    // never an And, Or or Not node.
    const auto& s = std::get<index::ScalarIndexSearch>(e->node);
    // Doubled braces in the format string print as single ones.
    return fmt::format(
        "Query(ScalarIndexSearch {{ column: \"{}\", index_name: \"{}\", query: {}, "
        "needs_recheck: {} }})",
        s.column, s.index_name, s.query->debug_string(), s.needs_recheck);
  };
  const std::string and_text = "And(" + leaf(a) + ", " + leaf(b) + ")";
  EXPECT_EQ(cases[2].first->debug_string(), "Or(" + and_text + ", Not(" + leaf(b) + "))");
  // The partitioning is taken from the node's own properties so that this check does not depend on
  // how it prints.
  EXPECT_EQ(node.debug_string(),
            "ScalarIndexExec { dataset: None, expr: " + and_text +
                ", properties: PlanProperties { partitioning: " +
                node.properties().output_partitioning().to_string() +
                ", emission: Incremental, boundedness: Bounded }, metrics: [] }");
}

// Checks the split used once the indexes are known to exist. It follows the same coverage rules as
// above, but an index that is missing or has no fragment set is an error here and not empty
// coverage.
TEST(IndexCoverageTest, FragmentsSplitByCoverageKeepTheirOrder) {
  using E = index::ScalarIndexExpr;
  // With no list given the bitmap stays unset, which means that no fragment set was recorded; that
  // differs from an index with an empty set.
  auto meta = [](std::string name, std::optional<std::vector<uint32_t>> fragments) {
    table::IndexMetadata m;
    m.name = std::move(name);
    if (fragments) {
      RoaringBitmap bits;
      for (uint32_t f : *fragments) bits.add(f);
      m.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bits));
    }
    return m;
  };
  // far_idx covers only fragment 7, which is not among the fragments to split; bare_idx is listed
  // but has no bitmap.
  const std::vector<table::IndexMetadata> indices = {
      meta("even_idx", std::vector<uint32_t>{0, 2}), meta("low_idx", std::vector<uint32_t>{0, 1}),
      meta("far_idx", std::vector<uint32_t>{7}), meta("bare_idx", std::nullopt)};
  auto search = [](std::string name) {
    return std::make_shared<const E>(E{
        index::ScalarIndexSearch{"col", std::move(name), index::SargableQuery::is_null(), false}});
  };
  // The ids equal the positions in the vector, so a fragment can be looked up by its id below. The
  // row counts differ as well, so comparing whole fragments notices a record that was mixed up
  // with another.
  std::vector<table::Fragment> fragments;
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
    table::Fragment f;
    f.id = id;
    f.physical_rows = id * 10;
    fragments.push_back(f);
  }
  auto ids = [](const std::vector<table::Fragment>& list) {
    std::vector<uint64_t> out;
    for (const auto& f : list) out.push_back(f.id);
    return out;
  };
  struct Case {
    std::string name;
    index::ScalarIndexExprRef expr;
    std::vector<uint64_t> covered, uncovered;
  };
  // For Or, {0, 2} and {0, 1} share only fragment 0, which leaves 1, 2 and 3 uncovered. Both lists
  // have to keep the order of the input.
  const Case cases[] = {
      {"covers 0 and 2", search("even_idx"), {0, 2}, {1, 3}},
      {"covers none listed", search("far_idx"), {}, {0, 1, 2, 3}},
      {"or intersects", std::make_shared<const E>(E{E::Or{search("even_idx"), search("low_idx")}}),
       {0}, {1, 2, 3}},
      {"not keeps the child's", std::make_shared<const E>(E{E::Not{search("low_idx")}}), {0, 1},
       {2, 3}},
  };
  for (const auto& c : cases) {
    auto got = partition_fragments_by_coverage(*c.expr, indices, fragments);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(ids(got->covered), c.covered) << c.name;
    EXPECT_EQ(ids(got->uncovered), c.uncovered) << c.name;
    for (const auto& f : got->covered) EXPECT_EQ(f, fragments[f.id]) << c.name;
  }
  table::Fragment high;
  high.id = (uint64_t{1} << 32) | 2;
  // An id past 32 bits is not taken for the fragment of its low bits (2, which the index covers).
  auto low_bits = partition_fragments_by_coverage(*search("even_idx"), indices, {high});
  // Such an id is no error: the fragment lands among the uncovered ones.
  ASSERT_TRUE(low_bits.has_value());
  EXPECT_TRUE(low_bits->covered.empty());
  EXPECT_EQ(low_bits->uncovered.size(), 1u);

  // One missing index is enough to fail the whole expression, even though the other side of the
  // And is listed and has a bitmap.
  auto missing = partition_fragments_by_coverage(
      *std::make_shared<const E>(E{E::And{search("even_idx"), search("gone_idx")}}), indices,
      fragments);
  EXPECT_TRUE(has_text(missing, "Index not found even though it must have been found earlier"));
  EXPECT_TRUE(has_text(partition_fragments_by_coverage(*search("bare_idx"), indices, fragments),
                       "scalar indices should always have a fragment bitmap"));
}

// The exclusion has to hold in whichever order the two are set, so each setter is tried on options
// that already carry the other.
TEST(FilteredReadOptionsTest, DeletedRowsAndScanRangesExcludeEachOther) {
  const std::string refused = "with_deleted_rows is not supported when there is a scan range";
  auto ranged = with_scan_range_before_filter(FilteredReadOptions{}, RowRange{2, 5});
  ASSERT_TRUE(ranged.has_value());
  EXPECT_EQ(ranged->scan_range_before_filter, (RowRange{2, 5}));
  EXPECT_TRUE(has_text(with_deleted_rows(*ranged), refused));

  // The range after the filter is written straight into its field; with_deleted_rows still has to
  // notice it.
  FilteredReadOptions after;
  after.scan_range_after_filter = RowRange{0, 1};
  EXPECT_TRUE(has_text(with_deleted_rows(after), refused));

  auto deleted = with_deleted_rows(FilteredReadOptions{});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(deleted->with_deleted_rows);
  EXPECT_TRUE(has_text(with_scan_range_before_filter(*deleted, RowRange{0, 1}), refused));

  // A read of deleted rows always outputs _rowid, by which they are told apart.
  auto table = testing::memory_table("deleted_rows");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 10)}, 10));
  auto ds = table.open().value();
  // Only id is requested, so the second output column below is the one the read adds by itself.
  deleted->columns = {"id"};
  auto read = FilteredReadExec::try_new(ds, *deleted);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ((*read)->schema()->num_fields(), 2);
  EXPECT_EQ((*read)->schema()->fields()[1].name(), "_rowid");
}

// A filter handed to the read that does not give booleans fails each batch with the read's own
// error, never reading the values as a row mask.
TEST(FilteredReadOptionsTest, AFilterThatIsNotBooleanFailsTheBatch) {
  auto table = testing::memory_table("not_boolean");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 10)}, 10));
  auto ds = table.open().value();
  FilteredReadOptions options;
  options.columns = {"id"};
  // A bare int64 column stands where a predicate belongs. Creating the node and starting the
  // stream still succeed; the error appears when a batch is pulled and the filter is applied.
  options.full_filter = query::col("id");
  auto read = FilteredReadExec::try_new(ds, options);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  auto stream = sql::execute_plan(*read, {});
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  auto got = query::exec::collect_stream(**stream);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().to_string().find("Error applying filter expression to batch: "),
            std::string::npos)
      << got.error().to_string();
}

// What a consumer that goes on after each error pulls from a read: the ids of every batch (the
// first column), the batches, and each error with the ids pulled before it.
struct PulledRows {
  std::vector<int64_t> ids;
  std::vector<arrow::RecordBatch> batches;
  std::vector<std::string> errors;
  // Runs parallel to `errors`: entry i is the number of ids that had arrived when error i came,
  // which shows where in the stream the error stood.
  std::vector<size_t> rows_before_error;
};

// Drains a read without stopping at errors. The first output column must be the int64 id, so
// callers have to name it first in options.columns. A read that cannot be planned or started is
// reported with ADD_FAILURE and gives an empty result, because the ASSERT macros cannot return
// from a function with a value.
PulledRows pull_past_errors(const std::shared_ptr<Dataset>& ds,
                            const FilteredReadOptions& options) {
  PulledRows out;
  auto read = FilteredReadExec::try_new(ds, options);
  if (!read) {
    ADD_FAILURE() << read.error().to_string();
    return out;
  }
  auto stream = sql::execute_plan(*read, {});
  if (!stream) {
    ADD_FAILURE() << stream.error().to_string();
    return out;
  }
  // The bound stops a stream that would return the same error forever; the reads in these tests
  // need far fewer pulls.
  for (int pulls = 0; pulls < 1000; ++pulls) {
    auto item = (*stream)->next();
    if (!item) {
      out.errors.push_back(item.error().to_string());
      out.rows_before_error.push_back(out.ids.size());
      continue;
    }
    // An item that is no error but holds no batch marks the end of the stream, so errors must be
    // sorted out before this test.
    if (!*item) break;
    const auto& id = (*item)->column(0)->as<arrow::Int64Array>();
    // The ids are copied out before the batch is moved away on the next line, since `id` refers
    // into that batch.
    for (int64_t i = 0; i < id.length(); ++i) out.ids.push_back(id.value(i));
    out.batches.push_back(std::move(**item));
  }
  return out;
}

// A batch whose filter fails is lost alone: a consumer that goes on after the error still gets
// every row of the fragment's later batches, however the fragment is cut into segments, with
// late columns gathered over batches or not.
TEST(FilteredReadOptionsTest, AFailedBatchLosesOnlyItsOwnRows) {
  auto table = testing::memory_table("failed_batch");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 30)}, 30));
  auto ds = table.open().value();
  namespace q = query;
  // 10 / (id - 15) divides by zero at id 15 only: the middle of three batches of 10 fails.
  auto filter = q::binary(
      q::binary(q::lit(q::ScalarValue::int64(10)), q::Operator::kDivide,
                q::binary(q::col("id"), q::Operator::kMinus, q::lit(q::ScalarValue::int64(15)))),
      q::Operator::kGt, q::lit(q::ScalarValue::int64(-100)));
  // Different read-ahead values cut the fragment into segments differently, and the surviving rows
  // must not depend on where the cuts fall.
  for (uint32_t readahead : {1u, 2u, 16u}) {
    for (bool late : {false, true}) {
      SCOPED_TRACE(fmt::format("read-ahead {}, late columns {}", readahead, late));
      FilteredReadOptions options;
      options.columns = {"id", "name", "values"};
      // The other columns read for the kept rows only, gathered over batches.
      if (late) options.early_read = EarlyRead::kFilterColumns;
      options.full_filter = filter;
      options.batch_size = 10;
      options.fragment_readahead = readahead;
      const PulledRows got = pull_past_errors(ds, options);
      // The filter itself drops nothing: the quotient is lowest at id 14, where 10 / -1 gives -10,
      // still above -100. So the missing ids 10 to 19 are exactly the batch that id 15 brought
      // down.
      std::vector<int64_t> want;
      for (int64_t i = 0; i < 30; ++i) {
        if (i < 10 || i >= 20) want.push_back(i);
      }
      EXPECT_EQ(got.ids, want);
      // One error for one failed batch: it must neither repeat nor appear once per segment.
      ASSERT_EQ(got.errors.size(), 1u);
      EXPECT_NE(got.errors[0].find("Error applying filter expression to batch: "),
                std::string::npos)
          << got.errors[0];
    }
  }
}

// Each output partition of a read counts its own rows and compute time, and records when its
// stream ended (not before).
TEST(FilteredReadOptionsTest, EachOutputPartitionTimesItsPullsAndItsEnd) {
  auto table = testing::memory_table("partition_metrics");
  ASSERT_TRUE(table.append(testing::mixed_batches({40, 40}), 40));
  auto ds = table.open().value();
  FilteredReadOptions options;
  options.columns = {"id"};
  // The 80 rows come in batches of at most 10, so the single batch pulled from partition 0 cannot
  // be everything the read delivers.
  options.batch_size = 10;
  options.output_partitions = 2;
  auto read = FilteredReadExec::try_new(ds, options);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  const auto context = query::exec::TaskContext::make_default();
  // Looks a metric up by name and partition in a fresh set at each call. It gives -1 when there is
  // none, which keeps a metric that is absent apart from one that still reads 0.
  const auto of = [&](std::string_view name, int partition) {
    int64_t value = -1;
    const auto metrics = (*read)->metrics();
    for (const auto& m : metrics->iter()) {
      if (m->name() == name && m->partition() == partition) value = m->value();
    }
    return value;
  };
  auto first = (*read)->execute(0, context);
  auto second = (*read)->execute(1, context);
  ASSERT_TRUE(first && second);
  // Partition 0 takes one batch; its stream has not ended.
  auto batch = (*first)->next();
  ASSERT_TRUE(batch && *batch);
  // Zero rather than -1: the metric is registered already, but its time is not set while the
  // stream can still deliver.
  EXPECT_EQ(of("end_timestamp", 0), 0);
  auto rest = query::exec::collect_stream(**second);
  ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
  auto tail = query::exec::collect_stream(**first);
  ASSERT_TRUE(tail.has_value());
  // The batch pulled by hand is counted first, because collecting the same stream later returns
  // only what is left of it.
  int64_t rows[2] = {(*batch)->num_rows(), 0};
  for (const auto& b : *tail) rows[0] += b.num_rows();
  for (const auto& b : *rest) rows[1] += b.num_rows();
  // How the rows are shared out between the partitions is left open; only the sum is fixed, and
  // each partition's metric is then compared with the rows it really delivered.
  EXPECT_EQ(rows[0] + rows[1], 80);
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(of("output_rows", p), rows[p]);
    EXPECT_GT(of("elapsed_compute", p), 0);
    EXPECT_GT(of("end_timestamp", p), 0);
  }
}

// Fails every ranged read of a data file that touches the bytes [from, to).
class FailsBytes final : public io::testing::ForwardingStore {
 public:
  // `inner` does the real work; the bounds are half-open, so the byte at `to` itself can still be
  // read.
  FailsBytes(std::shared_ptr<io::ClientStore> inner, uint64_t from, uint64_t to)
      : ForwardingStore(std::move(inner)), from_(from), to_(to) {}
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    // Two half-open ranges overlap when each starts before the other ends. With [10, 20) failing,
    // a read of 15..30 is refused while 20..30 passes. Head requests, reads without a range and
    // paths outside a data directory go through untouched.
    if (!o.head && o.range && o.range->start < to_ && o.range->end > from_ &&
        p.as_str().find("/data/") != std::string::npos) {
      return std::unexpected(io::ClientError::generic("test", "injected read failure"));
    }
    return inner_->get_opts(p, o);
  }

 private:
  uint64_t from_, to_;
};

// A batch whose bytes cannot be read is lost alone, its error handed on in its place: the
// segment's later batches are read by streams started after it, so every other row comes once
// and in order, with the wide columns read beside the id or late, for the kept rows.
TEST(FilteredReadOptionsTest, AFailedReadLosesOnlyItsOwnBatch) {
  // Pages of 100 ids each, so that one page is one batch of the read.
  io::testing::ScopedEnv pages("TORVO_FILE_WRITER_MAX_PAGE_BYTES", "800");
  // The table has to be written while the variable is set. An id takes 8 bytes, so 800 bytes hold
  // 100 of them.
  auto table = testing::memory_table("failed_read");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 1000)}, 1000));
  auto ds = table.open().value();
  // Where the id page holding rows 500..599 lies in the fragment's one data file.
  FileFragment fragment(ds, ds->manifest().fragments->at(0), 0);
  auto opened = fragment.open(ds->manifest().schema, {});
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // With a single data file, the buffer position found below can belong to no other file, which
  // matters because the failing store goes by byte range and not by file name.
  ASSERT_EQ(opened->readers().size(), 1u);
  const auto columns = opened->readers().front().reader->metadata()->column_infos().value();
  std::optional<file::BufferDescriptor> lost;
  uint64_t first_row = 0;
  // Pages record how many rows they hold but not where they start, so the counts are added up:
  // after five pages of 100 rows the sum is 500, and the next page is the one to lose.
  for (const auto& page : *columns.at(0)->page_infos) {
    if (first_row == 500) {
      ASSERT_EQ(page.num_rows, 100u);
      lost = page.buffer_offsets_and_sizes->at(0);
    }
    first_row += page.num_rows;
  }
  ASSERT_TRUE(lost.has_value()) << "no id page starts at row 500";
  // The store is wrapped only now, so that writing the table and looking up the page were not
  // disturbed.
  table.store->inner =
      std::make_shared<FailsBytes>(table.store->inner, lost->position, lost->position + lost->size);
  // Opened again after the wrapping, so that the reads below start from a dataset made over the
  // failing store.
  ds = table.open().value();

  const std::vector<std::string> wide = {"id", "name", "values"};
  std::vector<int64_t> want;
  // Exactly the 100 ids of the lost page are missing; the rows before and after it must all
  // arrive, once and in order.
  for (int64_t i = 0; i < 1000; ++i) {
    if (i < 500 || i >= 600) want.push_back(i);
  }
  for (bool late : {false, true}) {
    // The fragment is read as one segment, or as two of 500 rows whose second starts with the
    // lost batch.
    for (uint32_t readahead : {1u, 2u}) {
      SCOPED_TRACE(fmt::format("late {}, read-ahead {}", late, readahead));
      FilteredReadOptions options;
      options.columns = wide;
      options.batch_size = 100;
      options.fragment_readahead = readahead;
      if (late) {
        // The filter keeps every row; the wide columns are read for the kept rows only.
        options.early_read = EarlyRead::kFilterColumns;
        options.full_filter = query::binary(query::col("id"), query::Operator::kGtEq,
                                            query::lit(query::ScalarValue::int64(0)));
      }
      const PulledRows got = pull_past_errors(ds, options);
      EXPECT_EQ(got.ids, want);
      ASSERT_EQ(got.errors.size(), 1u);
      EXPECT_NE(got.errors[0].find("injected read failure"), std::string::npos) << got.errors[0];
      // The error takes the place of the lost batch: rows 0 to 499 come before it and the rows
      // from 600 on after it.
      EXPECT_EQ(got.rows_before_error[0], 500u);
      for (const auto& batch : got.batches) {
        const auto& id = batch.column(0)->as<arrow::Int64Array>();
        for (int64_t i = 0; i < id.length(); ++i) {
          // Builds the expected row again from its id alone and compares it column by column.
          // Matching ids would not be enough: after a lost batch, late columns could be attached
          // to the wrong rows.
          const auto expected = testing::mixed_batch(id.value(i), 1);
          for (const auto& name : wide) {
            EXPECT_TRUE(batch.column_by_name(name)->slice(i, 1)->equals(
                *expected.column_by_name(name)))
                << name << " of row " << id.value(i);
          }
        }
      }
    }
  }
}

// The literals 1 to 4 are mere markers that show which filter ended up where; nothing evaluates
// them. A filter that the plan lacks must clear the option, not leave the old one standing.
TEST(FilteredReadOptionsTest, FilterPlanReplacesBothFilters) {
  FilteredReadOptions options;
  options.refine_filter = query::lit(query::ScalarValue::int64(1));
  options.full_filter = query::lit(query::ScalarValue::int64(2));
  index::IndexFilterPlan plan;
  plan.full_filter = query::lit(query::ScalarValue::int64(3));
  auto set = with_filter_plan(options, plan);
  EXPECT_FALSE(set.refine_filter.has_value());
  ASSERT_TRUE(set.full_filter.has_value());
  EXPECT_EQ((*set.full_filter)->to_string(), plan.full_filter->to_string());

  // The second round starts from the result of the first, which holds a full filter, and swaps the
  // roles: now the residual filter is set and the full one has to disappear.
  plan.residual_filter = query::lit(query::ScalarValue::int64(4));
  plan.full_filter = nullptr;
  set = with_filter_plan(set, plan);
  ASSERT_TRUE(set.refine_filter.has_value());
  EXPECT_EQ((*set.refine_filter)->to_string(), plan.residual_filter->to_string());
  EXPECT_FALSE(set.full_filter.has_value());
}

// Pins the printed text of the options and plans exactly. An unset value prints as None, a set one
// as Some(...), and a range as start..end.
TEST(FilteredReadOptionsTest, PrintedForms) {
  FilteredReadOptions full;
  full.scan_range_before_filter = RowRange{0, 10};
  full.scan_range_after_filter = RowRange{5, 7};
  full.with_deleted_rows = true;
  full.batch_size = 64;
  full.fragment_readahead = 4;
  table::Fragment fragment;
  fragment.id = 2;
  fragment.physical_rows = 9;
  full.fragments = std::vector<table::Fragment>{fragment};
  full.columns = {"id", "_rowid"};
  full.refine_filter = query::lit(query::ScalarValue::int64(1));
  full.full_filter = query::lit(query::ScalarValue::int64(2));
  full.output_partitions = 3;
  full.io_buffer_size_bytes = 1024;
  // The fragment's own text is rendered separately and inserted, so this test pins only how the
  // options embed it.
  const std::string fragment_text = table::debug_value(fragment).render(false);

  FilteredReadPlan plan;
  // Fragment 3 is entered before fragment 1, while the printed plan lists 1 first: the text
  // follows the fragment ids and not the order of entry.
  plan.rows = {{3, {RowRange{0, 4}, RowRange{8, 10}}}, {1, {RowRange{2, 3}}}};
  plan.filters = {{3, query::lit(query::ScalarValue::int64(2))}};
  plan.kept = {{3, {RowRange{1, 2}}}};
  plan.scan_range_after_filter = RowRange{0, 5};
  // A small plan for the multi-line form, where each nested level is indented by four spaces and
  // each entry ends with a comma, while empty maps stay on one line.
  FilteredReadPlan one_range;
  one_range.rows = {{1, {RowRange{2, 3}}}};

  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The plan prints under the name FilteredReadInternalPlan, which is not the name of its type
  // here.
  const Case cases[] = {
      {"options with nothing set", FilteredReadOptions{}.debug_string(),
       "FilteredReadOptions { scan_range_before_filter: None, scan_range_after_filter: None, "
       "with_deleted_rows: false, batch_size: None, fragment_readahead: None, fragments: None, "
       "columns: [], refine_filter: None, full_filter: None, output_partitions: 1, "
       "io_buffer_size_bytes: None }"},
      {"options with everything set", full.debug_string(),
       "FilteredReadOptions { scan_range_before_filter: Some(0..10), scan_range_after_filter: "
       "Some(5..7), with_deleted_rows: true, batch_size: Some(64), fragment_readahead: Some(4), "
       "fragments: Some([" + fragment_text + "]), columns: [\"id\", \"_rowid\"], refine_filter: "
       "Some(" + (*full.refine_filter)->to_string() + "), full_filter: Some(" +
           (*full.full_filter)->to_string() +
           "), output_partitions: 3, io_buffer_size_bytes: Some(1024) }"},
      {"empty plan", FilteredReadPlan{}.debug_string(),
       "FilteredReadInternalPlan { rows: {}, filters: {}, kept: {}, scan_range_after_filter: None }"},
      {"plan", plan.debug_string(),
       "FilteredReadInternalPlan { rows: {1: [2..3], 3: [0..4, 8..10]}, filters: {3: " +
           plan.filters.at(3)->to_string() +
           "}, kept: {3: [1..2]}, scan_range_after_filter: Some(0..5) }"},
      {"plan, alternate", one_range.debug_string(true),
       "FilteredReadInternalPlan {\n"
       "    rows: {\n"
       "        1: [\n"
       "            2..3,\n"
       "        ],\n"
       "    },\n"
       "    filters: {},\n"
       "    kept: {},\n"
       "    scan_range_after_filter: None,\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

// The number after @ is the column's position in the input. rt and RT differ only in case and are
// both found exactly, at 0 and 1; mz has no exact match and falls back to Mz at 2. For a nested
// field the path is resolved step by step, and an unknown last part fails with the whole path in
// the message.
TEST(SortKeysTest, ColumnsMatchExactlyThenIgnoringCase) {
  auto arrow_schema = arrow::Schema::make({
      arrow::Field("rt", arrow::DataType::float64(), true),
      arrow::Field("RT", arrow::DataType::float64(), true),
      arrow::Field("Mz", arrow::DataType::float64(), true),
      arrow::Field(
          "s", arrow::DataType::struct_({arrow::Field("a", arrow::DataType::int32(), true)}), true),
  });
  // The table's fields and the input come from one Arrow schema, so each field that is found also
  // exists in the input; the next test takes the two apart.
  auto schema = Schema::try_from_arrow(*arrow_schema).value();
  struct Case {
    std::string name;
    std::string want;  // the expression's text, or the error's
  };
  const Case cases[] = {
      {"rt", "rt@0"},
      {"RT", "RT@1"},
      {"mz", "Mz@2"},
      {"s.a", "a"},
      {"missing", "Field 'missing' not found in schema"},
      {"s.b", "Field 's.b' not found in schema"},
  };
  for (const auto& c : cases) {
    auto got = column_physical_expr(c.name, schema.fields, arrow_schema);
    std::string text = got ? (*got)->to_string() : got.error().to_string();
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
  }
}

// A system column is no field of the table: the key reads it from the rows the read produced,
// and a read without it leaves a name as unknown as any other. A table field the read lacks is the
// plan's own fault.
TEST(SortKeysTest, SystemColumnsAreReadFromTheInput) {
  // The table knows only rt, so _rowid can be found in the input alone and never among the table's
  // fields.
  auto table = Schema::try_from_arrow(arrow::Schema({arrow::Field("rt", arrow::DataType::float64(), true)}))
                   .value();
  auto with_row_id = arrow::Schema::make({
      arrow::Field("rt", arrow::DataType::float64(), true),
      arrow::Field("_rowid", arrow::DataType::uint64(), true),
  });
  auto bare = arrow::Schema::make({arrow::Field("x", arrow::DataType::float64(), true)});
  struct Case {
    std::string name;
    arrow::SchemaRef input;
    std::optional<TorvoErrorKind> kind;  // none: the key is built
    std::string want;                    // the expression's text, or the error's
  };
  // The same name gives a key or an error depending on the input. A path below a system column is
  // refused even where the column exists. The last case differs in kind: rt is a field of the
  // table, so its absence from the input counts as internal and not as invalid input.
  const Case cases[] = {
      {"_rowid", with_row_id, std::nullopt, "_rowid@1"},
      {"_rowid", bare, TorvoErrorKind::kInvalidInput, "Field '_rowid' not found in schema"},
      {"_rowaddr", with_row_id, TorvoErrorKind::kInvalidInput,
       "Field '_rowaddr' not found in schema"},
      {"_rowid.x", with_row_id, TorvoErrorKind::kInvalidInput,
       "Field '_rowid.x' not found in schema"},
      {"rt", bare, TorvoErrorKind::kInternal, "Failed to create column expression for 'rt'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " over " + c.input->to_string());
    auto got = column_physical_expr(c.name, table.fields, c.input);
    // Success and failure are told apart before the text is read, so that an error message cannot
    // pass for the text of an expression.
    ASSERT_EQ(got.has_value(), !c.kind.has_value()) << (got ? "" : got.error().to_string());
    if (got) {
      EXPECT_EQ((*got)->to_string(), c.want);
    } else {
      EXPECT_EQ(got.error().kind(), *c.kind);
      EXPECT_NE(got.error().to_string().find(c.want), std::string::npos) << got.error().to_string();
    }
  }
}

}  // namespace
}  // namespace torvo::scan
