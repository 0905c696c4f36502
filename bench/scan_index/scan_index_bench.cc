// Filtered scans of a 10-million-row table on local disk answered through the table's scalar
// indexes, against the same scans with the indexes switched off.
//
//   build/release/bench/scan_index/torvo_scan_index_bench --benchmark_min_time=1
//
// BTree/<query>/<indexed>: a B-tree on a float64 column of uniform values in [0, 1); query 0 is
// one value, 1, 2 and 3 are ranges holding 0.1%, 1% and 10% of the rows. Bitmap/<indexed>: a
// bitmap index on an int32 column of 8 values (one value: 12.5% of the rows). Counters: matched
// rows per scan, and rows/s of table rows covered. IndexSize reports each index's bytes as a
// share of its column's raw bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

#include "platform/arrow/builder.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"

namespace torvo {
namespace {

constexpr int64_t kRows = 10'000'000;
constexpr int64_t kRowsPerFragment = 1'000'000;
constexpr int64_t kPointRow = 4'242'424;

// A uniform value in [0, 1) for row i (splitmix64).
double value_of(int64_t i) {
  uint64_t z = static_cast<uint64_t>(i) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

arrow::RecordBatch make_batch(int64_t start, int64_t n) {
  arrow::Int64Builder id;
  arrow::Float64Builder value;
  arrow::Int32Builder level;
  for (int64_t i = start; i < start + n; ++i) {
    id.append(i);
    value.append(value_of(i));
    level.append(static_cast<int32_t>((i * 7) % 8));
  }
  auto schema = arrow::Schema::make({
      arrow::Field("id", arrow::DataType::int64(), false),
      arrow::Field("value", arrow::DataType::float64(), true),
      arrow::Field("level", arrow::DataType::int32(), true),
  });
  return arrow::RecordBatch::make_unchecked(
      schema, {id.finish().value(), value.finish().value(), level.finish().value()}, n);
}

std::shared_ptr<Dataset> table() {
  // Removed when the process ends.
  static testing::ScratchDir temp("torvo-scan-index");
  static std::shared_ptr<Dataset> ds = [] {
    std::vector<arrow::RecordBatch> batches;
    for (int64_t start = 0; start < kRows; start += 65536) {
      batches.push_back(make_batch(start, std::min<int64_t>(65536, kRows - start)));
    }
    auto created = testing::create_table(temp.path().string(), batches, kRowsPerFragment,
                                         Session::make_default());
    if (!created) std::abort();
    auto with_btree = testing::create_scalar_index(*created, "value", "btree", "value_idx");
    if (!with_btree) std::abort();
    auto with_bitmap = testing::create_scalar_index(*with_btree, "level", "bitmap", "level_idx");
    if (!with_bitmap) std::abort();
    return *with_bitmap;
  }();
  return ds;
}

void run_scan(benchmark::State& state, const std::string& filter, bool indexed) {
  auto ds = table();
  scan::ScanRequest req;
  req.columns = {"id", "value"};
  req.filter = filter;
  req.use_scalar_index = indexed;
  int64_t matched = 0;
  for (auto _ : state) {
    auto stream = scan::scan_stream(ds, req).value();
    int64_t rows = 0;
    while (auto batch = stream->next().value()) rows += batch->num_rows();
    matched = rows;
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void BM_BTree(benchmark::State& state) {
  static const double kShares[] = {0.0, 0.001, 0.01, 0.1};
  const double share = kShares[state.range(0)];
  if (share == 0.0) {
    run_scan(state, fmt::format("value = {:.17g}", value_of(kPointRow)), state.range(1) == 1);
  } else {
    run_scan(state, fmt::format("value >= 0.5 AND value < {:.17g}", 0.5 + share),
             state.range(1) == 1);
  }
}
BENCHMARK(BM_BTree)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->ArgNames({"query", "indexed"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Bitmap(benchmark::State& state) { run_scan(state, "level = 3", state.range(0) == 1); }
BENCHMARK(BM_Bitmap)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("indexed")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IndexSize(benchmark::State& state) {
  auto ds = table();
  for (auto _ : state) benchmark::DoNotOptimize(ds);
  for (const auto& [name, column_bytes] : std::vector<std::pair<std::string, double>>{
           {"value_idx", 8.0 * kRows}, {"level_idx", 4.0 * kRows}}) {
    auto entry = dsindex::load_index_by_name(*ds, name).value();
    double bytes = 0;
    for (const auto& f : *entry->files) bytes += static_cast<double>(f.size_bytes);
    state.counters[name + "_share"] = bytes / column_bytes;
  }
}
BENCHMARK(BM_IndexSize)->Iterations(1);

}  // namespace
}  // namespace torvo
