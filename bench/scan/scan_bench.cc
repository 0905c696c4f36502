// Scans of a 10-million-row table of 10 fragments on local disk, against decoding the same
// columns straight from its data files.
//
//   build/release/bench/scan/torvo_scan_bench --benchmark_min_time=1
//
// PlainDecode reads every data file whole (one thread per file) without any plan. FullScan runs
// the scan plan with no filter and with a residual filter that keeps almost every row.
// Selective keeps one row in a thousand, reading the other columns before the filter (0), only
// for the matching rows (1), or by their width (2: these narrow ones before the filter).
// FragmentScan runs the plain fragment scan node alone. PlainDecode and FragmentScan read the
// table (0) or a copy of it in data files of version 2.1 (1). Counters: rows/s of table rows
// covered, and cpu_ms (CPU time of all threads per iteration).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <thread>

#include "platform/arrow/builder.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/fragment_scan.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/file/reading.h"

namespace torvo {
namespace {

constexpr int64_t kRows = 10'000'000;
constexpr int64_t kRowsPerFragment = 1'000'000;

arrow::RecordBatch make_batch(int64_t start, int64_t n) {
  arrow::Int64Builder id;
  arrow::Float64Builder mz;
  arrow::Float32Builder intensity;
  arrow::Int32Builder charge;
  for (int64_t i = start; i < start + n; ++i) {
    id.append(i);
    mz.append(100.0 + static_cast<double>(i % 9973) * 0.25);
    intensity.append(static_cast<float>(i % 1013));
    charge.append(static_cast<int32_t>(i % 1000));
  }
  auto schema = arrow::Schema::make({
      arrow::Field("id", arrow::DataType::int64(), false),
      arrow::Field("mz", arrow::DataType::float64(), true),
      arrow::Field("intensity", arrow::DataType::float32(), true),
      arrow::Field("charge", arrow::DataType::int32(), true),
  });
  return arrow::RecordBatch::make_unchecked(schema,
                                            {id.finish().value(), mz.finish().value(),
                                             intensity.finish().value(), charge.finish().value()},
                                            n);
}

std::shared_ptr<Dataset> make_table(const testing::ScratchDir& dir,
                                    std::optional<encoding::TorvoFileVersion> version) {
  auto t = testing::local_table(dir.path().string());
  t.data_storage_version = version;
  std::vector<arrow::RecordBatch> batches;
  for (int64_t start = 0; start < kRows; start += 65536) {
    batches.push_back(make_batch(start, std::min<int64_t>(65536, kRows - start)));
  }
  if (!t.append(batches, kRowsPerFragment)) std::abort();
  return t.open().value();
}

// The same rows in data files of version 2.1.
std::shared_ptr<Dataset> table_v2_1() {
  static testing::ScratchDir temp("torvo-scan-2.1");
  static std::shared_ptr<Dataset> ds = make_table(temp, encoding::TorvoFileVersion::kV2_1);
  return ds;
}

std::shared_ptr<Dataset> table() {
  // Removed when the process ends (the table is about 230 MB).
  static testing::ScratchDir temp("torvo-scan");
  static std::shared_ptr<Dataset> ds = make_table(temp, std::nullopt);
  return ds;
}

// CPU time of every thread of the process, in seconds.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Rows/s of wall time, and CPU milliseconds of all threads per iteration: on a busy machine the
// wall time swings with the load, the CPU time much less.
void count_rows(benchmark::State& state, double cpu_start) {
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  state.counters["cpu_ms"] =
      (process_cpu_seconds() - cpu_start) * 1e3 / static_cast<double>(state.iterations());
}

void BM_PlainDecode(benchmark::State& state) {
  auto ds = state.range(0) == 1 ? table_v2_1() : table();
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<int64_t> rows = 0;
    for (const auto& fragment : *ds->manifest().fragments) {
      threads.emplace_back([&, fragment] {
        auto opened = open_data_file(ds->files(), fragment.files.front(), nullptr, {}).value();
        if (!opened) std::abort();
        const Reader data = std::move(*opened);
        auto projection =
            file::ReaderProjection::from_field_ids(data.reader->metadata()->version(),
                                                   *data.projection, *data.field_id_to_column_idx)
                .value();
        auto stream = file::read_stream(*data.reader,
                                        file::ReadBatchParams{file::ReadBatchParams::RangeFull{}},
                                        8192, projection)
                          .value();
        while (auto batch = stream->next().value()) rows += batch->num_rows();
      });
    }
    for (auto& t : threads) t.join();
    if (rows != kRows) state.SkipWithError("short read");
  }
  count_rows(state, cpu_start);
}
BENCHMARK(BM_PlainDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_scan(benchmark::State& state, const scan::ScanRequest& req) {
  auto ds = table();
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto stream = scan::scan_stream(ds, req).value();
    int64_t rows = 0;
    while (auto batch = stream->next().value()) rows += batch->num_rows();
    benchmark::DoNotOptimize(rows);
  }
  count_rows(state, cpu_start);
}

void BM_FullScan(benchmark::State& state) {
  scan::ScanRequest req;
  if (state.range(0) == 1) req.filter = "intensity >= 1";
  run_scan(state, req);
}
BENCHMARK(BM_FullScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain fragment scan node over every fragment: no plan around it, batches of 8,192 rows.
void BM_FragmentScan(benchmark::State& state) {
  auto ds = state.range(0) == 1 ? table_v2_1() : table();
  auto projection = std::make_shared<const Schema>(ds->manifest().schema);
  auto node = scan::TorvoScanExec::make(ds, ds->manifest().fragments, std::nullopt, projection,
                                        scan::TorvoScanConfig{});
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto stream = node->execute(0, query::exec::TaskContext::make_default()).value();
    int64_t rows = 0;
    while (auto batch = stream->next().value()) rows += batch->num_rows();
    if (rows != kRows) state.SkipWithError("short read");
  }
  count_rows(state, cpu_start);
}
BENCHMARK(BM_FragmentScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Selective(benchmark::State& state) {
  scan::ScanRequest req;
  req.filter = "charge = 7";
  constexpr scan::EarlyRead kPolicies[] = {scan::EarlyRead::kAll, scan::EarlyRead::kFilterColumns,
                                           scan::EarlyRead::kByWidth};
  req.early_read = kPolicies[state.range(0)];
  run_scan(state, req);
}
BENCHMARK(BM_Selective)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvo
