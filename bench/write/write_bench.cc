// Append throughput of spectrum-shaped batches: through the table (an insert that writes one
// fragment and commits a version) against writing the same batches straight to data files
// (nothing committed), with 1 or 8 batches per insert / per file. BM_TableCommitPart times the
// commit of a one-batch insert alone.
//
//   build/release/bench/write/torvo_write_bench --benchmark_repetitions=5
//
// A batch is 2,048 rows: run id, scan number, MS level, retention time and TIC, plus `mz`
// (list<float64>) and `intensity` (list<float32>) of 300 values each, as in the store's spectra
// table. The tables live in a temporary directory on the local file system. Counters: rows/s and
// bytes/s of Arrow data.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "platform/arrow/builder.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/fragment_writer.h"
#include "torvo/dataset/write/insert.h"

namespace torvo {
namespace {

constexpr int64_t kRows = 2048;
constexpr int kPeaks = 300;

arrow::SchemaRef spectra_schema() {
  using arrow::DataType;
  return arrow::Schema::make({
      arrow::Field("run_id", DataType::utf8(), false),
      arrow::Field("scan_num", DataType::uint32(), false),
      arrow::Field("ms_level", DataType::uint8(), false),
      arrow::Field("rt", DataType::float64(), true),
      arrow::Field("tic", DataType::float64(), true),
      arrow::Field("mz", DataType::list(DataType::float64()), false),
      arrow::Field("intensity", DataType::list(DataType::float32()), false),
  });
}

arrow::RecordBatch spectra_batch(uint32_t first_scan) {
  std::mt19937_64 rng(first_scan);
  std::uniform_real_distribution<double> mz(100.0, 2000.0);
  arrow::StringBuilder run;
  arrow::UInt32Builder scan;
  arrow::UInt8Builder level;
  arrow::Float64Builder rt;
  arrow::Float64Builder tic;
  arrow::ListBuilder mzs(std::make_unique<arrow::Float64Builder>());
  arrow::ListBuilder intensities(std::make_unique<arrow::Float32Builder>());
  auto& mz_values = mzs.values_as<arrow::Float64Builder>();
  auto& intensity_values = intensities.values_as<arrow::Float32Builder>();
  for (int64_t i = 0; i < kRows; ++i) {
    run.append("run-0001");
    scan.append(first_scan + static_cast<uint32_t>(i));
    level.append(i % 8 == 0 ? 1 : 2);
    rt.append(static_cast<double>(first_scan + i) * 0.01);
    tic.append(1e6);
    for (int p = 0; p < kPeaks; ++p) {
      mz_values.append(mz(rng));
      intensity_values.append(static_cast<float>(p));
    }
    mzs.append(true);
    intensities.append(true);
  }
  std::vector<arrow::ArrayRef> columns = {*run.finish(),        *scan.finish(), *level.finish(),
                                          *rt.finish(),         *tic.finish(),  *mzs.finish(),
                                          *intensities.finish()};
  return arrow::RecordBatch::make_unchecked(spectra_schema(), std::move(columns), kRows);
}

uint64_t data_bytes(const arrow::ArrayData& data) {
  uint64_t n = 0;
  for (const auto& b : data.buffers) n += b ? static_cast<uint64_t>(b->size()) : 0;
  for (const auto& c : data.children) n += data_bytes(*c);
  return n;
}

uint64_t batch_bytes(const arrow::RecordBatch& batch) {
  uint64_t n = 0;
  for (const auto& c : batch.columns()) n += data_bytes(*c->data());
  return n;
}

std::filesystem::path fresh_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "torvo-write-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Eight distinct batches, reused in turn.
const std::vector<arrow::RecordBatch>& batches() {
  static const std::vector<arrow::RecordBatch> all = [] {
    std::vector<arrow::RecordBatch> out;
    for (uint32_t i = 0; i < 8; ++i) out.push_back(spectra_batch(i * kRows));
    return out;
  }();
  return all;
}

void report(benchmark::State& state, uint64_t batches_written, uint64_t bytes) {
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(batches_written * kRows), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
}

// Builds the batches before any timing starts: made lazily, the first timed iteration of whichever
// benchmark ran first would pay for generating them.
[[maybe_unused]] const bool kBatchesReady = !batches().empty();

// The next `n` batches of the cycle.
std::vector<arrow::RecordBatch> take_batches(size_t& next, int64_t n, uint64_t& bytes) {
  std::vector<arrow::RecordBatch> out;
  for (int64_t k = 0; k < n; ++k) {
    out.push_back(batches()[next++ % batches().size()]);
    bytes += batch_bytes(out.back());
  }
  return out;
}

// Argument: batches per data file.
void BM_DataFilesOnly(benchmark::State& state) {
  auto dir = fresh_dir();
  auto store = io::ObjectStore::local();
  auto base = *io::ObjectPath::parse((dir / "t").string());
  auto schema = *Schema::try_from_arrow(*spectra_schema());
  uint64_t bytes = 0;
  size_t next = 0;
  for (auto _ : state) {
    auto input = take_batches(next, state.range(0), bytes);
    auto writer = open_fragment_writer(store, schema, base, encoding::TorvoFileVersion::kV2_0,
                                       /*use_data_dir=*/true, std::nullopt);
    if (!writer || !(*writer)->write_batches(input) || !(*writer)->finish()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  report(state, next, bytes);
  std::filesystem::remove_all(dir);
}

WriteParams append_params() {
  WriteParams params;
  params.mode = WriteMode::kAppend;
  params.skip_auto_cleanup = true;
  return params;
}

// Version 1 of a table without rows.
Result<std::shared_ptr<Dataset>> empty_table(const std::string& uri, const Schema& schema) {
  return InsertBuilder(uri)
      .with_params(append_params())
      .insert_stream(query::exec::MemoryStream::make(spectra_schema(), {}), schema);
}

// Argument: batches per insert (one commit each). `keep_handle`: the handle each insert returns
// is the destination of the next, as the store holds its tables; else the table is named by
// its URI each time.
void table_append(benchmark::State& state, bool keep_handle) {
  auto dir = fresh_dir();
  std::string uri = (dir / "t").string();
  auto schema = *Schema::try_from_arrow(*spectra_schema());
  const WriteParams params = append_params();
  auto first = empty_table(uri, schema);
  if (!first) {
    state.SkipWithError(first.error().to_string().c_str());
    return;
  }
  std::shared_ptr<Dataset> ds = *first;
  uint64_t bytes = 0;
  size_t next = 0;
  for (auto _ : state) {
    auto stream = query::exec::MemoryStream::make(spectra_schema(),
                                                  take_batches(next, state.range(0), bytes));
    auto builder = keep_handle ? InsertBuilder(ds) : InsertBuilder(uri);
    auto appended = builder.with_params(params).insert_stream(std::move(stream), schema);
    if (!appended) {
      state.SkipWithError(appended.error().to_string().c_str());
      break;
    }
    if (keep_handle) ds = *appended;
  }
  report(state, next, bytes);
  std::filesystem::remove_all(dir);
}

void BM_TableAppend(benchmark::State& state) { table_append(state, false); }
void BM_TableAppendToHandle(benchmark::State& state) { table_append(state, true); }

// What the table adds to one append: checking it and committing its fragment, the data file
// itself written outside the timing.
void BM_TableCommitPart(benchmark::State& state) {
  auto dir = fresh_dir();
  auto schema = *Schema::try_from_arrow(*spectra_schema());
  const WriteParams params = append_params();
  auto first = empty_table((dir / "t").string(), schema);
  if (!first) {
    state.SkipWithError(first.error().to_string().c_str());
    return;
  }
  std::shared_ptr<Dataset> ds = *first;
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& batch = batches()[i++ % batches().size()];
    auto stream = query::exec::MemoryStream::make(spectra_schema(), {batch});
    auto written =
        InsertBuilder(ds).with_params(params).execute_uncommitted(std::move(stream), schema);
    state.ResumeTiming();
    auto next =
        InsertBuilder::commit_insert(std::move(written->context), std::move(written->transaction));
    if (!next) {
      state.SkipWithError(next.error().to_string().c_str());
      break;
    }
    ds = *next;
  }
  std::filesystem::remove_all(dir);
}

// 64 batches of about 7 MB per run keep the files written near half a gigabyte.
#define WRITE_BENCH(fn)                                                                \
  BENCHMARK(fn)->Arg(1)->Iterations(64)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK(fn)->Arg(8)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime()
WRITE_BENCH(BM_DataFilesOnly);
WRITE_BENCH(BM_TableAppend);
WRITE_BENCH(BM_TableAppendToHandle);
BENCHMARK(BM_TableCommitPart)->Iterations(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvo
