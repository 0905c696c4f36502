// Upserts into a local table of 1 M or 10 M rows (id int64, v float64, k int64; files of 1 M
// rows), each timed alone on a fresh table and committed as one version:
//   - 100,000 source rows, half of them matching existing ids, the rest new;
//   - 1,000 source rows (half matching) into a table with a B-tree on id, found through it: the
//     matched half either the table's last ids (their B-tree page is the last, part-filled one,
//     which holds more rows the larger the table) or ids from the middle of the table (a full
//     page at every size, so that the figures show the table's growth alone);
//   - 20,000 and 100,000 source rows (half matching) into a table with a B-tree on id.
// sqlite_compare.py does the same work in SQLite (UNIQUE index, WAL, one transaction).
//
//   build/release/bench/merge_insert/torvo_merge_insert_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/arrow/builder.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/index/scalar/btree.h"

namespace torvo {
namespace {

namespace qe = query::exec;

arrow::SchemaRef table_schema() {
  return arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                              arrow::Field("v", arrow::DataType::float64(), true),
                              arrow::Field("k", arrow::DataType::int64(), true)});
}

struct IdRun {
  int64_t start, n;
};

// The rows of each run of ids in turn.
arrow::RecordBatch rows(std::initializer_list<IdRun> runs, double scale) {
  arrow::Int64Builder id, k;
  arrow::Float64Builder v;
  int64_t n = 0;
  for (const IdRun& run : runs) {
    for (int64_t i = run.start; i < run.start + run.n; ++i) {
      id.append(i);
      v.append(static_cast<double>(i) * scale);
      k.append(i % 1000);
    }
    n += run.n;
  }
  return arrow::RecordBatch::make_unchecked(table_schema(),
                                            {*id.finish(), *v.finish(), *k.finish()}, n);
}

arrow::RecordBatch rows(int64_t start, int64_t n, double scale) { return rows({{start, n}}, scale); }

// Batches of 64 Ki rows made as they are pulled.
class RowSource final : public qe::RecordBatchStream {
 public:
  explicit RowSource(int64_t rows) : rows_(rows) {}
  arrow::SchemaRef schema() const override { return table_schema(); }
  query::Result<std::optional<qe::RecordBatch>> next() override {
    if (next_ >= rows_) return std::optional<qe::RecordBatch>();
    const int64_t n = std::min<int64_t>(65536, rows_ - next_);
    auto batch = rows(next_, n, 0.25);
    next_ += n;
    return std::optional<qe::RecordBatch>(std::move(batch));
  }

 private:
  int64_t rows_;
  int64_t next_ = 0;
};

std::shared_ptr<Dataset> fresh_table(const std::filesystem::path& dir, int64_t n, bool index) {
  std::filesystem::remove_all(dir);
  WriteParams params;
  params.mode = WriteMode::kCreate;
  auto ds =
      InsertBuilder(dir.string())
          .with_params(params)
          .insert_stream(std::make_unique<RowSource>(n), *Schema::try_from_arrow(*table_schema()));
  if (!ds) throw std::runtime_error(ds.error().to_string());
  if (!index) return *ds;
  CreateIndexBuilder builder(*ds, {"id"}, IndexType::kBTree,
                             std::make_shared<ScalarIndexParameters>(
                                 *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
  auto entry = builder.execute();
  if (!entry) throw std::runtime_error(entry.error().to_string());
  return builder.dataset;
}

// One upsert of `source` into `ds` on id, updating every column of matched rows.
Result<MergeInsertOutcome> upsert_once(const std::shared_ptr<const Dataset>& ds,
                                       const arrow::RecordBatch& source) {
  TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(ds, {"id"}));
  builder.when_matched(WhenMatched::update_all());
  TRY_ASSIGN(auto job, builder.try_build());
  return job.execute(MergeInsertSource::of(table_schema(), {source}));
}

// The timed upsert, a function of its own so that a profiler can collect it alone
// (valgrind --tool=callgrind --toggle-collect='*timed_upsert*').
[[gnu::noinline]] Result<MergeInsertOutcome> timed_upsert(const std::shared_ptr<const Dataset>& ds,
                                                          const arrow::RecordBatch& source) {
  return upsert_once(ds, source);
}

// With `warm`, one upsert runs untimed first, so the timed one finds the table and its index
// open, as a process that keeps a table and writes it again and again does. The tables are
// let go of outside the timed part: the last one holds the session and its caches.
// Where the matched half of the source lies in the table.
enum class Matched { kLastIds, kMiddle };

void upsert(benchmark::State& state, int64_t source_rows, bool index, bool warm = false,
            Matched matched = Matched::kLastIds) {
  const auto dir = std::filesystem::temp_directory_path() / "torvo_merge_insert_bench";
  const int64_t n = state.range(0);
  std::vector<std::shared_ptr<const Dataset>> held;
  for (auto _ : state) {
    state.PauseTiming();
    held.clear();
    std::shared_ptr<const Dataset> ds = fresh_table(dir, n, index);
    if (warm) {
      auto out = upsert_once(ds, rows(n - 50, 100, 2.0));
      if (!out) {
        state.SkipWithError(out.error().to_string().c_str());
        break;
      }
      ds = out->new_dataset;
    }
    held.push_back(ds);
    // Half the source matches existing ids, half is new.
    const int64_t half = source_rows / 2;
    arrow::RecordBatch source;
    if (matched == Matched::kLastIds) {
      source = rows(n - half, source_rows, 0.5);
    } else {
      // A quarter into the B-tree page that holds the middle id (ids are the values in order,
      // so a page holds `page` consecutive ids); the new ids lie past any the warm-up added.
      const int64_t page = static_cast<int64_t>(index::kDefaultBTreeBatchSize);
      source = rows({{n / 2 / page * page + page / 4, half}, {n + 1000, source_rows - half}}, 0.5);
    }
    state.ResumeTiming();
    auto out = timed_upsert(ds, source);
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      break;
    }
    held.push_back(out->new_dataset);
    state.counters["updated"] = static_cast<double>(out->stats.num_updated_rows);
    state.counters["inserted"] = static_cast<double>(out->stats.num_inserted_rows);
  }
  held.clear();
  std::filesystem::remove_all(dir);
}

void BM_Upsert100k(benchmark::State& state) { upsert(state, 100'000, false); }
void BM_Upsert1kThroughBTree(benchmark::State& state) { upsert(state, 1'000, true); }
void BM_Upsert1kThroughBTreeWarm(benchmark::State& state) { upsert(state, 1'000, true, true); }
void BM_Upsert1kMiddleThroughBTree(benchmark::State& state) {
  upsert(state, 1'000, true, false, Matched::kMiddle);
}
void BM_Upsert1kMiddleThroughBTreeWarm(benchmark::State& state) {
  upsert(state, 1'000, true, true, Matched::kMiddle);
}
void BM_Upsert20kWithBTree(benchmark::State& state) { upsert(state, 20'000, true); }
void BM_Upsert100kWithBTree(benchmark::State& state) { upsert(state, 100'000, true); }

// Each case into 1 M, 3 M and 10 M rows, once.
[[maybe_unused]] const bool registered = [] {
  const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
      {"BM_Upsert100k", BM_Upsert100k},
      {"BM_Upsert1kThroughBTree", BM_Upsert1kThroughBTree},
      {"BM_Upsert1kThroughBTreeWarm", BM_Upsert1kThroughBTreeWarm},
      {"BM_Upsert1kMiddleThroughBTree", BM_Upsert1kMiddleThroughBTree},
      {"BM_Upsert1kMiddleThroughBTreeWarm", BM_Upsert1kMiddleThroughBTreeWarm},
      {"BM_Upsert20kWithBTree", BM_Upsert20kWithBTree},
      {"BM_Upsert100kWithBTree", BM_Upsert100kWithBTree},
  };
  for (const auto& [name, fn] : cases) {
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(1'000'000)
        ->Arg(3'000'000)
        ->Arg(10'000'000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace torvo
