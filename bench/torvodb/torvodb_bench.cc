// The database layer against the dataset API it drives: adding 2,048-row batches shaped like the
// store's spectra (300 peaks per row), and a filtered query on a table of 1,000,000 rows.
//
//   build/release/bench/torvodb/torvodb_bench --benchmark_repetitions=5
//
// The ratio table/dataset of each pair is the layer's overhead.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "kevrilon/core/batches.h"
#include "platform/arrow/builder.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/sql/input_stream.h"
#include "torvodb/connection.h"
#include "torvodb/table.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 2048;
constexpr int kPeaks = 300;

// The generator is seeded with first_scan, so the same argument gives the same peaks in each run
// and both add benchmarks write identical rows.
arrow::RecordBatch spectra(uint32_t first_scan) {
  std::mt19937_64 rng(first_scan);
  std::uniform_real_distribution<double> mz(100.0, 2000.0);
  std::vector<kevrilon::SpectrumRow> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    auto& r = rows[static_cast<size_t>(i)];
    r.run_id = "0123456789abcdef";
    r.scan_num = first_scan + static_cast<uint32_t>(i);
    // Rows 0, 8, 16 and so on get level 1 and the seven between them level 2. The run id is the
    // same throughout, while scan numbers and rt rise with the row.
    r.ms_level = i % 8 == 0 ? 1 : 2;
    r.rt = (first_scan + i) * 0.01;
    r.tic = 1e6;
    for (int p = 0; p < kPeaks; ++p) {
      r.mz.push_back(mz(rng));
      r.intensity.push_back(static_cast<float>(p));
    }
  }
  return *kevrilon::spectra_batch(rows);
}

fs::path fresh_dir(const char* name) {
  // The process id keeps simultaneous runs apart. The directory is only named here, not created;
  // what an earlier process with the same id left behind is removed first, and a missing path is
  // no error.
  auto dir = fs::temp_directory_path() /
             (std::string("torvodb_bench_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

std::shared_ptr<torvodb::ListingDatabase> database(const fs::path& dir) {
  torvodb::ConnectRequest r;
  r.uri = dir.string();
  return connect(r)->database;
}

// A new table "spectra" holding one batch, in a fresh database under `dir`.
std::shared_ptr<torvodb::NativeTable> spectra_table(const fs::path& dir,
                                                    const arrow::RecordBatch& batch) {
  torvodb::TableCreationRequest create;
  create.name = "spectra";
  create.data = std::make_shared<torvodb::SingleBatchSource>(batch);
  return *database(dir)->create_table(std::move(create));
}

// The table already holds one batch before timing starts and grows by 2,048 rows per iteration, so
// later iterations append to a larger table.
void BM_AddThroughTable(benchmark::State& state) {
  auto dir = fresh_dir("add_table");
  auto batch = spectra(0);
  auto table = spectra_table(dir, batch);
  for (auto _ : state) {
    // A request is moved into add, so each iteration needs a new one.
    torvodb::AddRequest add;
    add.data = std::make_shared<torvodb::BatchListSource>(std::vector<arrow::RecordBatch>{batch});
    if (!table->add(std::move(add))) state.SkipWithError("add failed");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}

// The counterpart of BM_AddThroughTable: it starts from the same one-batch table but appends
// through the dataset it wraps. Stream preparation stays inside the loop because the insert
// consumes the stream and its schema.
void BM_AddThroughDataset(benchmark::State& state) {
  auto dir = fresh_dir("add_dataset");
  auto batch = spectra(0);
  auto dataset = *spectra_table(dir, batch)->dataset().get();
  torvo::WriteParams params;
  params.mode = torvo::WriteMode::kAppend;
  for (auto _ : state) {
    auto prepared =
        torvo::sql::prepare_input_stream(query::exec::MemoryStream::make(batch.schema(), {batch}));
    auto next = torvo::InsertBuilder(dataset).with_params(params).insert_stream(
        std::move(prepared->stream), std::move(prepared->schema));
    if (!next) state.SkipWithError("insert failed");
    // The next append must start from the dataset this one returned; otherwise each iteration
    // would insert on top of the first state again.
    dataset = *next;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}

// One table of 1,000,000 scalar rows for both query benchmarks.
struct QueryTable {
  // Member order matters: db is initialised from dir, so dir has to be declared first. The
  // constructor body then fills table through db.
  fs::path dir = fresh_dir("query");
  std::shared_ptr<torvodb::ListingDatabase> db = database(dir);
  std::shared_ptr<torvodb::NativeTable> table;
  QueryTable() {
    std::vector<arrow::RecordBatch> batches;
    for (int b = 0; b < 100; ++b) {
      arrow::UInt32Builder scan;
      arrow::Float64Builder rt;
      arrow::UInt8Builder level;
      for (int i = 0; i < 10000; ++i) {
        // Scan numbers run on across batches: batch 3, row 5 gets scan 30,005 and rt 30.005.
        scan.append(static_cast<uint32_t>(b * 10000 + i));
        rt.append((b * 10000 + i) * 0.001);
        level.append(i % 8 == 0 ? 1 : 2);
      }
      batches.push_back(
          arrow::RecordBatch::make(
              arrow::Schema::make({arrow::Field("scan_num", arrow::DataType::uint32(), false),
                                   arrow::Field("rt", arrow::DataType::float64(), true),
                                   arrow::Field("ms_level", arrow::DataType::uint8(), false)}),
              std::vector<arrow::ArrayRef>{*scan.finish(), *rt.finish(), *level.finish()})
              .value());
    }
    torvodb::TableCreationRequest create;
    create.name = "q";
    create.data = std::make_shared<torvodb::BatchListSource>(std::move(batches));
    table = *db->create_table(std::move(create));
  }
  // The only instance is a function-local static, so the files stay until the program exits.
  ~QueryTable() { fs::remove_all(dir); }
};

// Built on the first call and shared afterwards. Both query benchmarks call it before their loops,
// which keeps the million-row load out of the timings.
QueryTable& query_table() {
  static QueryTable t;
  return t;
}

// The rt range covers scans 100,000 to 109,999, all in batch 10. One row in eight there has level
// 1, so 8,750 rows come back.
const char* kFilter = "rt >= 100.0 AND rt < 110.0 AND ms_level = 2";  // 1% window

void BM_QueryThroughTable(benchmark::State& state) {
  auto& t = query_table();
  torvodb::TableQuery q;
  q.filter = torvodb::TableFilter::sql(kFilter);
  for (auto _ : state) {
    auto stream = t.table->query(q, torvodb::QueryRunOptions{});
    int64_t rows = 0;
    // The loop condition stops on an error, the check inside on the end of the stream. Reading
    // each batch to the end matters, since a stream may do its work only when pulled.
    while (auto item = (*stream)->next()) {
      if (!*item) break;
      rows += (**item).num_rows();
    }
    benchmark::DoNotOptimize(rows);
  }
}

// Runs the same filter on the same table's dataset, with the scan options written out by hand.
// They have to stay in line with what the table layer picks, or the pair no longer compares the
// same read.
void BM_QueryThroughDataset(benchmark::State& state) {
  auto& t = query_table();
  auto dataset = *t.table->dataset().get();
  torvo::scan::ScanRequest request;
  request.filter = kFilter;
  request.batch_size = 1024;
  // The read the table plans for a filter: its columns first, the rest for matching rows.
  request.early_read = torvo::scan::EarlyRead::kFilterColumns;
  for (auto _ : state) {
    auto stream = torvo::scan::scan_stream(dataset, request);
    int64_t rows = 0;
    while (auto item = (*stream)->next()) {
      if (!*item) break;
      rows += (**item).num_rows();
    }
    benchmark::DoNotOptimize(rows);
  }
}

// Wall time is used because an append may wait for the disk or work on other threads, which the
// CPU time of the main thread would miss. The rows/s counters are divided by the same clock.
BENCHMARK(BM_AddThroughTable)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_AddThroughDataset)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_QueryThroughTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryThroughDataset)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
