// Deleting, updating and changing the columns of a local table of 1 M or 10 M rows (id int64,
// v float64, k int64; files of 1 M rows), each operation timed alone on a fresh table and
// committed as one version. sqlite_compare.py does the same work in SQLite.
//
//   build/release/bench/mutate/torvo_mutate_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/arrow/builder.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

namespace qe = query::exec;

// Times six changes to a table, each as one operation on a table written from scratch. A benchmark
// hands `run` a lambda; `run` rebuilds the table at the row count in state.range(0) with the clock
// paused, then resumes it and calls the lambda, so the load stays out of the figure. The rows are
// computed from their index, so tables of one size hold the same values and the predicates select
// a known share of them. The stream and the create call both take their schema from here, so the
// builders in next() must keep its column order and types.
arrow::SchemaRef table_schema() {
  return arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                              arrow::Field("v", arrow::DataType::float64(), true),
                              arrow::Field("k", arrow::DataType::int64(), true)});
}

// Batches of 64 Ki rows made as they are pulled.
class RowSource final : public qe::RecordBatchStream {
 public:
  explicit RowSource(int64_t rows) : rows_(rows) {}
  arrow::SchemaRef schema() const override { return table_schema(); }
  query::Result<std::optional<qe::RecordBatch>> next() override {
    if (next_ >= rows_) return std::optional<qe::RecordBatch>();
    // The last batch takes the remainder: 1,000,000 rows make 15 batches of 65,536 (983,040 rows)
    // and one of 16,960.
    const int64_t n = std::min<int64_t>(65536, rows_ - next_);
    arrow::Int64Builder id, k;
    arrow::Float64Builder v;
    for (int64_t i = next_; i < next_ + n; ++i) {
      id.append(i);
      v.append(static_cast<double>(i) * 0.25);
      k.append(i % 1000);
    }
    next_ += n;
    return std::optional<qe::RecordBatch>(arrow::RecordBatch::make_unchecked(
        table_schema(), {*id.finish(), *v.finish(), *k.finish()}, n));
  }

 private:
  int64_t rows_;
  int64_t next_ = 0;
};

std::shared_ptr<Dataset> fresh_table(const std::filesystem::path& dir, int64_t rows) {
  std::filesystem::remove_all(dir);
  WriteParams params;
  params.mode = WriteMode::kCreate;
  auto ds = InsertBuilder(dir.string())
                .with_params(params)
                .insert_stream(std::make_unique<RowSource>(rows),
                               *Schema::try_from_arrow(*table_schema()));
  // There is no benchmark state to report to here, so a failed load throws instead of leaving an
  // operation to run on a missing table.
  if (!ds) throw std::runtime_error(ds.error().to_string());
  return *ds;
}

void run(benchmark::State& state, const std::function<Result<void>(std::shared_ptr<Dataset>)>& op) {
  const auto dir = std::filesystem::temp_directory_path() / "torvo_mutate_bench";
  for (auto _ : state) {
    state.PauseTiming();
    auto ds = fresh_table(dir, state.range(0));
    state.ResumeTiming();
    auto done = op(ds);
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
  std::filesystem::remove_all(dir);
}

void BM_Delete1Percent(benchmark::State& state) {
  run(state, [](auto ds) -> Result<void> {
    // Ids run from 0 without gaps, so this hits 10,000 of 1 M rows, one in each 100 consecutive
    // rows: the deletes are spread over the whole table.
    TRY(delete_rows(ds, "id % 100 = 0"));
    return {};
  });
}
void BM_Delete10Percent(benchmark::State& state) {
  run(state, [](auto ds) -> Result<void> {
    TRY(delete_rows(ds, "id % 10 = 0"));
    return {};
  });
}
void BM_Update1Percent(benchmark::State& state) {
  run(state, [](auto ds) -> Result<void> {
    TRY_ASSIGN(auto plan, plan_update(*ds, "id % 100 = 0", {{"v", "v + 1"}}));
    TRY(update_rows(ds, std::move(plan)));
    return {};
  });
}
void BM_AddColumnByExpression(benchmark::State& state) {
  run(state, [](auto ds) -> Result<void> {
    TRY(add_columns(ds, {{"w", "v * 2"}}));
    return {};
  });
}
void BM_AddNullColumn(benchmark::State& state) {
  run(state, [](auto ds) -> Result<void> {
    // The field has to be nullable, since the rows already there get no value for it.
    TRY(add_null_columns(ds, {arrow::Field("w", arrow::DataType::float64(), true)}));
    return {};
  });
}
void BM_DropColumn(benchmark::State& state) {
  run(state, [](auto ds) -> Result<void> {
    TRY(drop_columns(ds, {"k"}));
    return {};
  });
}

// One iteration, as each needs a table of its own; left to itself the library would repeat until
// it had enough time, rebuilding up to 10 M rows each round.
#define MUTATE_BENCH(name) \
  BENCHMARK(name)->Arg(1'000'000)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)
MUTATE_BENCH(BM_Delete1Percent);
MUTATE_BENCH(BM_Delete10Percent);
MUTATE_BENCH(BM_Update1Percent);
MUTATE_BENCH(BM_AddColumnByExpression);
MUTATE_BENCH(BM_AddNullColumn);
MUTATE_BENCH(BM_DropColumn);

}  // namespace
}  // namespace torvo
