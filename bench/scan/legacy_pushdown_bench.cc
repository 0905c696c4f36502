// Tables in legacy data files against 2.0 files and SQLite: 1 M rows (Int64 sorted `id`, Float64,
// Utf8, a large list of 8 Float32), or TORVO_LEGACY_BENCH_ROWS, written as one data file of
// 1,000-row batches (1,000 batches), local store.
//   Write/<format>         the rows into a new table (SQLite: one transaction)
//   FullRead/<format>      every row of every column (SQLite: SELECT of every column)
//   WriteFixed/<format>, FullReadFixed/<format>
//                          the same with the fixed-width columns only (id, x)
//   Selective/<how>        `id >= 500000 AND id < 510000` (1 % of the rows, 10 batches):
//                          pushdown (page statistics), scan plus filter, SQLite without and
//                          with an index on id; and `id < 0` (no row) through the pushdown
// Counters: rows returned, read_iops (store reads per iteration; a read of a batch costs one
// per page it needs), and for the pushdown the batches it emitted.
// Tables live in a temporary directory removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/query/exec/plan.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/insert.h"

namespace torvo {
namespace {

namespace qe = query::exec;
using arrow::DataType;

// The same generated rows are written to tables in two file versions and to SQLite, and then
// writes, full reads and range reads are timed on each. Rows come from batches(), made once and
// kept in memory, and everything on disk lies under root(). The read benchmarks share tables that
// are written on first use and then kept, while the write benchmarks make a new one per iteration
// and delete it with the clock paused. All dataset reads go through run_scan, which pulls the
// stream to its end and counts rows.
constexpr int64_t kBatchRows = 1000;

// The variable is read on each call, while batches() keeps the rows of its first call; the value
// must stay the same during a run, or lo() and hi() would no longer fit the data.
int64_t total_rows() {
  const char* v = std::getenv("TORVO_LEGACY_BENCH_ROWS");
  return v ? std::atoll(v) : 1'000'000;
}

// Never destroyed, so that the cleanup at exit can still name it.
const std::filesystem::path& root() {
  static const auto* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "legacy-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer; the path copies the result
    // before tmpl goes away.
    return new std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  return *dir;
}

// Column order matters: fixed_schema(), fixed_batches() and fill_sqlite() pick columns by
// position, with id at 0, x at 1 and the list at 3. No field is nullable.
arrow::SchemaRef schema() {
  return arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("x", DataType::float64(), false),
       arrow::Field("name", DataType::utf8(), false),
       arrow::Field("values",
                    DataType::large_list(arrow::Field("item", DataType::float32(), false)),
                    false)});
}

// Both values follow from the id alone, so fill_sqlite() can compute them again instead of reading
// the arrays. Id 1,000 gives x = 23 * 0.5 = 11.5, and the names repeat after 10,007 rows.
double x_of(int64_t i) { return static_cast<double>(i % 977) * 0.5; }
std::string name_of(int64_t i) { return "name-" + std::to_string(i % 10007); }

// Made on the first call and kept, so a benchmark that calls this before its loop keeps the
// generation out of its time. The 8,192-row batches are not the stored ones; write() asks for
// groups of 1,000.
const std::vector<arrow::RecordBatch>& batches() {
  static const auto out = [] {
    std::vector<arrow::RecordBatch> out;
    const int64_t rows = total_rows();
    for (int64_t first = 0; first < rows; first += 8192) {
      const int64_t n = std::min<int64_t>(8192, rows - first);
      // Offsets start with a 0 and gain one entry per row, n + 1 in all. Row r owns the items from
      // offsets[r] up to offsets[r + 1]: row 2 has items 16 to 23.
      std::vector<int64_t> ids(n), offsets{0};
      std::vector<double> xs(n);
      std::vector<std::string> names(n);
      std::vector<float> values;
      for (int64_t r = 0; r < n; ++r) {
        ids[r] = first + r;
        xs[r] = x_of(first + r);
        names[r] = name_of(first + r);
        // r counts within the batch, so the lists repeat from batch to batch; row 3 of each holds
        // 0, 3, 6 and so on to 21.
        for (int k = 0; k < 8; ++k) values.push_back(static_cast<float>(r * k));
        offsets.push_back(static_cast<int64_t>(values.size()));
      }
      arrow::ArrayRef list = *arrow::LargeListArray::make(
          arrow::Field("item", DataType::float32(), false), arrow::Buffer::from_vector(offsets),
          arrow::Float32Array::from_values(values));
      out.push_back(arrow::RecordBatch::make_unchecked(
          schema(),
          {arrow::Int64Array::from_values(ids), arrow::Float64Array::from_values(xs),
           arrow::StringArray::from_values(names), list},
          n));
    }
    return out;
  }();
  return out;
}

arrow::SchemaRef fixed_schema() {
  return arrow::Schema::make({schema()->field(0), schema()->field(1)});
}

// The rows with their fixed-width columns only.
const std::vector<arrow::RecordBatch>& fixed_batches() {
  static const auto out = [] {
    std::vector<arrow::RecordBatch> out;
    for (const auto& b : batches()) {
      out.push_back(arrow::RecordBatch::make_unchecked(fixed_schema(), {b.column(0), b.column(1)},
                                                       b.num_rows()));
    }
    return out;
  }();
  return out;
}

std::shared_ptr<Dataset> write(const std::string& uri, encoding::TorvoFileVersion version,
                               bool fixed = false) {
  // Clears whatever is at the path first, because the table is written in create mode.
  std::filesystem::remove_all(uri);
  WriteParams params;
  params.mode = WriteMode::kCreate;
  // About 2.1 billion rows per file, far above the row count, so that the whole table lands in one
  // data file.
  params.max_rows_per_file = 1ull << 31;
  params.max_rows_per_group = kBatchRows;
  params.data_storage_version = version;
  auto data = fixed ? fixed_batches() : batches();
  const auto written = fixed ? fixed_schema() : schema();
  // The position lives behind a shared pointer because the lambda is not mutable, and copies of
  // the lambda would still advance the same position.
  auto pos = std::make_shared<size_t>(0);
  auto stream = qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
      written, [data, pos]() -> query::Result<std::optional<arrow::RecordBatch>> {
        // An empty optional marks the end of the stream; until then each call hands out the next
        // batch.
        if (*pos >= data.size()) return std::nullopt;
        return data[(*pos)++];
      }));
  auto ds = InsertBuilder(uri).with_params(params).insert_stream(
      std::move(stream), *Schema::try_from_arrow(*written));
  if (!ds) {
    // Without its table no figure would mean anything, so a failed write prints the error and
    // stops the program.
    std::fprintf(stderr, "write: %s\n", ds.error().to_string().c_str());
    std::abort();
  }
  return *ds;
}

// Written on the first call and kept for the rest of the run. It has all four columns; the
// fixed-width reads choose id and x from it instead of using a smaller table.
const std::shared_ptr<Dataset>& legacy_table() {
  static const auto ds = write((root() / "legacy").string(), encoding::TorvoFileVersion::kLegacy);
  return ds;
}
const std::shared_ptr<Dataset>& modern_table() {
  static const auto ds = write((root() / "modern").string(), encoding::TorvoFileVersion::kV2_0);
  return ds;
}

void fill_sqlite(sqlite3* db) {
  // id is a plain INTEGER, not a primary key, so it does not become the row id, and a range on it
  // has to scan the table unless an index is added.
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER, x REAL, name TEXT, v BLOB)", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
  for (const auto& batch : batches()) {
    const auto& id = batch.column(0)->as<arrow::Int64Array>();
    const auto& list = batch.column(3)->as<arrow::LargeListArray>();
    const auto& items = list.values()->as<arrow::Float32Array>();
    for (int64_t r = 0; r < batch.num_rows(); ++r) {
      const int64_t i = id.value(r);
      const std::string name = name_of(i);
      sqlite3_bind_int64(ins, 1, i);
      sqlite3_bind_double(ins, 2, x_of(i));
      // SQLITE_TRANSIENT makes SQLite take its own copy; name is gone at the end of this row's
      // pass.
      sqlite3_bind_text(ins, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      // The offsets count floats, so the blob's length is the difference times four: 8 items make
      // 32 bytes.
      const auto start = list.value_offset(r), end = list.value_offset(r + 1);
      sqlite3_bind_blob(ins, 4, items.raw_values() + start,
                        static_cast<int>((end - start) * sizeof(float)), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      // A statement must be reset before new values can be bound for the next row.
      sqlite3_reset(ins);
    }
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// An on-disk SQLite copy, without and with an index on id.
sqlite3* sqlite_table(bool indexed) {
  static sqlite3* plain = nullptr;
  static sqlite3* with_index = nullptr;
  // A reference to the chosen static pointer, so that opening the database below is remembered and
  // later calls return the same connection.
  sqlite3*& db = indexed ? with_index : plain;
  if (!db) {
    const auto path = root() / (indexed ? "indexed.db" : "plain.db");
    sqlite3_open(path.c_str(), &db);
    fill_sqlite(db);
    // The index is created after the load, in one go, rather than kept up to date row by row.
    if (indexed) sqlite3_exec(db, "CREATE INDEX t_id ON t(id)", nullptr, nullptr, nullptr);
  }
  return db;
}

void BM_Write(benchmark::State& state, encoding::TorvoFileVersion version, bool fixed) {
  // Called for its side effect: it fills the cached rows, the full ones included since it draws on
  // batches(), before the clock starts.
  fixed_batches();
  int n = 0;
  for (auto _ : state) {
    auto ds = write((root() / ("write-" + std::to_string(n++))).string(), version, fixed);
    benchmark::DoNotOptimize(ds);
    state.PauseTiming();
    // n has already moved on, so n - 1 names the table just written: the first pass writes
    // write-0, leaves n at 1 and removes write-0.
    std::filesystem::remove_all(root() / ("write-" + std::to_string(n - 1)));
    state.ResumeTiming();
  }
}

void BM_SqliteWrite(benchmark::State& state) {
  batches();
  int n = 0;
  for (auto _ : state) {
    const auto path = root() / ("write-" + std::to_string(n++) + ".db");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    fill_sqlite(db);
    // Closing belongs to the timed part, while deleting the file does not.
    sqlite3_close(db);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
}

// batches_out may be null. When given, it is added to and not cleared, so the caller sets it to
// zero first.
int64_t run_scan(const std::shared_ptr<Dataset>& ds, const scan::ScanRequest& request,
                 int64_t* batches_out = nullptr) {
  auto stream = scan::scan_stream(ds, request);
  if (!stream) {
    std::fprintf(stderr, "scan: %s\n", stream.error().to_string().c_str());
    std::abort();
  }
  int64_t rows = 0;
  while (true) {
    auto batch = (*stream)->next();
    if (!batch || !*batch) break;
    rows += (*batch)->num_rows();
    if (batches_out) ++*batches_out;
  }
  return rows;
}

// Takes the table function rather than a dataset, because the benchmarks are registered at program
// start. The table is thus written only when a benchmark that needs it runs, and before its loop.
void BM_FullRead(benchmark::State& state, const std::shared_ptr<Dataset>& (*table)(),
                 bool fixed) {
  const auto& ds = table();
  scan::ScanRequest request;
  if (fixed) request.columns = {"id", "x"};
  int64_t rows = 0;
  for (auto _ : state) {
    rows = run_scan(ds, request);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_SqliteFullRead(benchmark::State& state) {
  sqlite3* db = sqlite_table(false);
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, x, name, v FROM t", -1, &q, nullptr);
    rows = 0;
    double sum = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      // Values are fetched, not just stepped over, and handed to DoNotOptimize so that the
      // compiler keeps the calls.
      sum += sqlite3_column_double(q, 1);
      benchmark::DoNotOptimize(sqlite3_column_text(q, 2));
      benchmark::DoNotOptimize(sqlite3_column_blob(q, 3));
      ++rows;
    }
    sqlite3_finalize(q);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The range starts at the middle and spans a hundredth of the rows: 500,000 up to 510,000 of a
// million, exactly ten groups of 1,000. Below 100 rows hi() equals lo() and nothing matches.
int64_t lo() { return total_rows() / 2; }
int64_t hi() { return lo() + total_rows() / 100; }

void BM_Selective(benchmark::State& state, bool pushdown, bool none) {
  const auto& ds = legacy_table();
  scan::ScanRequest request;
  // Ids start at 0, so "id < 0" matches no row.
  request.filter = none ? std::string("id < 0") : fmt::format("id >= {} AND id < {}", lo(), hi());
  request.allow_pushdown_scan = pushdown;
  int64_t rows = 0;
  uint64_t iops = 0;
  run_scan(ds, request);  // metadata and statistics into the cache
  for (auto _ : state) {
    // The store's counter keeps growing, so each iteration takes the difference; the last one is
    // reported.
    const auto before = ds->store()->io_stats().read_iops;
    rows = run_scan(ds, request);
    iops = ds->store()->io_stats().read_iops - before;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["read_iops"] = static_cast<double>(iops);
  if (pushdown) {
    // Batches the pushdown emitted: one per stored batch it read and found rows in.
    int64_t emitted = 0;
    // A separate scan after the timed loop, so that counting batches adds nothing to the time or
    // to read_iops.
    run_scan(ds, request, &emitted);
    state.counters["batches_emitted"] = static_cast<double>(emitted);
    state.counters["batches_total"] = static_cast<double>(total_rows() / kBatchRows);
  }
}

void BM_SqliteSelective(benchmark::State& state, bool indexed) {
  sqlite3* db = sqlite_table(indexed);
  const std::string sql =
      fmt::format("SELECT id, x, name, v FROM t WHERE id >= {} AND id < {}", lo(), hi());
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
    rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(q, 3));
      ++rows;
    }
    sqlite3_finalize(q);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The captured values are the file version and whether to write only the fixed-width columns.
// Iterations are set by hand because each one writes a whole table.
BENCHMARK_CAPTURE(BM_Write, legacy, encoding::TorvoFileVersion::kLegacy, false)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Write, v2_0, encoding::TorvoFileVersion::kV2_0, false)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Write, fixed_legacy, encoding::TorvoFileVersion::kLegacy, true)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Write, fixed_v2_0, encoding::TorvoFileVersion::kV2_0, true)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SqliteWrite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// Passes the function's address; a call here would write the table while the benchmarks are being
// registered.
BENCHMARK_CAPTURE(BM_FullRead, legacy, &legacy_table, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FullRead, v2_0, &modern_table, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FullRead, fixed_legacy, &legacy_table, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FullRead, fixed_v2_0, &modern_table, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SqliteFullRead)->Unit(benchmark::kMillisecond)->UseRealTime();
// The two flags are pushdown and none: this case and the next run the same filter and differ only
// in allow_pushdown_scan.
BENCHMARK_CAPTURE(BM_Selective, pushdown, true, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Selective, scan_plus_filter, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// No row passes: what the statistics alone cost.
BENCHMARK_CAPTURE(BM_Selective, pushdown_no_rows, true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SqliteSelective, no_index, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SqliteSelective, with_index, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Constructed at program start, before the tables' function-local statics, and so destroyed after
// them: the datasets are released before their directory is removed. The error_code form is used
// because an exception leaving a destructor would end the program.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(root(), ec);
  }
} cleanup;

}  // namespace
}  // namespace torvo
