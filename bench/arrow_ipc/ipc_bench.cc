// IPC write and read throughput of a 1M-row batch (Int64, Float64, Utf8 with nulls), in memory,
// uncompressed and with ZSTD; a plain copy of the same bytes is the floor to compare with.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"

namespace {

using namespace arrow;

// Measures encoding one record batch to the IPC stream format and decoding it from the stream and
// file formats, with a memcpy for comparison. All benchmarks share one batch, built on first use
// and then only read. The argument 0 or 1 selects the compression through options_for. Rates are
// based on the batch's in-memory size rather than the encoded size, so that runs with and without
// compression compare directly.
constexpr int64_t kRows = 1 << 20;

const RecordBatch& sample_batch() {
  static const RecordBatch batch = [] {
    std::mt19937_64 rng(1);
    Int64Builder ints;
    Float64Builder floats;
    StringBuilder strings;
    for (int64_t i = 0; i < kRows; ++i) {
      ints.append(static_cast<int64_t>(rng() % 1000));
      // Rows 0, 10, 20 and so on are null, so the column needs validity information and its field
      // is declared nullable.
      if (i % 10 == 0) {
        floats.append_null();
      } else {
        floats.append(static_cast<double>(rng() % 100000) / 7.0);
      }
      // Only 5,000 distinct strings occur, repeating in order, which leaves plenty of repetition
      // for the compressor.
      strings.append("scan=" + std::to_string(i % 5000));
    }
    auto schema = Schema::make({Field("i", DataType::int64(), false),
                                Field("f", DataType::float64(), true),
                                Field("s", DataType::utf8(), false)});
    // The columns must be listed in the order of the schema fields.
    return *RecordBatch::make(schema, {*ints.finish(), *floats.finish(), *strings.finish()});
  }();
  return batch;
}

ipc::IpcWriteOptions options_for(int64_t zstd) {
  ipc::IpcWriteOptions o;
  // Any nonzero argument selects ZSTD; 0 leaves the default options untouched.
  if (zstd != 0) o.compression = ipc::Compression::kZstd;
  return o;
}

void BM_WriteStream(benchmark::State& state) {
  const RecordBatch& b = sample_batch();
  const auto options = options_for(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) {
    auto out = ipc::write_stream(b.schema(), {b}, options);
    // Overwritten each time; every iteration encodes the same batch, so the last size stands for
    // all of them in the counter below.
    bytes = (*out)->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * b.memory_size());
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadStream(benchmark::State& state) {
  const RecordBatch& b = sample_batch();
  // Encoding happens once, outside the timing. Opening the reader is inside the loop, so its cost
  // counts towards the read.
  const BufferRef bytes = *ipc::write_stream(b.schema(), {b}, options_for(state.range(0)));
  for (auto _ : state) {
    auto reader = ipc::StreamReader::open(bytes);
    auto batches = (*reader)->read_all();
    benchmark::DoNotOptimize(batches);
  }
  state.SetBytesProcessed(state.iterations() * b.memory_size());
}
BENCHMARK(BM_ReadStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadFile(benchmark::State& state) {
  const RecordBatch& b = sample_batch();
  const BufferRef bytes = *ipc::write_file(b.schema(), {b}, options_for(state.range(0)));
  for (auto _ : state) {
    auto reader = ipc::FileReader::open(bytes);
    // The file was written from a single batch, so index 0 is the only one.
    auto batch = (*reader)->read_record_batch(0);
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(state.iterations() * b.memory_size());
}
BENCHMARK(BM_ReadFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Floor: copying the batch's bytes once.
void BM_PlainCopy(benchmark::State& state) {
  const RecordBatch& b = sample_batch();
  const BufferRef bytes = *ipc::write_stream(b.schema(), {b});
  // The destination is allocated once up front, leaving only the copy in the timed loop.
  std::vector<uint8_t> out(static_cast<size_t>(bytes->size()));
  for (auto _ : state) {
    std::memcpy(out.data(), bytes->data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * b.memory_size());
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

}  // namespace
