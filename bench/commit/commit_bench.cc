// Commit cost as a table grows, and throughput of concurrent appenders.
//
// BM_CommitAtVersion/N: one small append on a local table that already has N versions (made by
// configuration changes, so the fragment list stays small), with and without the automatic
// cleanup (due every 20 versions; nothing is old enough to remove, so it only surveys).
// BM_ConcurrentAppenders: 8 threads appending to one table through stale handles, every conflict
// resolved by the commit loop; reports commits per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "torvo/core/settings.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/insert.h"

namespace {

using namespace torvo;
using namespace torvo::commit;

arrow::RecordBatch small_batch(int64_t start) {
  arrow::Int64Builder ids;
  for (int64_t i = start; i < start + 4; ++i) ids.append(i);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)});
  return arrow::RecordBatch::make_unchecked(schema, {*ids.finish()}, 4);
}

InsertParams append_params(bool cleanup) {
  InsertParams p;
  p.write.mode = WriteMode::kAppend;
  p.commit_options.skip_auto_cleanup = !cleanup;
  return p;
}

void BM_CommitAtVersion(benchmark::State& state) {
  auto dir = *temp_dir();
  const std::string uri = dir.path().string() + "/t";
  const bool cleanup = state.range(1) != 0;
  auto ds = *insert_batches(uri, nullptr, {small_batch(0)}, {});
  std::shared_ptr<const Dataset> current = ds;
  int64_t next = 4;
  // Versions that change only the configuration: the fragment list stays small, so what
  // grows is the history alone.
  while (current->version() < static_cast<uint64_t>(state.range(0))) {
    table::op::UpdateConfig change;
    change.config_updates =
        table::UpdateMap{{{"bench.version", std::to_string(current->version())}}, false};
    CommitBuilder builder{current};
    builder.commit_options.skip_auto_cleanup = true;
    current = *std::move(builder).execute(
        table::Transaction::create(current->version(), std::move(change)));
  }
  for (auto _ : state) {
    auto r = insert_batches("", current, {small_batch(next)}, append_params(cleanup));
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    current = *r;
    next += 4;
  }
  state.counters["versions_at_end"] = static_cast<double>(current->version());
}
BENCHMARK(BM_CommitAtVersion)
    ->ArgsProduct({{10, 100, 1000, 2000}, {0, 1}})
    ->ArgNames({"versions", "cleanup"})
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

void BM_ConcurrentAppenders(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 25;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = *temp_dir();
    const std::string uri = dir.path().string() + "/t";
    std::shared_ptr<const Dataset> base = *insert_batches(uri, nullptr, {small_batch(0)}, {});
    std::atomic<int> failed{0};
    std::string first_error;
    std::mutex error_mu;
    state.ResumeTiming();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::shared_ptr<const Dataset> mine = base;
        for (int i = 0; i < kPerThread; ++i) {
          auto r = insert_batches("", mine, {small_batch(1000000 * (t + 1) + 4 * i)},
                                  append_params(false));
          if (!r) {
            std::lock_guard lock(error_mu);
            if (failed++ == 0) first_error = r.error().to_string();
          } else {
            mine = *r;
          }
        }
      });
    }
    for (auto& th : pool) th.join();
    if (failed.load() != 0) {
      state.SkipWithError(first_error.c_str());
      break;
    }
  }
  state.counters["commits_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * threads * kPerThread, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConcurrentAppenders)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
