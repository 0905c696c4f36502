// Data-file throughput on a file shaped like the spectra table: ids, scan numbers, retention
// times and two list<float64> columns of about 300 values per row (m/z and intensity).
//   Write      rows -> data file through the local object store, MB/s of Arrow data
//   FullScan   every row of every column decoded, MB/s of file bytes
//   PlainRead  the same file with read() in 8 MiB pieces: the floor for FullScan
//   OpenAndReadMiddleRow   new scheduler, metadata read, one row from the middle
//   OpenCachedAndReadMiddleRow   the same with the metadata from the engine cache (a warm open)
// The file goes under build/ (KEV_FILE_BENCH_DIR, default "build/file-bench" in the working
// directory) and is removed at the end. Rows: KEV_FILE_BENCH_ROWS (default 1,000,000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/io/encodings_io.h"
#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"

namespace torvo::file {
namespace {

using arrow::ArrayRef;
using arrow::DataType;

// Writes one generated table to disk and then times several ways of reading it. The benchmarks
// depend on each other through that file: the writes are registered first, both go to the same
// path, and the reads work on what the v2_2 write left there. Since main removes the file at the
// end, a run filtered down to the reads finds nothing to open. Reads go through open_reader, which
// builds a new scheduler per call and takes metadata either from the file or from a cache.
constexpr int64_t kBatchRows = 4096;

// Read again on each call, so the writer and the middle-row lookup agree as long as the
// environment does not change. Text that is not a number gives 0 from atoll, and then no batch is
// written.
int64_t total_rows() {
  const char* v = std::getenv("KEV_FILE_BENCH_ROWS");
  return v ? std::atoll(v) : 1'000'000;
}

std::filesystem::path bench_dir() {
  const char* v = std::getenv("KEV_FILE_BENCH_DIR");
  // A relative directory is resolved against the working directory at each call, so that must stay
  // the same between writing, reading and removal.
  return std::filesystem::absolute(v ? v : "build/file-bench");
}

std::filesystem::path file_path() { return bench_dir() / "spectra.torvo"; }
io::ObjectPath object_path() { return *io::ObjectPath::parse(file_path().string()); }

arrow::SchemaRef spectra_schema() {
  return arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("scan_number", DataType::int32(), false),
      arrow::Field("retention_time", DataType::float64(), false),
      arrow::Field("mz", DataType::list(arrow::Field("item", DataType::float64(), true)), true),
      arrow::Field("intensity", DataType::list(arrow::Field("item", DataType::float64(), true)),
                   true),
  });
}

// The generator is passed by reference so that successive batches continue one random sequence
// instead of repeating the same peaks. Ids, scans and times derive from first: a batch starting at
// row 4,096 begins with id 4,096, scan 4,097 and time 204.8.
arrow::RecordBatch spectra_batch(int64_t first, int64_t rows, std::mt19937_64& rng) {
  std::vector<int64_t> ids(rows);
  std::vector<int32_t> scans(rows), offsets{0};
  std::vector<double> rts(rows), mz, intensity;
  // 320 per row is above the average of 300 but below the maximum of 350, so a vector can still
  // grow in an unlucky batch.
  mz.reserve(rows * 320);
  intensity.reserve(rows * 320);
  for (int64_t r = 0; r < rows; ++r) {
    ids[r] = first + r;
    // The int32 scan number limits the table to fewer than 2^31 rows.
    scans[r] = static_cast<int32_t>(first + r + 1);
    rts[r] = static_cast<double>(first + r) * 0.05;
    const int peaks = 250 + static_cast<int>(rng() % 101);
    double v = 100.0;
    for (int p = 0; p < peaks; ++p) {
      v += static_cast<double>(rng() % 100000) / 10000.0;
      mz.push_back(v);
      // Dividing by 7 gives a repeating binary fraction unless the number is a multiple of 7, so
      // the mantissas are well filled and hard to compress.
      intensity.push_back(static_cast<double>(rng() % 10000000) / 7.0);
    }
    // Offsets restart at 0 in each batch. At 4,096 rows of up to 350 values they reach 1,433,600
    // at most, well within int32.
    offsets.push_back(static_cast<int32_t>(mz.size()));
  }
  auto item = arrow::Field("item", DataType::float64(), true);
  // One offsets buffer serves both lists, which works because the inner loop appends one m/z and
  // one intensity per peak.
  auto offsets_buffer = arrow::Buffer::from_vector(offsets);
  ArrayRef mz_list =
      *arrow::ListArray::make(item, offsets_buffer, arrow::Float64Array::from_values(mz));
  ArrayRef intensity_list =
      *arrow::ListArray::make(item, offsets_buffer, arrow::Float64Array::from_values(intensity));
  return arrow::RecordBatch::make_unchecked(
      spectra_schema(),
      {arrow::Int64Array::from_values(ids), arrow::Int32Array::from_values(scans),
       arrow::Float64Array::from_values(rts), mz_list, intensity_list},
      rows);
}

uint64_t batch_bytes(const arrow::RecordBatch& batch) {
  uint64_t n = 0;
  for (int c = 0; c < batch.num_columns(); ++c) n += batch.column(c)->buffer_memory_size();
  return n;
}

void BM_Write(benchmark::State& state, std::optional<TorvoFileVersion> version) {
  std::filesystem::create_directories(bench_dir());
  const int64_t rows = total_rows();
  auto store = io::ObjectStore::local();
  const auto schema = *torvo::Schema::try_from_arrow(*spectra_schema());
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Seeding inside the loop makes each iteration write identical data.
    std::mt19937_64 rng(1);
    // Creating the output is left out of the timing; building the FileWriter on top of it is
    // included.
    state.PauseTiming();
    auto out = store->create_writer(object_path());
    state.ResumeTiming();
    if (!out) return state.SkipWithError(out.error().to_string().c_str());
    FileWriterOptions options;
    options.format_version = version;
    auto writer = FileWriter::make(std::move(*out), schema, options);
    if (!writer) return state.SkipWithError(writer.error().to_string().c_str());
    for (int64_t first = 0; first < rows; first += kBatchRows) {
      state.PauseTiming();  // generating the data is not the writer's work
      const arrow::RecordBatch batch =
          spectra_batch(first, std::min(kBatchRows, rows - first), rng);
      bytes += batch_bytes(batch);
      state.ResumeTiming();
      if (auto r = (*writer)->write_batch(batch); !r) {
        return state.SkipWithError(r.error().to_string().c_str());
      }
    }
    // Finishing is part of the measured write, and it has to come before the file size is read
    // below.
    if (auto r = (*writer)->finish(); !r) return state.SkipWithError(r.error().to_string().c_str());
  }
  // bytes has been summed over the iterations already, so it is not multiplied by their number as
  // in the read benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file_path())) / 1e6;
}

// With `cache`, the metadata comes from it after the first open.
Result<std::shared_ptr<const FileReader>> open_reader(const TorvoCache* cache = nullptr) {
  auto store = io::ObjectStore::local();
  TRY_ASSIGN(auto config, io::SchedulerConfig::for_io_parallelism(*store));
  TRY_ASSIGN(auto scheduler, io::ScanScheduler::make(store, config));
  // A fresh object per call, so nothing stored in it carries over from an earlier open.
  io::CachedFileSize size;
  TRY_ASSIGN(auto file, scheduler->open_file(object_path(), size));
  if (cache == nullptr) return FileReader::open(file, std::nullopt, TorvoCache::disabled());
  // The scheduler and the file are opened in the cached case too; what the cache can save is
  // loading the metadata.
  TRY_ASSIGN(auto metadata, FileReader::load_file_metadata(*cache, file));
  auto io = std::make_shared<const io::TorvoEncodingsIo>(io::TorvoEncodingsIo{file, 8 << 20});
  return FileReader::open_with_file_metadata(std::move(io), file.reader()->path().as_str(),
                                             std::nullopt, std::move(metadata), *cache);
}

void BM_FullScan(benchmark::State& state) {
  uint64_t rows = 0;
  for (auto _ : state) {
    // Opening the reader is inside the loop and counts towards the scan time.
    auto reader = open_reader();
    if (!reader) return state.SkipWithError(reader.error().to_string().c_str());
    auto stream = read_stream(**reader, {ReadBatchParams::RangeFull{}}, 8192);
    if (!stream) return state.SkipWithError(stream.error().to_string().c_str());
    while (true) {
      auto batch = (*stream)->next();
      if (!batch) return state.SkipWithError(batch.error().to_string().c_str());
      if (!*batch) break;
      rows += static_cast<uint64_t>((*batch)->num_rows());
      benchmark::DoNotOptimize(*batch);
    }
  }
  // Uses the file size rather than the Arrow size, so the rate can be set directly against
  // BM_PlainRead.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(file_path())));
  // rows adds up over the iterations, so the division brings it back to the rows of one scan.
  state.counters["rows"] = static_cast<double>(rows / state.iterations());
}

void BM_PlainRead(benchmark::State& state) {
  // Allocated once, so the loop times opening, reading and closing without the cost of the buffer.
  std::vector<char> buffer(8 << 20);
  for (auto _ : state) {
    const int fd = ::open(file_path().c_str(), O_RDONLY);
    if (fd < 0) return state.SkipWithError("cannot open the file");
    while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(file_path())));
}

void BM_OpenAndReadMiddleRow(benchmark::State& state, bool cached) {
  // Assumes the file was written with the same row count: with 1,000,000 rows this asks for row
  // 500,000.
  const auto middle = static_cast<uint32_t>(total_rows() / 2);
  // Lives outside the loop so that the first iteration fills it and later ones find the metadata
  // there. The cold variant passes a null pointer and leaves it untouched.
  const TorvoCache cache = TorvoCache::with_capacity(1 << 30);
  for (auto _ : state) {
    auto reader = open_reader(cached ? &cache : nullptr);
    if (!reader) return state.SkipWithError(reader.error().to_string().c_str());
    auto batches = read_all(**reader, ReadBatchParams::indices({middle}), 1);
    if (!batches) return state.SkipWithError(batches.error().to_string().c_str());
    benchmark::DoNotOptimize(batches->front());
  }
}

// An empty version leaves the choice of format to the writer's default.
BENCHMARK_CAPTURE(BM_Write, v2_0, std::nullopt)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Write, v2_2, TorvoFileVersion::kV2_2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Plain reads before and after the scan, so that both see the page cache as the scan does.
BENCHMARK(BM_PlainRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullScan)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same function is registered a second time, and the new name keeps the two results apart in
// the report.
BENCHMARK(BM_PlainRead)
    ->Name("BM_PlainReadAfterScan")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// No iteration count is set here, so the library repeats these short operations until the timing
// is stable enough.
BENCHMARK_CAPTURE(BM_OpenAndReadMiddleRow, cold, false)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenAndReadMiddleRow, cached, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace torvo::file

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload does not throw, so a run that wrote no file still ends normally. The
  // directory is left in place.
  std::filesystem::remove(torvo::file::file_path(), ec);
  return 0;
}
