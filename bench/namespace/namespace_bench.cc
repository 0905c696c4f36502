// A manifest-mode namespace of 10,000 tables next to an SQLite table of the same catalog rows.
//
// BM_Describe / BM_SqliteDescribe: the location of one table (no dataset opened).
// BM_ListRoot / BM_SqliteListRoot: every table name of the root.
// BM_CreateTable / BM_SqliteCreate: one new table (the namespace also writes its one-row
// dataset).
// BM_CatalogAfterCreates/N: N creates on a fresh root; reports the catalog's fragment count.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/ipc/writer.h"
#include "torvo/namespace/dir/directory_namespace.h"

namespace {

using namespace torvo;
using namespace torvo::ns;
namespace fs = std::filesystem;

// Puts lookups, listings and creates through a DirectoryNamespace and through SQLite, with the
// same kTables rows loaded into both. The benchmarks on this large catalog share one World, built
// on first use and removed at process exit. Creates add rows to it, so what a listing costs
// depends on what ran before; the reads are registered ahead of the creates for that reason to
// matter little. The last benchmark works on a root of its own per iteration and reports the
// fragment count its creates leave.
constexpr int kTables = 10000;

// mkdtemp fills in the XXXXXX in place and creates the directory, so it needs a writable buffer.
// The pointer it returns is into tmpl and is copied into the returned string before tmpl goes.
std::string temp_root(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("torvo-nsbench-") + tag + "-XXXXXX"))
                         .string();
  return ::mkdtemp(tmpl.data());
}

std::vector<uint8_t> one_row_ipc() {
  arrow::Int64Builder ids;
  ids.append(1);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)});
  auto batch = arrow::RecordBatch::make_unchecked(schema, {*ids.finish()}, 1);
  auto buffer = *arrow::ipc::write_stream(schema, {batch});
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

std::shared_ptr<DirectoryNamespace> build(const std::string& root) {
  DirectoryNamespaceOptions options(root);
  auto built = std::move(options).build();
  if (!built) std::abort();
  return *built;
}

// Members are initialised in the order they are declared: root must stay ahead of ns, which is
// built from it.
struct World {
  std::string root = temp_root("10k");
  std::shared_ptr<DirectoryNamespace> ns = build(root);
  sqlite3* db = nullptr;
  // Held here and not in the benchmark, so that names stay unique when the library calls the
  // function again.
  int next = 0;

  World() {
    std::vector<CatalogRow> rows;
    for (int i = 0; i < kTables; ++i) {
      // Only catalog rows are made, t0 at t0.torvo up to t9999; no dataset is written at those
      // locations.
      rows.push_back({"t" + std::to_string(i), CatalogObjectType::kTable,
                      "t" + std::to_string(i) + ".torvo", std::nullopt});
    }
    if (!ns->catalog()->insert_rows(std::move(rows))) std::abort();
    // The SQLite side lives in memory, so its figures hold no disk work, while the namespace has
    // its root on disk.
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE objects(object_id TEXT PRIMARY KEY, object_type TEXT NOT NULL, "
                 "location TEXT, metadata TEXT)",
                 nullptr, nullptr, nullptr);
    // One transaction around the load, so that the 10,000 inserts do not each commit.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kTables; ++i) {
      const std::string sql = "INSERT INTO objects VALUES ('t" + std::to_string(i) +
                              "', 'table', 't" + std::to_string(i) + ".torvo', NULL)";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~World() {
    sqlite3_close(db);
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call, which the benchmarks make before their timing loop, so loading the
// catalog is not timed.
World& world() {
  static World w;
  return w;
}

void BM_Describe(benchmark::State& state) {
  auto& w = world();
  int i = 0;
  for (auto _ : state) {
    DescribeTableRequest r;
    // 7919 shares no factor with 10,000, so the first 10,000 lookups touch each table once, in
    // scattered order: t0, t7919, t5838, t3757 and so on.
    r.id = std::vector<std::string>{"t" + std::to_string((i++ * 7919) % kTables)};
    auto d = w.ns->describe_table(r);
    if (!d) state.SkipWithError(d.error().to_string().c_str());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Describe)->Unit(benchmark::kMillisecond);

void BM_SqliteDescribe(benchmark::State& state) {
  auto& w = world();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(w.db,
                     "SELECT location FROM objects WHERE object_id = ? AND object_type = 'table'",
                     -1, &stmt, nullptr);
  int i = 0;
  for (auto _ : state) {
    // The same stride as BM_Describe, so both sides look up the same names in the same order.
    const std::string id = "t" + std::to_string((i++ * 7919) % kTables);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("missing row");
    // The text belongs to the statement and is valid only until the reset below.
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_SqliteDescribe)->Unit(benchmark::kMicrosecond);

void BM_ListRoot(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    ListTablesRequest r;
    r.namespace_id = std::vector<std::string>{};
    auto listed = w.ns->list_tables(r);
    // A lower bound and not an exact count, since the create benchmarks add tables to the same
    // World.
    if (!listed || listed->tables.size() < kTables) state.SkipWithError("short listing");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListRoot)->Unit(benchmark::kMillisecond);

void BM_SqliteListRoot(benchmark::State& state) {
  auto& w = world();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(w.db,
                     "SELECT object_id FROM objects WHERE object_type = 'table' AND "
                     "instr(object_id, '$') = 0 ORDER BY object_id",
                     -1, &stmt, nullptr);
  for (auto _ : state) {
    std::vector<std::string> names;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Each name is copied, because SQLite's pointer does not outlive the next step.
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    // Without the reset the next iteration would not start cleanly from the first row.
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(names);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_SqliteListRoot)->Unit(benchmark::kMillisecond);

void BM_CreateTable(benchmark::State& state) {
  auto& w = world();
  const auto data = one_row_ipc();
  for (auto _ : state) {
    CreateTableRequest r;
    r.id = std::vector<std::string>{"new" + std::to_string(w.next++)};
    auto created = w.ns->create_table(r, data);
    if (!created) state.SkipWithError(created.error().to_string().c_str());
  }
}
// A fixed count, as every create makes the shared catalog larger: 50 more tables per run, however
// fast they go.
BENCHMARK(BM_CreateTable)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_SqliteCreate(benchmark::State& state) {
  auto& w = world();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(w.db, "INSERT INTO objects VALUES (?, 'table', ?, NULL)", -1, &stmt, nullptr);
  // Static because the library may call this function several times while it looks for an
  // iteration count. Starting again from sql0 would collide with the primary key of rows inserted
  // earlier.
  static int i = 0;
  for (auto _ : state) {
    const std::string id = "sql" + std::to_string(i++);
    const std::string location = id + ".torvo";
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, location.c_str(), -1, SQLITE_TRANSIENT);
    // No transaction is open here, so each insert commits on its own, as each create in the
    // namespace does.
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_SqliteCreate)->Unit(benchmark::kMicrosecond);

void BM_CatalogAfterCreates(benchmark::State& state) {
  const auto data = one_row_ipc();
  for (auto _ : state) {
    const std::string root = temp_root("creates");
    auto ns = build(root);
    for (int64_t i = 0; i < state.range(0); ++i) {
      CreateTableRequest r;
      r.id = std::vector<std::string>{"t" + std::to_string(i)};
      if (!ns->create_table(r, data)) state.SkipWithError("create failed");
    }
    auto catalog = ns->catalog()->current();
    // -1 marks a catalog that could not be read, which no real count can be.
    state.counters["fragments"] =
        catalog ? static_cast<double>((*catalog)->manifest().fragments->size()) : -1;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}
BENCHMARK(BM_CatalogAfterCreates)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
