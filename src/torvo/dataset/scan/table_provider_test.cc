/*
 * Exercises the table provider on small in-memory tables, first by calling scan() directly and
 * running the returned plan, then through the engine's own join. The fixture supplies a table with
 * deleted rows, so row ids, addresses and counts are checked where positions have gaps. The order
 * test builds its own table in the legacy file version and looks inside the plan, since the flag
 * shows in a scan node's configuration rather than in the row count.
 */
#include "torvo/dataset/scan/table_provider.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/query/frame/data_frame.h"
#include "torvo/dataset/scan/pushdown_scan.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {
namespace {

namespace qe = query::exec;
namespace qf = query::frame;

std::vector<std::string> names(const arrow::Schema& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema.fields()) out.push_back(f.name());
  return out;
}

// Executes the partitions one after another and joins their batches in partition order, so an
// ordered plan gives rows that can be compared as a list.
arrow::RecordBatch run_all(const qe::ExecutionPlanRef& plan) {
  arrow::RecordBatch out = arrow::RecordBatch::make_empty(plan->schema());
  std::vector<arrow::RecordBatch> batches;
  for (int p = 0; p < plan->output_partition_count(); ++p) {
    auto stream = plan->execute(p, qe::TaskContext::make_default()).value();
    auto part = qe::collect_stream(*stream).value();
    batches.insert(batches.end(), part.begin(), part.end());
  }
  // A plan may produce no batches at all; the empty batch still has the plan's schema, so callers
  // can check columns and row count alike.
  if (batches.empty()) return out;
  return arrow::compute::concat_batches(plan->schema(), batches).value();
}

std::vector<int64_t> int64s(const arrow::RecordBatch& batch, std::string_view name) {
  const auto& column = batch.column_by_name(name)->as<arrow::Int64Array>();
  return {column.values().begin(), column.values().end()};
}

// Ids 0-11 in three fragments; rows 1 and 6 deleted.
class TableProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Twelve rows at four per fragment: ids 0-3, 4-7 and 8-11.
    ASSERT_TRUE(table_.append({testing::mixed_batch(0, 12)}, 4).has_value());
    ASSERT_TRUE(table_.delete_rows(0, {1}).has_value());
    // Deletions name offsets within a fragment, so offset 2 of fragment 1 is id 4 + 2 = 6.
    ASSERT_TRUE(table_.delete_rows(1, {2}).has_value());
    // Opened after the deletes, so that the version under test includes them.
    dataset_ = table_.open().value();
  }

  // Ordered, because the tests compare ids as lists in dataset order.
  std::shared_ptr<const TorvoTableProvider> provider(bool with_row_addr) {
    auto made = TorvoTableProvider::make(dataset_, with_row_addr, /*ordered=*/true);
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return *made;
  }

  testing::TestTable table_ = testing::memory_table();
  std::shared_ptr<Dataset> dataset_;
  qe::SessionContext ctx_;
};

TEST_F(TableProviderTest, SchemaEndsWithTheSystemColumns) {
  auto plain = provider(false);
  EXPECT_EQ(names(*plain->schema()),
            (std::vector<std::string>{"id", "name", "score", "values", "_rowid"}));
  EXPECT_EQ(plain->row_id_idx(), 4u);
  EXPECT_FALSE(plain->row_addr_idx().has_value());
  auto with_addr = provider(true);
  EXPECT_EQ(names(*with_addr->schema()),
            (std::vector<std::string>{"id", "name", "score", "values", "_rowid", "_rowaddr"}));
  EXPECT_EQ(with_addr->row_addr_idx(), std::optional<size_t>(5));
  // The same filter three times: the answer must have one entry per filter, with repeats not
  // merged.
  std::vector<query::ExprRef> three{query::col("id"), query::col("id"), query::col("id")};
  EXPECT_EQ(
      plain->supports_filters_pushdown(three).value(),
      std::vector<qf::TableProviderFilterPushDown>(3, qf::TableProviderFilterPushDown::kExact));
}

TEST_F(TableProviderTest, ScansGiveTheProjectedColumnsOfTheFilteredRows) {
  auto table = provider(true);
  auto gt = [](std::string c, int64_t v) {
    return query::binary(query::col(std::move(c)), query::Operator::kGt,
                         query::lit(query::ScalarValue::int64(v)));
  };
  // One scan request and its expected result. The column names are compared in order, and the row
  // count is separate from the ids because some projections leave id out.
  struct Case {
    std::string what;
    std::optional<std::vector<size_t>> projection;
    std::vector<query::ExprRef> filters;
    std::optional<size_t> limit;
    std::vector<std::string> want_columns;
    std::vector<int64_t> want_ids;  // when "id" is shown
    int64_t want_rows;
  };
  // Ten of the twelve rows survive the deletes. The two ANDed filters keep ids 3 to 8 without the
  // deleted 6, which is five rows. The limit case tells the order of the steps apart: filtering id
  // > 2 first gives 3, 4, 5, while taking three rows first would give 0, 2, 3 and leave only 3
  // after the filter.
  const std::vector<Case> cases = {
      // The engine leaves the projection out when a plan reads every column of the table.
      {"everything",
       std::nullopt,
       {},
       std::nullopt,
       {"id", "name", "score", "values", "_rowid", "_rowaddr"},
       {0, 2, 3, 4, 5, 7, 8, 9, 10, 11},
       10},
      {"id and row id",
       std::vector<size_t>{0, 4},
       {},
       std::nullopt,
       {"id", "_rowid"},
       {0, 2, 3, 4, 5, 7, 8, 9, 10, 11},
       10},
      {"in the order asked",
       std::vector<size_t>{5, 0},
       {},
       std::nullopt,
       {"_rowaddr", "id"},
       {0, 2, 3, 4, 5, 7, 8, 9, 10, 11},
       10},
      {"row id alone", std::vector<size_t>{4}, {}, std::nullopt, {"_rowid"}, {}, 10},
      {"no columns", std::vector<size_t>{}, {}, std::nullopt, {}, {}, 10},
      {"filters ANDed",
       std::vector<size_t>{0},
       {gt("id", 2), query::not_(gt("id", 8))},
       std::nullopt,
       {"id"},
       {3, 4, 5, 7, 8},
       5},
      {"qualified column",
       std::vector<size_t>{0},
       {query::binary(query::col("t", "id"), query::Operator::kGt,
                      query::lit(query::ScalarValue::int64(9)))},
       std::nullopt,
       {"id"},
       {10, 11},
       2},
      {"limit after the filter", std::vector<size_t>{0}, {gt("id", 2)}, 3, {"id"}, {3, 4, 5}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = table->scan(*ctx_.state(), c.projection, c.filters, c.limit);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    // Checked on the plan itself, before it runs, because the engine relies on the plan's schema
    // to find its columns.
    EXPECT_EQ(names(*(*plan)->schema()), c.want_columns);
    auto batch = run_all(*plan);
    EXPECT_EQ(batch.num_rows(), c.want_rows);
    // Empty want_ids means the projection has no id column to look up, not that no rows are
    // expected.
    if (!c.want_ids.empty()) {
      EXPECT_EQ(int64s(batch, "id"), c.want_ids);
    }
  }
}

TEST_F(TableProviderTest, ErrorsReachTheEngineAsExternalErrors) {
  auto table = provider(false);
  // The provider accepts any filter as exact, so a column the table lacks comes to light only when
  // the scan is planned.
  std::vector<query::ExprRef> unknown{query::binary(query::col("nope"), query::Operator::kEq,
                                                    query::lit(query::ScalarValue::int64(1)))};
  auto bad = table->scan(*ctx_.state(), std::nullopt, unknown, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(bad.error().to_string().rfind("External error: ", 0), 0u) << bad.error().to_string();
  // 2^63 is one more than the largest int64_t, the smallest limit that is refused. The check comes
  // before plan_scan is called.
  auto huge = table->scan(*ctx_.state(), std::nullopt, {}, size_t{1} << 63);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().to_string().find("Limit must be non-negative"), std::string::npos);
  // A table that already has a column named like a system column cannot be offered.
  auto clash = testing::memory_table("clash");
  // The clash is with _rowid, which make() adds even though with_row_addr is false below.
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::int64(), true)});
  auto batch =
      arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(std::vector<int64_t>{1})})
          .value();
  ASSERT_TRUE(clash.append({batch}).has_value());
  EXPECT_FALSE(TorvoTableProvider::make(clash.open().value(), false, true).has_value());
}

// A table that need not keep the dataset order lets the scans of legacy data files give it up;
// one that must keeps it.
TEST(TableProviderOrderTest, TheTablesOrderFlagReachesTheScan) {
  auto t = testing::memory_table("provider_order");
  // Set before the append, so that it applies to the data files written there.
  t.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  std::vector<int64_t> ids(12);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)});
  ASSERT_TRUE(
      t.append({arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids)}).value()}, 4)
          .has_value());
  auto ds = t.open().value();
  qe::SessionContext ctx;
  // Searches the plan depth first for a pushdown scan, as other nodes may sit above it. It is a
  // std::function because the lambda calls itself by name. The pointer it returns belongs to the
  // plan, so the plan must outlive its use.
  std::function<const TorvoPushdownScanExec*(const qe::ExecutionPlan&)> find =
      [&](const qe::ExecutionPlan& plan) -> const TorvoPushdownScanExec* {
    if (const auto* node = dynamic_cast<const TorvoPushdownScanExec*>(&plan)) return node;
    for (const auto& child : plan.children()) {
      if (const auto* node = find(*child)) return node;
    }
    return nullptr;
  };
  // Both values are tried, so a flag that was ignored or fixed to one value would fail one of the
  // rounds.
  for (bool ordered : {false, true}) {
    SCOPED_TRACE(ordered);
    auto table = TorvoTableProvider::make(ds, false, ordered).value();
    std::vector<query::ExprRef> filters{query::binary(
        query::col("id"), query::Operator::kGt, query::lit(query::ScalarValue::int64(2)))};
    auto plan = table->scan(*ctx.state(), std::vector<size_t>{0}, filters, std::nullopt);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    const auto* node = find(**plan);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->config().ordered_output, ordered);
    // Ids 3 to 11 pass the filter and nothing is deleted in this table, so nine rows come back
    // whether or not the order is kept.
    EXPECT_EQ(run_all(*plan).num_rows(), 9);
  }
}

// The way merge inserts use it: the table joined with new rows on a key, reading the matched
// rows' addresses.
TEST_F(TableProviderTest, JoinsWithOtherTablesThroughTheEngine) {
  // The key has another name than the table's id, so the join must pair the two columns by the
  // lists given to it.
  auto keys_schema = arrow::Schema::make({arrow::Field("key", arrow::DataType::int64(), true)});
  auto keys = arrow::RecordBatch::make(
                  keys_schema, {arrow::Int64Array::from_values(std::vector<int64_t>{3, 6, 11, 40})})
                  .value();
  auto source = qf::MemTable::make(keys_schema, {{keys}}).value();
  // The provider is made with row addresses, since _rowaddr is selected after the join.
  auto target = qf::read_table(ctx_, provider(true)).value();
  auto incoming = qf::read_table(ctx_, source).value().alias("source").value();
  std::vector<std::string> left{"id"}, right{"key"};
  // An inner join drops keys without a live row in the table, so of 3, 6, 11 and 40 only 3 and 11
  // are left.
  auto joined = target.alias("target").value().join(incoming, qe::JoinType::kInner, left, right);
  ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
  std::vector<std::string> shown{"id", "_rowaddr"};
  auto picked = joined->select_columns(shown);
  ASSERT_TRUE(picked.has_value()) << picked.error().to_string();
  auto stream = picked->execute_stream();
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  auto batches = qe::collect_stream(**stream).value();
  // Keyed by id, so the check does not depend on the order in which the join emits rows. An
  // address holds the fragment in its upper 32 bits and the offset in its lower 32: id 11 is
  // offset 3 of fragment 2, giving 2 * 2^32 + 3. Id 3 keeps address 3 although row 1 before it is
  // deleted, because deletes do not shift offsets.
  std::map<int64_t, uint64_t> got;
  for (const auto& b : batches) {
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      // Column 0 is id and column 1 is _rowaddr, following the order of the selected names.
      got[b.column(0)->as<arrow::Int64Array>().value(i)] =
          b.column(1)->as<arrow::UInt64Array>().value(i);
    }
  }
  // Row 6 is deleted; 40 is not in the table.
  EXPECT_EQ(got, (std::map<int64_t, uint64_t>{{3, 3}, {11, (uint64_t{2} << 32) | 3}}));
}

}  // namespace
}  // namespace torvo::scan
