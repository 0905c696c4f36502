// Hash join of 1M x 10M rows on an int64 key, and sort of 10M float64 with and without a fetch.
// Figures: items_per_second counts input rows (both sides for the join).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "platform/arrow/builder.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/hash_join.h"
#include "platform/query/exec/sort.h"

namespace {

using namespace query::exec;

// Large in-memory tables made from fixed seeds are wrapped in plan nodes, and the time to pull all
// output rows through them is measured. Both benchmarks build their input and plan before the
// timed loop and hand the plan to drain, which runs one pool task per output partition and adds up
// their row counts. The join runs a newly reset plan in each iteration, while the sort executes
// the same plan again.
constexpr int64_t kBatch = 8192;

// `n` rows of (key, payload) in `partitions` partitions of 8192-row batches.
ExecutionPlanRef int_table(const std::vector<int64_t>& keys, int partitions, const char* k,
                           const char* v) {
  auto schema = arrow::Schema::make({arrow::Field(k, arrow::DataType::int64(), false),
                                     arrow::Field(v, arrow::DataType::int64(), false)});
  // At least one partition is needed, as the batch number is taken modulo their count.
  std::vector<std::vector<RecordBatch>> parts(static_cast<size_t>(partitions));
  size_t b = 0;
  for (size_t start = 0; start < keys.size(); start += kBatch, ++b) {
    size_t len = std::min<size_t>(kBatch, keys.size() - start);
    std::span<const int64_t> key_span(keys.data() + start, len);
    std::vector<int64_t> payload(len);
    // The payload is the row's position in keys: the second batch starts at 8,192.
    std::iota(payload.begin(), payload.end(), static_cast<int64_t>(start));
    // Batches are dealt out in turn. Ten million rows make 1,221 batches, so of eight partitions
    // the first five get 153 and the rest 152.
    parts[b % parts.size()].push_back(RecordBatch::make_unchecked(
        schema, {arrow::Int64Array::from_values(key_span), arrow::Int64Array::from_values(payload)},
        static_cast<int64_t>(len)));
  }
  std::vector<PartitionStreamRef> streams;
  for (auto& p : parts) streams.push_back(std::make_shared<MemoryPartitionStream>(schema, p));
  return StreamingTableExec::make(schema, streams).value();
}

// Runs every partition (concurrently) and counts the output rows.
int64_t drain(const ExecutionPlanRef& plan, const TaskContextRef& ctx) {
  std::vector<runtime::Future<int64_t>> futures;
  for (int p = 0; p < plan->output_partition_count(); ++p) {
    // p is captured by value because the loop goes on changing it; the plan and context are
    // captured by reference and must outlive the tasks.
    futures.push_back(ctx->runtime_env()->pool().submit([&, p] {
      int64_t rows = 0;
      auto s = plan->execute(p, ctx).value();
      while (auto item = s->next().value()) rows += item->num_rows();
      return rows;
    }));
  }
  int64_t total = 0;
  // Waiting starts only after every partition has been submitted; a get inside the first loop
  // would run them one after another.
  for (auto& f : futures) total += f.get().value();
  return total;
}

void BM_HashJoin(benchmark::State& state) {
  const int partitions = static_cast<int>(state.range(0));
  std::mt19937_64 rng(1);
  // Each key from 0 to 999,999 occurs once, in shuffled order, so a probe row matches at most one
  // build row and the join returns about 5 million rows.
  std::vector<int64_t> build(1'000'000);
  std::iota(build.begin(), build.end(), 0);
  std::shuffle(build.begin(), build.end(), rng);
  std::vector<int64_t> probe(10'000'000);
  std::uniform_int_distribution<int64_t> d(0, 1'999'999);  // about half the rows match
  for (int64_t& k : probe) k = d(rng);
  // The build side stays in one partition, to go with kCollectLeft; the benchmark argument changes
  // only the probe side.
  auto left = int_table(build, 1, "k", "x");
  auto right = int_table(probe, partitions, "j", "y");
  auto join =
      HashJoinExec::make(
          left, right, {{col("k", *left->schema()).value(), col("j", *right->schema()).value()}},
          JoinType::kInner, PartitionMode::kCollectLeft, NullEquality::kNullEqualsNothing)
          .value();
  auto ctx = TaskContext::make_default();
  int64_t out = 0;
  for (auto _ : state) {
    // The plan is reset so that an iteration does not start from state the previous run left in
    // the join.
    auto fresh = join->reset_state().value();
    out = drain(fresh, ctx);
  }
  state.counters["output_rows"] = static_cast<double>(out);
  state.SetItemsProcessed(state.iterations() * 11'000'000);
}
BENCHMARK(BM_HashJoin)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SortFloat64(benchmark::State& state) {
  const int64_t fetch = state.range(0);
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  auto schema = arrow::Schema::make({arrow::Field("v", arrow::DataType::float64(), false)});
  std::vector<RecordBatch> batches;
  for (int64_t start = 0; start < 10'000'000; start += kBatch) {
    std::vector<double> v(static_cast<size_t>(std::min<int64_t>(kBatch, 10'000'000 - start)));
    for (double& x : v) x = d(rng);
    batches.push_back(RecordBatch::make_unchecked(schema, {arrow::Float64Array::from_values(v)},
                                                  static_cast<int64_t>(v.size())));
  }
  auto input =
      StreamingTableExec::make(schema, {std::make_shared<MemoryPartitionStream>(schema, batches)})
          .value();
  std::optional<int64_t> f;
  // An argument of 0 stands for no fetch and leaves f empty, giving the full sort; 100 asks for
  // the first 100 rows only.
  if (fetch > 0) f = fetch;
  auto sort = SortExec::make({{col("v", *schema).value()}}, input, f).value();
  auto ctx = TaskContext::make_default();
  for (auto _ : state) benchmark::DoNotOptimize(drain(sort, ctx));
  // Input rows are counted, also with a fetch of 100, so the two cases can be compared directly.
  state.SetItemsProcessed(state.iterations() * 10'000'000);
}
BENCHMARK(BM_SortFloat64)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
