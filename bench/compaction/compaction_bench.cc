// Compacting a local table of spectra-shaped rows (run_id, scan_num, rt, ms_level, mz list)
// written as many small fragments, 20 % of them with a few deleted rows: re-encoding against a
// full scan plus a fresh write, binary copy, a B-tree remap against training the B-tree again,
// and a window query (run_id, rt range) before and after. Each case copies a prepared table
// first, outside the timing. sqlite_vacuum.py times SQLite's VACUUM on the same rows.
//
//   build/release/bench/compaction/torvo_compaction_bench [--benchmark_filter=...]
//   KEV_COMPACTION_ROWS=1000000 KEV_COMPACTION_FRAGMENTS=1000 (the defaults)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/arrow/builder.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"

namespace torvo {
namespace {

namespace fs = std::filesystem;
namespace qe = query::exec;

// Builds template tables of generated rows once, then runs compaction, rewriting, index training
// and window queries on copies of them. SpectraSource feeds the rows to make_template,
// template_dir keeps the finished directories, and fresh_copy gives each case its own table to
// change. Setup runs while timing is paused or before the timed loop. Setup failures abort the
// process, whereas a failed compaction in the timed part is reported as a skipped benchmark.
int64_t env_or(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoll(v) : fallback;
}
// Both values are read with atoll, which turns text without a leading number into 0. The fragment
// count must be positive and no larger than the row count, because their quotient is the number of
// rows per fragment.
const int64_t kRows = env_or("KEV_COMPACTION_ROWS", 1000000);
const int64_t kFragments = env_or("KEV_COMPACTION_FRAGMENTS", 1000);

arrow::SchemaRef spectra_schema() {
  using arrow::DataType;
  return arrow::Schema::make({arrow::Field("run_id", DataType::utf8(), false),
                              arrow::Field("scan_num", DataType::int64(), false),
                              arrow::Field("rt", DataType::float64(), true),
                              arrow::Field("ms_level", DataType::int32(), true),
                              arrow::Field("mz", DataType::list(DataType::float64()), true)});
}

// Generates rows [first, first + rows) purely from the row number, so separate streams over
// adjacent ranges join into one consistent table.
class SpectraSource final : public qe::RecordBatchStream {
 public:
  SpectraSource(int64_t first, int64_t rows) : next_(first), end_(first + rows) {}
  arrow::SchemaRef schema() const override { return spectra_schema(); }
  query::Result<std::optional<qe::RecordBatch>> next() override {
    // An empty optional marks the end of the stream; a source of zero rows ends at once.
    if (next_ >= end_) return std::optional<qe::RecordBatch>();
    const int64_t n = std::min<int64_t>(8192, end_ - next_);
    arrow::StringBuilder run;
    arrow::Int64Builder scan;
    arrow::Float64Builder rt;
    arrow::Int32Builder level;
    arrow::ListBuilder mz(std::make_unique<arrow::Float64Builder>());
    for (int64_t i = next_; i < next_ + n; ++i) {
      // A run has 20,000 scans. Row 45,000 becomes run2, scan 5,000, rt 500.0 and level 1.
      run.append("run" + std::to_string(i / 20000));
      scan.append(i % 20000);
      rt.append(static_cast<double>(i % 20000) * 0.1);
      level.append(i % 5 == 0 ? 1 : 2);
      for (int k = 0; k < 8; ++k) {
        mz.values_as<arrow::Float64Builder>().append(100.0 + static_cast<double>(k) + 0.01 * (i % 97));
      }
      // Closes the list for this row as a valid entry, so it must follow the eight values appended
      // to the child builder.
      mz.append(true);
    }
    next_ += n;
    // The unchecked constructor relies on the columns matching the schema in order and type, and
    // on each having n rows.
    return std::optional<qe::RecordBatch>(arrow::RecordBatch::make_unchecked(
        spectra_schema(), {*run.finish(), *scan.finish(), *rt.finish(), *level.finish(), *mz.finish()},
        n));
  }

 private:
  int64_t next_, end_;
};

std::shared_ptr<Dataset> check(Result<std::shared_ptr<Dataset>> r, const char* what) {
  if (!r) {
    fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::abort();
  }
  return *r;
}

fs::path make_template(bool with_deletions) {
    fs::path d = fs::temp_directory_path() /
                 (with_deletions ? "kev_compaction_bench_template" : "kev_compaction_bench_clean");
    fs::remove_all(d);
    // Integer division: the defaults give 1,000 rows per fragment, and a remainder is not written.
    // With 300 fragments, 3,333 rows each make 999,900 in total.
    const int64_t per = kRows / kFragments;
    std::shared_ptr<Dataset> ds;
    WriteParams p;
    // Makes the writer split each stream into files of one fragment's size.
    p.max_rows_per_file = static_cast<uint64_t>(per);
    for (int64_t f = 0; f < kFragments; f += 50) {
      // The first pass creates the table from its path; later ones append to the dataset returned
      // by the previous pass. Each pass writes up to 50 fragments, so the defaults take 20 passes.
      p.mode = ds ? WriteMode::kAppend : WriteMode::kCreate;
      auto builder = ds ? InsertBuilder(ds) : InsertBuilder(d.string());
      ds = check(builder.with_params(p).insert_stream(
                     std::make_unique<SpectraSource>(f * per, per * std::min<int64_t>(50, kFragments - f)),
                     *Schema::try_from_arrow(*spectra_schema())),
                 "write");
    }
    // Matches rows 17, 5,017, 10,017 and so on. With 1,000 rows per fragment that is one row in
    // every fifth fragment.
    if (with_deletions && !delete_rows(ds, "scan_num % 5000 = 17")) std::abort();
    return d;
}

// The prepared table: every fifth fragment with deleted rows, or none.
const fs::path& template_dir(bool with_deletions = true) {
  // The first call builds both templates, whichever is asked for, so it should not fall inside a
  // timed section.
  static const fs::path dirty = make_template(true);
  static const fs::path clean = make_template(false);
  return with_deletions ? dirty : clean;
}

std::shared_ptr<Dataset> fresh_copy(const std::string& name, bool with_deletions = true) {
  const fs::path dir = fs::temp_directory_path() / ("kev_compaction_bench_" + name);
  // Copying a directory over an older one would mix their files, so leftovers of the same name go
  // first. Working on a copy keeps the template unchanged for later cases.
  fs::remove_all(dir);
  fs::copy(template_dir(with_deletions), dir, fs::copy_options::recursive);
  return check(Dataset::open(dir.string()), "open");
}

// Shared body of the compaction cases. Each iteration needs a fresh copy, because compacting the
// same table again would find its small fragments already merged.
void compact(benchmark::State& state, optimize::RewriteMode mode, bool btree,
             bool with_deletions = true) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ds = fresh_copy("run", with_deletions);
    if (btree) {
      CreateIndexBuilder b(ds, {"rt"}, IndexType::kBTree,
                           std::make_shared<ScalarIndexParameters>(
                               *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
      if (!b.execute()) std::abort();
      // Continues with the dataset that has the index, so that compaction has an index to remap.
      // Training it happens while timing is paused.
      ds = b.dataset;
    }
    optimize::CompactionSettings s;
    s.mode = mode;
    state.ResumeTiming();
    auto counts = optimize::compact_dataset(ds, s);
    if (!counts) {
      state.SkipWithError(counts.error().to_string().c_str());
      return;
    }
    state.counters["fragments_replaced"] = static_cast<double>(counts->fragments_replaced);
    state.counters["fragments_written"] = static_cast<double>(counts->fragments_written);
  }
}

void BM_Reencode(benchmark::State& state) { compact(state, optimize::RewriteMode::kReencode, false); }
void BM_ReencodeNoDeletions(benchmark::State& state) {
  compact(state, optimize::RewriteMode::kReencode, false, false);
}
// Runs on the table without deletions, so its counterpart is BM_ReencodeNoDeletions rather than
// BM_Reencode.
void BM_BinaryCopyNoDeletions(benchmark::State& state) {
  compact(state, optimize::RewriteMode::kRequireBinaryCopy, false, false);
}
void BM_ReencodeWithBtreeRemap(benchmark::State& state) {
  compact(state, optimize::RewriteMode::kReencode, true);
}

void BM_ScanPlusFreshWrite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ds = fresh_copy("scan");
    const fs::path out = fs::temp_directory_path() / "kev_compaction_bench_out";
    fs::remove_all(out);
    state.ResumeTiming();
    auto stream = scan::scan_stream(ds, scan::ScanRequest{});
    if (!stream) std::abort();
    WriteParams p;
    p.mode = WriteMode::kCreate;
    // The scan stream goes straight into the insert, so reading and writing fall into one timed
    // span. Unlike the template, this write keeps the default row limit per file.
    check(InsertBuilder(out.string()).with_params(p).insert_stream(std::move(*stream), ds->manifest().schema),
          "fresh write");
  }
}

void BM_BtreeTrain(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ds = fresh_copy("train");
    state.ResumeTiming();
    CreateIndexBuilder b(ds, {"rt"}, IndexType::kBTree,
                         std::make_shared<ScalarIndexParameters>(
                             *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
    if (!b.execute()) std::abort();
  }
}

// The copy, and the compaction if requested, happen once before the loop, so only the queries are
// timed.
void window_query(benchmark::State& state, bool compacted) {
  auto ds = fresh_copy(compacted ? "query_after" : "query_before");
  if (compacted) {
    optimize::CompactionSettings s;
    if (!optimize::compact_dataset(ds, s)) std::abort();
  }
  int64_t i = 0;
  for (auto _ : state) {
    scan::ScanRequest r;
    // Steps through the runs by 7. With the default 50 runs, 20 iterations visit 20 different
    // ones: 0, 7, 14 and so on. The max avoids a modulo by zero when there are fewer than 20,000
    // rows.
    const int64_t run = (i++ * 7) % std::max<int64_t>(1, kRows / 20000);
    // As rt is scan_num * 0.1, this window covers scans 1,000 to 4,000, about 3,000 rows of a full
    // run.
    r.filter = "run_id = 'run" + std::to_string(run) + "' AND rt >= 100 AND rt <= 400";
    auto rows = scan::scan_all(ds, r);
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows->num_rows());
  }
}
void BM_WindowQueryBefore(benchmark::State& state) { window_query(state, false); }
void BM_WindowQueryAfter(benchmark::State& state) { window_query(state, true); }

// A fixed iteration count bounds the untimed table copies, since each iteration makes one.
BENCHMARK(BM_Reencode)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReencodeNoDeletions)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryCopyNoDeletions)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanPlusFreshWrite)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReencodeWithBtreeRemap)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BtreeTrain)->Iterations(3)->Unit(benchmark::kMillisecond);
// Each repetition enters window_query anew, with a fresh copy and the same sequence of runs. The
// p50 is taken over the three repetition results, not over single queries: 3 / 2 = 1 picks the
// middle one after sorting.
BENCHMARK(BM_WindowQueryBefore)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) {
      auto s = v;
      std::sort(s.begin(), s.end());
      return s[s.size() / 2];
    })->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowQueryAfter)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) {
      auto s = v;
      std::sort(s.begin(), s.end());
      return s[s.size() / 2];
    })->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvo
