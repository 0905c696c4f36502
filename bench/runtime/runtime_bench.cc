// Cost of handing work to the runtime: one task round trip, a batch through a task set, a
// buffered runner's throughput, and the channels underneath. The pool cases report the CPU time
// of the whole process, so that workers polling for work show up next to the wall time.

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/runtime/buffered.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/mpmc_queue.h"
#include "platform/runtime/parallel.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/thread_pool.h"

namespace {

using runtime::ThreadPool;

std::unique_ptr<ThreadPool> make_pool(const benchmark::State& state) {
  return ThreadPool::make_fixed("bench", static_cast<size_t>(state.range(0)));
}

// Submit one trivial task and wait for it: the latency of a pool round trip.
void BM_SubmitGet(benchmark::State& state) {
  auto pool = make_pool(state);
  int x = 0;
  for (auto _ : state) {
    auto r = pool->submit([&x] { return ++x; }).get();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitGet)->Arg(1)->Arg(4)->UseRealTime()->MeasureProcessCPUTime();

// The blocking pool, which also grows and wakes threads on demand.
void BM_SubmitGetBlockingPool(benchmark::State& state) {
  auto pool = ThreadPool::make_blocking("bench-io");
  for (auto _ : state) {
    auto r = pool->submit([] { return 1; }).get();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitGetBlockingPool)->UseRealTime()->MeasureProcessCPUTime();

// 1000 trivial tasks spawned into a task set, then joined in completion order.
void BM_TaskSetBatch1000(benchmark::State& state) {
  auto pool = make_pool(state);
  for (auto _ : state) {
    runtime::TaskSet<int> set(*pool);
    for (int i = 0; i < 1000; ++i) set.spawn([i] { return i; });
    long sum = 0;
    while (auto r = set.join_next()) sum += r->value();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TaskSetBatch1000)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->MeasureProcessCPUTime();

// 10000 trivial jobs through a buffered runner keeping 16 ahead of the consumer.
void BM_BufferedThroughput(benchmark::State& state) {
  auto pool = make_pool(state);
  const auto order =
      state.range(1) ? runtime::BufferedOrder::kOrdered : runtime::BufferedOrder::kUnordered;
  std::vector<int> inputs(10000);
  for (int i = 0; i < 10000; ++i) inputs[i] = i;
  for (auto _ : state) {
    auto runner = runtime::buffered_map(
        *pool, 16, inputs, [](int v) { return v * 2; }, order);
    long sum = 0;
    while (auto r = runner.next()) sum += r->value();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_BufferedThroughput)
    ->ArgNames({"threads", "ordered"})
    ->Args({4, 1})
    ->Args({4, 0})
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// parallel_for over 1M items with the automatic grain.
void BM_ParallelFor(benchmark::State& state) {
  auto pool = make_pool(state);
  std::vector<int> data(1 << 20, 1);
  for (auto _ : state) {
    auto r = runtime::parallel_for(*pool, data.size(), [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) data[i] += 1;
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ParallelFor)->Arg(1)->Arg(4)->UseRealTime()->MeasureProcessCPUTime();

// One thread sending and receiving: the uncontended cost of each channel.
void BM_UnboundedChannelSendRecv(benchmark::State& state) {
  auto [tx, rx] = runtime::unbounded_channel<int>();
  for (auto _ : state) {
    (void)tx.send(1);
    benchmark::DoNotOptimize(rx.recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnboundedChannelSendRecv);

void BM_MpmcQueuePushPop(benchmark::State& state) {
  runtime::MpmcQueue<int> queue(1024);
  for (auto _ : state) {
    queue.try_push(1);
    benchmark::DoNotOptimize(queue.try_pop());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MpmcQueuePushPop);

}  // namespace
