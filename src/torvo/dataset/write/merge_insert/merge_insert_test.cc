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
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/selection.h"
#include "platform/query/common/scalar_value.h"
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
#include "torvo/dataset/write/merge_insert/merge_plan.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

using ::testing::HasSubstr;

// One row of the test tables: key k (or, with two key columns, k1 = k % 5 and k2 = k / 5 as
// text), value v and label w.
struct Row {
  std::optional<int64_t> k;
  std::optional<int64_t> v;
  std::optional<std::string> w;
};

struct Layout {
  bool two_keys = false;
  bool partial = false;  // the source holds the keys and v only
  bool stable = false;
  bool indexed = false;  // a B-tree on the key: target rows are found through it
  bool legacy = false;   // the table's data files are of the legacy format
  std::string name() const {
    return std::string(two_keys ? "TwoKeys" : "OneKey") + (partial ? "Partial" : "Full") +
           (stable ? "Stable" : "Plain") + (indexed ? "Indexed" : "") + (legacy ? "Legacy" : "");
  }
  std::vector<std::string> keys() const {
    return two_keys ? std::vector<std::string>{"k1", "k2"} : std::vector<std::string>{"k"};
  }
};

arrow::SchemaRef table_schema(const Layout& l, bool primary_key = false) {
  arrow::Metadata pk;
  if (primary_key) pk = {{"torvo-schema:unenforced-primary-key", "true"}};
  std::vector<arrow::Field> fields;
  if (l.two_keys) {
    fields.emplace_back("k1", arrow::DataType::int64(), true);
    fields.emplace_back("k2", arrow::DataType::utf8(), true);
  } else {
    fields.emplace_back("k", arrow::DataType::int64(), !primary_key, pk);
  }
  fields.emplace_back("v", arrow::DataType::int64(), true);
  fields.emplace_back("w", arrow::DataType::utf8(), true);
  return arrow::Schema::make(std::move(fields));
}

arrow::RecordBatch batch_of(const Layout& l, const std::vector<Row>& rows, bool source,
                            bool primary_key = false) {
  std::vector<std::optional<int64_t>> k, k1, v;
  std::vector<std::string> k2_text, w_text;
  std::vector<std::optional<std::string_view>> k2, w;
  k2_text.reserve(rows.size());
  w_text.reserve(rows.size());
  for (const auto& r : rows) {
    k.push_back(r.k);
    k1.push_back(r.k ? std::optional<int64_t>(*r.k % 5) : std::optional<int64_t>(0));
    k2_text.push_back(r.k ? std::to_string(*r.k / 5) : "");
    w_text.push_back(r.w.value_or(""));
    v.push_back(r.v);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    k2.push_back(rows[i].k ? std::optional<std::string_view>(k2_text[i]) : std::nullopt);
    w.push_back(rows[i].w ? std::optional<std::string_view>(w_text[i]) : std::nullopt);
  }
  std::vector<arrow::ArrayRef> columns;
  if (l.two_keys) {
    columns.push_back(arrow::Int64Array::from(k1));
    columns.push_back(arrow::StringArray::from(k2));
  } else {
    columns.push_back(arrow::Int64Array::from(k));
  }
  columns.push_back(arrow::Int64Array::from(v));
  auto schema = table_schema(l, primary_key);
  if (source && l.partial) {
    auto fields = schema->fields();
    fields.pop_back();
    schema = arrow::Schema::make(fields);
  } else {
    columns.push_back(arrow::StringArray::from(w));
  }
  auto batch = arrow::RecordBatch::make(schema, std::move(columns));
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  return *batch;
}

// The target: even keys 0..78 and one null key, values with nulls; the odd keys 1, 5, 9, ...
// are written and deleted again, so the fragments carry deletions.
std::vector<Row> target_rows(bool with_deleted) {
  std::vector<Row> rows;
  for (int64_t k = 0; k < 80; ++k) {
    if (k % 2 == 1 && !(with_deleted && k % 4 == 1)) continue;
    Row r{k, (k * 7) % 13, "t" + std::to_string(k)};
    if (k % 10 == 4) r.v.reset();
    rows.push_back(r);
  }
  rows.push_back(Row{std::nullopt, 3, "tnull"});
  return rows;
}

std::vector<Row> source_rows() {
  std::vector<Row> rows;
  for (int64_t k = 0; k < 90; k += 3) {
    Row r{k, (k * 5) % 13, "s" + std::to_string(k)};
    if (k % 9 == 0) r.v.reset();
    rows.push_back(r);
  }
  rows.push_back(Row{std::nullopt, 1, "snull"});
  return rows;
}

// The rows a layout can store: legacy data files keep no nulls in integer columns, so there
// the null keys go and null values become 0.
std::vector<Row> storable(const Layout& l, std::vector<Row> rows) {
  if (!l.legacy) return rows;
  std::erase_if(rows, [](const Row& r) { return !r.k; });
  for (auto& r : rows) r.v = r.v.value_or(0);
  return rows;
}

// ---- the SQLite side ----

struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() { sqlite3_open(":memory:", &db); }
  ~Sqlite() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n"
        << sql;
  }
  int64_t count(const std::string& sql) {
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << "\n"
        << sql;
    int64_t out = -1;
    if (sqlite3_step(q) == SQLITE_ROW) out = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    return out;
  }
  std::vector<std::string> rows(const std::string& table) {
    std::vector<std::string> out;
    sqlite3_stmt* q = nullptr;
    const std::string sql = "SELECT k, v, w FROM " + table;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK);
    auto text = [&](int c) -> std::string {
      if (sqlite3_column_type(q, c) == SQLITE_NULL) return "N";
      return reinterpret_cast<const char*>(sqlite3_column_text(q, c));
    };
    while (sqlite3_step(q) == SQLITE_ROW) out.push_back(text(0) + "|" + text(1) + "|" + text(2));
    sqlite3_finalize(q);
    std::sort(out.begin(), out.end());
    return out;
  }
  void load(const std::string& table, const std::vector<Row>& rows) {
    exec("CREATE TABLE " + table + "(k INTEGER UNIQUE, v INTEGER, w TEXT)");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES (?, ?, ?)").c_str(), -1, &ins,
                       nullptr);
    for (const auto& r : rows) {
      r.k ? sqlite3_bind_int64(ins, 1, *r.k) : sqlite3_bind_null(ins, 1);
      r.v ? sqlite3_bind_int64(ins, 2, *r.v) : sqlite3_bind_null(ins, 2);
      r.w ? sqlite3_bind_text(ins, 3, r.w->c_str(), -1, SQLITE_TRANSIENT)
          : sqlite3_bind_null(ins, 3);
      EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
  }
};

struct Case {
  WhenMatched::Kind matched;
  bool insert;
  WhenNotMatchedBySource::Kind by_source;
  std::string name() const {
    static const char* m[] = {"UpdateAll", "DoNothing", "UpdateIf", "Fail", "Delete"};
    static const char* b[] = {"Keep", "Delete", "DeleteIf"};
    return fmt::format("{}/{}/{}", m[static_cast<int>(matched)], insert ? "Insert" : "NoInsert",
                       b[static_cast<int>(by_source)]);
  }
};

struct Expected {
  std::vector<std::string> rows;
  uint64_t inserted = 0, updated = 0, deleted = 0;
  bool fails = false;
};

constexpr std::string_view kUpdateCondition = "source.v > target.v";
constexpr std::string_view kDeleteCondition = "v < 6";

// Applies the merge to SQLite tables t (target) and s (source) and returns the table and counts.
Expected sqlite_merge(const std::vector<Row>& target, const std::vector<Row>& source, const Case& c,
                      bool partial) {
  Sqlite db;
  db.load("t", target);
  // The source may repeat a key only in tests that dedupe it first, so no UNIQUE here.
  db.exec("CREATE TABLE s(k INTEGER, v INTEGER, w TEXT)");
  for (const auto& r : source) {
    db.exec(fmt::format("INSERT INTO s VALUES ({}, {}, {})", r.k ? std::to_string(*r.k) : "NULL",
                        r.v ? std::to_string(*r.v) : "NULL",
                        r.w && !partial ? "'" + *r.w + "'" : "NULL"));
  }
  db.exec("CREATE TABLE o AS SELECT * FROM t");
  // Indexes only make the lookups below quick for large tables.
  db.exec("CREATE INDEX s_k ON s(k)");
  db.exec("CREATE INDEX o_k ON o(k)");
  Expected e;
  const std::string matched_source = "EXISTS (SELECT 1 FROM o WHERE o.k = s.k)";
  const std::string matched_target = "EXISTS (SELECT 1 FROM s WHERE s.k = o.k)";
  using MK = WhenMatched::Kind;
  using NK = WhenNotMatchedBySource::Kind;
  if (c.matched == MK::kFail && db.count("SELECT count(*) FROM s WHERE " + matched_source) > 0) {
    e.fails = true;
    return e;
  }
  // Not matched by source: decided on the original rows.
  if (c.by_source != NK::kKeep) {
    std::string where = "NOT EXISTS (SELECT 1 FROM s WHERE s.k = t.k)";
    if (c.by_source == NK::kDeleteIf) where += " AND (" + std::string(kDeleteCondition) + ")";
    e.deleted += static_cast<uint64_t>(db.count("SELECT count(*) FROM t WHERE " + where));
    db.exec("DELETE FROM t WHERE " + where);
  }
  const std::string columns = partial ? "k, v" : "k, v, w";
  const std::string set = partial ? "v = excluded.v" : "v = excluded.v, w = excluded.w";
  const std::string source_rows = c.insert
                                      ? "SELECT " + columns + " FROM s WHERE true"
                                      : "SELECT " + columns + " FROM s WHERE " + matched_source;
  e.inserted =
      c.insert
          ? static_cast<uint64_t>(db.count("SELECT count(*) FROM s WHERE NOT " + matched_source))
          : 0;
  switch (c.matched) {
    case MK::kUpdateAll:
      e.updated = static_cast<uint64_t>(db.count("SELECT count(*) FROM s WHERE " + matched_source));
      db.exec("INSERT INTO t(" + columns + ") " + source_rows + " ON CONFLICT(k) DO UPDATE SET " +
              set);
      break;
    case MK::kUpdateIf:
      e.updated = static_cast<uint64_t>(
          db.count("SELECT count(*) FROM s JOIN o ON o.k = s.k WHERE s.v > o.v"));
      db.exec("INSERT INTO t(" + columns + ") " + source_rows + " ON CONFLICT(k) DO UPDATE SET " +
              set + " WHERE excluded.v > t.v");
      break;
    case MK::kDoNothing:
    case MK::kFail:
      db.exec("INSERT INTO t(" + columns + ") " + source_rows + " ON CONFLICT(k) DO NOTHING");
      break;
    case MK::kDelete:
      e.deleted +=
          static_cast<uint64_t>(db.count("SELECT count(*) FROM o WHERE " + matched_target));
      db.exec("DELETE FROM t WHERE k IN (SELECT k FROM s WHERE k IS NOT NULL)");
      if (c.insert) {
        db.exec("INSERT INTO t(" + columns + ") SELECT " + columns + " FROM s WHERE NOT " +
                matched_source);
      }
      break;
  }
  e.rows = db.rows("t");
  return e;
}

// ---- the engine side ----

std::vector<std::string> engine_rows(const Layout& l, const std::shared_ptr<const Dataset>& ds) {
  auto out = scan::scan_all(ds, {});
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  std::vector<std::string> rows;
  if (!out) return rows;
  auto text_of = [](const arrow::ArrayRef& a, int64_t i) -> std::string {
    if (a->is_null(i)) return "N";
    if (auto s = a->try_as<arrow::StringArray>()) return std::string(s->value(i));
    return std::to_string(a->as<arrow::Int64Array>().value(i));
  };
  for (int64_t i = 0; i < out->num_rows(); ++i) {
    std::string k;
    if (l.two_keys) {
      const auto k2 = out->column_by_name("k2");
      k = k2->is_null(i)
              ? "N"
              : std::to_string(out->column_by_name("k1")->as<arrow::Int64Array>().value(i) +
                               5 * std::stoll(text_of(k2, i)));
    } else {
      k = text_of(out->column_by_name("k"), i);
    }
    rows.push_back(k + "|" + text_of(out->column_by_name("v"), i) + "|" +
                   text_of(out->column_by_name("w"), i));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::shared_ptr<Dataset> make_table(const Layout& l, const std::string& uri,
                                    const std::vector<Row>& rows, uint64_t rows_per_file = 32,
                                    bool primary_key = false) {
  WriteParams p;
  p.mode = WriteMode::kCreate;
  p.max_rows_per_file = rows_per_file;
  p.enable_stable_row_ids = l.stable;
  if (l.legacy) p.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  const auto schema = table_schema(l, primary_key);
  auto ds = InsertBuilder(uri).with_params(p).insert_stream(
      query::exec::MemoryStream::make(schema, {batch_of(l, rows, false, primary_key)}),
      *Schema::try_from_arrow(*schema));
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  return ds ? *ds : nullptr;
}

// The target with its odd keys deleted again (deletion files in the fragments).
std::shared_ptr<Dataset> make_target(const Layout& l, const std::string& uri) {
  auto ds = make_table(l, uri, storable(l, target_rows(true)));
  auto deleted =
      delete_rows(ds, l.two_keys ? "(k1 + 5 * CAST(k2 AS BIGINT)) % 4 = 1" : "k % 4 = 1");
  EXPECT_TRUE(deleted.has_value()) << deleted.error().to_string();
  if (!l.indexed) return deleted->new_dataset;
  CreateIndexBuilder builder(deleted->new_dataset, {"k"}, IndexType::kBTree,
                             std::make_shared<ScalarIndexParameters>(
                                 *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
  auto entry = builder.execute();
  EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
  return builder.dataset;
}

Result<MergeInsertOutcome> engine_merge(const Layout& l, const std::shared_ptr<Dataset>& ds,
                                        const std::vector<Row>& source, const Case& c,
                                        SourceDedupeBehavior dedupe = SourceDedupeBehavior::kFail,
                                        MergeStrategy strategy = MergeStrategy::kChoose) {
  TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(ds, l.keys()));
  WhenMatched matched{c.matched, {}};
  if (c.matched == WhenMatched::Kind::kUpdateIf) matched.condition = kUpdateCondition;
  builder.when_matched(matched)
      .when_not_matched(c.insert ? WhenNotMatched::kInsertAll : WhenNotMatched::kDoNothing)
      .source_dedupe_behavior(dedupe);
  switch (c.by_source) {
    case WhenNotMatchedBySource::Kind::kKeep:
      break;
    case WhenNotMatchedBySource::Kind::kDelete:
      builder.when_not_matched_by_source(WhenNotMatchedBySource::remove());
      break;
    case WhenNotMatchedBySource::Kind::kDeleteIf: {
      TRY_ASSIGN(auto cond, delete_if_condition(*ds, kDeleteCondition));
      builder.when_not_matched_by_source(std::move(cond));
      break;
    }
  }
  TRY_ASSIGN(auto job, builder.try_build());
  job.with_strategy(strategy);
  const auto batch = batch_of(l, source, true);
  const int64_t first = std::min<int64_t>(10, batch.num_rows());
  return job.execute(MergeInsertSource::of(
      batch.schema(), {batch.slice(0, first), batch.slice(first, batch.num_rows() - first)}));
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (int m = 0; m < 5; ++m) {
    for (bool insert : {true, false}) {
      for (int b = 0; b < 3; ++b) {
        Case c{static_cast<WhenMatched::Kind>(m), insert,
               static_cast<WhenNotMatchedBySource::Kind>(b)};
        if (c.matched == WhenMatched::Kind::kDoNothing && !insert &&
            c.by_source == WhenNotMatchedBySource::Kind::kKeep) {
          continue;  // changes nothing: refused by the builder
        }
        out.push_back(c);
      }
    }
  }
  return out;
}

struct MergeDifferentialTest : ::testing::TestWithParam<Layout> {};

// Every combination of the three behaviours against SQLite's UPSERT and DELETE, on every layout
// (one or two key columns, whole rows or the keys and one column, stable row ids or not), run
// as the job chooses, through the direct join, and as a query plan wherever the plan serves the
// merge. A partial source can delete the matched rows only when the merge does nothing else.
// The merge's rows and counts are what SQLite's merge gave.
void expect_merged_like(const Layout& l, const MergeInsertOutcome& out, const Expected& e) {
  EXPECT_EQ(engine_rows(l, out.new_dataset), e.rows);
  EXPECT_EQ(out.stats.num_inserted_rows, e.inserted);
  EXPECT_EQ(out.stats.num_updated_rows, e.updated);
  EXPECT_EQ(out.stats.num_deleted_rows, e.deleted);
}

TEST_P(MergeDifferentialTest, AgreesWithSqlite) {
  const Layout l = GetParam();
  int n = 0;
  int planned = 0;
  for (const Case& c : all_cases())
    for (const MergeStrategy strategy :
         {MergeStrategy::kChoose, MergeStrategy::kDirect, MergeStrategy::kQueryPlan}) {
      SCOPED_TRACE(fmt::format("{} strategy {}", c.name(), static_cast<int>(strategy)));
      const bool delete_only = c.matched == WhenMatched::Kind::kDelete && !c.insert;
      const bool refused =
          l.partial && ((c.matched == WhenMatched::Kind::kDelete && !delete_only) ||
                        c.matched == WhenMatched::Kind::kFail);
      if (strategy == MergeStrategy::kQueryPlan) {
        // The plan serves whole-row sources and delete-only merges, unless the key's index is
        // used instead.
        const bool fits =
            c.matched != WhenMatched::Kind::kDoNothing && (!l.partial || delete_only) && !l.indexed;
        if (!fits) continue;
        ++planned;
      }
      auto ds = make_target(l, fmt::format("memory:///diff_{}_{}", l.name(), n++));
      ASSERT_TRUE(ds);
      const uint64_t before = ds->version();
      auto out =
          engine_merge(l, ds, storable(l, source_rows()), c, SourceDedupeBehavior::kFail, strategy);
      const Expected e =
          sqlite_merge(storable(l, target_rows(false)), storable(l, source_rows()), c, l.partial);
      if (refused || e.fails) {
        ASSERT_FALSE(out.has_value());
        EXPECT_THAT(
            out.error().to_string(),
            HasSubstr(refused ? "only some of the table's columns"
                              : "Merge insert failed: found matching row with key values: "));
        auto latest = ds->checkout_latest();
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ((*latest)->version(), before);
        continue;
      }
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(out->new_dataset->version(), before + 1);
      expect_merged_like(l, *out, e);
      EXPECT_EQ(out->stats.num_attempts, 1u);
      EXPECT_EQ(out->stats.num_skipped_duplicates, 0u);
    }
  if (!l.indexed) {
    EXPECT_GT(planned, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MergeDifferentialTest,
                         ::testing::Values(Layout{false, false, false}, Layout{false, false, true},
                                           Layout{true, false, false}, Layout{true, false, true},
                                           Layout{false, true, false}, Layout{false, true, true},
                                           Layout{true, true, true},
                                           Layout{false, false, true, true},
                                           Layout{false, true, false, true},
                                           Layout{false, true, false, false, true},
                                           Layout{true, true, true, false, true},
                                           Layout{false, false, true, false, true}),
                         [](const auto& info) { return info.param.name(); });

Layout plain_layout(bool stable = false) { return Layout{false, false, stable}; }

uint64_t latest_version(const std::shared_ptr<Dataset>& ds) {
  auto latest = ds->checkout_latest();
  EXPECT_TRUE(latest.has_value());
  return latest ? (*latest)->version() : 0;
}

TEST(MergeInsertBuilderTest, ResolvesKeys) {
  const Layout l = plain_layout();
  auto ds = make_table(l, "memory:///keys", {{1, 1, "a"}});
  auto upper = MergeInsertBuilder::try_new(ds, {"K"});
  ASSERT_TRUE(upper.has_value()) << upper.error().to_string();
  EXPECT_EQ(upper->params().on, std::vector<std::string>{"k"});
  auto missing = MergeInsertBuilder::try_new(ds, {"Nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().to_string(),
              HasSubstr("Merge insert key column 'Nope' does not exist in schema"));
  auto none = MergeInsertBuilder::try_new(ds, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().to_string(), HasSubstr("A merge insert operation requires join keys"));
  // Without inserts or any other change the job would do nothing.
  upper->when_not_matched(WhenNotMatched::kDoNothing);
  auto idle = upper->try_build();
  ASSERT_FALSE(idle.has_value());
  EXPECT_THAT(idle.error().to_string(),
              HasSubstr("The merge insert job is not configured to change the data in any way"));
  upper->when_matched(WhenMatched::fail());
  EXPECT_TRUE(upper->try_build().has_value());

  auto pk = make_table(l, "memory:///keys_pk", {{1, 1, "a"}}, 32, true);
  auto from_pk = MergeInsertBuilder::try_new(pk, {});
  ASSERT_TRUE(from_pk.has_value()) << from_pk.error().to_string();
  EXPECT_EQ(from_pk->params().on, std::vector<std::string>{"k"});
  // A deletion condition is checked when it is made, not when the job runs.
  EXPECT_FALSE(delete_if_condition(*ds, "v <").has_value());
}

TEST(MergeInsertBuilderTest, RefusesKeysInsideStructs) {
  auto schema = arrow::Schema::make({arrow::Field(
      "s", arrow::DataType::struct_({arrow::Field("id", arrow::DataType::int64(), true)}), true)});
  auto child = arrow::Int64Array::from_values(std::vector<int64_t>{1});
  auto column = *arrow::StructArray::make(schema->fields()[0].type().fields(), {child});
  WriteParams p;
  p.mode = WriteMode::kCreate;
  auto ds = InsertBuilder("memory:///nested")
                .with_params(p)
                .insert_stream(query::exec::MemoryStream::make(
                                   schema, {*arrow::RecordBatch::make(schema, {column})}),
                               *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  auto nested = MergeInsertBuilder::try_new(*ds, {"s.id"});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().kind(), TorvoErrorKind::kNotSupported);
}

// More than one write batch of joined rows, updates and inserts interleaved in the source:
// updated rows keep their ids, inserted rows get new ones.
TEST(MergeInsertTest, StableRowIdsAcrossManyBatches) {
  const Layout l = plain_layout(true);
  // The 20,000 source rows outnumber the rows of the smaller table (the plan hashes the table)
  // and not those of the larger one (the plan hashes the source).
  for (const int64_t table_rows : {12000, 40000})
    for (const MergeStrategy strategy : {MergeStrategy::kDirect, MergeStrategy::kQueryPlan}) {
      SCOPED_TRACE(fmt::format("{} rows, strategy {}", table_rows, static_cast<int>(strategy)));
      std::vector<Row> target;
      for (int64_t k = 0; k < table_rows; ++k) target.push_back({k, k, "t"});
      auto ds =
          make_table(l, fmt::format("memory:///many{}_{}", table_rows, static_cast<int>(strategy)),
                     target, 5000);
      auto ids_by_key = [](const std::shared_ptr<const Dataset>& d) {
        scan::ScanRequest r;
        r.columns = {"k", "v"};
        r.with_row_id = true;
        auto out = scan::scan_all(d, r);
        EXPECT_TRUE(out.has_value());
        std::map<int64_t, std::pair<uint64_t, int64_t>> m;
        const auto& k = out->column_by_name("k")->as<arrow::Int64Array>();
        const auto& v = out->column_by_name("v")->as<arrow::Int64Array>();
        const auto& id = out->column_by_name("_rowid")->as<arrow::UInt64Array>();
        for (int64_t i = 0; i < out->num_rows(); ++i) m[k.value(i)] = {id.value(i), v.value(i)};
        return m;
      };
      const auto before = ids_by_key(ds);
      std::vector<Row> source;
      for (int64_t i = 0; i < 10000; ++i) {
        source.push_back({i * 2, -i, "s"});         // even keys below 20000: half match
        source.push_back({100000 + i, -i, "new"});  // never matched
      }
      auto builder = MergeInsertBuilder::try_new(ds, {"k"});
      ASSERT_TRUE(builder.has_value());
      builder->when_matched(WhenMatched::update_all());
      auto job = builder->try_build();
      ASSERT_TRUE(job.has_value());
      job->with_strategy(strategy);
      const auto batch = batch_of(l, source, true);
      auto out = job->execute(MergeInsertSource::of(batch.schema(), {batch}));
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      // The even keys below both 20,000 and the table's size match.
      const auto updated = static_cast<uint64_t>(std::min<int64_t>(table_rows, 20000) / 2);
      EXPECT_EQ(out->stats.num_updated_rows, updated);
      EXPECT_EQ(out->stats.num_inserted_rows, 20000u - updated);
      const auto after = ids_by_key(out->new_dataset);
      ASSERT_EQ(after.size(), static_cast<size_t>(table_rows) + 20000u - updated);
      uint64_t max_before = 0;
      for (const auto& [k, e] : before) max_before = std::max(max_before, e.first);
      std::set<uint64_t> fresh;
      for (const auto& [k, e] : after) {
        if (k < table_rows) {
          EXPECT_EQ(e.first, before.at(k).first) << "key " << k;
          EXPECT_EQ(e.second, k % 2 == 0 && k < 20000 ? -(k / 2) : k) << "key " << k;
        } else {
          EXPECT_GT(e.first, max_before) << "key " << k;
          EXPECT_TRUE(fresh.insert(e.first).second) << "row id " << e.first << " twice";
        }
      }
    }
}

// A source larger than the table, and a large source into an empty table, agree with SQLite
// in every combination, as the job chooses to run them; inserted rows get distinct row ids.
TEST(MergeInsertTest, SourcesLargerThanTheTable) {
  std::vector<Row> few;
  for (const Row& r : target_rows(false)) {
    if (!r.k || *r.k < 14) few.push_back(r);
  }
  std::vector<Row> many;
  for (int64_t k = 0; k < 9000; ++k) {
    Row r{k % 7 == 3 ? std::nullopt : std::optional<int64_t>(k), k % 11, "s" + std::to_string(k)};
    many.push_back(r);
  }
  struct SizeCase {
    std::string name;
    std::vector<Row> target;
    std::vector<Row> source;
  };
  const std::vector<SizeCase> sizes = {{"31 rows into 8", few, source_rows()},
                                       {"9,000 rows into none", {}, many}};
  int n = 0;
  for (const SizeCase& size : sizes) {
    for (const bool stable : {false, true}) {
      const Layout l = plain_layout(stable);
      for (const Case& c : all_cases()) {
        SCOPED_TRACE(fmt::format("{}, stable {}, {}", size.name, stable, c.name()));
        auto ds = make_table(l, fmt::format("memory:///larger_{}", n++), size.target);
        ASSERT_TRUE(ds);
        const uint64_t before = ds->version();
        auto out = engine_merge(l, ds, size.source, c);
        const Expected e = sqlite_merge(size.target, size.source, c, false);
        if (e.fails) {
          ASSERT_FALSE(out.has_value());
          EXPECT_THAT(out.error().to_string(), HasSubstr("Merge insert failed"));
          EXPECT_EQ(latest_version(ds), before);
          continue;
        }
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        expect_merged_like(l, *out, e);
        if (!stable) continue;
        scan::ScanRequest r;
        r.with_row_id = true;
        auto rows = scan::scan_all(out->new_dataset, r);
        ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
        const auto& ids = rows->column_by_name("_rowid")->as<arrow::UInt64Array>();
        std::set<uint64_t> distinct;
        for (int64_t i = 0; i < ids.length(); ++i) distinct.insert(ids.value(i));
        EXPECT_EQ(distinct.size(), static_cast<size_t>(rows->num_rows()));
      }
    }
  }
}

// On a table with a B-tree on the key, a source of few keys is joined through the index (the
// merge is no query), and one of more keys than that is planned as a query; both agree with
// SQLite in every combination that keeps the rows the source does not name.
TEST(MergeInsertTest, LargeSourcesOfAnIndexedTableRunAsAQuery) {
  const Layout l{false, false, true, true};
  std::vector<Row> target;
  for (int64_t k = 0; k < 6000; k += 2) target.push_back({k, k % 13, "t"});
  auto source_of = [](int64_t rows) {
    std::vector<Row> out;
    for (int64_t i = 0; i < rows; ++i) {
      out.push_back({6000 - rows + 2 * i, i % 11, "s"});  // the first half matches
    }
    return out;
  };
  int n = 0;
  for (const int64_t rows : {500, 2000}) {
    const std::vector<Row> source = source_of(rows);
    for (const Case& c : all_cases()) {
      if (c.by_source != WhenNotMatchedBySource::Kind::kKeep) continue;
      for (const MergeStrategy strategy : {MergeStrategy::kChoose, MergeStrategy::kQueryPlan}) {
        SCOPED_TRACE(
            fmt::format("{} rows, {}, strategy {}", rows, c.name(), static_cast<int>(strategy)));
        auto plain = make_table(l, fmt::format("memory:///indexed_large_{}", n++), target);
        CreateIndexBuilder builder(plain, {"k"}, IndexType::kBTree,
                                   std::make_shared<ScalarIndexParameters>(
                                       *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
        ASSERT_TRUE(builder.execute().has_value());
        auto ds = builder.dataset;
        auto out = engine_merge(l, ds, source, c, SourceDedupeBehavior::kFail, strategy);
        const Expected e = sqlite_merge(target, source, c, false);
        const bool planned = c.matched != WhenMatched::Kind::kDoNothing && rows > 1024;
        if (strategy == MergeStrategy::kQueryPlan && !planned) {
          ASSERT_FALSE(out.has_value());
          EXPECT_THAT(out.error().to_string(), HasSubstr("cannot run as a query plan"));
          continue;
        }
        if (e.fails) {
          ASSERT_FALSE(out.has_value());
          EXPECT_THAT(out.error().to_string(), HasSubstr("Merge insert failed"));
          continue;
        }
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        expect_merged_like(l, *out, e);
      }
    }
  }
}

// A merge that fails names the first offending source row in source order, also when the
// source is the smaller side: the first matched row when matches fail, the first repeat of a
// key when repeats fail.
TEST(MergeInsertTest, FailuresNameTheFirstSourceRow) {
  const Layout l = plain_layout();
  struct FailCase {
    Case merge;
    std::vector<Row> source;
    std::string error;
  };
  const Case update{WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kKeep};
  const Case fail_on_match{WhenMatched::Kind::kFail, true, WhenNotMatchedBySource::Kind::kKeep};
  const std::vector<FailCase> cases = {
      {fail_on_match,
       {{81, 1, "new"}, {60, 1, "a"}, {20, 2, "b"}, {40, 3, "c"}},
       "Merge insert failed: found matching row with key values: k = 60"},
      {update,
       {{30, 1, "a"}, {70, 2, "b"}, {83, 0, "new"}, {70, 3, "c"}, {30, 4, "d"}},
       "multiple source rows match the same target row on (k = 70)"},
  };
  int n = 0;
  for (const FailCase& f : cases) {
    for (const MergeStrategy strategy : {MergeStrategy::kChoose, MergeStrategy::kQueryPlan}) {
      SCOPED_TRACE(fmt::format("{} strategy {}", f.merge.name(), static_cast<int>(strategy)));
      auto ds = make_target(l, fmt::format("memory:///first_failure_{}", n++));
      const uint64_t before = ds->version();
      auto out = engine_merge(l, ds, f.source, f.merge, SourceDedupeBehavior::kFail, strategy);
      ASSERT_FALSE(out.has_value());
      EXPECT_THAT(out.error().to_string(), HasSubstr(f.error));
      EXPECT_EQ(latest_version(ds), before);
    }
  }
}

// Source rows repeating a key: the ambiguous-merge error and no new version, or only each
// key's first row applied, as SQLite applies the deduplicated source.
TEST(MergeInsertTest, DuplicateSourceKeys) {
  const Layout l = plain_layout();
  std::vector<Row> source = source_rows();
  std::vector<Row> repeated = source;
  repeated.push_back({0, 12, "again0"});    // matched
  repeated.push_back({87, 11, "again87"});  // not matched
  repeated.push_back({87, 10, "third87"});
  repeated.push_back({std::nullopt, 9, "null again"});  // null keys never repeat one another
  std::vector<Row> first_rows = source;
  first_rows.push_back({std::nullopt, 9, "null again"});
  const Case c{WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kKeep};

  // Through the direct join and as a query plan.
  for (const MergeStrategy strategy : {MergeStrategy::kDirect, MergeStrategy::kQueryPlan}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    auto ds = make_target(l, fmt::format("memory:///dups_fail{}", static_cast<int>(strategy)));
    const uint64_t before = ds->version();
    auto failed = engine_merge(l, ds, repeated, c, SourceDedupeBehavior::kFail, strategy);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().to_string(),
                HasSubstr("Ambiguous merge inserts are prohibited: multiple source rows match the "
                          "same target row on (k = 0). Please ensure each target row is matched by "
                          "at most one source row."));
    EXPECT_EQ(latest_version(ds), before);

    auto first = engine_merge(
        l, make_target(l, fmt::format("memory:///dups_first{}", static_cast<int>(strategy))),
        repeated, c, SourceDedupeBehavior::kFirstSeen, strategy);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    const Expected e = sqlite_merge(target_rows(false), first_rows, c, false);
    EXPECT_EQ(engine_rows(l, first->new_dataset), e.rows);
    EXPECT_EQ(first->stats.num_skipped_duplicates, 3u);
    EXPECT_EQ(first->stats.num_updated_rows, e.updated);
    EXPECT_EQ(first->stats.num_inserted_rows, e.inserted);
  }
}

// One rule for repeated source keys, whichever way the merge runs and whatever the table's size
// or indexes: under fail, the ambiguous-merge error and no new version when two rows of a key
// would change the table, and the one that would when only one would; under first-seen, each
// key's first row alone acts. Target rows 2 and 6 hold v = 1 and v = 3; the update condition is
// source.v > target.v.
TEST(MergeInsertTest, RepeatedKeysFollowOneRuleOnEveryPath) {
  using MK = WhenMatched::Kind;
  using SD = SourceDedupeBehavior;
  struct RuleCase {
    std::string name;
    MK matched;
    SD dedupe;
    std::vector<Row> source;
    std::string error;                // the key the error names, or none
    std::vector<std::string> present;  // rows of the merged table
    uint64_t updated, inserted, deleted, skipped;
  };
  const std::vector<RuleCase> cases = {
      {"fail, one of two passes the condition", MK::kUpdateIf, SD::kFail,
       {{2, 0, "low"}, {2, 5, "high"}}, "", {"2|5|high"}, 1, 0, 0, 0},
      {"fail, both pass the condition", MK::kUpdateIf, SD::kFail,
       {{2, 0, "low"}, {6, 9, "a"}, {2, 5, "high"}, {6, 8, "b"}}, "k = 6", {}, 0, 0, 0, 0},
      {"fail, repeated new key", MK::kUpdateAll, SD::kFail,
       {{87, 1, "x"}, {2, 5, "high"}, {87, 2, "y"}}, "k = 87", {}, 0, 0, 0, 0},
      {"fail, a row deleted twice", MK::kDelete, SD::kFail, {{2, 0, "low"}, {2, 5, "high"}}, "",
       {}, 0, 0, 1, 0},
      {"first-seen, the first fails the condition", MK::kUpdateIf, SD::kFirstSeen,
       {{2, 0, "low"}, {2, 5, "high"}}, "", {"2|1|t2"}, 0, 0, 0, 1},
      {"first-seen, the first passes the condition", MK::kUpdateIf, SD::kFirstSeen,
       {{2, 5, "high"}, {2, 0, "low"}}, "", {"2|5|high"}, 1, 0, 0, 1},
      {"first-seen, update and insert", MK::kUpdateAll, SD::kFirstSeen,
       {{87, 1, "x"}, {2, 0, "low"}, {87, 2, "y"}, {2, 5, "high"}, {std::nullopt, 4, "n"},
        {std::nullopt, 5, "m"}},
       "", {"87|1|x", "2|0|low", "N|4|n", "N|5|m"}, 1, 3, 0, 2},
  };
  struct Path {
    std::string name;
    Layout layout;
    MergeStrategy strategy;
  };
  const std::vector<Path> paths = {
      {"direct join", plain_layout(), MergeStrategy::kDirect},
      {"query plan", plain_layout(), MergeStrategy::kQueryPlan},
      {"key index", Layout{.indexed = true}, MergeStrategy::kChoose},
  };
  int n = 0;
  for (const RuleCase& rc : cases) {
    for (const Path& path : paths) [&] {
      SCOPED_TRACE(rc.name + " through the " + path.name);
      auto ds = make_target(path.layout, fmt::format("memory:///one_rule_{}", n++));
      const uint64_t before = ds->version();
      const Case c{rc.matched, true, WhenNotMatchedBySource::Kind::kKeep};
      auto out = engine_merge(path.layout, ds, rc.source, c, rc.dedupe, path.strategy);
      if (!rc.error.empty()) {
        ASSERT_FALSE(out.has_value());
        EXPECT_THAT(out.error().to_string(),
                    HasSubstr("Ambiguous merge inserts are prohibited: multiple source rows match "
                              "the same target row on (" +
                              rc.error + ")"));
        EXPECT_EQ(latest_version(ds), before);
        return;
      }
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      const std::vector<std::string> rows = engine_rows(path.layout, out->new_dataset);
      for (const std::string& row : rc.present) {
        EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row;
      }
      EXPECT_EQ(out->stats.num_updated_rows, rc.updated);
      EXPECT_EQ(out->stats.num_inserted_rows, rc.inserted);
      EXPECT_EQ(out->stats.num_deleted_rows, rc.deleted);
      EXPECT_EQ(out->stats.num_skipped_duplicates, rc.skipped);
      const size_t target_size = engine_rows(path.layout, ds).size();
      EXPECT_EQ(rows.size(), target_size + rc.inserted - rc.deleted);
    }();
  }
}

// A table of uid, a, b (null every fourth row), f (Int32), s and m {x, y}.
std::shared_ptr<Dataset> changing_table(const std::string& uri) {
  std::vector<std::optional<int64_t>> uid, a, b, x;
  std::vector<std::optional<int32_t>> f;
  std::vector<std::string> text;
  for (int64_t r = 0; r < 10; ++r) {
    uid.push_back(r);
    a.push_back(r % 3 * 4);
    b.push_back(r % 4 == 0 ? std::nullopt : std::optional<int64_t>(r * 7));
    f.push_back(static_cast<int32_t>(6 - r % 2));
    x.push_back(100 + r);
    text.push_back("t" + std::to_string(r));
  }
  std::vector<std::optional<std::string_view>> words(text.begin(), text.end());
  const std::vector<arrow::Field> inner{arrow::Field("x", arrow::DataType::int64(), true),
                                        arrow::Field("y", arrow::DataType::utf8(), true)};
  auto m = arrow::StructArray::make(
      inner, {arrow::Int64Array::from(x), arrow::StringArray::from(words)}, 10, std::nullopt);
  EXPECT_TRUE(m.has_value());
  auto schema = arrow::Schema::make({arrow::Field("uid", arrow::DataType::int64(), true),
                                     arrow::Field("a", arrow::DataType::int64(), true),
                                     arrow::Field("b", arrow::DataType::int64(), true),
                                     arrow::Field("f", arrow::DataType::int32(), true),
                                     arrow::Field("s", arrow::DataType::utf8(), true),
                                     arrow::Field("m", arrow::DataType::struct_(inner), true)});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from(uid), arrow::Int64Array::from(a),
               arrow::Int64Array::from(b), arrow::Int32Array::from(f),
               arrow::StringArray::from(words), *m});
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  WriteParams p;
  p.mode = WriteMode::kCreate;
  p.max_rows_per_file = 4;
  auto ds = InsertBuilder(uri).with_params(p).insert_stream(
      query::exec::MemoryStream::make(schema, {*batch}), *Schema::try_from_arrow(*schema));
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  return *ds;
}

// Every row as text, sorted.
std::vector<std::string> rows_as_text(const std::shared_ptr<const Dataset>& ds) {
  auto all = scan::scan_all(ds, {});
  EXPECT_TRUE(all.has_value()) << all.error().to_string();
  std::vector<std::string> out;
  for (int64_t r = 0; all && r < all->num_rows(); ++r) {
    std::string row;
    for (int c = 0; c < all->num_columns(); ++c) {
      auto value = query::ScalarValue::from_array(*all->column(c), r);
      row += (value ? value->to_string() : "?") + "|";
    }
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A merge after a change of the table's columns acts as on a table made with the new columns:
// whichever way it runs, the same rows and counts. Source rows are the table's rows 5 to 8 under
// the keys 3, 3 (a repeat, skipped), 4 and 20 (inserted); target rows no source row holds are
// deleted when (uid > f OR (b IS NULL OR uid < a)).
TEST(MergeInsertTest, MergesAfterColumnChanges) {
  using Change = std::function<Result<std::shared_ptr<Dataset>>(std::shared_ptr<Dataset>)>;
  auto alter = [](std::string path, std::optional<std::string> rename,
                  std::optional<arrow::DataType> type) {
    ColumnAlteration a;
    a.path = std::move(path);
    a.rename = std::move(rename);
    a.data_type = std::move(type);
    return [a](std::shared_ptr<Dataset> ds) { return alter_columns(ds, {a}); };
  };
  const std::vector<std::pair<std::string, Change>> changes = {
      {"drop s", [](auto ds) { return drop_columns(ds, {"s"}); }},
      {"drop m.y", [](auto ds) { return drop_columns(ds, {"m.y"}); }},
      {"drop s and m", [](auto ds) { return drop_columns(ds, {"s", "m"}); }},
      {"add null n",
       [](auto ds) {
         return add_null_columns(ds, {arrow::Field("n", arrow::DataType::int64(), true)});
       }},
      {"add a + 1", [](auto ds) { return add_columns(ds, {{"g", "a + 1"}}); }},
      {"rename s", alter("s", "t", std::nullopt)},
      {"rename m.x", alter("m.x", "z", std::nullopt)},
      {"cast f", alter("f", std::nullopt, arrow::DataType::int64())},
  };
  int n = 0;
  for (const auto& [name, change] : changes) {
    // Whole rows both ways; a source of the key and one column rewrites it in place.
    const std::vector<std::pair<MergeStrategy, bool>> ways = {
        {MergeStrategy::kDirect, false}, {MergeStrategy::kQueryPlan, false},
        {MergeStrategy::kDirect, true}};
    for (const auto& [strategy, subset] : ways) {
      SCOPED_TRACE(fmt::format("{} strategy {}{}", name, static_cast<int>(strategy),
                               subset ? ", uid and a" : ""));
      auto changed = change(changing_table(fmt::format("memory:///changed_{}", n)));
      ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
      auto all = scan::scan_all(*changed, {});
      ASSERT_TRUE(all.has_value()) << all.error().to_string();
      // The same rows in a table made with the new columns.
      WriteParams p;
      p.mode = WriteMode::kCreate;
      p.max_rows_per_file = 4;
      const auto made = InsertBuilder(fmt::format("memory:///made_{}", n++))
                            .with_params(p)
                            .insert_stream(query::exec::MemoryStream::make(all->schema(), {*all}),
                                           *Schema::try_from_arrow(*all->schema()));
      ASSERT_TRUE(made.has_value()) << made.error().to_string();
      auto taken = arrow::compute::take_record_batch(
          *all, *arrow::UInt32Array::from_values(std::vector<uint32_t>{5, 6, 7, 8}));
      ASSERT_TRUE(taken.has_value());
      std::vector<arrow::ArrayRef> columns = taken->columns();
      columns[0] = arrow::Int64Array::from(std::vector<std::optional<int64_t>>{3, 3, 4, 20});
      auto source = arrow::RecordBatch::make_unchecked(taken->schema(), columns, 4);
      if (subset) {
        source = arrow::RecordBatch::make_unchecked(
            arrow::Schema::make({source.schema()->field(0), source.schema()->field(1)}),
            {columns[0], columns[1]}, 4);
      }
      std::vector<std::vector<std::string>> rows;
      std::vector<MergeStats> stats;
      for (const std::shared_ptr<Dataset>& ds : {*changed, *made}) {
        auto builder = MergeInsertBuilder::try_new(ds, {"uid"});
        ASSERT_TRUE(builder.has_value());
        auto condition = delete_if_condition(*ds, "(uid > f OR (b IS NULL OR uid < a))");
        ASSERT_TRUE(condition.has_value()) << condition.error().to_string();
        builder->when_matched(WhenMatched::update_all())
            .when_not_matched_by_source(*condition)
            .source_dedupe_behavior(SourceDedupeBehavior::kFirstSeen);
        auto job = builder->try_build();
        ASSERT_TRUE(job.has_value());
        job->with_strategy(strategy);
        auto out = job->execute(MergeInsertSource::of(source.schema(), {source}));
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        rows.push_back(rows_as_text(out->new_dataset));
        stats.push_back(out->stats);
      }
      EXPECT_EQ(rows[0], rows[1]);
      // Deleted: 0 and 8 (b null), 7 and 9 (above f), 1, 2 and 5 (below a); 6 stays.
      for (const MergeStats& s : stats) {
        EXPECT_EQ(s.num_updated_rows, 2u);
        EXPECT_EQ(s.num_inserted_rows, 1u);
        EXPECT_EQ(s.num_skipped_duplicates, 1u);
        EXPECT_EQ(s.num_deleted_rows, 7u);
      }
      EXPECT_EQ(rows[0].size(), 4u);
    }
  }
}

Result<MergeInsertOutcome> upsert(const std::shared_ptr<Dataset>& ds, const std::vector<Row>& rows,
                                  std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
  TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(ds, {"k"}));
  builder.when_matched(WhenMatched::update_all()).retry_timeout(timeout);
  TRY_ASSIGN(auto job, builder.try_build());
  const auto batch = batch_of(plain_layout(), rows, true, true);
  return job.execute(MergeInsertSource::of(batch.schema(), {batch}));
}

// Two merges read the same version. Inserting the same new key: the second is retried and
// finds the key, so the table ends with one row for it. Disjoint new keys: both commit at once.
TEST(MergeInsertTest, ConcurrentMerges) {
  auto ds = make_table(plain_layout(), "memory:///race", {{1, 1, "a"}, {2, 2, "b"}}, 32, true);
  auto a = upsert(ds, {{1000, 1, "first"}});
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->stats.num_attempts, 1u);
  auto b = upsert(ds, {{1000, 2, "second"}});
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->stats.num_attempts, 2u);
  EXPECT_EQ(b->stats.num_updated_rows, 1u);
  EXPECT_EQ(b->stats.num_inserted_rows, 0u);
  EXPECT_EQ(engine_rows(plain_layout(), b->new_dataset),
            (std::vector<std::string>{"1000|2|second", "1|1|a", "2|2|b"}));

  auto c = upsert(ds, {{2000, 1, "x"}});
  auto d = upsert(ds, {{3000, 1, "y"}});
  ASSERT_TRUE(c.has_value() && d.has_value());
  EXPECT_EQ(c->stats.num_attempts, 1u);
  EXPECT_EQ(d->stats.num_attempts, 1u);
  auto latest = d->new_dataset->checkout_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(engine_rows(plain_layout(), *latest),
            (std::vector<std::string>{"1000|2|second", "1|1|a", "2000|1|x", "2|2|b", "3000|1|y"}));
}

// A merge that deletes every row its source lacks acts on the version it read. Against a merge
// that committed meanwhile and only inserted rows, it commits at once and leaves them: the
// outcome of running it first. Against one that also replaced a row it deletes, its commit
// conflicts and it runs again on the newer version: the outcome of running it second.
TEST(MergeInsertTest, ConcurrentDeleteBySourceFollowsASerialOrder) {
  std::vector<Row> old_rows;
  for (int64_t k = 0; k < 10; ++k) old_rows.push_back({k, k, "old"});
  std::vector<Row> inserted;
  for (int64_t k = 100; k < 146; ++k) inserted.push_back({k, 1, "new"});
  std::vector<Row> with_update = inserted;
  with_update.push_back({3, 30, "updated"});
  struct RaceCase {
    std::string name;
    std::vector<Row> first;  // the merge that commits first
    uint32_t attempts;       // of the deleting merge
    uint64_t deleted;
    size_t rows_left;
  };
  const std::vector<RaceCase> cases = {
      {"inserts only", inserted, 1, 10, 46},
      {"inserts and an update", with_update, 2, 56, 0},
  };
  int n = 0;
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = make_table(plain_layout(), fmt::format("memory:///race_delete{}", n++), old_rows, 4,
                         true);
    auto builder = MergeInsertBuilder::try_new(ds, {"k"});
    ASSERT_TRUE(builder.has_value());
    builder->when_matched(WhenMatched::update_all())
        .when_not_matched_by_source(WhenNotMatchedBySource::remove());
    auto deleting = builder->try_build();
    ASSERT_TRUE(deleting.has_value());
    auto first = upsert(ds, c.first);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    const auto empty = batch_of(plain_layout(), {}, true, true);
    auto second = deleting->execute(MergeInsertSource::of(empty.schema(), {empty}));
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ(second->stats.num_attempts, c.attempts);
    EXPECT_EQ(second->stats.num_deleted_rows, c.deleted);
    const auto rows = engine_rows(plain_layout(), second->new_dataset);
    EXPECT_EQ(rows.size(), c.rows_left);
    for (const auto& row : rows) EXPECT_THAT(row, ::testing::EndsWith("|new"));
  }
}

// A merge that read a version a delete has since changed runs again on the delete's result:
// the outcome is the serial order delete, then merge.
TEST(MergeInsertTest, RacingDeleteEqualsSerialOrder) {
  const Layout l = plain_layout(true);
  auto ds = make_table(l, "memory:///race_delete", target_rows(false));
  auto deleted = delete_rows(ds, "k < 30");
  ASSERT_TRUE(deleted.has_value());
  const Case c{WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kDelete};
  auto out = engine_merge(l, ds, source_rows(), c);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stats.num_attempts, 2u);
  std::vector<Row> remaining;
  for (const auto& r : target_rows(false)) {
    if (!r.k || *r.k >= 30) remaining.push_back(r);
  }
  const Expected e = sqlite_merge(remaining, source_rows(), c, false);
  EXPECT_EQ(engine_rows(l, out->new_dataset), e.rows);
  EXPECT_EQ(out->stats.num_updated_rows, e.updated);
  EXPECT_EQ(out->stats.num_deleted_rows, e.deleted);
}

// A merge that read a version an update of the same rows has since changed runs again on the
// update's result: the outcome is the serial order update, then merge, whether the merge rewrites
// whole rows or only the source's columns, and whether its condition reads the updated values.
TEST(MergeInsertTest, RacingUpdateEqualsSerialOrder) {
  const std::vector<Case> cases = {
      {WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kDelete},
      {WhenMatched::Kind::kUpdateIf, true, WhenNotMatchedBySource::Kind::kKeep},
      {WhenMatched::Kind::kDoNothing, true, WhenNotMatchedBySource::Kind::kDeleteIf},
  };
  int n = 0;
  for (const Layout& l :
       {Layout{false, false, true}, Layout{false, false, false}, Layout{false, true, true}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(l.name() + " " + c.name());
      auto ds = make_table(l, fmt::format("memory:///race_update_{}", n++), target_rows(false));
      auto plan = plan_update(*ds, "k < 30", {{"v", "v + 100"}, {"w", "'u'"}});
      ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
      auto updated = update_rows(ds, std::move(*plan));
      ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
      auto out = engine_merge(l, ds, source_rows(), c);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(out->stats.num_attempts, 2u);
      EXPECT_EQ(out->new_dataset->version(), updated->new_dataset->version() + 1);
      std::vector<Row> after_update = target_rows(false);
      for (auto& r : after_update) {
        if (!r.k || *r.k >= 30) continue;
        if (r.v) *r.v += 100;
        r.w = "u";
      }
      const Expected e = sqlite_merge(after_update, source_rows(), c, l.partial);
      expect_merged_like(l, *out, e);
    }
  }
}

// Every store call of a merge may fail before it reaches the store: a failed call leaves the
// table as it was (no new version, no rows half changed) and the same merge succeeds when run
// again; a merge that succeeded despite a failure (a cleanup after the commit) left the merged
// table.
TEST(MergeInsertTest, AFailedStoreCallCommitsNothingAndARerunSucceeds) {
  struct FaultCase {
    Layout layout;
    Case merge;
  };
  const std::vector<FaultCase> cases = {
      {Layout{false, false, true},
       {WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kDelete}},
      {Layout{false, true, false},
       {WhenMatched::Kind::kUpdateIf, true, WhenNotMatchedBySource::Kind::kKeep}},
  };
  struct State {
    uint64_t version = 0;
    std::vector<std::string> rows;
    bool operator==(const State&) const = default;
  };
  for (const auto& [l, c] : cases) {
    SCOPED_TRACE(l.name() + " " + c.name());
    const Expected e = sqlite_merge(target_rows(false), source_rows(), c, l.partial);
    const auto target = batch_of(l, target_rows(false), false);
    // A call may fail before the store does its work, or after it (the answer is lost): the
    // merge reports success exactly when its version is there, whole.
    for (const bool after : {false, true})
      for (int fail_at = 1;; ++fail_at) {
        SCOPED_TRACE(
            fmt::format("call {} fails {} the store's work", fail_at, after ? "after" : "before"));
        auto store = io::ObjectStore::memory();
        auto faulty = std::make_shared<testing::FaultyStore>(store->inner);
        store->inner = faulty;
        testing::TestTable t;
        t.store = store;
        t.base = *io::ObjectPath::parse("t");
        t.uri = "memory:///t";
        t.stable_row_ids = l.stable;
        ASSERT_TRUE(t.append({target.slice(0, 20)}, 16).has_value());
        ASSERT_TRUE(t.append({target.slice(20, target.num_rows() - 20)}, 16).has_value());
        auto before_ds = t.open();
        ASSERT_TRUE(before_ds.has_value()) << before_ds.error().to_string();
        const State before{(*before_ds)->version(), engine_rows(l, *before_ds)};

        faulty->arm(fail_at, after);
        auto result = engine_merge(l, *before_ds, source_rows(), c);
        const bool tripped = faulty->tripped();
        faulty->fail_at = 0;

        OpenOptions fresh;
        fresh.session = Session::make_default();
        auto now = t.open(fresh);
        ASSERT_TRUE(now.has_value()) << now.error().to_string();
        const State merged{before.version + 1, e.rows};
        if (result) {
          EXPECT_EQ((State{(*now)->version(), engine_rows(l, *now)}), merged);
          EXPECT_EQ(result->stats.num_inserted_rows, e.inserted);
          EXPECT_EQ(result->stats.num_updated_rows, e.updated);
        } else {
          EXPECT_EQ((State{(*now)->version(), engine_rows(l, *now)}), before)
              << result.error().to_string();
          auto rerun = engine_merge(l, *now, source_rows(), c);
          ASSERT_TRUE(rerun.has_value()) << rerun.error().to_string();
          auto reopened = t.open(fresh);
          ASSERT_TRUE(reopened.has_value());
          EXPECT_EQ((State{(*reopened)->version(), engine_rows(l, *reopened)}), merged);
        }
        if (!tripped) break;  // every call of the merge has had its turn
      }
  }
}

// Errors leave the table at its version.
TEST(MergeInsertTest, ErrorsCommitNothing) {
  const Layout l = plain_layout();
  auto ds = make_target(l, "memory:///errors");
  const uint64_t before = ds->version();
  struct ErrorCase {
    std::string name;
    std::function<Result<MergeInsertOutcome>()> run;
    std::string message;
  };
  const std::vector<ErrorCase> cases = {
      {"bad condition",
       [&]() -> Result<MergeInsertOutcome> {
         TRY_ASSIGN(auto b, MergeInsertBuilder::try_new(ds, {"k"}));
         b.when_matched(WhenMatched::update_if("source.nope > target.v"));
         TRY_ASSIGN(auto job, b.try_build());
         const auto batch = batch_of(l, source_rows(), true);
         return job.execute(MergeInsertSource::of(batch.schema(), {batch}));
       },
       "nope"},
      {"missing key",
       [&]() -> Result<MergeInsertOutcome> {
         TRY_ASSIGN(auto b, MergeInsertBuilder::try_new(ds, {"k"}));
         TRY_ASSIGN(auto job, b.try_build());
         const auto batch = batch_of(l, source_rows(), true).project({1, 2});
         return job.execute(MergeInsertSource::of(batch->schema(), {*batch}));
       },
       "Merge insert key column 'k' is missing from the source data"},
      {"fail on match",
       [&]() {
         return engine_merge(l, ds, source_rows(),
                             {WhenMatched::Kind::kFail, true, WhenNotMatchedBySource::Kind::kKeep});
       },
       "Merge insert failed: found matching row with key values: k = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.run();
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().to_string(), HasSubstr(c.message));
    EXPECT_EQ(latest_version(ds), before);
  }
}

// A merge whose retry would start past its time limit fails without committing.
TEST(MergeInsertTest, TimeOutBeforeTheRetryCommits) {
  auto ds = make_table(plain_layout(), "memory:///timeout", {{1, 1, "a"}}, 32, true);
  ASSERT_TRUE(upsert(ds, {{5, 1, "first"}}).has_value());
  const uint64_t before = latest_version(ds);
  auto late = upsert(ds, {{5, 2, "second"}}, std::chrono::nanoseconds(0));
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late.error().to_string(), HasSubstr("retry_timeout"));
  EXPECT_EQ(latest_version(ds), before);
}

// A merge that has to run again reads its source again, from memory or from its spill file;
// both give the same table, and the spill file is gone once the merge returns.
TEST(MergeInsertTest, SpilledAndInMemoryReplaysAgree) {
  std::vector<std::string> results[2];
  for (int spilled = 0; spilled < 2; ++spilled) {
    SCOPED_TRACE(spilled);
    auto ds = make_table(plain_layout(), fmt::format("memory:///replay{}", spilled),
                         {{1, 1, "a"}, {2, 2, "b"}}, 32, true);
    ASSERT_TRUE(upsert(ds, {{1000, 1, "first"}}).has_value());
    const auto schema = table_schema(plain_layout(), true);
    std::vector<arrow::RecordBatch> batches{
        batch_of(plain_layout(), {{1000, 5, "again"}, {2, 6, "b2"}}, true, true),
        batch_of(plain_layout(), {{3000, 7, "c"}}, true, true)};
    Result<MergeInsertSource> source =
        spilled
            ? MergeInsertSource::spill_stream(query::exec::MemoryStream::make(schema, batches), 1)
            : MergeInsertSource::of(schema, batches);
    ASSERT_TRUE(source.has_value()) << source.error().to_string();
    std::string path;
    if (spilled) {
      path = source->spill->path();
      ASSERT_FALSE(path.empty());
      EXPECT_TRUE(std::filesystem::exists(path));
    }
    auto builder = MergeInsertBuilder::try_new(ds, {"k"});
    ASSERT_TRUE(builder.has_value());
    builder->when_matched(WhenMatched::update_all());
    auto job = builder->try_build();
    ASSERT_TRUE(job.has_value());
    auto out = job->execute(std::move(*source));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->stats.num_attempts, 2u);
    EXPECT_EQ(out->stats.num_updated_rows, 2u);
    EXPECT_EQ(out->stats.num_inserted_rows, 1u);
    results[spilled] = engine_rows(plain_layout(), out->new_dataset);
    if (spilled) {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], (std::vector<std::string>{"1000|5|again", "1|1|a", "2|6|b2", "3000|7|c"}));
}

// A streamed source is held so that a retry reads it again: in memory when retries are off or
// it announces one batch, spilled otherwise. Only the spill needs a temporary folder; when none
// can be made the merge fails before reading a row, with "Failed to create temp dir: ".
TEST(MergeInsertTest, StreamedSourcesNeedATemporaryFolderOnlyToSpill) {
  struct SourceCase {
    std::string name;
    uint32_t retries;
    size_t batches;
    bool tmp_usable;
    bool fails;
  };
  const std::vector<SourceCase> cases = {
      {"retries on, spilled", 3, 2, true, false},
      {"retries on, no temporary folder", 3, 2, false, true},
      {"retries off, no temporary folder", 0, 2, false, false},
      {"one batch, no temporary folder", 3, 1, false, false},
  };
  const char* saved = std::getenv("TMPDIR");
  const std::string tmpdir = saved ? saved : "";
  int n = 0;
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = make_table(plain_layout(), fmt::format("memory:///tmp_folder{}", n++),
                         {{1, 1, "a"}, {2, 2, "b"}}, 32, true);
    const uint64_t before = ds->version();
    std::vector<arrow::RecordBatch> batches{
        batch_of(plain_layout(), {{1, 5, "a2"}, {7, 6, "g"}}, true, true),
        batch_of(plain_layout(), {{8, 7, "h"}}, true, true)};
    batches.resize(c.batches);
    auto builder = MergeInsertBuilder::try_new(ds, {"k"});
    ASSERT_TRUE(builder.has_value());
    builder->when_matched(WhenMatched::update_all()).conflict_retries(c.retries);
    auto job = builder->try_build();
    ASSERT_TRUE(job.has_value());
    if (!c.tmp_usable) setenv("TMPDIR", "/nonexistent/kevrilon-tmp", 1);
    auto out = job->execute_stream(
        query::exec::MemoryStream::make(table_schema(plain_layout(), true), batches));
    if (saved) {
      setenv("TMPDIR", tmpdir.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    if (c.fails) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), TorvoError::Kind::kInvalidInput);
      EXPECT_THAT(out.error().to_string(), HasSubstr("Failed to create temp dir: "));
      EXPECT_EQ(latest_version(ds), before);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->stats.num_updated_rows, 1u);
    EXPECT_EQ(out->stats.num_inserted_rows, c.batches);
  }
}

// Without conflict retries the source is read once, by the attempt itself: a merge the query
// plan serves asks for each source batch only once the ones before it are let go; the direct
// join reads them all, and both give the same table.
TEST(MergeInsertTest, WithoutRetriesTheSourceStreamsIntoItsOneAttempt) {
  constexpr int kBatches = 8;
  std::vector<std::vector<std::string>> results;
  int n = 0;
  for (MergeStrategy strategy : {MergeStrategy::kChoose, MergeStrategy::kDirect}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    auto ds = make_table(plain_layout(), fmt::format("memory:///streamed{}", n++),
                         {{1, 1, "a"}, {2, 2, "b"}}, 32, true);
    std::vector<std::weak_ptr<const arrow::Array>> handed;
    size_t most_held = 0;
    auto source = std::make_unique<query::exec::FunctionStream>(
        table_schema(plain_layout(), true),
        [&]() -> query::Result<std::optional<arrow::RecordBatch>> {
          const size_t held = std::count_if(handed.begin(), handed.end(),
                                            [](const auto& a) { return !a.expired(); });
          most_held = std::max(most_held, held);
          if (handed.size() == kBatches) return std::optional<arrow::RecordBatch>();
          const auto i = static_cast<int64_t>(handed.size());
          // The first batch updates key 1; the others insert new keys.
          const Row row = i == 0 ? Row{1, 10, "a2"} : Row{100 + i, i, "new"};
          auto batch = batch_of(plain_layout(), {row}, true, true);
          handed.push_back(batch.column(0));
          return std::optional<arrow::RecordBatch>(std::move(batch));
        });
    auto builder = MergeInsertBuilder::try_new(ds, {"k"});
    ASSERT_TRUE(builder.has_value());
    builder->when_matched(WhenMatched::update_all()).conflict_retries(0);
    auto job = builder->try_build();
    ASSERT_TRUE(job.has_value());
    job->with_strategy(strategy);
    auto out = job->execute_stream(std::move(source));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(handed.size(), static_cast<size_t>(kBatches));
    if (strategy == MergeStrategy::kChoose) {
      EXPECT_LE(most_held, 1u);
    }
    EXPECT_EQ(out->stats.num_attempts, 1u);
    EXPECT_EQ(out->stats.num_updated_rows, 1u);
    EXPECT_EQ(out->stats.num_inserted_rows, static_cast<uint64_t>(kBatches - 1));
    results.push_back(engine_rows(plain_layout(), out->new_dataset));
  }
  EXPECT_EQ(results[0], results[1]);
}

// Rewriting some columns in place keeps rows and their ids where they are; the rows it changed
// carry the merge's version as their last update, the others keep theirs.
TEST(MergeInsertTest, ColumnUpdateKeepsRowsAndMarksTheirVersion) {
  const Layout l{false, true, true};
  std::vector<Row> target;
  for (int64_t k = 0; k < 10; ++k) target.push_back({k, k, "t" + std::to_string(k)});
  auto ds = make_table(l, "memory:///in_place", target);
  auto rows_of = [](const std::shared_ptr<const Dataset>& d) {
    scan::ScanRequest r;
    r.columns = {"k", "v", "w", "_rowid", "_rowaddr", "_row_last_updated_at_version"};
    auto out = scan::scan_all(d, r);
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    std::map<int64_t, std::vector<std::string>> m;
    for (int64_t i = 0; i < out->num_rows(); ++i) {
      std::vector<std::string> row;
      for (int c = 1; c < out->num_columns(); ++c) {
        auto s = query::ScalarValue::from_array(*out->column(c), i);
        row.push_back(s ? s->to_string() : "?");
      }
      m[out->column(0)->as<arrow::Int64Array>().value(i)] = row;
    }
    return m;
  };
  const auto before = rows_of(ds);
  auto builder = MergeInsertBuilder::try_new(ds, {"k"});
  ASSERT_TRUE(builder.has_value());
  builder->when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kDoNothing);
  auto job = builder->try_build();
  ASSERT_TRUE(job.has_value());
  const auto batch = batch_of(l, {{2, 200, std::nullopt}, {5, 500, std::nullopt}}, true);
  auto out = job->execute(MergeInsertSource::of(batch.schema(), {batch}));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stats.num_updated_rows, 2u);
  const auto after = rows_of(out->new_dataset);
  ASSERT_EQ(after.size(), 10u);
  const std::string new_version = std::to_string(out->new_dataset->version());
  for (const auto& [k, row] : after) {
    const auto& old = before.at(k);
    EXPECT_EQ(row[1], old[1]) << k;  // w
    EXPECT_EQ(row[2], old[2]) << k;  // _rowid
    EXPECT_EQ(row[3], old[3]) << k;  // _rowaddr
    if (k == 2 || k == 5) {
      EXPECT_EQ(row[0], std::to_string(k * 100)) << k;
      EXPECT_EQ(row[4], new_version) << k;
    } else {
      EXPECT_EQ(row[0], old[0]) << k;
      EXPECT_EQ(row[4], old[4]) << k;
    }
  }
}

// On a table of legacy data files, a column update writes each touched fragment a new file
// batched as the fragment's own files are (batches of 8 rows here, with deleted rows among and
// after them), and the rows read back as updated.
TEST(MergeInsertTest, LegacyColumnUpdateKeepsTheFragmentsBatches) {
  const Layout l{false, true, false, false, true};
  std::vector<Row> target;
  for (int64_t k = 0; k < 60; ++k) target.push_back({k, k, "t" + std::to_string(k)});
  WriteParams p;
  p.mode = WriteMode::kCreate;
  p.max_rows_per_file = 30;
  p.max_rows_per_group = 8;
  p.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  const auto schema = table_schema(l);
  auto created =
      InsertBuilder("memory:///legacy_batches")
          .with_params(p)
          .insert_stream(query::exec::MemoryStream::make(schema, {batch_of(l, target, false)}),
                         *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto deleted = delete_rows(*created, "k IN (3, 9, 28, 29, 45)");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  auto builder = MergeInsertBuilder::try_new(deleted->new_dataset, {"k"});
  ASSERT_TRUE(builder.has_value());
  builder->when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kDoNothing);
  auto job = builder->try_build();
  ASSERT_TRUE(job.has_value());
  std::vector<Row> source;
  for (int64_t k : {1, 8, 16, 27, 40, 59}) source.push_back({k, 1000 + k, std::nullopt});
  const auto batch = batch_of(l, source, true);
  auto out = job->execute(MergeInsertSource::of(batch.schema(), {batch}));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stats.num_updated_rows, source.size());

  const auto& ds = *out->new_dataset;
  int rewritten = 0;
  for (const auto& fragment : *ds.manifest().fragments) {
    SCOPED_TRACE(fragment.id);
    std::vector<std::vector<int32_t>> layouts;
    for (const auto& file : fragment.files) {
      auto reader = open_data_file(ds.files(), file, nullptr, {});
      ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
      ASSERT_TRUE(*reader && (*reader)->legacy);
      layouts.push_back((*reader)->legacy->metadata().batch_offsets);
    }
    ASSERT_FALSE(layouts.empty());
    EXPECT_EQ(layouts.front(), (std::vector<int32_t>{0, 8, 16, 24, 30}));
    for (const auto& layout : layouts) EXPECT_EQ(layout, layouts.front());
    rewritten += fragment.files.size() > 1;
  }
  EXPECT_EQ(rewritten, 2);
  std::vector<std::string> expected;
  for (const auto& r : target) {
    if (*r.k == 3 || *r.k == 9 || *r.k == 28 || *r.k == 29 || *r.k == 45) continue;
    const bool updated = std::ranges::any_of(source, [&](const Row& s) { return s.k == r.k; });
    expected.push_back(fmt::format("{}|{}|{}", *r.k, updated ? 1000 + *r.k : *r.v, *r.w));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(engine_rows(l, out->new_dataset), expected);
}

MergeInsertParams params_of(const Layout& l, WhenMatched matched, bool insert,
                            WhenNotMatchedBySource by_source) {
  MergeInsertParams p;
  p.on = l.keys();
  p.when_matched = std::move(matched);
  p.insert_not_matched = insert;
  p.delete_not_matched_by_source = std::move(by_source);
  return p;
}

query::exec::SendableRecordBatchStream source_stream(const Layout& l) {
  const auto batch = batch_of(l, source_rows(), true);
  return query::exec::MemoryStream::make(batch.schema(), {batch});
}

// The write node follows the merge's shape, and the join below it keeps exactly the rows
// without a partner that the merge can act on.
TEST(MergePlanTest, NodeAndJoinFollowTheMerge) {
  const Layout l = plain_layout();
  auto ds = make_target(l, "memory:///plan_shape");
  auto del_if = delete_if_condition(*ds, kDeleteCondition);
  ASSERT_TRUE(del_if.has_value());
  struct ShapeCase {
    WhenMatched matched;
    bool insert;
    WhenNotMatchedBySource by_source;
    std::string node;
    std::string join;
  };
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
  for (const auto& c : cases) {
    const auto p = params_of(l, c.matched, c.insert, c.by_source);
    SCOPED_TRACE(merge_insert_params_text(p));
    auto plan = create_merge_insert_plan(ds, p, source_stream(l));
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    EXPECT_EQ((*plan)->name(), c.node);
    const std::string text =
        query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
    EXPECT_THAT(text, HasSubstr(c.join)) << text;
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

  auto copy = node.with_new_children(node.children());
  ASSERT_TRUE(copy.has_value());
  const auto* rebuilt = dynamic_cast<const MergeInsertExecBase*>(copy->get());
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->results(), dynamic_cast<const MergeInsertExecBase&>(node).results());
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
  const Expected e = sqlite_merge(
      target_rows(false), source_rows(),
      {WhenMatched::Kind::kUpdateIf, true, WhenNotMatchedBySource::Kind::kKeep}, false);
  EXPECT_EQ(staged->stats.num_updated_rows, e.updated);
  EXPECT_EQ(staged->stats.num_inserted_rows, e.inserted);
  ASSERT_TRUE(staged->transaction.has_value());
  EXPECT_EQ(staged->transaction->read_version, ds->version());
  // The slots were taken out: a second read finds them empty.
  auto again = run_merge_insert_plan(*copy);
  EXPECT_FALSE(again.has_value());
}

TEST(MergePlanTest, InputLayoutNamesTheFirstMissingColumn) {
  auto u64 = [](std::string name) { return arrow::Field(name, arrow::DataType::uint64(), true); };
  const arrow::Field action("__action", arrow::DataType::uint8(), false);
  const arrow::Field data("k", arrow::DataType::int64(), true);
  struct LayoutCase {
    std::vector<arrow::Field> fields;
    std::string error;  // empty: accepted
  };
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
    ASSERT_TRUE(layout.has_value()) << layout.error().to_string();
    EXPECT_EQ(layout->data_columns, std::vector<size_t>{1});
    EXPECT_EQ(layout->row_id, 0u);
    EXPECT_EQ(layout->action, 2u);
    EXPECT_EQ(layout->row_addr, 3u);
    EXPECT_EQ(layout->write_schema->fields().size(), 1u);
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
  int polls = 0;
  auto failing = std::make_unique<query::exec::FunctionStream>(
      batch_of(l, source_rows(), true).schema(),
      [&polls]() -> query::Result<std::optional<query::exec::RecordBatch>> {
        ++polls;
        return query::fail(query::QueryError::execution("source went away"));
      });
  auto plan = create_merge_insert_plan(ds, p, std::move(failing));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  EXPECT_EQ(polls, 0);
  auto run = run_merge_insert_plan(*plan);
  ASSERT_FALSE(run.has_value());
  EXPECT_THAT(run.error().to_string(), HasSubstr("source went away"));
  EXPECT_EQ(latest_version(ds), before);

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
  builder->when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kDoNothing);
  auto job = builder->try_build();
  ASSERT_TRUE(job.has_value());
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
  for (int64_t r = 0; r < rows->num_rows(); ++r) sum += v.value(r) * 1000 + id.value(r);
  EXPECT_EQ(sum, 7 * 1000 + 99 + 10);  // rows (Id 1: id 10, v 0) and (Id 2: id 99, v 7)
}

// The hash join of a plan, found below its write node.
const query::exec::HashJoinExec* join_of(const query::exec::ExecutionPlan& plan) {
  if (const auto* join = dynamic_cast<const query::exec::HashJoinExec*>(&plan)) return join;
  for (const auto& child : plan.children()) {
    if (const auto* join = join_of(*child)) return join;
  }
  return nullptr;
}

Result<std::shared_ptr<Dataset>> commit_staged(const std::shared_ptr<Dataset>& ds,
                                               merge_detail::StagedMerge staged) {
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(ds)};
  builder.affected_rows = &staged.affected_rows;
  return std::move(builder).execute(std::move(*staged.transaction));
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
    auto node = std::make_shared<const query::exec::ExecutionPlan*>(nullptr);
    auto counted = std::make_shared<std::vector<int64_t>>();  // when each batch is asked for
    const auto schema = batch_of(l, {}, true).schema();
    auto batches = std::make_shared<int>(0);
    auto source = std::make_unique<query::exec::FunctionStream>(
        schema, [=]() -> query::Result<std::optional<query::exec::RecordBatch>> {
          const auto metrics = (*node)->metrics();
          counted->push_back(metrics ? metrics->sum_by_name("num_inserted_rows").value_or(-1) +
                                           metrics->sum_by_name("num_updated_rows").value_or(-1)
                                     : -1);
          if (*batches == 4) return std::optional<query::exec::RecordBatch>();
          // Three new keys and two of the table's keys per batch.
          const int64_t b = (*batches)++;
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
    EXPECT_EQ(*counted, (std::vector<int64_t>{0, 5, 10, 15, 20}));
    EXPECT_EQ(staged->stats.num_inserted_rows, 12u);
    EXPECT_EQ(staged->stats.num_updated_rows, 8u);

    const auto metrics = (*plan)->metrics();
    ASSERT_TRUE(metrics.has_value());
    std::map<std::string, int64_t> counters;
    for (const auto& m : metrics->iter()) {
      if (m->is_named()) {
        EXPECT_EQ(m->partition(), std::optional<int>(0)) << m->name();
        counters[m->name()] = m->value();
      }
    }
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
    std::vector<Row> repeated = source_rows();
    repeated.insert(repeated.begin() + 3, Row{0, 12, "again0"});  // matched, after its first
    repeated.push_back({87, 11, "again87"});                      // not matched
    repeated.push_back({std::nullopt, 9, "null again"});
    std::vector<Row> first_rows = source_rows();
    first_rows.push_back({std::nullopt, 9, "null again"});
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
         "Ambiguous merge inserts are prohibited: multiple source rows match the same target row "
         "on (k = 87)."},
    };
    int n = 0;
    for (const Case& c : all_cases()) {
      if (c.matched == WhenMatched::Kind::kDoNothing) continue;  // the plan does not serve it
      for (const SourceCase& s : sources) {
        const Expected e = sqlite_merge(target_rows(false), s.applied, c, false);
        const bool fails = e.fails || (c.insert && !s.insert_error.empty());
        std::optional<std::string> first_error;
        std::optional<MergeStats> first_stats;
        std::optional<std::vector<std::string>> first_rows_out;
        for (const auto build : {MergeJoinBuild::kTarget, MergeJoinBuild::kSource}) {
          SCOPED_TRACE(fmt::format("stable {} {} {} hashing the {}", stable, c.name(), s.name,
                                   build == MergeJoinBuild::kTarget ? "table" : "source"));
          auto ds = make_target(l, fmt::format("memory:///either_side_{}", n++));
          auto p = params_of(l, WhenMatched{c.matched, {}}, c.insert, WhenNotMatchedBySource{});
          if (c.matched == WhenMatched::Kind::kUpdateIf) {
            p.when_matched.condition = kUpdateCondition;
          }
          p.delete_not_matched_by_source.kind = c.by_source;
          if (c.by_source == WhenNotMatchedBySource::Kind::kDeleteIf) {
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
