// Filtered scans of tables in legacy data files, read batch by batch with the files' page
// statistics: they must return exactly the rows of a plain scan plus filter and of SQLite on the
// same rows, and batches the statistics rule out must not be read at all.
#include "torvo/dataset/scan/pushdown_scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/json_array.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/schema_projection.h"
#include "torvo/dataset/faulty_store_test_util.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/sql/planner.h"

namespace torvo {
namespace {

using arrow::DataType;
using testing::memory_table;
using testing::TestTable;

arrow::SchemaRef table_schema() {
  auto st = DataType::struct_(
      {arrow::Field("a", DataType::int32(), false), arrow::Field("b", DataType::utf8(), true)});
  return arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                              arrow::Field("k", DataType::int32(), false),
                              arrow::Field("name", DataType::utf8(), true),
                              arrow::Field("st", st, true),
                              arrow::Field("x", DataType::float64(), false)});
}

// Row i: id i (sorted), k scattered over 0..999, name null every ninth row, st.b null every
// fourth row, x in 0..49.5.
int32_t k_of(int64_t i) { return static_cast<int32_t>((i * 7919) % 1000); }
bool name_null(int64_t i) { return i % 9 == 0; }
std::string name_of(int64_t i) { return "n" + std::to_string(i % 40); }
int32_t a_of(int64_t i) { return static_cast<int32_t>((i / 100) % 13); }
bool b_null(int64_t i) { return i % 4 == 0; }
std::string b_of(int64_t i) { return "s" + std::to_string(i % 7); }
double x_of(int64_t i) { return static_cast<double>(i % 100) * 0.5; }

arrow::RecordBatch rows(int64_t start, int64_t n) {
  auto schema = table_schema();
  std::string id = "[", k = "[", name = "[", st = "[", x = "[";
  for (int64_t i = start; i < start + n; ++i) {
    const std::string sep = i == start ? "" : ",";
    id += sep + std::to_string(i);
    k += sep + std::to_string(k_of(i));
    name += sep + (name_null(i) ? std::string("null") : "\"" + name_of(i) + "\"");
    st += sep + "{\"a\":" + std::to_string(a_of(i)) +
          ",\"b\":" + (b_null(i) ? std::string("null") : "\"" + b_of(i) + "\"") + "}";
    x += sep + fmt::format("{}", x_of(i));
  }
  std::vector<arrow::ArrayRef> columns;
  int c = 0;
  for (const auto& text : {id, k, name, st, x}) {
    columns.push_back(arrow::testing::json_array(schema->field(c++).type(), text + "]"));
  }
  return *arrow::RecordBatch::make(schema, columns);
}

// The same rows in SQLite, the struct's children as columns sa and sb.
class Sqlite {
 public:
  explicit Sqlite(int64_t n) {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, name TEXT, sa INTEGER, sb TEXT, "
         "x REAL)");
    exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
    for (int64_t i = 0; i < n; ++i) {
      sqlite3_bind_int64(ins, 1, i);
      sqlite3_bind_int64(ins, 2, k_of(i));
      const std::string name = name_of(i), b = b_of(i);
      if (name_null(i)) {
        sqlite3_bind_null(ins, 3);
      } else {
        sqlite3_bind_text(ins, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      }
      sqlite3_bind_int64(ins, 4, a_of(i));
      if (b_null(i)) {
        sqlite3_bind_null(ins, 5);
      } else {
        sqlite3_bind_text(ins, 5, b.c_str(), -1, SQLITE_TRANSIENT);
      }
      sqlite3_bind_double(ins, 6, x_of(i));
      EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
  }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  std::vector<int64_t> ids(const std::string& where) const {
    std::vector<int64_t> out;
    sqlite3_stmt* q = nullptr;
    const std::string sql = "SELECT id FROM t WHERE " + where + " ORDER BY id";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(q) == SQLITE_ROW) out.push_back(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A random filter over every column kind, as (table filter, SQLite condition).
struct Filter {
  std::string text, sql;
};

Filter random_atom(std::mt19937& rng, int64_t n) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  static const char* kOps[] = {"=", "!=", "<", "<=", ">", ">="};
  const std::string op = kOps[pick(0, 5)];
  switch (pick(0, 12)) {
    case 0:
    case 1: {  // the sorted column: most batches fold away
      const auto v = std::to_string(pick(-5, static_cast<int>(n) + 5));
      return {"id " + op + " " + v, "id " + op + " " + v};
    }
    case 10: {  // the literal first
      const auto v = std::to_string(pick(-5, static_cast<int>(n) + 5));
      return {v + " " + op + " id", v + " " + op + " id"};
    }
    case 11: {
      const int lo = pick(-5, static_cast<int>(n) + 5), hi = lo + pick(-10, 3000);
      const std::string text =
          fmt::format("id {}BETWEEN {} AND {}", pick(0, 1) ? "NOT " : "", lo, hi);
      return {text, text};
    }
    case 12: {  // a null in the list: a miss is null, so NOT IN is never true
      const std::string text = fmt::format("id {}IN ({}, NULL)", pick(0, 1) ? "NOT " : "",
                                           pick(0, static_cast<int>(n)));
      return {text, text};
    }
    case 2: {
      const auto v = std::to_string(pick(-2, 1002));
      return {"k " + op + " " + v, "k " + op + " " + v};
    }
    case 3: {
      const std::string v = "'n" + std::to_string(pick(0, 45)) + "'";
      return {"name " + op + " " + v, "name " + op + " " + v};
    }
    case 4:
      return pick(0, 1) ? Filter{"name IS NULL", "name IS NULL"}
                        : Filter{"name IS NOT NULL", "name IS NOT NULL"};
    case 5: {
      const std::string list = fmt::format("({}, {}, {})", pick(0, 14), pick(0, 14), pick(0, 14));
      return {"st.a IN " + list, "sa IN " + list};
    }
    case 6: {
      const auto v = std::to_string(pick(0, 13));
      return {"st.a " + op + " " + v, "sa " + op + " " + v};
    }
    case 7: {
      if (pick(0, 1)) return {"st.b IS NULL", "sb IS NULL"};
      const std::string v = "'s" + std::to_string(pick(0, 7)) + "'";
      return {"st.b = " + v, "sb = " + v};
    }
    case 8: {
      const auto v = fmt::format("{}", pick(0, 100) * 0.5);
      return {"x " + op + " " + v, "x " + op + " " + v};
    }
    default: {
      const std::string list =
          fmt::format("({}, {}, {}, {})", pick(0, static_cast<int>(n)), pick(0, static_cast<int>(n)),
                      pick(0, static_cast<int>(n)), pick(0, static_cast<int>(n)));
      return {"id IN " + list, "id IN " + list};
    }
  }
}

Filter random_filter(std::mt19937& rng, int64_t n, int depth = 0) {
  const int shape = depth >= 2 ? 0 : std::uniform_int_distribution<int>(0, 3)(rng);
  if (shape == 0) return random_atom(rng, n);
  if (shape == 3) {
    Filter inner = random_filter(rng, n, depth + 1);
    return {"NOT (" + inner.text + ")", "NOT (" + inner.sql + ")"};
  }
  const char* join = shape == 1 ? " AND " : " OR ";
  Filter l = random_filter(rng, n, depth + 1), r = random_filter(rng, n, depth + 1);
  return {"(" + l.text + ")" + join + "(" + r.text + ")", "(" + l.sql + ")" + join + "(" + r.sql + ")"};
}

bool has_node(const query::exec::ExecutionPlan& plan, std::string_view name) {
  if (plan.name() == name) return true;
  for (const auto& child : plan.children()) {
    if (has_node(*child, name)) return true;
  }
  return false;
}

Result<arrow::RecordBatch> scan(const std::shared_ptr<Dataset>& ds, const std::string& filter,
                                bool pushdown) {
  scan::ScanRequest request;
  request.filter = filter;
  request.with_row_id = true;
  request.with_row_address = true;
  request.allow_pushdown_scan = pushdown;
  TRY_ASSIGN(auto plan, scan::plan_scan(ds, request));
  if (has_node(*plan, "TorvoPushdownScanExec") != pushdown) {
    return fail(TorvoError::internal("the plan does not read as asked: " + filter));
  }
  return scan::scan_all(ds, request);
}

std::vector<int64_t> ids_of(const arrow::RecordBatch& batch) {
  std::vector<int64_t> out;
  const auto& id = batch.column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < batch.num_rows(); ++i) out.push_back(id.value(i));
  return out;
}

void expect_same(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
  ASSERT_EQ(a.num_rows(), b.num_rows());
  ASSERT_EQ(a.num_columns(), b.num_columns());
  for (int c = 0; c < a.num_columns(); ++c) {
    EXPECT_EQ(a.schema()->field(c).name(), b.schema()->field(c).name());
    EXPECT_TRUE(a.column(c)->equals(*b.column(c))) << a.schema()->field(c).name();
  }
}

constexpr int64_t kRows = 12000;

TestTable legacy_table() {
  TestTable t = memory_table("legacy");
  t.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  // Three fragments of 4000 rows, in batches of 1024 rows (the last of each fragment shorter).
  EXPECT_TRUE(t.append({rows(0, kRows)}, 4000).has_value());
  return t;
}

TEST(PushdownScanTest, RandomFiltersAgreeWithThePlainScanAndSqlite) {
  TestTable t = legacy_table();
  Sqlite db(kRows);
  std::mt19937 rng(34);
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "with deletions" : "without deletions");
    if (deleted) {
      // Rows inside batches, a whole batch's worth at the start of a fragment, the last row.
      std::vector<uint32_t> first{0, 1, 5, 1023, 1024, 2000, 3999};
      std::vector<uint32_t> last;
      for (uint32_t r = 0; r < 1100; ++r) last.push_back(r);
      last.push_back(3999);
      ASSERT_TRUE(t.delete_rows(0, first).has_value());
      ASSERT_TRUE(t.delete_rows(2, last).has_value());
      for (uint32_t r : first) db.exec(fmt::format("DELETE FROM t WHERE id = {}", r));
      for (uint32_t r : last) db.exec(fmt::format("DELETE FROM t WHERE id = {}", 8000 + r));
    }
    auto ds = t.open();
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    for (int round = 0; round < 100; ++round) {
      const Filter f = random_filter(rng, kRows);
      SCOPED_TRACE(f.text);
      auto pushed = scan(*ds, f.text, true);
      auto plain = scan(*ds, f.text, false);
      ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
      ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
      expect_same(*pushed, *plain);
      EXPECT_EQ(ids_of(*pushed), db.ids(f.sql));
    }
  }
}

TEST(PushdownScanTest, OutputColumnsLimitsAndNestedProjections) {
  TestTable t = legacy_table();
  auto ds = *t.open();
  Sqlite db(kRows);
  struct Case {
    std::vector<std::string> columns;
    std::string filter, sql;
    std::optional<uint64_t> limit, offset;
  };
  const std::vector<Case> cases = {
      // Every projected column is one the filter reads: no second read.
      {{"id"}, "id >= 5000 AND id < 5010", "id >= 5000 AND id < 5010", {}, {}},
      // The struct's child is filtered on, the whole struct comes out.
      {{"st", "id"}, "st.a = 3 AND id < 2000", "sa = 3 AND id < 2000", {}, {}},
      // System columns asked by name, in the caller's order.
      {{"_rowaddr", "name", "id", "_rowid"}, "k < 10", "k < 10", {}, {}},
      // The window counts matching rows.
      {{"id", "k"}, "k > 500", "k > 500", 7, 1500},
      {{"id", "x"}, "x < 3", "x < 3", {}, 30},
      // Row addresses alone (as a count reads them), with batches the statistics pass whole.
      {{"_rowaddr"}, "id >= 3000", "id >= 3000", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    scan::ScanRequest request;
    request.columns = c.columns;
    request.filter = c.filter;
    request.limit = c.limit;
    request.offset = c.offset;
    auto plan = scan::plan_scan(ds, request);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    EXPECT_TRUE(has_node(**plan, "TorvoPushdownScanExec"));
    auto pushed = scan::scan_all(ds, request);
    request.allow_pushdown_scan = false;
    auto plain = scan::scan_all(ds, request);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    expect_same(*pushed, *plain);
    auto expected = db.ids(c.sql);
    const size_t from = std::min<size_t>(c.offset.value_or(0), expected.size());
    const size_t to = c.limit ? std::min<size_t>(from + *c.limit, expected.size()) : expected.size();
    if (pushed->column_by_name("id")) {
      EXPECT_EQ(ids_of(*pushed),
                std::vector<int64_t>(expected.begin() + from, expected.begin() + to));
    } else {
      EXPECT_EQ(static_cast<size_t>(pushed->num_rows()), to - from);
    }
  }
}

TEST(PushdownScanTest, BatchesTheStatisticsRuleOutAreNeverRead) {
  TestTable t = legacy_table();
  auto ds = *t.open();
  auto reads = [&](const std::string& filter, bool pushdown) {
    const auto before = t.store->io_stats().read_iops;
    auto rows = scan(ds, filter, pushdown);
    EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
    return t.store->io_stats().read_iops - before;
  };
  // A first scan brings the files' metadata into the cache.
  reads("id < 0", true);
  // 36 batches: 3 fragments of 4000 rows in batches of 1024 rows.
  constexpr uint64_t kBatches = 36, kFragments = 3;
  // A filter no row passes is answered by the statistics alone: per fragment, the id column's
  // null counts, minima and maxima, and no batch.
  const auto folded = reads("id < 0", true);
  EXPECT_LE(folded, kFragments * 3);
  EXPECT_EQ(reads("id > 20000 OR id < -1", true), folded);
  // The plain scan reads the filter column of every batch.
  EXPECT_GE(reads("id < 0", false), kBatches);
  // Ten rows of one batch: that batch's filter column, then its other columns (a read per page
  // of k, name, st.a, st.b and x, with the binary ones' positions).
  const auto one_batch = reads("id >= 5000 AND id < 5010", true);
  EXPECT_GT(one_batch, folded);
  EXPECT_LE(one_batch, folded + 10);
  // A filter the statistics cannot decide (k is scattered) reads every batch.
  EXPECT_GE(reads("k = 5", true), folded + kBatches);
}

// On local files, a fragment whose statistics leave few batches reads them on the pulling
// thread; with the limit at 0 the same fragments read them on the reader threads. Both ways give
// the plain scan's and SQLite's rows with the same store reads, and a page lost from a file (cut
// short under its cached metadata) fails both with the same error.
TEST(PushdownScanTest, BatchesReadOnThePullingThreadMatchTheReaderThreads) {
  testing::ScratchDir dir("pushdown-here");
  TestTable t = testing::local_table((dir.path() / "t").string());
  t.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  ASSERT_TRUE(t.append({rows(0, kRows)}, 4000).has_value());
  // Fragment 1 holds ids 4000..7999.
  ASSERT_TRUE(t.delete_rows(1, {0, 7, 1030}).has_value());
  auto ds = *t.open();
  Sqlite db(kRows);
  for (int64_t id : {4000, 4007, 5030}) db.exec(fmt::format("DELETE FROM t WHERE id = {}", id));
  const size_t default_limit = scan::pushdown_batches_read_here();
  struct Read {
    Result<arrow::RecordBatch> rows;
    uint64_t reads = 0;
  };
  auto read = [&](const std::string& filter, size_t limit) {
    scan::pushdown_batches_read_here() = limit;
    const auto before = t.store->io_stats().read_iops;
    Read out{scan(ds, filter, true), 0};
    out.reads = t.store->io_stats().read_iops - before;
    scan::pushdown_batches_read_here() = default_limit;
    return out;
  };
  read("id < 0", 0);  // the files' metadata and statistics into the cache
  struct Case {
    std::string filter, sql;
  };
  const std::vector<Case> cases = {
      // Ten rows of one batch: the other columns read as a range of rows.
      {"id >= 5000 AND id < 5010", "id >= 5000 AND id < 5010"},
      // Batches the statistics pass whole, a deleted row among them.
      {"id >= 4096 AND id < 6144", "id >= 4096 AND id < 6144"},
      // The first and last batches of the table, in two fragments.
      {"(id < 30 OR id >= 11990) AND name IS NOT NULL",
       "(id < 30 OR id >= 11990) AND name IS NOT NULL"},
      // Scattered rows of two batches, read by their offsets, a deleted one skipped.
      {"id >= 4000 AND id < 6000 AND k < 100", "id >= 4000 AND id < 6000 AND k < 100"},
      // A struct field on the batches before 2000.
      {"st.a = 3 AND id < 2000", "sa = 3 AND id < 2000"},
      // Every batch of every fragment.
      {"k = 5", "k = 5"},
      {"id < 0", "id < 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const Read here = read(c.filter, 1000), pooled = read(c.filter, 0);
    ASSERT_TRUE(here.rows.has_value()) << here.rows.error().to_string();
    ASSERT_TRUE(pooled.rows.has_value()) << pooled.rows.error().to_string();
    expect_same(*here.rows, *pooled.rows);
    EXPECT_EQ(here.reads, pooled.reads);
    auto plain = scan(ds, c.filter, false);
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    expect_same(*here.rows, *plain);
    EXPECT_EQ(ids_of(*here.rows), db.ids(c.sql));
  }
  // The default limit reads a one-batch answer on the pulling thread, with the same reads.
  EXPECT_GE(default_limit, 1u);
  EXPECT_EQ(read(cases[0].filter, default_limit).reads, read(cases[0].filter, 0).reads);

  // Damaged files fail both ways alike, and only the reads that reach the damage.
  auto fails_alike = [&](const std::string& filter, const std::string& message) {
    SCOPED_TRACE(filter);
    const Read here = read(filter, 1000), pooled = read(filter, 0);
    ASSERT_FALSE(here.rows.has_value());
    ASSERT_FALSE(pooled.rows.has_value());
    EXPECT_EQ(here.rows.error().to_string(), pooled.rows.error().to_string());
    EXPECT_NE(here.rows.error().to_string().find(message), std::string::npos)
        << here.rows.error().to_string();
  };
  const auto path_of = [&](size_t fragment) {
    return dir.path() / "t" / "data" / ds->manifest().fragments->at(fragment).files.at(0).path;
  };
  {
    // Fragment 0's first batch of names holds bytes that are no UTF-8.
    std::fstream f(path_of(0), std::ios::in | std::ios::out | std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(f), {}};
    const size_t at = bytes.find("n1n2n3n4n5");
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at + 2));
    f.write("\xff\xfe", 2);
  }
  fails_alike("id < 30", "Invalid UTF8 sequence");
  const Read later = read("id >= 2048 AND id < 2060", 1000);
  ASSERT_TRUE(later.rows.has_value()) << later.rows.error().to_string();
  EXPECT_EQ(ids_of(*later.rows), db.ids("id >= 2048 AND id < 2060"));
  // A file cut short under its cached metadata: its statistics can no longer be read.
  std::filesystem::resize_file(path_of(0), 64);
  fails_alike(cases[0].filter, "failed to fill whole buffer");
}

// Statistics of one batch of 10 rows: one struct column per field, named by its id.
arrow::RecordBatch stats_of(const std::vector<std::tuple<int32_t, arrow::DataType, bool,
                                                         std::string>>& columns) {
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> arrays;
  for (const auto& [id, type, with_count, json] : columns) {
    std::vector<arrow::Field> children;
    if (with_count) children.emplace_back("null_count", DataType::int64(), false);
    children.emplace_back("min_value", type, true);
    children.emplace_back("max_value", type, true);
    const auto st = DataType::struct_(children);
    fields.emplace_back(std::to_string(id), st, false);
    arrays.push_back(arrow::testing::json_array(st, "[" + json + "]"));
  }
  return *arrow::RecordBatch::make(arrow::Schema(std::move(fields)), arrays);
}

TEST(PushdownScanTest, GuaranteesTrustOnlyWhatTheStatisticsCanShow) {
  auto schema = *Schema::try_from_arrow(*arrow::Schema::make(
      {arrow::Field("i", DataType::int64(), false), arrow::Field("f", DataType::float64(), false),
       arrow::Field("s", DataType::utf8(), true), arrow::Field("j", DataType::int32(), true)}));
  // Field ids: i 0, f 1, s 2, j 3.
  struct Case {
    std::string name;
    arrow::RecordBatch stats;
    std::string filter;
    std::string expected;  // the folded filter's display, or "" when it must stay as it was
  };
  auto planner = sql::FilterPlanner(std::make_shared<const arrow::Schema>(*schema.to_arrow()));
  const std::vector<Case> cases = {
      {"bounds rule a batch out",
       stats_of({{0, DataType::int64(), false, R"({"min_value": 10, "max_value": 20})"}}), "i < 5",
       "Boolean(false)"},
      {"bounds hold every row",
       stats_of({{0, DataType::int64(), false, R"({"min_value": 10, "max_value": 20})"}}),
       "i >= 10", "Boolean(true)"},
      {"float bounds leave NaN out",
       stats_of({{1, DataType::float64(), false, R"({"min_value": 1.0, "max_value": 2.0})"}}),
       "f > 5", ""},
      {"a nullable column without a null count",
       stats_of({{3, DataType::int32(), false, R"({"min_value": 1, "max_value": 2})"}}), "j > 5",
       ""},
      {"a nullable column with nulls has no trusted bounds",
       stats_of({{3, DataType::int32(), true,
                  R"({"null_count": 3, "min_value": 1, "max_value": 2})"}}),
       "j > 5", ""},
      {"a column of nulls only",
       stats_of({{3, DataType::int32(), true,
                  R"({"null_count": 10, "min_value": null, "max_value": null})"}}),
       "j > 5", "Boolean(false)"},
      {"no null: IS NULL folds",
       stats_of({{3, DataType::int32(), true,
                  R"({"null_count": 0, "min_value": 1, "max_value": 2})"}}),
       "j IS NULL", "Boolean(false)"},
      {"an empty minimum may be a null",
       stats_of({{2, DataType::utf8(), true,
                  R"({"null_count": 0, "min_value": "", "max_value": "b"})"}}),
       "s IS NULL", ""},
      {"NOT of a comparison every row fails",
       stats_of({{0, DataType::int64(), false, R"({"min_value": 10, "max_value": 20})"}}),
       "NOT (i < 5)", "Boolean(true)"},
      {"BETWEEN overlapping the bounds",
       stats_of({{0, DataType::int64(), false, R"({"min_value": 10, "max_value": 20})"}}),
       "i BETWEEN 15 AND 30", ""},
      {"the literal first",
       stats_of({{0, DataType::int64(), false, R"({"min_value": 10, "max_value": 20})"}}),
       "30 < i", "Boolean(false)"},
      {"a list with a null never holds NOT IN",
       stats_of({{0, DataType::int64(), false, R"({"min_value": 10, "max_value": 20})"}}),
       "i NOT IN (5, NULL)", "Boolean(false)"},
      {"a list with a null misses to null, not false",
       stats_of({{0, DataType::int64(), false, R"({"min_value": 10, "max_value": 20})"}}),
       "i IN (15, NULL)", ""},
      {"every row in range, but some are null",
       stats_of({{3, DataType::int32(), true,
                  R"({"null_count": 3, "min_value": 1, "max_value": 2})"}}),
       "j >= 1", ""},
      {"every row in range, none null",
       stats_of({{3, DataType::int32(), true,
                  R"({"null_count": 0, "min_value": 1, "max_value": 2})"}}),
       "j >= 1 AND j <= 2", "Boolean(true)"},
      // Damaged statistics say nothing about the rows: the batch is read and filtered.
      {"a minimum above the maximum",
       stats_of({{0, DataType::int64(), false, R"({"min_value": 20, "max_value": 10})"}}),
       "i = 15", ""},
      // The statistics sit in a legacy file too, so a minimum of "" is read back as a null.
      {"an empty minimum read back as a null",
       stats_of({{2, DataType::utf8(), true,
                  R"({"null_count": 0, "min_value": null, "max_value": "b"})"}}),
       "s IS NULL", ""},
      {"strings with a real minimum",
       stats_of({{2, DataType::utf8(), true,
                  R"({"null_count": 0, "min_value": "a", "max_value": "b"})"}}),
       "s IS NULL", "Boolean(false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = planner.parse_filter(c.filter);
    ASSERT_TRUE(filter.has_value());
    auto optimized = planner.optimize_expr(*filter);
    ASSERT_TRUE(optimized.has_value());
    auto folded = scan::batch_predicates(*optimized, schema, c.stats, {10});
    ASSERT_EQ(folded.size(), 1u);
    if (c.expected.empty()) {
      EXPECT_EQ(folded[0]->to_string(), (*optimized)->to_string());
    } else {
      EXPECT_EQ(folded[0]->to_string(), c.expected);
    }
  }
  // Statistics of another number of batches than the file has are not used at all.
  auto stats = stats_of({{0, DataType::int64(), false, R"({"min_value": 10, "max_value": 20})"}});
  auto filter = *planner.optimize_expr(*planner.parse_filter("i < 5"));
  auto folded = scan::batch_predicates(filter, schema, stats, {10, 10});
  ASSERT_EQ(folded.size(), 2u);
  for (const auto& p : folded) EXPECT_EQ(p->to_string(), filter->to_string());
}

// A legacy page stores an empty text as it does a null, and reads both back as null: the page
// statistics, which counted no null, must not fold a test for nulls over such a page.
TEST(PushdownScanTest, EmptyTextsReadBackAsNullsAreFoundByTestsForNulls) {
  TestTable t = memory_table("legacy_empty_texts");
  t.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  const auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("s", DataType::utf8(), true)});
  // One page without nulls and one with both an empty text and a null.
  auto batch = [&](const char* ids, const char* texts) {
    return *arrow::RecordBatch::make(schema, {arrow::testing::json_array(DataType::int64(), ids),
                                              arrow::testing::json_array(DataType::utf8(), texts)});
  };
  ASSERT_TRUE(
      t.append({batch("[0, 1, 2]", R"(["a", "", "c"])"), batch("[3, 4, 5]", R"(["", null, "b"])")},
               3)
          .has_value());
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  struct Case {
    const char* filter;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"s IS NULL", {1, 3, 4}},
      {"s IS NOT NULL", {0, 2, 5}},
      {"s = 'a' OR s IS NULL", {0, 1, 3, 4}},
      {"NOT (s IS NULL)", {0, 2, 5}},
      {"s >= ''", {0, 2, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    for (bool pushdown : {true, false}) {
      SCOPED_TRACE(pushdown);
      auto out = scan(*ds, c.filter, pushdown);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(ids_of(*out), c.ids);
    }
  }
}

// A filter may name _rowid and _rowoffset beside the table's columns, whether or not the output
// carries them: the scan gives the rows a plain read gives.
TEST(PushdownScanTest, FiltersOnRowIdsAndRowOffsetsGiveThePlainReadsRows) {
  TestTable t = memory_table("legacy_row_ids");
  t.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  const auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("s", DataType::utf8(), true)});
  ASSERT_TRUE(
      t.append({*arrow::RecordBatch::make(
                   schema, {arrow::testing::json_array(DataType::int64(), "[0, 1, 2, 3, 4, 5]"),
                            arrow::testing::json_array(DataType::utf8(),
                                                       R"(["a", "b", "c", "d", "e", "f"])")})},
               3)
          .has_value());
  // Row 1 deleted: row ids are addresses (fragment << 32 | row), offsets count live rows.
  ASSERT_TRUE(t.delete_rows(0, {1}).has_value());
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  struct Case {
    const char* filter;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"_rowid < 3 AND s > 'a'", {2}},
      {"_rowid = 2 OR id = 3", {2, 3}},
      {"_rowoffset < 3 AND s > 'a'", {2, 3}},
      {"_rowoffset >= 3 OR s = 'a'", {0, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    for (bool with_row_id : {false, true}) {
      for (bool pushdown : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "row id " << with_row_id << ", pushdown " << pushdown);
        scan::ScanRequest request;
        request.columns = {"id"};
        request.filter = c.filter;
        request.with_row_id = with_row_id;
        request.allow_pushdown_scan = pushdown;
        auto out = scan::scan_all(*ds, request);
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        EXPECT_EQ(ids_of(*out), c.ids);
      }
    }
  }
}

TEST(PushdownScanTest, NodeDisplayAndChildren) {
  TestTable t = legacy_table();
  auto ds = *t.open();
  auto projection = std::make_shared<const Schema>(
      ds->manifest().schema.project_by_ids(std::vector<int32_t>{0, 1}, true));
  auto planner = sql::FilterPlanner(*scan::filter_schema(*ds));
  auto filter = *planner.optimize_expr(*planner.parse_filter("id < 3"));
  auto node = scan::TorvoPushdownScanExec::make(
      ds, ds->manifest().fragments, projection, filter,
      {.with_row_id = true,
       .with_row_address = false,
       .ordered_output = true,
       .file_reader_options = std::nullopt});
  ASSERT_TRUE(node.has_value()) << node.error().to_string();
  EXPECT_EQ((*node)->fmt_as(query::exec::DisplayFormatType::kDefault),
            fmt::format("TorvoPushdownScan: uri={}, projection=[id, k], predicate={}, "
                        "row_id=true, row_addr=false, ordered=true",
                        ds->base().child("data").as_str(), filter->to_string()));
  EXPECT_EQ((*node)->schema()->field(0).name(), "_rowid");
  EXPECT_TRUE((*node)->with_new_children({}).has_value());
  EXPECT_FALSE((*node)->with_new_children({*node}).has_value());
  // A filter on a column the table lacks is refused when the node is built.
  auto missing = scan::TorvoPushdownScanExec::make(
      ds, ds->manifest().fragments, projection, query::col("nope"), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("Filter predicate"), std::string::npos);
  // An empty fragment list gives no batch.
  auto empty = scan::TorvoPushdownScanExec::make(
      ds, std::make_shared<const std::vector<table::Fragment>>(), projection, filter, {});
  ASSERT_TRUE(empty.has_value());
  auto stream = (*empty)->execute(3, nullptr);
  ASSERT_TRUE(stream.has_value());
  auto first = (*stream)->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
}

// A predicate that is not a test of the rows fails the scan, whether it gives a value per row or
// one value; a null predicate passes no row.
TEST(PushdownScanTest, PredicatesThatAreNotBooleanFailTheScan) {
  TestTable t = legacy_table();
  auto ds = *t.open();
  auto projection = std::make_shared<const Schema>(
      ds->manifest().schema.project_by_ids(std::vector<int32_t>{0, 1}, true));
  struct Case {
    std::string what;
    query::ExprRef predicate;
    std::string error;  // empty: no row and no error
  };
  const std::vector<Case> cases = {
      {"a number per row", query::col("k"), "Unexpected result from predicate evaluation: "},
      {"one number", query::lit(query::ScalarValue::int64(5)),
       "Unexpected result from predicate evaluation: "},
      {"a null test", query::lit(query::ScalarValue::boolean(std::nullopt)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = scan::TorvoPushdownScanExec::make(ds, ds->manifest().fragments, projection,
                                                  c.predicate, {});
    ASSERT_TRUE(node.has_value()) << node.error().to_string();
    auto stream = (*node)->execute(0, nullptr);
    ASSERT_TRUE(stream.has_value());
    std::string error;
    int64_t rows = 0;
    while (true) {
      auto item = (*stream)->next();
      if (!item.has_value()) {
        error = item.error().to_string();
        break;
      }
      if (!*item) break;
      rows += (*item)->num_rows();
    }
    EXPECT_EQ(rows, 0);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// The scan serves legacy tables only: a fragment of a current-format table fails when its
// statistics are asked for, the first thing its open reads.
TEST(PushdownScanTest, ACurrentFormatFragmentIsRefused) {
  TestTable t = memory_table("current");
  t.data_storage_version = encoding::TorvoFileVersion::kV2_0;
  ASSERT_TRUE(t.append({rows(0, 100)}).has_value());
  auto ds = *t.open();
  auto projection = std::make_shared<const Schema>(
      ds->manifest().schema.project_by_ids(std::vector<int32_t>{0}, true));
  auto planner = sql::FilterPlanner(*scan::filter_schema(*ds));
  auto filter = *planner.optimize_expr(*planner.parse_filter("id < 3"));
  auto node =
      scan::TorvoPushdownScanExec::make(ds, ds->manifest().fragments, projection, filter, {});
  ASSERT_TRUE(node.has_value()) << node.error().to_string();
  auto stream = (*node)->execute(0, nullptr);
  ASSERT_TRUE(stream.has_value());
  auto first = (*stream)->next();
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().to_string().find("legacy function called on v2 file"),
            std::string::npos)
      << first.error().to_string();
}

// The statistics of a fragment's data files go side by side, one column per field, one row per
// batch; batches of different row counts, or none at all, do not merge.
TEST(PushdownScanTest, StatisticsBatchesOfDataFilesMergeSideBySide) {
  auto stats = [](const std::string& name, const std::string& values) {
    auto type = DataType::struct_({arrow::Field("null_count", DataType::int64(), false)});
    return *arrow::RecordBatch::make(arrow::Schema::make({arrow::Field(name, type, true)}),
                                     {arrow::testing::json_array(type, values)});
  };
  const auto first = stats("0", R"([{"null_count": 1}, {"null_count": 0}])");
  const auto second = stats("3", R"([{"null_count": 4}, {"null_count": 2}])");
  const auto short_one = stats("4", R"([{"null_count": 4}])");

  auto one = scan::merge_batches(std::vector<arrow::RecordBatch>{first});
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_TRUE(one->equals(first));

  auto both = scan::merge_batches(std::vector<arrow::RecordBatch>{first, second});
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  ASSERT_EQ(both->num_columns(), 2);
  EXPECT_EQ(both->num_rows(), 2);
  EXPECT_EQ(both->schema()->field(0).name(), "0");
  EXPECT_EQ(both->schema()->field(1).name(), "3");
  EXPECT_TRUE(both->column(0)->equals(*first.column(0)));
  EXPECT_TRUE(both->column(1)->equals(*second.column(0)));

  auto none = scan::merge_batches({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(none.error().to_string().find("Cannot merge empty batches"), std::string::npos)
      << none.error().to_string();

  auto uneven = scan::merge_batches(std::vector<arrow::RecordBatch>{first, short_one});
  ASSERT_FALSE(uneven.has_value());
  EXPECT_NE(uneven.error().to_string().find(
                "Attempt to merge two RecordBatch with different sizes: 2 != 1"),
            std::string::npos)
      << uneven.error().to_string();
}

// Deleted rows can come out as rows of nulls (their addresses kept), and reader options reach the
// data-file readers without changing what is read.
TEST(PushdownScanTest, DeletionsAsNullRowsAndReaderOptions) {
  TestTable t = legacy_table();
  ASSERT_TRUE(t.delete_rows(0, {5, 6, 2000}).has_value());
  auto ds = *t.open();
  auto projection = std::make_shared<const Schema>(
      *project_by_names(ds->manifest().schema, std::vector<std::string>{"id", "name"}));
  auto planner = sql::FilterPlanner(*scan::filter_schema(*ds));
  auto filter = *planner.optimize_expr(*planner.parse_filter("name IS NULL"));
  // Row address -> id (null: -1) of what the node emits.
  auto run = [&](scan::PushdownScanConfig config) {
    std::map<uint64_t, int64_t> out;
    config.with_row_address = true;
    auto node = scan::TorvoPushdownScanExec::make(ds, ds->manifest().fragments, projection,
                                                  filter, config);
    EXPECT_TRUE(node.has_value()) << node.error().to_string();
    if (!node) return out;
    auto stream = (*node)->execute(0, nullptr);
    EXPECT_TRUE(stream.has_value());
    if (!stream) return out;
    while (true) {
      auto batch = (*stream)->next();
      EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
      if (!batch || !*batch) break;
      const arrow::RecordBatch& rows = **batch;
      const auto& addr = rows.column_by_name("_rowaddr")->as<arrow::UInt64Array>();
      const auto& id = rows.column_by_name("id")->as<arrow::Int64Array>();
      for (int64_t i = 0; i < rows.num_rows(); ++i) {
        out[addr.value(i)] = id.is_null(i) ? -1 : id.value(i);
      }
    }
    return out;
  };
  const auto removed = run({});
  ASSERT_FALSE(removed.empty());
  for (const auto& [addr, id] : removed) EXPECT_NE(id, -1) << addr;
  auto expected = removed;
  for (uint64_t offset : {5u, 6u, 2000u}) expected[offset] = -1;  // fragment 0
  scan::PushdownScanConfig as_nulls;
  as_nulls.make_deletions_null = true;
  EXPECT_EQ(run(as_nulls), expected);

  scan::PushdownScanConfig with_options;
  with_options.file_reader_options.emplace();
  with_options.file_reader_options->read_chunk_size = 4096;
  with_options.file_reader_options->validate_on_decode = true;
  EXPECT_EQ(run(with_options), removed);
  auto node = scan::TorvoPushdownScanExec::make(ds, ds->manifest().fragments, projection, filter,
                                                with_options);
  ASSERT_TRUE(node.has_value());
  EXPECT_NE((*node)->debug_string().find("make_deletions_null: false, ordered_output: true, "
                                         "file_reader_options: Some(FileReaderOptions { "
                                         "decoder_config: DecoderConfig { "
                                         "cache_repetition_index: "),
            std::string::npos)
      << (*node)->debug_string();
  EXPECT_NE((*node)->debug_string().find("validate_on_decode: true }, read_chunk_size: 4096 }) "
                                         "}, output_schema: "),
            std::string::npos)
      << (*node)->debug_string();
  // The node's properties and metrics close its text, as the other scan nodes' do.
  EXPECT_NE((*node)->debug_string().find(", properties: "), std::string::npos)
      << (*node)->debug_string();
  EXPECT_TRUE((*node)->debug_string().ends_with(" }"));
  EXPECT_NE((*node)->debug_string().find(", metrics: "), std::string::npos)
      << (*node)->debug_string();
}

// The pushdown read node of a plan, null when it has none.
const scan::TorvoPushdownScanExec* pushdown_node(const query::exec::ExecutionPlan& plan) {
  if (const auto* node = dynamic_cast<const scan::TorvoPushdownScanExec*>(&plan)) return node;
  for (const auto& child : plan.children()) {
    if (const auto* node = pushdown_node(*child)) return node;
  }
  return nullptr;
}

// The node a filtered scan plans reads the data files with the request's reader options, else
// with those the dataset was opened with.
TEST(PushdownScanTest, PlannedScanTakesTheReaderOptionsOfTheRequestElseTheDataset) {
  TestTable t = legacy_table();
  OpenOptions open;
  open.reader_options.emplace();
  open.reader_options->read_chunk_size = 4096;
  auto ds = t.open(open);
  ASSERT_TRUE(ds) << ds.error().to_string();
  auto plain = t.open();
  ASSERT_TRUE(plain) << plain.error().to_string();
  struct Case {
    std::string name;
    std::shared_ptr<Dataset> ds;
    std::optional<uint64_t> request_chunk;
    std::optional<uint64_t> want_chunk;  // absent: no options
  };
  const Case cases[] = {
      {"the dataset's", *ds, std::nullopt, 4096},
      {"the request's over the dataset's", *ds, 1 << 16, 1 << 16},
      {"the request's alone", *plain, 1 << 16, 1 << 16},
      {"none", *plain, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scan::ScanRequest request;
    request.filter = "id < 100";
    if (c.request_chunk) {
      request.reader_options.emplace();
      request.reader_options->read_chunk_size = *c.request_chunk;
    }
    auto plan = scan::plan_scan(c.ds, request);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto* node = pushdown_node(**plan);
    ASSERT_NE(node, nullptr);
    const auto& options = node->config().file_reader_options;
    ASSERT_EQ(options.has_value(), c.want_chunk.has_value());
    if (options) {
      EXPECT_EQ(options->read_chunk_size, *c.want_chunk);
    }
    auto rows = scan::scan_all(c.ds, request);
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(rows->num_rows(), 100);
  }
}

// The planned node takes the request's batch read-ahead (else the CPU thread count) and its order
// flag; an unordered read gives the same rows.
TEST(PushdownScanTest, PlannedScanTakesTheBatchReadaheadAndOrderOfTheRequest) {
  TestTable t = legacy_table();
  auto ds = t.open();
  ASSERT_TRUE(ds) << ds.error().to_string();
  const size_t threads = cpu_thread_count().value();
  struct Case {
    std::optional<size_t> readahead;
    bool ordered;
    size_t want_readahead;
  };
  const Case cases[] = {{std::nullopt, true, threads}, {3, false, 3}, {0, true, 1}};
  std::set<int64_t> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readahead.value_or(99));
    scan::ScanRequest request;
    request.columns = {"id"};
    request.filter = "id % 3 = 0";
    request.batch_readahead = c.readahead;
    request.ordered = c.ordered;
    auto plan = scan::plan_scan(*ds, request);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto* node = pushdown_node(**plan);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->config().batch_readahead, c.want_readahead);
    EXPECT_EQ(node->config().ordered_output, c.ordered);
    auto rows = scan::scan_all(*ds, request);
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::set<int64_t> ids;
    const auto& id = rows->column(0)->as<arrow::Int64Array>();
    for (int64_t i = 0; i < id.length(); ++i) ids.insert(id.value(i));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kRows / 3));
    if (all.empty()) all = ids;
    EXPECT_EQ(ids, all);
  }
}

// Every store call of a legacy append may fail: nothing of it is then committed, the table reads
// as before, and the same append run again succeeds.
TEST(PushdownScanTest, AFailedLegacyAppendCommitsNothingAndARerunLands) {
  for (const bool after : {false, true}) {
    for (int fail_at = 1;; ++fail_at) {
      SCOPED_TRACE(fmt::format("call {} fails {} the store's work", fail_at,
                               after ? "after" : "before"));
      auto store = io::ObjectStore::memory();
      auto faulty = std::make_shared<testing::FaultyStore>(store->inner);
      store->inner = faulty;
      TestTable t;
      t.store = store;
      t.base = *io::ObjectPath::parse("t");
      t.uri = "memory:///t";
      t.data_storage_version = encoding::TorvoFileVersion::kLegacy;
      ASSERT_TRUE(t.append({rows(0, 300)}).has_value());
      auto append = [&](std::shared_ptr<Dataset> ds) {
        WriteParams params;
        params.mode = WriteMode::kAppend;
        params.max_rows_per_group = 64;
        return InsertBuilder(std::move(ds))
            .with_params(params)
            .insert_stream(testing::stream_of(table_schema(), {rows(300, 200)}),
                           *Schema::try_from_arrow(*table_schema()));
      };
      auto before = *t.open();
      faulty->arm(fail_at, after);
      auto result = append(before);
      const bool tripped = faulty->tripped();
      faulty->fail_at = 0;
      OpenOptions fresh;
      fresh.session = Session::make_default();
      auto now = t.open(fresh);
      ASSERT_TRUE(now.has_value()) << now.error().to_string();
      const auto ids = testing::ids_of(**now);
      if (result || (after && ids.size() == 500)) {
        EXPECT_EQ(ids.size(), 500u);
      } else {
        EXPECT_EQ((*now)->version(), 1u) << result.error().to_string();
        EXPECT_EQ(ids.size(), 300u);
        auto rerun = append(*now);
        ASSERT_TRUE(rerun.has_value()) << rerun.error().to_string();
        auto reopened = t.open(fresh);
        ASSERT_TRUE(reopened.has_value());
        auto all = testing::ids_of(**reopened);
        ASSERT_EQ(all.size(), 500u);
        for (int64_t i = 0; i < 500; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], i);
        // The appended legacy files read through the statistics too.
        auto filtered = scan(*reopened, "id >= 450", true);
        ASSERT_TRUE(filtered.has_value()) << filtered.error().to_string();
        EXPECT_EQ(filtered->num_rows(), 50);
      }
      if (!tripped) break;  // every call of the append has had its turn
    }
  }
}

}  // namespace
}  // namespace torvo
