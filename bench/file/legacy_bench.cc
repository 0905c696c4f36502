// Legacy against 2.0 data files: write and full read of the same rows (Int64, Float64, Utf8 and
// a large list of Float32, about 8 values per row), through the local object store.
//   Write/<format>    rows -> one data file (legacy: one batch of the file per 8,192 rows)
//   FullRead/<format> every row of every column
// Files go under KEV_FILE_BENCH_DIR (default "build/file-bench"); rows: KEV_FILE_BENCH_ROWS
// (default 1,000,000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"

namespace torvo::file {
namespace {

using arrow::ArrayRef;
using arrow::DataType;

// Generates one set of batches in memory, writes it in both formats and reads each file back in
// full. The two formats use separate file names, and the write benchmarks are registered ahead of
// the reads, which need those files to exist. The flag passed to BM_Write and BM_FullRead selects
// the format and the file name together, so a reader meets the format it expects. Results are
// times with a row counter; no byte rate is reported.
constexpr int64_t kBatchRows = 8192;

int64_t total_rows() {
  const char* v = std::getenv("KEV_FILE_BENCH_ROWS");
  return v ? std::atoll(v) : 1'000'000;
}

// An empty name yields the directory itself, which is how BM_Write creates it before opening a
// file.
std::filesystem::path path_for(const std::string& name) {
  const char* v = std::getenv("KEV_FILE_BENCH_DIR");
  return std::filesystem::absolute(v ? v : "build/file-bench") / name;
}

// No column and no list item is nullable. The item field must stay the same as the one
// make_batches gives its list array, because the batches are assembled with make_unchecked.
arrow::SchemaRef schema() {
  return arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("x", DataType::float64(), false),
       arrow::Field("name", DataType::utf8(), false),
       arrow::Field("values",
                    DataType::large_list(arrow::Field("item", DataType::float32(), false)),
                    false)});
}

std::vector<arrow::RecordBatch> make_batches() {
  std::vector<arrow::RecordBatch> out;
  const int64_t rows = total_rows();
  for (int64_t first = 0; first < rows; first += kBatchRows) {
    // The last batch takes the remainder: 1,000,000 rows make 122 batches of 8,192 and one of 576.
    const int64_t n = std::min(kBatchRows, rows - first);
    std::vector<int64_t> ids(n), offsets{0};
    std::vector<double> xs(n);
    std::vector<std::string> names(n);
    std::vector<float> values;
    for (int64_t r = 0; r < n; ++r) {
      ids[r] = first + r;
      // Values repeat after 977 rows, running from 0 to 488 in steps of 0.5. Names repeat after
      // 10,007 rows, so a full batch contains no duplicate name.
      xs[r] = static_cast<double>((first + r) % 977) * 0.5;
      names[r] = "name-" + std::to_string((first + r) % 10007);
      // Uses the row number within the batch, so the lists start over in each batch: row 2 holds
      // 0, 2, 4 and so on up to 14. The largest value is 8,191 * 7 = 57,337, which a float
      // represents exactly.
      for (int k = 0; k < 8; ++k) values.push_back(static_cast<float>(r * k));
      // Large lists take 64-bit offsets; with eight values per row they run 0, 8, 16 and onwards.
      offsets.push_back(static_cast<int64_t>(values.size()));
    }
    ArrayRef list = *arrow::LargeListArray::make(arrow::Field("item", DataType::float32(), false),
                                                 arrow::Buffer::from_vector(offsets),
                                                 arrow::Float32Array::from_values(values));
    out.push_back(arrow::RecordBatch::make_unchecked(
        schema(),
        {arrow::Int64Array::from_values(ids), arrow::Float64Array::from_values(xs),
         arrow::StringArray::from_values(names), list},
        n));
  }
  return out;
}

// The static is built on the first call and kept until the process ends, so both write benchmarks
// share the same rows. The whole table therefore stays in memory, also while the reads run.
const std::vector<arrow::RecordBatch>& batches() {
  static const auto b = make_batches();
  return b;
}

void BM_Write(benchmark::State& state, bool legacy) {
  std::filesystem::create_directories(path_for(""));
  auto store = io::ObjectStore::local();
  const auto engine_schema = *torvo::Schema::try_from_arrow(*schema());
  const auto path = *io::ObjectPath::parse(path_for(legacy ? "legacy.torvo" : "v20.torvo").string());
  // Fetched before the loop so that generating the rows is not timed.
  const auto& input = batches();
  for (auto _ : state) {
    // Unlike the batches, the output is created inside the loop, and its cost is part of the
    // result for both formats.
    auto out = store->create_writer(path);
    if (!out) return state.SkipWithError(out.error().to_string().c_str());
    if (legacy) {
      legacy::LegacyFileWriter writer(std::move(*out), engine_schema, {},
                                      legacy::write_schema_message);
      for (const auto& b : input) {
        // Passes a span of one batch per call, which gives the legacy file one batch for each
        // input batch.
        if (auto r = writer.write({&b, 1}); !r)
          return state.SkipWithError(r.error().to_string().c_str());
      }
      // Both formats are finished inside the loop, so completing the file counts as write time.
      if (auto r = writer.finish(); !r) return state.SkipWithError(r.error().to_string().c_str());
    } else {
      auto writer = FileWriter::make(std::move(*out), engine_schema, FileWriterOptions{});
      if (!writer) return state.SkipWithError(writer.error().to_string().c_str());
      for (const auto& b : input) {
        if (auto r = (*writer)->write_batch(b); !r) {
          return state.SkipWithError(r.error().to_string().c_str());
        }
      }
      if (auto r = (*writer)->finish(); !r)
        return state.SkipWithError(r.error().to_string().c_str());
    }
  }
  state.counters["rows"] = static_cast<double>(total_rows());
}

// Both branches open the file anew in each iteration, so the time covers opening and metadata as
// well as the rows. They differ in how they advance: the legacy reader is asked for numbered
// batches, the newer one is drained as a stream.
void BM_FullRead(benchmark::State& state, bool legacy) {
  auto store = io::ObjectStore::local();
  const auto engine_schema = *torvo::Schema::try_from_arrow(*schema());
  const auto path = *io::ObjectPath::parse(path_for(legacy ? "legacy.torvo" : "v20.torvo").string());
  uint64_t rows = 0;
  for (auto _ : state) {
    if (legacy) {
      auto reader = legacy::LegacyFileReader::open(*store, path, engine_schema, 0, 0, 4, nullptr);
      if (!reader) return state.SkipWithError(reader.error().to_string().c_str());
      // The batch count comes from the file, so the loop does not depend on the size used when
      // writing.
      for (int32_t b = 0; b < (*reader)->num_batches(); ++b) {
        auto batch = (*reader)->read_batch(b, ReadBatchParams::RangeFull{}, engine_schema);
        if (!batch) return state.SkipWithError(batch.error().to_string().c_str());
        rows += static_cast<uint64_t>(batch->num_rows());
        benchmark::DoNotOptimize(*batch);
      }
    } else {
      // Scheduler and reader are made per iteration with the cache disabled, so no metadata is
      // carried over from an earlier pass through it.
      auto config = io::SchedulerConfig::for_io_parallelism(*store);
      auto scheduler = io::ScanScheduler::make(store, *config);
      io::CachedFileSize size;
      auto file = (*scheduler)->open_file(path, size);
      if (!file) return state.SkipWithError(file.error().to_string().c_str());
      auto reader = FileReader::open(*file, std::nullopt, TorvoCache::disabled());
      if (!reader) return state.SkipWithError(reader.error().to_string().c_str());
      // Asks for the batch size used in writing, to keep the two formats' reads alike.
      auto stream = read_stream(**reader, {ReadBatchParams::RangeFull{}}, kBatchRows);
      if (!stream) return state.SkipWithError(stream.error().to_string().c_str());
      while (true) {
        auto batch = (*stream)->next();
        if (!batch) return state.SkipWithError(batch.error().to_string().c_str());
        // An empty batch without an error ends the stream.
        if (!*batch) break;
        rows += static_cast<uint64_t>((*batch)->num_rows());
        benchmark::DoNotOptimize(*batch);
      }
    }
  }
  // The sum over the iterations is divided back to one read. It should match the row counter of
  // BM_Write, which makes an incomplete read visible.
  state.counters["rows"] = static_cast<double>(rows / state.iterations());
}

// Iteration counts are fixed, three for writes and five for reads, so both formats do the same
// number of passes.
BENCHMARK_CAPTURE(BM_Write, legacy, true)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Write, v2_0, false)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FullRead, legacy, true)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FullRead, v2_0, false)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace torvo::file
