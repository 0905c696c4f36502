// Filtered answers of tables whose scalar indexes went through row changes, compaction, index
// optimization and schema changes: every count must be the one a plain scan gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using arrow::DataType;

// uid, k, a, f, s, b: all nullable.
struct Row {
  std::optional<int64_t> uid, k, a;
  std::optional<double> f;
  std::optional<std::string> s;
  std::optional<bool> b;
};

arrow::RecordBatch batch_of(const std::vector<Row>& rows) {
  std::vector<std::optional<int64_t>> uid, k, a;
  std::vector<std::optional<double>> f;
  std::vector<std::optional<std::string_view>> s;
  std::vector<std::optional<bool>> b;
  for (const auto& r : rows) {
    uid.push_back(r.uid);
    k.push_back(r.k);
    a.push_back(r.a);
    f.push_back(r.f);
    s.push_back(r.s);
    b.push_back(r.b);
  }
  auto schema = arrow::Schema::make(
      {arrow::Field("uid", DataType::int64(), true), arrow::Field("k", DataType::int64(), true),
       arrow::Field("a", DataType::int64(), true), arrow::Field("f", DataType::float64(), true),
       arrow::Field("s", DataType::utf8(), true), arrow::Field("b", DataType::boolean(), true)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from(uid), arrow::Int64Array::from(k),
               arrow::Int64Array::from(a), arrow::Float64Array::from(f),
               arrow::StringArray::from(s), arrow::BooleanArray::from(b)});
}

class IndexMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("torvodb_index_maintenance");
    db = testing::connect_to(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void add(NativeTable& table, const std::vector<Row>& rows) {
    AddRequest request;
    request.data = std::make_shared<BatchListSource>(std::vector{batch_of(rows)});
    auto added = table.add(std::move(request));
    ASSERT_TRUE(added) << added.error().to_string();
  }
  void index(NativeTable& table, const std::string& column, IndexKind::Kind kind) {
    CreateIndexRequest request;
    request.index.kind = kind;
    request.columns = {column};
    auto made = table.create_index(request);
    ASSERT_TRUE(made) << made.error().to_string();
  }
  void optimize(NativeTable& table, OptimizeRequest request = {}) {
    auto done = table.optimize(std::move(request));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  static uint64_t count(const NativeTable& table, const std::string& filter) {
    auto n = table.count_rows(filter);
    EXPECT_TRUE(n) << filter << ": " << n.error().to_string();
    return n ? *n : ~uint64_t{0};
  }

  // A table of `rows`, created with stable row ids or not.
  std::shared_ptr<NativeTable> table_of(const std::string& name, const std::vector<Row>& rows,
                                        bool stable_row_ids) {
    TableCreationRequest create;
    create.name = name;
    create.data = std::make_shared<BatchListSource>(std::vector{batch_of(rows)});
    torvo::WriteParams params;
    params.enable_stable_row_ids = stable_row_ids;
    create.write_params = params;
    auto table = db->create_table(std::move(create));
    EXPECT_TRUE(table) << table.error().to_string();
    return table ? *table : nullptr;
  }

  fs::path dir;
  std::shared_ptr<ListingDatabase> db;
};

// Rows 0..n-1: k = uid % 5, a = uid - 10, b cycling false, true, null; every seventh s null.
std::vector<Row> numbered_rows(int64_t first, int64_t n) {
  static const char* words[] = {"a", "b", "B", "zz", "c"};
  std::vector<Row> rows;
  for (int64_t uid = first; uid < first + n; ++uid) {
    Row r{uid, uid % 5, uid - 10, static_cast<double>(uid) / 2, std::nullopt, std::nullopt};
    if (uid % 7 != 0) r.s = words[uid % 5];
    if (uid % 3 != 2) r.b = uid % 3 == 1;
    rows.push_back(r);
  }
  return rows;
}

// Rows rewritten by an update, then compacted and renamed around a bitmap index: the index must
// not answer for the rewritten rows' old values, with row addresses or stable row ids.
TEST_F(IndexMaintenanceTest, BitmapAfterUpdateCompactionAndRename) {
  const std::vector<Row> rows = {
      {0, 5, 1, 0.5, "a", false}, {1, 6, 2, 1.5, std::nullopt, std::nullopt},
      {2, 7, 3, 2.5, "b", true},  {3, 8, 4, 3.5, "zz", false},
      {4, 9, 5, 4.5, "c", std::nullopt}, {5, 10, 6, 5.5, "d", false},
  };
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
    auto table = table_of(stable ? "stable" : "plain", {rows[0]}, stable);
    for (size_t i = 1; i < rows.size(); ++i) add(*table, {rows[i]});
    index(*table, "b", IndexKind::Kind::kBitmap);
    UpdateRequest update;
    update.filter = "NOT ((s <= 'z' AND uid >= 5))";
    update.assignments = {{"k", "1"}, {"b", "true"}, {"s", "' ' || s"}};
    auto updated = table->update(update);
    ASSERT_TRUE(updated) << updated.error().to_string();
    EXPECT_EQ(updated->num_updated_rows, 5u);
    const std::string filter = "NOT ((b = false OR NOT b))";
    EXPECT_EQ(count(*table, filter), 5u);
    optimize(*table);
    EXPECT_EQ(count(*table, filter), 5u);
    torvo::ColumnAlteration rename;
    rename.path = "f";
    rename.rename = "r1";
    ASSERT_TRUE(table->alter_columns({rename}));
    EXPECT_EQ(count(*table, filter), 5u);
    EXPECT_EQ(count(*table, "b = false"), 1u);
  }
}

// A bitmap index on `a` through added columns, a merge that updates, inserts and deletes, and an
// index optimize: an update filtered on `a` changes only the rows whose `a` matches.
TEST_F(IndexMaintenanceTest, UpdateThroughIndexAfterMergeAndAddedColumns) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
    const std::string name = stable ? "stable" : "plain";
    auto indexed = table_of(name, numbered_rows(0, 30), stable);
    auto plain = table_of(name + "_twin", numbered_rows(0, 30), stable);
    index(*indexed, "a", IndexKind::Kind::kBitmap);
    for (auto* t : {indexed.get(), plain.get()}) {
      ASSERT_TRUE(t->add_columns({{"c1", "s || 'a\u00e9'"}}));
      // Source: uids 10..39 with a moved, so matched rows change their `a` and new rows arrive.
      auto source_rows = numbered_rows(10, 30);
      for (auto& r : source_rows) r.a = *r.a % 2 == 0 ? std::optional<int64_t>(-11) : *r.a + 20;
      auto source = batch_of(source_rows);
      MergeInsertRequest merge{.on = {"uid"},
                               .when_matched_update_all = true,
                               .when_not_matched_insert_all = true,
                               .when_not_matched_by_source_delete = true};
      auto with_c1 = arrow::Schema::make([&] {
        auto fields = source.schema()->fields();
        fields.emplace_back("c1", DataType::utf8(), true);
        return fields;
      }());
      std::vector<std::optional<std::string_view>> c1(source_rows.size(), "x");
      auto columns = source.columns();
      columns.push_back(arrow::StringArray::from(c1));
      auto full = arrow::RecordBatch::make(with_c1, columns);
      ASSERT_TRUE(full) << full.error().to_string();
      auto merged = t->merge_insert(merge, std::make_shared<BatchListSource>(std::vector{*full}));
      ASSERT_TRUE(merged) << merged.error().to_string();
      ASSERT_TRUE(t->add_columns({{"c2", "'\u00fc1' || c1"}}));
    }
    OptimizeRequest request;
    request.kind = OptimizeRequest::Index{};
    optimize(*indexed, request);
    for (const std::string filter :
         {"NOT (a NOT IN (20, -343858))", "a = -11", "a IN (39, 45)", "a >= -53", "a IS NULL"}) {
      EXPECT_EQ(count(*indexed, filter), count(*plain, filter)) << filter;
      UpdateRequest update;
      update.filter = filter;
      update.assignments = {{"c2", "'\u00e9'"}};
      auto a = indexed->update(update);
      auto b = plain->update(update);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->num_updated_rows, b->num_updated_rows) << filter;
      EXPECT_EQ(count(*indexed, "c2 = '\u00e9'"), count(*plain, "c2 = '\u00e9'")) << filter;
    }
  }
}

// An update rewrites rows into a new fragment; with stable row ids they keep their ids. Folding
// that fragment into the index must not keep the rows' old values beside the new ones. Each
// filtered count is checked against a twin table without the index.
TEST_F(IndexMaintenanceTest, IndexOptimizeAfterUpdateKeepsNoOldValues) {
  const std::vector<std::string> filters = {"b = true", "b = false", "b IS NULL",
                                            "NOT ((b = false OR NOT b))", "a >= -3",
                                            "a BETWEEN -4 AND 31", "a IN (20, -5, 7)"};
  struct Case {
    IndexKind::Kind kind;
    std::string column;
    bool stable_row_ids;
    std::vector<std::pair<std::string, std::string>> set;
  };
  const std::vector<Case> cases = {
      {IndexKind::Kind::kBTree, "b", true, {{"b", "NOT b"}}},
      {IndexKind::Kind::kBitmap, "b", true, {{"b", "NOT b"}, {"k", "1"}}},
      {IndexKind::Kind::kBTree, "a", true, {{"a", "a + 30"}}},
      {IndexKind::Kind::kBitmap, "a", true, {{"a", "-a"}}},
      {IndexKind::Kind::kBTree, "b", false, {{"b", "NOT b"}}},
      {IndexKind::Kind::kBitmap, "a", false, {{"a", "-a"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + (c.stable_row_ids ? " stable row ids" : " row addresses") + " #" +
                 std::to_string(n));
    const std::string name = "t" + std::to_string(n++);
    auto indexed = table_of(name, numbered_rows(0, 40), c.stable_row_ids);
    auto plain = table_of(name + "_plain", numbered_rows(0, 40), c.stable_row_ids);
    index(*indexed, c.column, c.kind);
    for (auto* t : {indexed.get(), plain.get()}) {
      add(*t, numbered_rows(40, 20));
      UpdateRequest update;
      update.filter = "uid < 30 AND uid % 2 = 0";
      update.assignments = c.set;
      auto updated = t->update(update);
      ASSERT_TRUE(updated) << updated.error().to_string();
      EXPECT_EQ(updated->num_updated_rows, 15u);
    }
    for (const auto& f : filters) EXPECT_EQ(count(*indexed, f), count(*plain, f)) << f;
    OptimizeRequest request;
    request.kind = OptimizeRequest::Index{};
    optimize(*indexed, request);
    for (const auto& f : filters) EXPECT_EQ(count(*indexed, f), count(*plain, f)) << f;
    optimize(*indexed);
    optimize(*plain);
    for (const auto& f : filters) EXPECT_EQ(count(*indexed, f), count(*plain, f)) << f;
  }
}

// An update moves a row out of the indexed fragment, a compaction that leaves the index remap to
// the fragment-reuse entry joins both fragments, and the index is brought up to date; then a
// merge of some columns rewrites the moved row's `b` in place, a delete takes the other row (the
// one the merge's source does not match: a merge of some columns cannot delete it itself), and
// the index is brought up to date again.
// The entries the index holds at pre-compaction addresses must be judged by where their rows
// moved. Each filtered count is checked against a twin without the index.
TEST_F(IndexMaintenanceTest, IndexOptimizeAfterDeferredCompactionKeepsNoOldValues) {
  const std::vector<std::string> filters = {"b = true", "b = false", "b IS NULL", "b <> false"};
  const std::vector<Row> rows = {{std::nullopt, -4, -19, std::nullopt, "%", false},
                                 {-8, 0, std::nullopt, 6.0, std::nullopt, true}};
  int n = 0;
  for (auto kind : {IndexKind::Kind::kBitmap, IndexKind::Kind::kBTree}) {
    SCOPED_TRACE(kind == IndexKind::Kind::kBitmap ? "bitmap" : "btree");
    const std::string name = "d" + std::to_string(n++);
    auto indexed = table_of(name, rows, false);
    auto plain = table_of(name + "_plain", rows, false);
    index(*indexed, "b", kind);
    OptimizeRequest merge_index;
    merge_index.kind = OptimizeRequest::Index{};
    for (auto* t : {indexed.get(), plain.get()}) {
      UpdateRequest update;
      update.filter = "s IS NOT NULL";
      update.assignments = {{"uid", "uid + 1"}};
      auto updated = t->update(update);
      ASSERT_TRUE(updated) << updated.error().to_string();
      OptimizeRequest compact;
      OptimizeRequest::Compact settings;
      settings.settings.target_rows = 4;
      settings.settings.defer_index_remap = true;
      compact.kind = settings;
      optimize(*t, compact);
    }
    optimize(*indexed, merge_index);
    for (const auto& f : filters) EXPECT_EQ(count(*indexed, f), count(*plain, f)) << f;
    for (auto* t : {indexed.get(), plain.get()}) {
      MergeInsertRequest merge;
      merge.on = {"a"};
      merge.when_matched_update_all = true;
      merge.when_not_matched_insert_all = true;
      // The source carries only the key and `b`: the matched row's `b` is rewritten in place.
      const auto whole = batch_of({{std::nullopt, -2, -19, std::nullopt, std::nullopt, true}});
      auto source = arrow::RecordBatch::make(
          arrow::Schema::make({whole.schema()->field(2), whole.schema()->field(5)}),
          {whole.column(2), whole.column(5)});
      ASSERT_TRUE(source) << source.error().to_string();
      auto merged =
          t->merge_insert(merge, std::make_shared<BatchListSource>(std::vector{*source}));
      ASSERT_TRUE(merged) << merged.error().to_string();
      auto deleted = t->delete_rows("a IS NULL OR a <> -19");
      ASSERT_TRUE(deleted) << deleted.error().to_string();
      EXPECT_EQ(deleted->num_deleted_rows, 1u);
    }
    optimize(*indexed, merge_index);
    for (const auto& f : filters) EXPECT_EQ(count(*indexed, f), count(*plain, f)) << f;
    EXPECT_EQ(count(*indexed, "b <> false"), 1u);
  }
}

}  // namespace
}  // namespace torvodb
