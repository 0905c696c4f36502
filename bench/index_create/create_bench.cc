// Index creation through the dataset on a 10-million-row table of 10 fragments on local disk.
//
//   build/release/bench/index_create/torvo_index_create_bench
//
// TrainingScan drains the training stream of `rt` alone (the read part of a build). BTree and
// Bitmap create and commit the index (replacing the previous one each iteration); rows/s counts
// table rows. Counters "index/column" give the index files' bytes as a share of the column's
// bytes on disk (the same column written alone as a table).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "platform/arrow/builder.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/training.h"
#include "torvo/dataset/table_test_util.h"

namespace torvo {
namespace {

constexpr int64_t kRows = 10'000'000;
constexpr int64_t kRowsPerFragment = 1'000'000;

// Retention times, distinct and in scrambled order; ms levels 1-3.
arrow::RecordBatch make_batch(int64_t start, int64_t n, bool rt, bool level) {
  arrow::Float64Builder rts;
  arrow::Int32Builder levels;
  for (int64_t i = start; i < start + n; ++i) {
    rts.append(static_cast<double>((i * 2654435761LL) % kRows) * 0.0006);
    levels.append(static_cast<int32_t>(i % 10 == 0 ? 1 : i % 10 < 4 ? 3 : 2));
  }
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns;
  if (rt) {
    fields.emplace_back("rt", arrow::DataType::float64(), true);
    columns.push_back(rts.finish().value());
  }
  if (level) {
    fields.emplace_back("ms_level", arrow::DataType::int32(), true);
    columns.push_back(levels.finish().value());
  }
  return arrow::RecordBatch::make_unchecked(arrow::Schema::make(fields), columns, n);
}

uint64_t dir_bytes(const std::filesystem::path& dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

struct Table {
  testing::ScratchDir temp{"torvo-index"};
  std::shared_ptr<Dataset> ds;
};

std::unique_ptr<Table> make_table(bool rt, bool level) {
  auto t = std::make_unique<Table>();
  auto table = testing::local_table(t->temp.path().string());
  std::vector<arrow::RecordBatch> batches;
  for (int64_t start = 0; start < kRows; start += 65536) {
    batches.push_back(make_batch(start, std::min<int64_t>(65536, kRows - start), rt, level));
  }
  if (!table.append(batches, kRowsPerFragment)) std::abort();
  t->ds = table.open().value();
  return t;
}

Table& both() {
  static auto t = make_table(true, true);
  return *t;
}

// Bytes on disk of the column written alone.
uint64_t column_bytes(const std::string& column) {
  auto t = make_table(column == "rt", column == "ms_level");
  return dir_bytes(t->temp.path() / "data");
}

void BM_TrainingScan(benchmark::State& state) {
  auto ds = both().ds;
  for (auto _ : state) {
    auto stream = load_training_data(ds, "rt", {.with_row_ids = true}, true, std::nullopt).value();
    int64_t rows = 0;
    while (auto batch = stream->next().value()) rows += batch->num_rows();
    if (rows != kRows) state.SkipWithError("short read");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrainingScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void run_create(benchmark::State& state, const std::string& column, IndexType type) {
  auto& t = both();
  std::optional<table::IndexMetadata> entry;
  for (auto _ : state) {
    CreateIndexBuilder builder(
        t.ds, {column}, type,
        std::make_shared<ScalarIndexParameters>(ScalarIndexParameters::for_builtin(type).value()));
    builder.replace = true;
    auto created = builder.execute();
    if (!created) {
      state.SkipWithError(created.error().to_string().c_str());
      return;
    }
    entry = *created;
    t.ds = builder.dataset;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  uint64_t index_bytes = 0;
  for (const auto& f : entry->files.value()) index_bytes += f.size_bytes;
  state.counters["index_bytes"] = static_cast<double>(index_bytes);
  state.counters["index/column"] =
      static_cast<double>(index_bytes) / static_cast<double>(column_bytes(column));
}

void BM_BTree(benchmark::State& state) { run_create(state, "rt", IndexType::kBTree); }
BENCHMARK(BM_BTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Bitmap(benchmark::State& state) { run_create(state, "ms_level", IndexType::kBitmap); }
BENCHMARK(BM_Bitmap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace torvo
