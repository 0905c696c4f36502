// Helpers shared by merge_insert_test.cc and merge_plan_test.cc.
#pragma once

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
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/merge_insert/merge_plan.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

using ::testing::HasSubstr;

// One row of the test tables: key k (or, with two key columns, k1 = k % 5 and k2 = k / 5 as
// text), value v and label w.
struct Row {
  // An empty key models SQL NULL, which equals nothing: such a source row counts as new and such a
  // target row as unmatched.
  std::optional<int64_t> k;
  std::optional<int64_t> v;
  std::optional<std::string> w;
};

// The switches that pick the table's shape. plain_layout fills them by position, so two_keys,
// partial and stable must stay the first three, in this order.
struct Layout {
  bool two_keys = false;
  bool partial = false;  // the source holds the keys and v only
  bool stable = false;
  bool indexed = false;  // a B-tree on the key: target rows are found through it
  bool legacy = false;   // the table's data files are of the legacy format
  // Joins one word per switch into a label of letters only: two_keys, partial and stable together
  // give "TwoKeysPartialStable". Indexed and Legacy add nothing when off.
  std::string name() const {
    return std::string(two_keys ? "TwoKeys" : "OneKey") + (partial ? "Partial" : "Full") +
           (stable ? "Stable" : "Plain") + (indexed ? "Indexed" : "") + (legacy ? "Legacy" : "");
  }
  std::vector<std::string> keys() const {
    return two_keys ? std::vector<std::string>{"k1", "k2"} : std::vector<std::string>{"k"};
  }
};

// Column order matters here: batch_of pushes its arrays in the same order, and relies on w being
// last when it drops that column for a partial source. With two keys, primary_key has no effect.
inline arrow::SchemaRef table_schema(const Layout& l, bool primary_key = false) {
  arrow::Metadata pk;
  if (primary_key) pk = {{"torvo-schema:unenforced-primary-key", "true"}};
  std::vector<arrow::Field> fields;
  if (l.two_keys) {
    fields.emplace_back("k1", arrow::DataType::int64(), true);
    fields.emplace_back("k2", arrow::DataType::utf8(), true);
  } else {
    // A primary key column is declared non-nullable, so rows with a null key do not fit this
    // schema.
    fields.emplace_back("k", arrow::DataType::int64(), !primary_key, pk);
  }
  fields.emplace_back("v", arrow::DataType::int64(), true);
  fields.emplace_back("w", arrow::DataType::utf8(), true);
  return arrow::Schema::make(std::move(fields));
}

inline arrow::RecordBatch batch_of(const Layout& l, const std::vector<Row>& rows, bool source,
                                   bool primary_key = false) {
  std::vector<std::optional<int64_t>> k, k1, v;
  std::vector<std::string> k2_text, w_text;
  std::vector<std::optional<std::string_view>> k2, w;
  k2_text.reserve(rows.size());
  w_text.reserve(rows.size());
  for (const auto& r : rows) {
    k.push_back(r.k);
    // With two keys a null key becomes k1 = 0 and k2 = null, so only k2 tells it apart from a real
    // key. Key 13 becomes k1 = 3 and k2 = "2", which engine_rows turns back with 3 + 5 * 2.
    k1.push_back(r.k ? std::optional<int64_t>(*r.k % 5) : std::optional<int64_t>(0));
    k2_text.push_back(r.k ? std::to_string(*r.k / 5) : "");
    w_text.push_back(r.w.value_or(""));
    v.push_back(r.v);
  }
  // The views are taken in a second loop, after both text vectors are complete: a vector that grew
  // later could move its short strings and leave the views dangling.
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
inline std::vector<Row> target_rows(bool with_deleted) {
  // With the extra odd keys this gives 61 rows (40 even, 20 odd, one null key), without them 41.
  std::vector<Row> rows;
  for (int64_t k = 0; k < 80; ++k) {
    if (k % 2 == 1 && !(with_deleted && k % 4 == 1)) continue;
    Row r{k, (k * 7) % 13, "t" + std::to_string(k)};
    if (k % 10 == 4) r.v.reset();
    rows.push_back(r);
  }
  // Its value 3 satisfies kDeleteCondition, so a conditional delete of unmatched rows has to reach
  // a row without a key too.
  rows.push_back(Row{std::nullopt, 3, "tnull"});
  return rows;
}

// Multiples of 3 up to 87 and one null key, 31 rows. The 14 multiples of 6 up to 78 match the
// target; the other 17 rows are new. Among the new ones are keys such as 9 and 21, which
// make_target writes and deletes, so a merge must not match deleted rows.
inline std::vector<Row> source_rows() {
  std::vector<Row> rows;
  for (int64_t k = 0; k < 90; k += 3) {
    Row r{k, (k * 5) % 13, "s" + std::to_string(k)};
    // A null here makes "source.v > target.v" null rather than true, so a conditional update must
    // leave the matching target row alone.
    if (k % 9 == 0) r.v.reset();
    rows.push_back(r);
  }
  rows.push_back(Row{std::nullopt, 1, "snull"});
  return rows;
}

// The rows a layout can store: legacy data files keep no nulls in integer columns, so there
// the null keys go and null values become 0.
inline std::vector<Row> storable(const Layout& l, std::vector<Row> rows) {
  // make_target passes its rows through here itself; rows handed to sqlite_merge for a legacy
  // layout need the same treatment, or the two sides start from different data.
  if (!l.legacy) return rows;
  std::erase_if(rows, [](const Row& r) { return !r.k; });
  for (auto& r : rows) r.v = r.v.value_or(0);
  return rows;
}

// ---- the SQLite side ----

struct Sqlite {
  // Owned by this object: opened in the constructor and closed in the destructor, so an instance
  // must not be copied.
  sqlite3* db = nullptr;
  Sqlite() { sqlite3_open(":memory:", &db); }
  ~Sqlite() { sqlite3_close(db); }
  // Returns void because ASSERT_EQ needs that. A failed statement ends only this function; the
  // caller carries on with its next step.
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
    // Stays -1 when the query yields no row, a value count(*) cannot produce. After a failed
    // prepare the statement is null, which step rejects and finalize accepts, so -1 is returned
    // then as well.
    int64_t out = -1;
    if (sqlite3_step(q) == SQLITE_ROW) out = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    return out;
  }
  // Renders each row as "k|v|w" with N for null, for instance "N|3|tnull". engine_rows uses the
  // same form and the same text sort, so the two vectors can be compared directly.
  std::vector<std::string> rows(const std::string& table) {
    std::vector<std::string> out;
    sqlite3_stmt* q = nullptr;
    const std::string sql = "SELECT k, v, w FROM " + table;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK);
    auto text = [&](int c) -> std::string {
      // The type is asked for before the text, since sqlite3_column_text may convert the value and
      // the type is not defined after that.
      if (sqlite3_column_type(q, c) == SQLITE_NULL) return "N";
      return reinterpret_cast<const char*>(sqlite3_column_text(q, c));
    };
    while (sqlite3_step(q) == SQLITE_ROW) out.push_back(text(0) + "|" + text(1) + "|" + text(2));
    sqlite3_finalize(q);
    std::sort(out.begin(), out.end());
    return out;
  }
  void load(const std::string& table, const std::vector<Row>& rows) {
    // ON CONFLICT(k) in sqlite_merge needs this UNIQUE constraint to have a target. SQLite lets a
    // UNIQUE column hold several nulls, so null keys never conflict.
    exec("CREATE TABLE " + table + "(k INTEGER UNIQUE, v INTEGER, w TEXT)");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES (?, ?, ?)").c_str(), -1, &ins,
                       nullptr);
    for (const auto& r : rows) {
      // Bindings outlive sqlite3_reset, so nulls are bound explicitly; otherwise a row would
      // inherit the value of the row before it.
      r.k ? sqlite3_bind_int64(ins, 1, *r.k) : sqlite3_bind_null(ins, 1);
      r.v ? sqlite3_bind_int64(ins, 2, *r.v) : sqlite3_bind_null(ins, 2);
      r.w ? sqlite3_bind_text(ins, 3, r.w->c_str(), -1, SQLITE_TRANSIENT)
          : sqlite3_bind_null(ins, 3);
      EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE) << sqlite3_errmsg(db);
      // The statement has to be reset before the next round, as SQLite refuses to bind to one that
      // has been stepped and not reset.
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
    // Both tables are indexed by the enumerators' numeric values, so their order must follow the
    // enums. A name reads like "UpdateIf/NoInsert/Keep".
    static const char* m[] = {"UpdateAll", "DoNothing", "UpdateIf", "Fail", "Delete"};
    static const char* b[] = {"Keep", "Delete", "DeleteIf"};
    return fmt::format("{}/{}/{}", m[static_cast<int>(matched)], insert ? "Insert" : "NoInsert",
                       b[static_cast<int>(by_source)]);
  }
};

struct Expected {
  std::vector<std::string> rows;
  uint64_t inserted = 0, updated = 0, deleted = 0;
  // When set, the merge must be refused because a source row matched; rows and the counts are then
  // left empty.
  bool fails = false;
};

// sqlite_merge spells this test out again, as s.v > o.v for the count and excluded.v > t.v for the
// write. All three must change together. Key 6 passes with 4 > 3, key 42 does not with 2 > 8.
constexpr std::string_view kUpdateCondition = "source.v > target.v";
// Also pasted into the SQLite delete, so it must be valid SQL there. A null v makes it null, and
// the row is kept.
constexpr std::string_view kDeleteCondition = "v < 6";

// Applies the merge to SQLite tables t (target) and s (source) and returns the table and counts.
inline Expected sqlite_merge(const std::vector<Row>& target, const std::vector<Row>& source,
                             const Case& c, bool partial) {
  Sqlite db;
  db.load("t", target);
  // The source may repeat a key only in tests that dedupe it first, so no UNIQUE here.
  db.exec("CREATE TABLE s(k INTEGER, v INTEGER, w TEXT)");
  // Labels go into the statement as quoted literals without escaping, so they must not contain a
  // single quote. A partial source stores NULL for w.
  for (const auto& r : source) {
    db.exec(fmt::format("INSERT INTO s VALUES ({}, {}, {})", r.k ? std::to_string(*r.k) : "NULL",
                        r.v ? std::to_string(*r.v) : "NULL",
                        r.w && !partial ? "'" + *r.w + "'" : "NULL"));
  }
  // A snapshot of the target before any change. Matches and counts are taken from o, because t is
  // altered step by step below. The copy does not inherit the UNIQUE index of t, hence the index
  // of its own.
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
    // At this point t still equals o, so testing t gives the original rows. The count runs before
    // the delete, with the same condition.
    std::string where = "NOT EXISTS (SELECT 1 FROM s WHERE s.k = t.k)";
    if (c.by_source == NK::kDeleteIf) where += " AND (" + std::string(kDeleteCondition) + ")";
    e.deleted += static_cast<uint64_t>(db.count("SELECT count(*) FROM t WHERE " + where));
    db.exec("DELETE FROM t WHERE " + where);
  }
  // Leaving w out for a partial source means updated rows keep their label and inserted rows get
  // NULL.
  const std::string columns = partial ? "k, v" : "k, v, w";
  const std::string set = partial ? "v = excluded.v" : "v = excluded.v, w = excluded.w";
  // The "WHERE true" is required: without a WHERE, SQLite would read the ON of ON CONFLICT as a
  // join condition of the SELECT. When inserts are off, only matched source rows are selected, so
  // the upsert can update but not add.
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
      // With kFail this is reached only when no source row matched, so the statement can only
      // insert.
      db.exec("INSERT INTO t(" + columns + ") " + source_rows + " ON CONFLICT(k) DO NOTHING");
      break;
    case MK::kDelete:
      // Adds to the rows already deleted as unmatched by source. Target rows are counted, so one
      // that several source rows match counts once.
      e.deleted +=
          static_cast<uint64_t>(db.count("SELECT count(*) FROM o WHERE " + matched_target));
      db.exec("DELETE FROM t WHERE k IN (SELECT k FROM s WHERE k IS NOT NULL)");
      // The insert runs after the delete and must test against o: t no longer holds the matched
      // keys, so testing t would bring the deleted rows back with source values.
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

inline std::vector<std::string> engine_rows(const Layout& l,
                                            const std::shared_ptr<const Dataset>& ds) {
  auto out = scan::scan_all(ds, {});
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  std::vector<std::string> rows;
  if (!out) return rows;
  // Columns that are not strings are taken to be 64-bit integers.
  auto text_of = [](const arrow::ArrayRef& a, int64_t i) -> std::string {
    if (a->is_null(i)) return "N";
    if (auto s = a->try_as<arrow::StringArray>()) return std::string(s->value(i));
    return std::to_string(a->as<arrow::Int64Array>().value(i));
  };
  for (int64_t i = 0; i < out->num_rows(); ++i) {
    std::string k;
    if (l.two_keys) {
      const auto k2 = out->column_by_name("k2");
      // k2 alone decides whether the key is null, because batch_of writes k1 = 0 for a null key.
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

// The default of 32 rows per file makes the 61 rows of target_rows(true) span more than one data
// file. Returns null, with a test failure recorded, when the write fails.
inline std::shared_ptr<Dataset> make_table(const Layout& l, const std::string& uri,
                                           const std::vector<Row>& rows,
                                           uint64_t rows_per_file = 32, bool primary_key = false) {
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
inline std::shared_ptr<Dataset> make_target(const Layout& l, const std::string& uri) {
  auto ds = make_table(l, uri, storable(l, target_rows(true)));
  // Removes exactly the odd keys that target_rows(true) added, leaving the rows of
  // target_rows(false). With two keys the key is rebuilt first: k1 = 1 and k2 = "4" give 21, and
  // 21 % 4 = 1. A null key makes the predicate null, so that row stays.
  auto deleted =
      delete_rows(ds, l.two_keys ? "(k1 + 5 * CAST(k2 AS BIGINT)) % 4 = 1" : "k % 4 = 1");
  EXPECT_TRUE(deleted.has_value()) << deleted.error().to_string();
  if (!l.indexed) return deleted->new_dataset;
  // The index is built on the column "k", so an indexed layout must have a single key.
  CreateIndexBuilder builder(deleted->new_dataset, {"k"}, IndexType::kBTree,
                             std::make_shared<ScalarIndexParameters>(
                                 *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
  auto entry = builder.execute();
  EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
  return builder.dataset;
}

// Five matched actions, insert on or off, and three actions for unmatched target rows make 30
// combinations; one is left out, so 29 are returned. The loop bounds must follow the enums.
inline std::vector<Case> all_cases() {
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

inline Layout plain_layout(bool stable = false) { return Layout{false, false, stable}; }

// Returns 0 alongside a recorded test failure when the checkout fails, so a caller should not read
// 0 as a version.
inline uint64_t latest_version(const std::shared_ptr<Dataset>& ds) {
  auto latest = ds->checkout_latest();
  EXPECT_TRUE(latest.has_value());
  return latest ? (*latest)->version() : 0;
}

}  // namespace
}  // namespace torvo
