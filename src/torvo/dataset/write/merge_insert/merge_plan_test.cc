/*
 * Builds merge plans and write nodes over small in-memory tables, runs them, and compares rows,
 * counts and errors with SQLite's answer to the same merge or with hand-written expectations. Most
 * tests go from create_merge_insert_plan through run_merge_insert_plan to commit_staged and read
 * the new version back. The others skip the join and feed hand-made joined rows straight to a
 * write node, which lets them pass wrong types, missing columns and row orders of their choosing.
 * A run moves its outcome out of the node's result slots, so statistics are read from the staged
 * merge it returns, while the node's metrics stay readable afterwards.
 */
#include "torvo/dataset/write/merge_insert/merge_insert.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/compute/selection.h"
#include "platform/query/common/scalar_value.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/hash_join.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/faulty_store_test_util.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_action.h"
#include "torvo/dataset/write/merge_insert/merge_insert_test_util.h"
#include "torvo/dataset/write/merge_insert/merge_plan.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

// Sets the four settings these tests vary and leaves the rest at their defaults, the handling of
// repeated source keys among them. EitherBuildSideGivesTheSameMerge relies on that: it sets
// source_dedupe_behavior on the result itself.
MergeInsertParams params_of(const Layout& l, WhenMatched matched, bool insert,
                            WhenNotMatchedBySource by_source) {
  MergeInsertParams p;
  p.on = l.keys();
  p.when_matched = std::move(matched);
  p.insert_not_matched = insert;
  p.delete_not_matched_by_source = std::move(by_source);
  return p;
}

// The stream is moved into the plan that reads it, so a test that builds two plans calls this once
// for each.
query::exec::SendableRecordBatchStream source_stream(const Layout& l) {
  const auto batch = batch_of(l, source_rows(), true);
  return query::exec::MemoryStream::make(batch.schema(), {batch});
}

// The write node's input: the data columns, then `_rowaddr`, `_rowid` and `__action`, as one
// batch.
query::exec::ExecutionPlanRef joined_input(const arrow::RecordBatch& data,
                                           const arrow::ArrayRef& row_addr,
                                           const arrow::ArrayRef& row_id,
                                           const arrow::ArrayRef& action) {
  // Fields and arrays are appended in the same order, since a schema and its columns are paired by
  // position. The type of each added field comes from the array itself and not from the type the
  // write node wants, so a caller can pass an Int64 `_rowaddr` and still get a valid batch that
  // the node must refuse.
  std::vector<arrow::Field> fields = data.schema()->fields();
  std::vector<arrow::ArrayRef> columns = data.columns();
  // The address and the id are nullable because a source row without a partner in the table has
  // neither. The action is declared non-null, as every joined row carries a code.
  fields.emplace_back("_rowaddr", row_addr->type(), true);
  fields.emplace_back("_rowid", row_id->type(), true);
  fields.emplace_back("__action", action->type(), false);
  columns.insert(columns.end(), {row_addr, row_id, action});
  auto schema = arrow::Schema::make(fields);
  auto batch = arrow::RecordBatch::make(schema, columns);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  // One partition stream gives an input with a single partition, which is what the write nodes
  // require of their child. The tests run the node without a planning step that would merge
  // several partitions for it.
  auto input = query::exec::StreamingTableExec::make(
      schema, {std::make_shared<query::exec::MemoryPartitionStream>(
                  schema, std::vector<query::exec::RecordBatch>{*batch})});
  EXPECT_TRUE(input.has_value());
  return *input;
}

// The write node follows the merge's shape, and the join below it keeps exactly the rows
// without a partner that the merge can act on.
TEST(MergePlanTest, NodeAndJoinFollowTheMerge) {
  const Layout l = plain_layout();
  auto ds = make_target(l, "memory:///plan_shape");
  // A delete condition is prepared against the dataset, so it is made once here and shared by the
  // two cases that delete unmatched target rows conditionally.
  auto del_if = delete_if_condition(*ds, kDeleteCondition);
  ASSERT_TRUE(del_if.has_value());
  struct ShapeCase {
    WhenMatched matched;
    bool insert;
    WhenNotMatchedBySource by_source;
    std::string node;
    std::string join;
  };
  // The table is the left input of the join and the source the right one. Inserting needs the
  // source rows without a partner (Right), deleting by source needs the target rows without one
  // (Left), both together need Full, and neither needs Inner. The node is chosen separately: the
  // first and the third case both remove matched rows, but the third also removes unmatched ones,
  // which rules out the delete-only node. Failing on a match is an Inner join too, yet it takes
  // the full-schema node.
  const std::vector<ShapeCase> cases = {
      {WhenMatched::remove(), false, WhenNotMatchedBySource::keep(), "DeleteOnlyMergeInsertExec",
       "join_type=Inner"},
      {WhenMatched::remove(), true, WhenNotMatchedBySource::keep(), "FullSchemaMergeInsertExec",
       "join_type=Right"},
      {WhenMatched::remove(), false, WhenNotMatchedBySource::remove(), "FullSchemaMergeInsertExec",
       "join_type=Left"},
      {WhenMatched::fail(), false, WhenNotMatchedBySource::keep(), "FullSchemaMergeInsertExec",
       "join_type=Inner"},
      {WhenMatched::update_all(), true, *del_if, "FullSchemaMergeInsertExec", "join_type=Full"},
      {WhenMatched::update_if(std::string(kUpdateCondition)), false, *del_if,
       "FullSchemaMergeInsertExec", "join_type=Left"},
  };
  // The same dataset serves every case because nothing here runs a plan: the shape is settled when
  // the plan is built, and the table stays at its first version.
  for (const auto& c : cases) {
    const auto p = params_of(l, c.matched, c.insert, c.by_source);
    SCOPED_TRACE(merge_insert_params_text(p));
    auto plan = create_merge_insert_plan(ds, p, source_stream(l));
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    EXPECT_EQ((*plan)->name(), c.node);
    const std::string text =
        query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
    EXPECT_THAT(text, HasSubstr(c.join)) << text;
    // The write node has no output columns whatever the merge does; its outcome travels through
    // the result slots instead of the stream.
    EXPECT_EQ((*plan)->schema()->fields().size(), 0u);
  }
}

// The node's display, its rebuilt copies (which report into the same result slots) and its
// statistics per partition.
TEST(MergePlanTest, WriteNodeOperations) {
  const Layout l = plain_layout();
  auto ds = make_target(l, "memory:///plan_node");
  auto plan =
      create_merge_insert_plan(ds,
                               params_of(l, WhenMatched::update_if(std::string(kUpdateCondition)),
                                         true, WhenNotMatchedBySource::keep()),
                               source_stream(l));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const auto& node = **plan;
  EXPECT_EQ(node.fmt_as(query::exec::DisplayFormatType::kDefault),
            "MergeInsert: on=[k], when_matched=UpdateIf(source.v > target.v), "
            "when_not_matched=InsertAll, when_not_matched_by_source=Keep");
  EXPECT_EQ(node.fmt_as(query::exec::DisplayFormatType::kTreeRender),
            "MergeInsert[" + ds->uri() + "]");

  // Rebuilding a node with its own children is what an optimizer pass may do. The check below
  // compares the two shared pointers, not the contents: were the slots copied, the rebuilt node
  // would fill its own and whoever holds the planned node would see them empty for good.
  auto copy = node.with_new_children(node.children());
  ASSERT_TRUE(copy.has_value());
  const auto* rebuilt = dynamic_cast<const MergeInsertExecBase*>(copy->get());
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->results(), dynamic_cast<const MergeInsertExecBase&>(node).results());
  // Zero and two children are the nearest counts on either side of the one that is accepted. Both
  // must give an error, since the copy would otherwise have no input or drop one silently.
  for (const size_t n : {0u, 2u}) {
    std::vector<query::exec::ExecutionPlanRef> children(n, node.children().front());
    auto refused = node.with_new_children(children);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().to_string(),
                HasSubstr("FullSchemaMergeInsertExec requires exactly one child"));
  }
  EXPECT_TRUE(node.partition_statistics(0).has_value());
  auto beyond = node.partition_statistics(1);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_THAT(beyond.error().to_string(),
              HasSubstr("Invalid partition index: 1, the partition count is 1"));

  // Running the rebuilt copy fills the slots the planned node shows.
  auto staged = run_merge_insert_plan(*copy);
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  // SQLite merges the same target and source rows under the same three settings, so the expected
  // counts follow the test data and need no update when the shared rows change.
  const Expected e = sqlite_merge(
      target_rows(false), source_rows(),
      {WhenMatched::Kind::kUpdateIf, true, WhenNotMatchedBySource::Kind::kKeep}, false);
  EXPECT_EQ(staged->stats.num_updated_rows, e.updated);
  EXPECT_EQ(staged->stats.num_inserted_rows, e.inserted);
  ASSERT_TRUE(staged->transaction.has_value());
  // The staged transaction names the version the plan was built on. Running the plan stages the
  // change without committing it, so the dataset is still at that version.
  EXPECT_EQ(staged->transaction->read_version, ds->version());
  // The slots were taken out: a second read finds them empty.
  auto again = run_merge_insert_plan(*copy);
  EXPECT_FALSE(again.has_value());
}

// Both write nodes show their result slots as the slots' lock prints them, filled or empty; while
// another holds that lock (the write, filling them) the text comes at once, with a placeholder
// in place of every slot.
TEST(MergePlanTest, WriteNodesShowTheirSlotsWithoutWaiting) {
  const Layout l = plain_layout();
  auto ds = make_target(l, "memory:///plan_debug");
  // One joined row: key 0 at address and id 0, with code 3, a deletion. The nodes are only
  // displayed here and never executed, so these values matter just for giving the input a valid
  // shape.
  const std::vector<std::optional<uint64_t>> target = {0};
  auto input = joined_input(batch_of(l, {{0, 1, "a"}}, true), arrow::UInt64Array::from(target),
                            arrow::UInt64Array::from(target),
                            arrow::UInt8Array::from_values(std::vector<uint8_t>{3}));
  const auto params = params_of(l, WhenMatched::remove(), false, WhenNotMatchedBySource::keep());
  const std::string none = "Mutex { data: None, poisoned: false, .. }";
  const std::string held = "Mutex { data: <locked>, poisoned: false, .. }";
  // Both nodes are built without result slots or metrics, so each has slots of its own, reached
  // below through results(). What the test writes for one node therefore can't show up in the
  // other.
  const struct {
    std::shared_ptr<const MergeInsertExecBase> node;
    std::string name;
    bool full_schema;  // with the inserted_rows_filter slot and is_primary_key
  } cases[] = {
      {std::make_shared<FullSchemaMergeInsertExec>(input, ds, params), "FullSchemaMergeInsertExec",
       true},
      {std::make_shared<DeleteOnlyMergeInsertExec>(input, ds, params), "DeleteOnlyMergeInsertExec",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the tail of the display from the text of each slot. The delete-only node shows
    // neither the key filter nor the primary-key flag, so `filter` is ignored for it. The flag
    // reads false because this table's key is not marked as a primary key.
    const auto slots = [&](const std::string& stats, const std::string& transaction,
                           const std::string& rows, const std::string& filter) {
      return ", merge_stats: " + stats + ", transaction: " + transaction +
             ", affected_rows: " + rows +
             (c.full_schema ? ", inserted_rows_filter: " + filter + ", is_primary_key: false }"
                            : " }");
    };
    const std::string empty = c.node->debug_string();
    EXPECT_TRUE(empty.starts_with(c.name + " { input: StreamingTableExec")) << empty;
    // Each search starts where the previous part was found, so the loop proves the order of the
    // parts as well as their presence. The values between them are left unchecked, as they depend
    // on the dataset and the engine.
    size_t at = 0;
    for (const char* part : {", dataset: Dataset {", ", params: MergeInsertParams {",
                             ", properties: PlanProperties {", ", metrics: ["}) {
      const size_t found = empty.find(part, at);
      ASSERT_NE(found, std::string::npos) << part << " in " << empty;
      at = found;
    }
    EXPECT_TRUE(empty.ends_with(slots(none, none, none, none))) << empty;

    // The fields are set without taking the lock, which works because no write runs and the second
    // thread starts only further down. The statistics are filled by position: inserted 1, updated
    // 2, deleted 3, attempts 1, bytes 40, files 5, skipped 6, as the expected text spells out.
    MergeWriteResults& results = *c.node->results();
    results.merge_stats = MergeStats{1, 2, 3, 1, 40, 5, 6};
    results.transaction = table::Transaction::create(3, table::op::Restore{4}, "u-1");
    // Row address 7 has nothing in its upper half, so the map shows it as entry 7 under fragment
    // 0: `{0: Partial({7})}`.
    results.affected_rows = RowAddrTreeMap();
    results.affected_rows->insert(7);
    // The filter slot is filled for both nodes. For the delete-only one this checks that a filled
    // filter still doesn't appear in its text.
    results.inserted_rows_filter = table::KeyExistenceFilter{{0}, table::ExactKeySetFilter{{9}}};
    const std::string filled = c.node->debug_string();
    EXPECT_TRUE(filled.ends_with(slots(
        "Mutex { data: Some(MergeStats { num_inserted_rows: 1, num_updated_rows: 2, "
        "num_deleted_rows: 3, num_attempts: 1, bytes_written: 40, num_files_written: 5, "
        "num_skipped_duplicates: 6 }), poisoned: false, .. }",
        "Mutex { data: Some(Transaction { read_version: 3, uuid: \"u-1\", operation: Restore { "
        "version: 4 }, tag: None, transaction_properties: None }), poisoned: false, .. }",
        "Mutex { data: Some(RowAddrTreeMap { inner: {0: Partial({7})} }), poisoned: false, .. }",
        "Mutex { data: Some(KeyExistenceFilter { field_ids: [0], filter: ExactSet("
        "ExactKeySetFilter { key_hashes: [9] }) }), poisoned: false, .. }")))
        << filled;

    // The display runs on another thread because a thread may not try to lock a std::mutex it
    // already holds. The join happens while the lock is still held, so a display that waited for
    // the lock would hang the test here instead of passing late. Joining also makes `shown`
    // readable from this thread.
    std::string shown;
    {
      std::lock_guard writing(results.mu);
      std::thread other([&] { shown = c.node->debug_string(); });
      other.join();
    }
    EXPECT_TRUE(shown.ends_with(slots(held, held, held, held))) << shown;
    // The held lock must hide the contents entirely: a display that read the slots without the
    // lock would race with the write filling them. Once the lock is released, the last check
    // expects the full text again, unchanged.
    EXPECT_EQ(shown.find("Transaction {"), std::string::npos) << shown;
    EXPECT_EQ(c.node->debug_string(), filled);
  }
}

TEST(MergePlanTest, InputLayoutNamesTheFirstMissingColumn) {
  auto u64 = [](std::string name) { return arrow::Field(name, arrow::DataType::uint64(), true); };
  const arrow::Field action("__action", arrow::DataType::uint8(), false);
  const arrow::Field data("k", arrow::DataType::int64(), true);
  struct LayoutCase {
    std::vector<arrow::Field> fields;
    std::string error;  // empty: accepted
  };
  // The first case lacks all three internal columns and must name `_rowaddr`, the first one looked
  // for. The third has `_rowid` ahead of `_rowaddr`, which shows that columns are found by name
  // and not by position. The fourth has all three and nothing to write.
  const std::vector<LayoutCase> cases = {
      {{data}, "Expected _rowaddr column in merge insert input"},
      {{data, u64("_rowaddr"), action}, "Expected _rowid column in merge insert input"},
      {{data, u64("_rowid"), u64("_rowaddr")}, "Expected __action column in merge insert input"},
      {{u64("_rowaddr"), u64("_rowid"), action}, "No data columns found in merge insert input"},
      {{u64("_rowid"), data, action, u64("_rowaddr")}, ""},
  };
  for (const auto& c : cases) {
    auto layout = MergeInputLayout::try_new(*arrow::Schema::make(c.fields));
    if (!c.error.empty()) {
      ASSERT_FALSE(layout.has_value());
      EXPECT_THAT(layout.error().to_string(), HasSubstr(c.error));
      continue;
    }
    // Reached by the one accepted case, whose columns are `_rowid`, `k`, `__action`, `_rowaddr`,
    // hence positions 0, 1, 2 and 3. The constants below are for that order, so another accepted
    // case would need expectations of its own. The write schema keeps `k` alone.
    ASSERT_TRUE(layout.has_value()) << layout.error().to_string();
    EXPECT_EQ(layout->data_columns, std::vector<size_t>{1});
    EXPECT_EQ(layout->row_id, 0u);
    EXPECT_EQ(layout->action, 2u);
    EXPECT_EQ(layout->row_addr, 3u);
    EXPECT_EQ(layout->write_schema->fields().size(), 1u);
  }
}

// The keys are the primary key by field id, in any order: a top-level column named as a
// primary-key column inside a struct is another column.
TEST(MergePlanTest, KeysAreThePrimaryKeyByFieldId) {
  const auto i32 = arrow::DataType::int32();
  // The schema holds the name `k` twice, at the top level and inside `s`, and the two are
  // different fields with different ids. A comparison by bare name would take one for the other,
  // which the first case below catches.
  auto schema = Schema::try_from_arrow(*arrow::Schema::make(
      {arrow::Field("k", i32, true),
       arrow::Field("s", arrow::DataType::struct_({arrow::Field("k", i32, true)}), true),
       arrow::Field("a", i32, true), arrow::Field("b", i32, true)}));
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  struct Case {
    std::vector<std::string> primary_key;  // field paths
    std::vector<std::string> on;
    bool is_primary_key;
  };
  // The keys must be the whole primary key and nothing else: order doesn't matter, but `a` alone
  // is not the key (a, b). A table without a primary key never qualifies, and a key name the table
  // lacks gives false instead of an error.
  const std::vector<Case> cases = {
      {{"s.k"}, {"k"}, false},    {{"k"}, {"k"}, true}, {{"a", "b"}, {"b", "a"}, true},
      {{"a", "b"}, {"a"}, false}, {{}, {"k"}, false},   {{"a"}, {"missing"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {}", fmt::join(c.primary_key, ","), fmt::join(c.on, ",")));
    // Each case marks a fresh copy, so the key positions set for one case don't remain for the
    // next.
    Schema marked = *schema;
    uint32_t position = 1;
    for (const auto& path : c.primary_key) {
      // Splits a path at its first dot: `s.k` gives the top-level name `s` and the child `k`.
      // Without a dot the position is npos, substr(0, npos) is the whole name, and the child step
      // is skipped.
      const size_t dot = path.find('.');
      Field* f = nullptr;
      for (auto& top : marked.fields) {
        if (top.name == path.substr(0, dot)) f = &top;
      }
      if (f != nullptr && dot != std::string::npos) f = f->child(path.substr(dot + 1));
      ASSERT_NE(f, nullptr) << path;
      f->unenforced_primary_key_position = position++;
    }
    EXPECT_EQ(merge_detail::keys_are_primary_key(marked, c.on), c.is_primary_key);
  }
}

// Each write node names the first joined column it cannot read, before any row is applied:
// the full-schema node checks _rowaddr, _rowid and __action in that order, the delete-only
// node _rowaddr and __action; an action code out of range is named with its value.
TEST(MergePlanTest, WriteNodesNameTheMistypedJoinedColumn) {
  const Layout l = plain_layout();
  auto ds = make_target(l, "memory:///mistyped_columns");
  const arrow::RecordBatch data = batch_of(l, source_rows(), true);
  // Every added column gets as many values as the data has rows, because a record batch requires
  // columns of equal length. The values are zeros, so only their type can be at fault, except for
  // the column of sevens.
  const int64_t n = data.num_rows();
  const auto u64 = arrow::UInt64Array::from_values(std::vector<uint64_t>(n, 0));
  const auto i64 = arrow::Int64Array::from_values(std::vector<int64_t>(n, 0));
  const auto i32 = arrow::Int32Array::from_values(std::vector<int32_t>(n, 0));
  const auto seven = arrow::UInt8Array::from_values(std::vector<uint8_t>(n, 7));
  struct TypeCase {
    bool delete_only;
    arrow::ArrayRef row_addr, row_id, action;
    std::string error;
  };
  // Where several columns have the wrong type, the error must name the one checked first: in the
  // first case all three are wrong and `_rowaddr` is reported. For the delete-only node `_rowid`
  // is always well typed here, as that node doesn't read it. The two cases with code 7 have
  // correct types throughout, so they get past the type checks and fail on the value.
  const std::vector<TypeCase> cases = {
      {false, i64, i64, i32, "Expected UInt64Array for _rowaddr column"},
      {false, u64, i64, i32, "Expected UInt64Array for _rowid column"},
      {false, u64, u64, i32, "Expected UInt8Array for __action column"},
      {true, i64, u64, i32, "Expected UInt64Array for _rowaddr column"},
      {true, u64, u64, i32, "Expected UInt8Array for __action column"},
      {false, u64, u64, seven, "Invalid action code 7: "},
      {true, u64, u64, seven, "Invalid action code 7: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto input = joined_input(data, c.row_addr, c.row_id, c.action);
    // The settings follow the node: a delete-only node gets a merge that removes matches and
    // inserts nothing, the full-schema node one that updates and inserts.
    MergeInsertParams p = params_of(
        l, c.delete_only ? WhenMatched::remove() : WhenMatched::update_all(), !c.delete_only,
        WhenNotMatchedBySource::keep());
    query::exec::ExecutionPlanRef node;
    if (c.delete_only) {
      node = std::make_shared<DeleteOnlyMergeInsertExec>(input, ds, p);
    } else {
      node = std::make_shared<FullSchemaMergeInsertExec>(input, ds, p);
    }
    auto staged = run_merge_insert_plan(node);
    ASSERT_FALSE(staged.has_value());
    EXPECT_THAT(staged.error().to_string(), HasSubstr(c.error));
    // A failed run must leave no new version behind, so the latest version is still the one the
    // dataset was opened at.
    EXPECT_EQ(latest_version(ds), ds->version());
  }
}

// A joined input of the given columns, whose stream fails with `error` after its batch.
class JoinedColumns final : public query::exec::PartitionStream {
 public:
  // Unlike joined_input, this adds no column by itself, so a case can leave out `_rowaddr` or
  // `__action` altogether. The arrays must have equal lengths, since the batch is taken from its
  // result without a check. All fields are declared nullable, and their types are those of the
  // arrays.
  JoinedColumns(std::vector<std::pair<std::string, arrow::ArrayRef>> columns,
                std::optional<query::QueryError> error)
      : error_(std::move(error)) {
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayRef> arrays;
    for (auto& [name, array] : columns) {
      fields.emplace_back(name, array->type(), true);
      arrays.push_back(array);
    }
    schema_ = arrow::Schema::make(std::move(fields));
    batch_ = *arrow::RecordBatch::make(schema_, std::move(arrays));
  }
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<query::exec::SendableRecordBatchStream> execute(
      const query::exec::TaskContextRef&) const override {
    // The closure owns copies of the batch and the error, so the stream doesn't depend on this
    // object staying alive. The poll counter belongs to the closure as well, so each execution
    // starts anew: the first poll gives the batch, and later ones give the error or, without one,
    // the end.
    return query::exec::SendableRecordBatchStream(std::make_unique<query::exec::FunctionStream>(
        schema_, [batch = batch_, error = error_, polls = 0]() mutable
        -> query::Result<std::optional<query::exec::RecordBatch>> {
          if (polls++ == 0) return std::optional<query::exec::RecordBatch>(batch);
          if (error) return query::fail(*error);
          return std::optional<query::exec::RecordBatch>();
        }));
  }

 private:
  arrow::SchemaRef schema_;
  query::exec::RecordBatch batch_;
  std::optional<query::QueryError> error_;
};

// What a write node's stream yields first: its broken invariants are the engine's own internal
// errors with exactly these texts, and an error of its input comes through unchanged.
TEST(MergePlanTest, WriteNodeStreamsAnswerTheEngineErrorKinds) {
  const Layout l = plain_layout();
  auto ds = make_target(l, "memory:///stream_error_kinds");
  const arrow::ArrayRef k = arrow::Int64Array::from_values(std::vector<int64_t>{1, 2});
  const arrow::ArrayRef u64 = arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1});
  const arrow::ArrayRef i64 = arrow::Int64Array::from_values(std::vector<int64_t>{0, 1});
  // Code 0 asks for nothing, so a batch of zeros is accepted and the node goes on to poll its
  // input again. That is how the case with an input error reaches the error at all.
  const arrow::ArrayRef nothing = arrow::UInt8Array::from_values(std::vector<uint8_t>{0, 0});
  // The first row is a proper deletion and the second has the bad code, so the check has to look
  // past the first row. In `wide` the value 3 would be a proper code; just its Int32 type is
  // wrong.
  const arrow::ArrayRef seven = arrow::UInt8Array::from_values(std::vector<uint8_t>{3, 7});
  const arrow::ArrayRef wide = arrow::Int32Array::from_values(std::vector<int32_t>{3, 3});
  using K = query::QueryErrorKind;
  struct Case {
    bool delete_only;
    std::vector<std::pair<std::string, arrow::ArrayRef>> columns;
    std::optional<query::QueryError> input_error;
    K kind;
    std::string message;  // a trailing '*' matches any rest
  };
  const std::vector<Case> cases = {
      {true, {{"k", k}}, {}, K::kInternal,
       "Expected _rowaddr column in delete-only merge insert input"},
      {true, {{"k", k}, {"_rowaddr", u64}}, {}, K::kInternal,
       "Expected __action column in delete-only merge insert input"},
      {true, {{"k", k}, {"_rowaddr", i64}, {"__action", wide}}, {}, K::kInternal,
       "Expected UInt64Array for _rowaddr column"},
      {true, {{"k", k}, {"_rowaddr", u64}, {"__action", wide}}, {}, K::kInternal,
       "Expected UInt8Array for __action column"},
      {true, {{"k", k}, {"_rowaddr", u64}, {"__action", seven}}, {}, K::kInternal,
       "Invalid action code 7: Invalid user input: Invalid action code: 7*"},
      {true, {{"k", k}, {"_rowaddr", u64}, {"__action", nothing}},
       query::QueryError::execution("source went away"), K::kExecution, "source went away"},
      {false, {{"k", k}, {"_rowaddr", i64}, {"_rowid", u64}, {"__action", wide}}, {}, K::kInternal,
       "Expected UInt64Array for _rowaddr column"},
      {false, {{"k", k}, {"_rowaddr", u64}, {"_rowid", i64}, {"__action", wide}}, {}, K::kInternal,
       "Expected UInt64Array for _rowid column"},
      {false, {{"k", k}, {"_rowaddr", u64}, {"_rowid", u64}, {"__action", wide}}, {}, K::kInternal,
       "Expected UInt8Array for __action column"},
      {false, {{"k", k}, {"_rowaddr", u64}, {"_rowid", u64}, {"__action", seven}}, {},
       K::kInternal, "Invalid action code 7: Invalid user input: Invalid action code: 7*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto partition = std::make_shared<JoinedColumns>(c.columns, c.input_error);
    auto input = query::exec::StreamingTableExec::make(partition->schema(), {partition});
    ASSERT_TRUE(input.has_value());
    MergeInsertParams p = params_of(
        l, c.delete_only ? WhenMatched::remove() : WhenMatched::update_all(), !c.delete_only,
        WhenNotMatchedBySource::keep());
    query::exec::ExecutionPlanRef node;
    if (c.delete_only) {
      node = std::make_shared<DeleteOnlyMergeInsertExec>(*input, ds, p);
    } else {
      node = std::make_shared<FullSchemaMergeInsertExec>(*input, ds, p);
    }
    // Opening the stream succeeds in every case, even with a column missing: the write starts at
    // the first poll, so its errors appear there and not here.
    auto stream = node->execute(0, query::exec::TaskContext::make_default());
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    auto first = (*stream)->next();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), c.kind) << first.error().to_string();
    // The message for a bad code goes on after the 7 with text that isn't pinned down here, so the
    // star is cut off and the rest compared as a prefix. The other messages must match in full,
    // which would reveal a prefix or context added on the way.
    if (c.message.ends_with('*')) {
      EXPECT_THAT(first.error().message(), ::testing::StartsWith(c.message.substr(
                                                  0, c.message.size() - 1)));
    } else {
      EXPECT_EQ(first.error().message(), c.message);
    }
    // After its error the stream must end: the next poll succeeds and holds no batch. A consumer
    // that polls again therefore neither restarts the write nor sees the error twice.
    auto after = (*stream)->next();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
    EXPECT_EQ(latest_version(ds), ds->version());
  }
}

// Building the plan reads nothing: a source that fails on its first batch still gives a plan,
// and its error comes when the plan runs, with no new version. A key the source lacks fails
// while the plan is built.
TEST(MergePlanTest, SourceIsReadOnlyWhenThePlanRuns) {
  const Layout l = plain_layout();
  auto ds = make_target(l, "memory:///plan_lazy");
  const uint64_t before = ds->version();
  const auto p = params_of(l, WhenMatched::update_all(), true, WhenNotMatchedBySource::keep());
  // The stream captures this counter by reference, so it is declared before the plan that owns the
  // stream and outlives it.
  int polls = 0;
  auto failing = std::make_unique<query::exec::FunctionStream>(
      batch_of(l, source_rows(), true).schema(),
      [&polls]() -> query::Result<std::optional<query::exec::RecordBatch>> {
        ++polls;
        return query::fail(query::QueryError::execution("source went away"));
      });
  auto plan = create_merge_insert_plan(ds, p, std::move(failing));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // Checked between building and running: a planner that peeked at the source, for its size or its
  // first batch, would already have raised the counter and met the error.
  EXPECT_EQ(polls, 0);
  auto run = run_merge_insert_plan(*plan);
  ASSERT_FALSE(run.has_value());
  EXPECT_THAT(run.error().to_string(), HasSubstr("source went away"));
  EXPECT_EQ(latest_version(ds), before);

  // The source has `v` but not the key `k`. Its one batch is empty, so the refusal can come from
  // the schema alone and needs no row to be read.
  const auto keyless = arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), true)});
  auto missing = create_merge_insert_plan(
      ds, p, query::exec::MemoryStream::make(keyless, {arrow::RecordBatch::make_empty(keyless)}));
  EXPECT_FALSE(missing.has_value());
}

// A key is a column name taken verbatim: "Id" joins the columns named Id, not id.
TEST(MergePlanTest, KeysJoinTheColumnsOfExactlyThatName) {
  auto schema = arrow::Schema::make({arrow::Field("Id", arrow::DataType::int64(), true),
                                     arrow::Field("id", arrow::DataType::int64(), true),
                                     arrow::Field("v", arrow::DataType::int64(), true)});
  // The table will hold (Id 1, id 10, v 0) and (Id 2, id 20, v 0). The two key-like columns have
  // no value in common, so matching through the wrong one changes the outcome.
  auto make = [&](std::vector<int64_t> Id, std::vector<int64_t> id, std::vector<int64_t> v) {
    auto batch = arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from_values(std::span<const int64_t>(Id)),
                 arrow::Int64Array::from_values(std::span<const int64_t>(id)),
                 arrow::Int64Array::from_values(std::span<const int64_t>(v))});
    EXPECT_TRUE(batch.has_value());
    return *batch;
  };
  testing::TestTable t = testing::memory_table("plan_case");
  ASSERT_TRUE(t.append({make({1, 2}, {10, 20}, {0, 0})}).has_value());
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value());
  auto builder = MergeInsertBuilder::try_new(*ds, {"Id"});
  ASSERT_TRUE(builder.has_value());
  // Unmatched source rows are dropped, so the source row with Id 20 must leave no trace. If names
  // were folded to lower case, its 20 could meet the table's id 20 and update a row that should
  // stay as it is.
  builder->when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kDoNothing);
  auto job = builder->try_build();
  ASSERT_TRUE(job.has_value());
  // Fixes the road to the query plan, because how that plan resolves column names is what is
  // tested.
  job->with_strategy(MergeStrategy::kQueryPlan);
  // Id 2 matches (its id differs); Id 20 would match only on id.
  const auto source = make({2, 20}, {99, 1}, {7, 8});
  auto out = job->execute(MergeInsertSource::of(schema, {source}));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stats.num_updated_rows, 1u);
  EXPECT_EQ(out->stats.num_inserted_rows, 0u);
  auto rows = out->new_dataset->read_all({});
  ASSERT_TRUE(rows.has_value());
  int64_t sum = 0;
  const auto& v = rows->column_by_name("v")->as<arrow::Int64Array>();
  const auto& id = rows->column_by_name("id")->as<arrow::Int64Array>();
  // Packs both columns into one number so that row order doesn't matter. The updated row gives 7 *
  // 1000 + 99 = 7099 and the untouched one 0 * 1000 + 10 = 10, together 7109.
  for (int64_t r = 0; r < rows->num_rows(); ++r) sum += v.value(r) * 1000 + id.value(r);
  EXPECT_EQ(sum, 7 * 1000 + 99 + 10);  // rows (Id 1: id 10, v 0) and (Id 2: id 99, v 7)
}

// Only an index answering equality on the key sends the merge through it: a full-text index on
// the key does not, and whichever road is taken the merge gives the same rows.
TEST(MergePlanTest, OnlyAnEqualityIndexOnTheKeyIsJoinedThrough) {
  auto schema = arrow::Schema::make({arrow::Field("k", arrow::DataType::utf8(), true),
                                     arrow::Field("v", arrow::DataType::int64(), true)});
  auto make = [&](const std::string& keys, std::vector<int64_t> v) {
    return *arrow::RecordBatch::make(
        schema, {arrow::testing::json_array(arrow::DataType::utf8(), keys),
                 arrow::Int64Array::from_values(std::span<const int64_t>(v))});
  };
  struct Case {
    std::string name;
    std::optional<IndexType> index;
    bool through_index;
  };
  const Case cases[] = {
      {"no index", std::nullopt, false},
      {"full-text", IndexType::kInverted, false},
      {"btree", IndexType::kBTree, true},
      {"bitmap", IndexType::kBitmap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a table of its own, as an index made for one case would otherwise be found by
    // the next.
    testing::TestTable t = testing::memory_table("plan_key_index_" + c.name);
    ASSERT_TRUE(t.append({make(R"(["a b", "b", "c"])", {0, 0, 0})}).has_value());
    auto ds = t.open();
    ASSERT_TRUE(ds.has_value());
    // Creating an index produces a new version of the dataset. The merge has to start from the
    // builder's dataset, because the one opened before knows nothing of the index.
    if (c.index) {
      std::shared_ptr<IndexParams> params;
      if (*c.index == IndexType::kInverted) {
        params = std::make_shared<InvertedIndexParameters>();
      } else {
        params = std::make_shared<ScalarIndexParameters>(
            *ScalarIndexParameters::for_builtin(*c.index));
      }
      CreateIndexBuilder builder(*ds, {"k"}, *c.index, params);
      ASSERT_TRUE(builder.execute().has_value());
      ds = builder.dataset;
    }
    auto builder = MergeInsertBuilder::try_new(*ds, {"k"});
    ASSERT_TRUE(builder.has_value());
    builder->when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kInsertAll);
    auto job = builder->try_build();
    ASSERT_TRUE(job.has_value());
    // Repeats the key and the matched action of the job, so that the two decision functions can be
    // asked directly before the job runs.
    MergeInsertParams p;
    p.on = {"k"};
    p.when_matched = WhenMatched::update_all();
    // Two keys against a table of three rows. One key per 256 rows would allow none (3 / 256 = 0),
    // but up to 1,024 keys are always allowed, so size never decides here and the answer depends
    // on the kind of index alone.
    auto through = joins_through_key_index(**ds, p, 2);
    ASSERT_TRUE(through.has_value()) << through.error().to_string();
    EXPECT_EQ(*through, c.through_index);
    // A source of unknown size takes the query unless such an index stands in the way.
    auto planned = can_use_merge_plan(**ds, p, *schema, std::nullopt);
    ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
    EXPECT_EQ(*planned, !c.through_index);
    // "a" is a token of the row "a b", not its key: it is a new row.
    auto out = job->execute(MergeInsertSource::of(schema, {make(R"(["b", "a"])", {7, 8})}));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->stats.num_updated_rows, 1u);
    EXPECT_EQ(out->stats.num_inserted_rows, 1u);
    auto rows = out->new_dataset->read_all({});
    ASSERT_TRUE(rows.has_value());
    // Collected by key because the order of the rows may differ between the two roads. A map would
    // hide a key stored twice, which is why the counts of one update and one insert are checked
    // first.
    std::map<std::string, int64_t> got;
    const auto& k = rows->column_by_name("k")->as<arrow::StringArray>();
    const auto& v = rows->column_by_name("v")->as<arrow::Int64Array>();
    for (int64_t r = 0; r < rows->num_rows(); ++r) got[std::string(k.value(r))] = v.value(r);
    EXPECT_EQ(got, (std::map<std::string, int64_t>{{"a b", 0}, {"b", 7}, {"c", 0}, {"a", 8}}));
  }
}

// The hash join of a plan, found below its write node.
const query::exec::HashJoinExec* join_of(const query::exec::ExecutionPlan& plan) {
  // Searches depth first, starting with the node itself, and returns the first join met or null
  // when there is none. The pointer is borrowed from the plan and must not be used after the plan
  // is gone.
  if (const auto* join = dynamic_cast<const query::exec::HashJoinExec*>(&plan)) return join;
  for (const auto& child : plan.children()) {
    if (const auto* join = join_of(*child)) return join;
  }
  return nullptr;
}

// Takes the staged merge by value, so the affected rows that the builder points to live until the
// commit has finished. The transaction must be present, as it is moved out without a check.
// Callers move their staged merge in, so they read or copy its statistics beforehand.
Result<std::shared_ptr<Dataset>> commit_staged(const std::shared_ptr<Dataset>& ds,
                                               merge_detail::StagedMerge staged) {
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(ds)};
  builder.affected_rows = &staged.affected_rows;
  return std::move(builder).execute(std::move(*staged.transaction));
}

// The full-schema node records each joined row's action as it comes: a deletion and an update
// of one target row are both recorded (only a second update is ambiguous), an update without a
// target row is written as a new row and counted as updated, and a deletion without one does
// nothing. With stable row ids too.
TEST(MergePlanTest, WriteNodeRecordsEveryRowsAction) {
  struct Joined {
    Row data;
    std::optional<int64_t> target;  // the key of the matched target row
    MergeAction action;
  };
  struct ActionCase {
    std::string name;
    std::vector<Joined> rows;
    uint64_t updated, deleted;
    std::vector<std::string> gone, added;  // rows of the table, as engine_rows writes them
  };
  // Each joined row is handled by itself. In the first case the deletion removes `0|0|t0` and the
  // update writes `0|100|u`, giving one of each, and the second case shows that the reverse order
  // counts the same. In the third the update with no target adds key 500, the deletion of 501
  // finds nothing to delete, and key 6 keeps its old row despite the new values beside it.
  const std::vector<ActionCase> cases = {
      {"delete then update",
       {{{0, 100, "u"}, 0, MergeAction::kDelete}, {{0, 100, "u"}, 0, MergeAction::kUpdate}},
       1,
       1,
       {"0|0|t0"},
       {"0|100|u"}},
      {"update then delete",
       {{{2, 100, "u"}, 2, MergeAction::kUpdate}, {{2, 100, "u"}, 2, MergeAction::kDelete}},
       1,
       1,
       {"2|1|t2"},
       {"2|100|u"}},
      {"no target row",
       {{{500, 5, "n"}, std::nullopt, MergeAction::kUpdate},
        {{501, 6, "d"}, std::nullopt, MergeAction::kDelete},
        {{6, 9, "x"}, 6, MergeAction::kNothing}},
       1,
       0,
       {},
       {"500|5|n"}},
  };
  for (const bool stable : {false, true}) {
    const Layout l = plain_layout(stable);
    int n = 0;
    for (const ActionCase& c : cases) {
      SCOPED_TRACE(fmt::format("{} stable {}", c.name, stable));
      auto ds = make_target(l, fmt::format("memory:///row_actions_{}_{}", stable, n++));
      // Addresses and ids are read from the table instead of being assumed. With stable row ids
      // the two need not be equal, and the node uses the address to delete a row and the id to
      // carry it over to the new one.
      scan::ScanRequest req;
      req.with_row_id = true;
      req.with_row_address = true;
      auto all = scan::scan_all(ds, req);
      ASSERT_TRUE(all.has_value()) << all.error().to_string();
      std::map<int64_t, std::pair<uint64_t, uint64_t>> target;  // key -> (address, id)
      const auto& keys = all->column_by_name("k")->as<arrow::Int64Array>();
      for (int64_t i = 0; i < all->num_rows(); ++i) {
        // Rows with a null key can't be looked up by key, and no case targets one.
        if (keys.is_null(i)) continue;
        target[keys.value(i)] = {all->column_by_name("_rowaddr")->as<arrow::UInt64Array>().value(i),
                                 all->column_by_name("_rowid")->as<arrow::UInt64Array>().value(i)};
      }
      std::vector<Row> data;
      std::vector<std::optional<uint64_t>> addrs, ids;
      std::vector<uint8_t> codes;
      // The four vectors grow together, so index i describes the same joined row in each. A row
      // without a target gets a null address and a null id, just as an outer join leaves them. A
      // target key the table lacks would throw at the lookup, so a mistyped case can't pass
      // unnoticed.
      for (const Joined& j : c.rows) {
        data.push_back(j.data);
        addrs.push_back(j.target ? std::optional(target.at(*j.target).first) : std::nullopt);
        ids.push_back(j.target ? std::optional(target.at(*j.target).second) : std::nullopt);
        codes.push_back(static_cast<uint8_t>(j.action));
      }
      auto node = std::make_shared<FullSchemaMergeInsertExec>(
          joined_input(batch_of(l, data, true), arrow::UInt64Array::from(addrs),
                       arrow::UInt64Array::from(ids), arrow::UInt8Array::from_values(codes)),
          ds,
          params_of(l, WhenMatched::update_all(), true, WhenNotMatchedBySource::keep()));
      auto staged = run_merge_insert_plan(node);
      ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
      EXPECT_EQ(staged->stats.num_updated_rows, c.updated);
      EXPECT_EQ(staged->stats.num_deleted_rows, c.deleted);
      // The update without a target row writes a new row but counts as an update, since the
      // counters follow the action code and not the presence of a target.
      EXPECT_EQ(staged->stats.num_inserted_rows, 0u);
      // The expected table is the one before the merge, minus `gone`, plus `added`. Erasing must
      // remove exactly one entry, which proves that the row was there and wasn't duplicated. The
      // list is sorted again because the comparison is by position.
      std::vector<std::string> expected = engine_rows(l, ds);
      for (const auto& g : c.gone) {
        ASSERT_EQ(std::erase(expected, g), 1u) << g;
      }
      expected.insert(expected.end(), c.added.begin(), c.added.end());
      std::sort(expected.begin(), expected.end());
      auto committed = commit_staged(ds, std::move(*staged));
      ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
      EXPECT_EQ(engine_rows(l, *committed), expected);
      if (stable) {
        // The updated row keeps its target row's id; the row without one is given a new id.
        auto after = scan::scan_all(*committed, req);
        ASSERT_TRUE(after.has_value()) << after.error().to_string();
        // Inserting each id into a set fails on a repeat, so an updated row that kept its id next
        // to a surviving old copy would be caught here.
        std::set<uint64_t> seen;
        const auto& after_ids = after->column_by_name("_rowid")->as<arrow::UInt64Array>();
        for (int64_t i = 0; i < after->num_rows(); ++i) {
          EXPECT_TRUE(seen.insert(after_ids.value(i)).second) << after_ids.value(i);
        }
        const auto& after_keys = after->column_by_name("k")->as<arrow::Int64Array>();
        for (int64_t i = 0; i < after->num_rows(); ++i) {
          // Key 500 wasn't in the table before and has no earlier id to compare, so it is skipped
          // along with null keys. Every other row, touched or not, must have the id it started
          // with.
          if (after_keys.is_null(i) || !target.contains(after_keys.value(i))) continue;
          EXPECT_EQ(after_ids.value(i), target.at(after_keys.value(i)).second)
              << after_keys.value(i);
        }
      }
    }
  }
}

// The delete-only node's metrics count every joined row that deletes; the merge's outcome
// counts each deleted target row once. A deletion without a target row is passed over.
TEST(MergePlanTest, DeleteOnlyNodeCountsJoinedRowsAndDeletedRows) {
  const Layout l = plain_layout();
  auto ds = make_target(l, "memory:///delete_only_counts");
  // Address 0 holds key 0, matched by two source rows; key 500 matches nothing.
  const std::vector<std::optional<uint64_t>> target = {0, 0, std::nullopt};
  // All three rows carry code 3, a deletion, but the third has a null address.
  auto node = std::make_shared<DeleteOnlyMergeInsertExec>(
      joined_input(batch_of(l, {{0, 1, "a"}, {0, 2, "b"}, {500, 3, "c"}}, true),
                   arrow::UInt64Array::from(target), arrow::UInt64Array::from(target),
                   arrow::UInt8Array::from_values(std::vector<uint8_t>(3, 3))),
      ds, params_of(l, WhenMatched::remove(), false, WhenNotMatchedBySource::keep()));
  auto staged = run_merge_insert_plan(node);
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  // Two joined rows hit address 0. The set of deleted addresses holds it once, so the merge
  // reports 1, while the metric is raised for each joined row with a target and reaches 2. The row
  // for key 500 appears in neither.
  EXPECT_EQ(staged->stats.num_deleted_rows, 1u);
  EXPECT_EQ(node->metrics()->sum_by_name("num_deleted_rows"), std::optional<int64_t>(2));
  auto committed = commit_staged(ds, std::move(*staged));
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  std::vector<std::string> expected = engine_rows(l, ds);
  std::erase(expected, "0|0|t0");
  EXPECT_EQ(engine_rows(l, *committed), expected);
}

// The write node decides and counts its rows batch by batch as the writer pulls them through
// the join: when the source is asked for a batch, the node's counters already hold the rows of
// every batch before it. Afterwards its metrics hold the six counters of partition 0, equal to
// the merge's statistics, next to the baseline metrics.
TEST(MergePlanTest, WriteNodeCountsRowsAsTheyStream) {
  for (const bool stable : {false, true}) {
    SCOPED_TRACE(stable);
    const Layout l = plain_layout(stable);
    auto ds = make_target(l, fmt::format("memory:///streaming_{}", stable));
    // The source has to exist before the plan, yet it wants to look at the plan's root node. This
    // shared cell breaks the circle: it is null while the plan is built and is filled right after.
    // That works because building a plan never polls the source.
    auto node = std::make_shared<const query::exec::ExecutionPlan*>(nullptr);
    auto counted = std::make_shared<std::vector<int64_t>>();  // when each batch is asked for
    const auto schema = batch_of(l, {}, true).schema();
    auto batches = std::make_shared<int>(0);
    auto source = std::make_unique<query::exec::FunctionStream>(
        schema, [=]() -> query::Result<std::optional<query::exec::RecordBatch>> {
          // Runs inside the write, each time the join asks for more rows, so it sees the counters
          // at that moment. A missing counter adds -1, which makes an unregistered metric show up
          // as a negative entry instead of a believable 0.
          const auto metrics = (*node)->metrics();
          counted->push_back(metrics ? metrics->sum_by_name("num_inserted_rows").value_or(-1) +
                                           metrics->sum_by_name("num_updated_rows").value_or(-1)
                                     : -1);
          // The fifth poll ends the stream, after its reading has been recorded, so four batches
          // give five readings.
          if (*batches == 4) return std::optional<query::exec::RecordBatch>();
          // Three new keys and two of the table's keys per batch.
          const int64_t b = (*batches)++;
          // Batch 0 holds the new keys 1000 to 1002 and the table's keys 0 and 2; batch 3 holds
          // 1009 to 1011 and 12 and 14. No key comes twice across the batches, so neither an
          // ambiguous insert nor an ambiguous update can stop the merge.
          return std::optional(batch_of(
              l, {{1000 + 3 * b, 1, "a"}, {1001 + 3 * b, 2, "b"}, {1002 + 3 * b, 3, "c"},
                  {4 * b, 4, "d"}, {4 * b + 2, 5, "e"}},
              true));
        });
    auto plan = create_merge_insert_plan(
        ds, params_of(l, WhenMatched::update_all(), true, WhenNotMatchedBySource::keep()),
        std::move(source));
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    *node = plan->get();
    if (!stable) {
      // The node's stream: one batch without rows or columns once the write is done, then the end.
      auto direct = create_merge_insert_plan(
          make_target(l, "memory:///streaming_items"),
          params_of(l, WhenMatched::update_all(), true, WhenNotMatchedBySource::keep()),
          source_stream(l));
      ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
      auto items = (*direct)->execute(0, query::exec::TaskContext::make_default());
      ASSERT_TRUE(items.has_value());
      auto all = query::exec::collect_stream(**items);
      ASSERT_TRUE(all.has_value()) << all.error().to_string();
      ASSERT_EQ(all->size(), 1u);
      EXPECT_EQ((*all)[0].num_rows(), 0);
      EXPECT_EQ((*all)[0].num_columns(), 0);
    }
    auto staged = run_merge_insert_plan(*plan);
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    // Every batch adds 3 inserts and 2 updates, so the readings rise by 5: 0 before the first
    // batch and 20 at the end. A write that collected its input first would read 0 each time, and
    // one that counted a batch late would lag by 5.
    EXPECT_EQ(*counted, (std::vector<int64_t>{0, 5, 10, 15, 20}));
    EXPECT_EQ(staged->stats.num_inserted_rows, 12u);
    EXPECT_EQ(staged->stats.num_updated_rows, 8u);

    const auto metrics = (*plan)->metrics();
    ASSERT_TRUE(metrics.has_value());
    std::map<std::string, int64_t> counters;
    // Gathers the merge's own named counters. The map is compared as a whole below, so an
    // additional named counter or a missing one fails the test; the baseline metrics are not in it
    // and are checked through `output_rows`.
    for (const auto& m : metrics->iter()) {
      if (m->is_named()) {
        EXPECT_EQ(m->partition(), std::optional<int>(0)) << m->name();
        counters[m->name()] = m->value();
      }
    }
    // A reference into the staged merge, so it is used before the commit below moves that merge
    // away.
    const MergeStats& st = staged->stats;
    EXPECT_EQ(counters, (std::map<std::string, int64_t>{
                            {"num_inserted_rows", 12},
                            {"num_updated_rows", 8},
                            {"num_deleted_rows", 0},
                            {"bytes_written", static_cast<int64_t>(st.bytes_written)},
                            {"num_files_written", static_cast<int64_t>(st.num_files_written)},
                            {"num_skipped_duplicates", 0}}));
    EXPECT_GT(st.bytes_written, 0u);
    EXPECT_TRUE(metrics->sum_by_name("output_rows").has_value());
    auto committed = commit_staged(ds, std::move(*staged));
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    // The 8 updates replace rows one for one, so the table grows by the 12 inserted rows and
    // nothing else.
    EXPECT_EQ(engine_rows(l, *committed).size(), engine_rows(l, ds).size() + 12);
  }
  // The delete-only node counts its deletions the same way.
  const Layout l = plain_layout();
  auto plan = create_merge_insert_plan(
      make_target(l, "memory:///streaming_deletes"),
      params_of(l, WhenMatched::remove(), false, WhenNotMatchedBySource::keep()),
      source_stream(l));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  ASSERT_EQ((*plan)->name(), "DeleteOnlyMergeInsertExec");
  auto staged = run_merge_insert_plan(*plan);
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  EXPECT_GT(staged->stats.num_deleted_rows, 0u);
  // The metric counts joined rows and the statistics count deleted target rows. They agree here
  // because no two rows of this source share a key, so no target row is hit twice.
  EXPECT_EQ((*plan)->metrics()->sum_by_name("num_deleted_rows"),
            static_cast<int64_t>(staged->stats.num_deleted_rows));
}

// Whichever side of the join is hashed, a merge leaves the same rows and counts, or fails with
// the same error: for every merge the plan serves, with unique source keys, with repeated keys
// kept first-seen, and with one repeated key that fails the merge. A plan made from a stream of
// unknown length hashes the table, whose size it knows.
TEST(MergePlanTest, EitherBuildSideGivesTheSameMerge) {
  for (const bool stable : {false, true}) {
    const Layout l = plain_layout(stable);
    // Adds two keys that come twice and a second null key. Under first-seen the repeats of 0 and
    // 87 are dropped, but a null key equals no other key, so both null rows stay. That is why
    // first_rows below is the plain source plus the extra null row.
    std::vector<Row> repeated = source_rows();
    repeated.insert(repeated.begin() + 3, Row{0, 12, "again0"});  // matched, after its first
    repeated.push_back({87, 11, "again87"});                      // not matched
    repeated.push_back({std::nullopt, 9, "null again"});
    std::vector<Row> first_rows = source_rows();
    first_rows.push_back({std::nullopt, 9, "null again"});
    // Key 87 isn't in the table, so its repeat matters just to a merge that inserts: two source
    // rows would then add the same new key. A merge without inserts ignores both, and the plain
    // source rows still describe what is applied.
    std::vector<Row> one_repeat = source_rows();
    one_repeat.push_back({87, 11, "again87"});
    struct SourceCase {
      std::string name;
      std::vector<Row> rows;
      SourceDedupeBehavior dedupe;
      std::vector<Row> applied;  // the rows SQLite applies
      std::string insert_error;  // of a merge that inserts them
    };
    const std::vector<SourceCase> sources = {
        {"unique", source_rows(), SourceDedupeBehavior::kFail, source_rows(), ""},
        {"first-seen", repeated, SourceDedupeBehavior::kFirstSeen, first_rows, ""},
        {"repeat fails", one_repeat, SourceDedupeBehavior::kFail, source_rows(),
         "Ambiguous merge inserts are prohibited: multiple source rows insert the same new key "
         "on (k = 87)."},
    };
    int n = 0;
    for (const Case& c : all_cases()) {
      if (c.matched == WhenMatched::Kind::kDoNothing) continue;  // the plan does not serve it
      for (const SourceCase& s : sources) {
        const Expected e = sqlite_merge(target_rows(false), s.applied, c, false);
        // The merge fails either because SQLite's does, on a match that is forbidden, or because
        // it inserts from the source with the repeated key. SQLite is given the rows without the
        // repeat, so the second reason has to be added by hand.
        const bool fails = e.fails || (c.insert && !s.insert_error.empty());
        // These keep the outcome of the run that hashes the table, so the run that hashes the
        // source can be compared with it directly and not just with SQLite.
        std::optional<std::string> first_error;
        std::optional<MergeStats> first_stats;
        std::optional<std::vector<std::string>> first_rows_out;
        for (const auto build : {MergeJoinBuild::kTarget, MergeJoinBuild::kSource}) {
          SCOPED_TRACE(fmt::format("stable {} {} {} hashing the {}", stable, c.name(), s.name,
                                   build == MergeJoinBuild::kTarget ? "table" : "source"));
          // Each run gets a fresh table because a successful one commits. A second merge into the
          // same table would start from rows the first had already changed.
          auto ds = make_target(l, fmt::format("memory:///either_side_{}", n++));
          auto p = params_of(l, WhenMatched{c.matched, {}}, c.insert, WhenNotMatchedBySource{});
          if (c.matched == WhenMatched::Kind::kUpdateIf) {
            p.when_matched.condition = kUpdateCondition;
          }
          p.delete_not_matched_by_source.kind = c.by_source;
          if (c.by_source == WhenNotMatchedBySource::Kind::kDeleteIf) {
            // The condition belongs to the dataset it is made for, so it is built anew for every
            // table.
            auto cond = delete_if_condition(*ds, kDeleteCondition);
            ASSERT_TRUE(cond.has_value());
            p.delete_not_matched_by_source = *cond;
          }
          p.source_dedupe_behavior = s.dedupe;
          const auto batch = batch_of(l, s.rows, true);
          auto plan = create_merge_insert_plan(
              ds, p, query::exec::MemoryStream::make(batch.schema(), {batch}), build);
          ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
          const auto* join = join_of(**plan);
          ASSERT_NE(join, nullptr);
          // The hashed side is the join's left one; the table is read by its scan node.
          const std::string hashed =
              query::exec::display_plan(*join->left(), query::exec::DisplayFormatType::kDefault);
          EXPECT_EQ(hashed.find("Torvo") != std::string::npos, build == MergeJoinBuild::kTarget)
              << hashed;
          auto staged = run_merge_insert_plan(*plan);
          if (fails) {
            ASSERT_FALSE(staged.has_value());
            const std::string error = staged.error().to_string();
            // When a forbidden match and a repeated insert key occur in the same merge, the match
            // is the error expected, whichever side is hashed.
            EXPECT_THAT(error, HasSubstr(e.fails ? "Merge insert failed: found matching row"
                                                 : s.insert_error));
            // A merge that fails on a match names a matched row first in the joined rows' order;
            // every other failure is the same whichever side is hashed.
            if (!e.fails) {
              if (first_error) {
                EXPECT_EQ(error, *first_error);
              }
              first_error = error;
            }
            continue;
          }
          ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
          // Copied, not referenced, because the commit moves the staged merge away while the
          // counts are compared after it.
          const MergeStats stats = staged->stats;
          auto committed = commit_staged(ds, std::move(*staged));
          ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
          const std::vector<std::string> rows = engine_rows(l, *committed);
          // Only each key's first row acts, as in SQLite's merge of the deduplicated source.
          EXPECT_EQ(rows, e.rows);
          EXPECT_EQ(stats.num_inserted_rows, e.inserted);
          EXPECT_EQ(stats.num_updated_rows, e.updated);
          EXPECT_EQ(stats.num_deleted_rows, e.deleted);
          if (first_rows_out) {
            EXPECT_EQ(rows, *first_rows_out);
          }
          first_rows_out = rows;
          EXPECT_EQ(stats.num_skipped_duplicates,
                    s.dedupe == SourceDedupeBehavior::kFail ? 0u : 2u);  // again0 and again87
          // On the first pass there is nothing to compare with and the counts are just stored.
          // Bytes and files written are left out of the comparison, since row order may change how
          // the files come out.
          if (first_stats) {
            EXPECT_EQ(stats.num_inserted_rows, first_stats->num_inserted_rows);
            EXPECT_EQ(stats.num_updated_rows, first_stats->num_updated_rows);
            EXPECT_EQ(stats.num_deleted_rows, first_stats->num_deleted_rows);
            EXPECT_EQ(stats.num_skipped_duplicates, first_stats->num_skipped_duplicates);
          }
          first_stats = stats;
        }
      }
    }
  }
  // A stream of unknown length: the table is hashed.
  const Layout l = plain_layout();
  // No build side is passed here, so the plan takes the default, the table. Its scan must then
  // appear under the join's left input, as in the loop above.
  auto ds = make_target(l, "memory:///either_side_stream");
  auto plan = create_merge_insert_plan(
      ds, params_of(l, WhenMatched::update_all(), true, WhenNotMatchedBySource::keep()),
      source_stream(l));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  ASSERT_NE(join_of(**plan), nullptr);
  EXPECT_THAT(
      query::exec::display_plan(*join_of(**plan)->left(), query::exec::DisplayFormatType::kDefault),
      HasSubstr("Torvo"));
}

}  // namespace
}  // namespace torvo
