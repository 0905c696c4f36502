// Row take throughput on an in-memory table of KEV_TAKE_BENCH_ROWS rows (default 200,000) in
// fragments of 50,000, with a list<float64> column; rows/s of rows returned.
//   TakeRowsAscending   1,000 random addresses, sorted: one read per fragment, no reorder
//   TakeRowsUnordered   the same addresses shuffled, with repeats: sort, read, reorder
//   TakeByOffsets       1,000 random live-row offsets, converted to addresses first
//   TakeNode            TakeExec over 50 batches of 1,000 shuffled addresses each
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "platform/arrow/array.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/take/take_exec.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/test_util.h"
#include "torvo/sql/exec_nodes.h"

namespace torvo::take {
namespace {

// Sets the fragment size on append and also the divisor that turns a row number into an address,
// so both uses must keep the same value.
constexpr uint64_t kFragmentRows = 50'000;
constexpr size_t kPerTake = 1000;

// Read while the fixture is being built, so the variable must be set before the first
// Fixture::get(). The default of 200,000 rows fills four fragments.
uint64_t total_rows() {
  const char* v = std::getenv("KEV_TAKE_BENCH_ROWS");
  return v ? std::strtoull(v, nullptr, 10) : 200'000;
}

// `ascending` and `unordered` hold row addresses, while `offsets` holds plain positions in the
// table; the two kinds are not interchangeable.
struct Fixture {
  std::shared_ptr<Dataset> dataset;
  std::vector<uint64_t> ascending, unordered, offsets;

  // The static is built on the first call and then shared. Benchmarks call this before their
  // timing loop, so building the table is not measured.
  static Fixture& get() {
    static Fixture f = make();
    return f;
  }

  static Fixture make() {
    Fixture f;
    auto t = testing::memory_table();
    const uint64_t rows = total_rows();
    std::vector<arrow::RecordBatch> batches;
    for (uint64_t start = 0; start < rows; start += 10'000) {
      batches.push_back(
          testing::mixed_batch(static_cast<int64_t>(start),
                               static_cast<int64_t>(std::min<uint64_t>(10'000, rows - start))));
    }
    if (!t.append(batches, kFragmentRows)) std::abort();
    f.dataset = *t.open();
    std::mt19937_64 rng(7);
    // Both bounds are inclusive, hence rows - 1.
    std::uniform_int_distribution<uint64_t> row(0, rows - 1);
    for (size_t i = 0; i < kPerTake; ++i) {
      uint64_t r = row(rng);
      // An address has the fragment id in the high 32 bits and the row's offset within it in the
      // low 32. Row 123,456 becomes fragment 2, offset 23,456. This relies on a fresh table whose
      // fragments are numbered from 0 and filled in order.
      f.ascending.push_back(((r / kFragmentRows) << 32) | (r % kFragmentRows));
      f.offsets.push_back(row(rng));
    }
    std::sort(f.ascending.begin(), f.ascending.end());
    // unique drops only adjacent repeats, so the sort must come first. Repeated draws leave
    // slightly fewer than kPerTake addresses.
    f.ascending.erase(std::unique(f.ascending.begin(), f.ascending.end()), f.ascending.end());
    f.unordered = f.ascending;
    // Repeating the first 50 addresses forces duplicates into the request, and needs at least 50
    // distinct ones. It also brings the count back to kPerTake or more if the draws lost no more
    // than 50, so the resize in TakeNode only cuts.
    f.unordered.insert(f.unordered.end(), f.ascending.begin(), f.ascending.begin() + 50);
    std::shuffle(f.unordered.begin(), f.unordered.end(), rng);
    return f;
  }
};

Result<std::shared_ptr<const sql::ProjectionPlan>> make_plan(std::shared_ptr<Dataset> dataset) {
  TRY_ASSIGN(auto plan,
             ProjectionSpec::columns({{"id", "id"}, {"name", "name"}, {"values", "values"}})
                 .into_plan(std::move(dataset)));
  return std::make_shared<const sql::ProjectionPlan>(std::move(plan));
}

// The plan is made once ahead of the loop, so only the take itself is timed.
void run_addrs(benchmark::State& state, const std::vector<uint64_t>& addrs) {
  auto& f = Fixture::get();
  auto made = make_plan(f.dataset);
  if (!made) {
    state.SkipWithError(made.error().to_string().c_str());
    return;
  }
  auto plan = *made;
  int64_t rows = 0;
  for (auto _ : state) {
    auto batch = take_rows(TakeRequest::by_row_addrs(f.dataset, addrs, plan));
    // SkipWithError does not leave the loop body, so the next line must still guard against a
    // failed batch.
    if (!batch) state.SkipWithError(batch.error().to_string().c_str());
    rows += batch ? batch->num_rows() : 0;
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void TakeRowsAscending(benchmark::State& state) { run_addrs(state, Fixture::get().ascending); }
void TakeRowsUnordered(benchmark::State& state) { run_addrs(state, Fixture::get().unordered); }

void TakeByOffsets(benchmark::State& state) {
  auto& f = Fixture::get();
  int64_t rows = 0;
  for (auto _ : state) {
    // The projection is given as a spec on each pass, so resolving it is part of the time, unlike
    // in run_addrs.
    auto batch =
        take(f.dataset, f.offsets, ProjectionSpec::columns({{"id", "id"}, {"values", "values"}}));
    if (!batch) state.SkipWithError(batch.error().to_string().c_str());
    rows += batch ? batch->num_rows() : 0;
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void TakeNode(benchmark::State& state) {
  auto& f = Fixture::get();
  auto schema = arrow::Schema::make({arrow::Field("_rowaddr", arrow::DataType::uint64(), true)});
  std::vector<arrow::RecordBatch> batches;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50; ++i) {
    // Shuffles a copy, leaving the shared fixture's order untouched for the other benchmarks.
    auto addrs = f.unordered;
    std::shuffle(addrs.begin(), addrs.end(), rng);
    addrs.resize(kPerTake);
    batches.push_back(*arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(addrs)},
                                                arrow::RecordBatchOptions{true, kPerTake}));
  }
  std::vector<Field> fields;
  for (const auto& field : f.dataset->manifest().schema.fields) {
    if (field.name != "score") fields.push_back(field);
  }
  int64_t rows = 0;
  for (auto _ : state) {
    // Reading consumes the stream, so input and node are rebuilt on every pass over the same
    // prepared batches.
    auto input =
        std::make_shared<sql::OneShotExec>(query::exec::MemoryStream::make(schema, batches));
    auto node = TakeExec::try_new(
        f.dataset, input, Projection(dataset_projection_base(f.dataset)).union_fields(fields));
    // The result is nested: an error and an empty success are both ruled out before it is
    // unwrapped twice.
    if (!node || !*node) std::abort();
    auto stream = (**node)->execute(0, query::exec::TaskContext::make_default());
    if (!stream) std::abort();
    while (true) {
      auto item = (*stream)->next();
      if (!item) {
        // The break leaves only the inner loop; the benchmark loop then ends because the state is
        // marked as skipped.
        state.SkipWithError(item.error().to_string().c_str());
        break;
      }
      if (!*item) break;
      rows += (*item)->num_rows();
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

BENCHMARK(TakeRowsAscending)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TakeRowsUnordered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TakeByOffsets)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TakeNode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvo::take

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
