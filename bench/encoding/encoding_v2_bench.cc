// Encode and decode throughput of the 2.0 column encodings, in bytes of Arrow data per second:
// a float64 list column shaped like mass spectra, an int64 column and a utf8 column.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "platform/arrow/array.h"
#include "platform/arrow/array_data.h"
#include "platform/arrow/record_batch.h"
#include "torvo/encoding/testing/memory_file.h"

namespace torvo::encoding {
namespace {

using arrow::ArrayRef;
using arrow::DataType;

// Builds three columns from seeded generators and times turning them into an in-memory file and
// back. The encode side measures write alone; the decode side calls write once up front, then
// times scheduling and draining a batch stream over the resulting bytes. Both take the column
// builder as a function pointer, so the data is generated when a benchmark runs, ahead of its
// timed loop. Rates are based on the Arrow buffer size, not the stored size, so the two directions
// compare directly.
constexpr int64_t kRows = 1 << 16;

// A few hundred peaks per spectrum.
ArrayRef spectra_column() {
  std::mt19937_64 rng(1);
  std::vector<int32_t> offsets{0};
  std::vector<double> mz;
  // 65,536 / 16 gives 4,096 lists of 100 to 499 values, about 1.2 million doubles, which leaves
  // the int32 offsets ample room.
  for (int64_t i = 0; i < kRows / 16; ++i) {
    const int peaks = 100 + static_cast<int>(rng() % 400);
    double v = 100.0;
    for (int p = 0; p < peaks; ++p) {
      // Steps of 0 to 9.9999 keep the values non-decreasing within a list.
      v += static_cast<double>(rng() % 100000) / 10000.0;
      mz.push_back(v);
    }
    offsets.push_back(static_cast<int32_t>(mz.size()));
  }
  auto values = arrow::Float64Array::from_values(mz);
  return *arrow::ListArray::make(arrow::Field("item", DataType::float64(), true),
                                 arrow::Buffer::from_vector(offsets), values);
}

ArrayRef int64_column() {
  std::mt19937_64 rng(2);
  std::vector<int64_t> v(kRows);
  for (auto& x : v) x = static_cast<int64_t>(rng() % 1000000);
  return arrow::Int64Array::from_values(v);
}

ArrayRef utf8_column() {
  std::mt19937_64 rng(3);
  std::vector<std::string> v(kRows);
  // The strings share a 41-byte prefix followed by one to five digits, so they are 42 to 46 bytes
  // long.
  for (auto& s : v)
    s = "controllerType=0 controllerNumber=1 scan=" + std::to_string(rng() % 100000);
  return arrow::StringArray::from_values(v);
}

MemoryFile write(const ArrayRef& column) {
  auto schema = arrow::Schema::make({arrow::Field("c", column->type(), true)});
  auto writer = MemoryFileWriter::make(schema);
  (void)writer->write(arrow::RecordBatch::make_unchecked(schema, {column}, column->length()));
  return std::move(*writer->finish());
}

void encode(benchmark::State& state, ArrayRef (*make)()) {
  const ArrayRef column = make();
  for (auto _ : state) benchmark::DoNotOptimize(write(column));
  state.SetBytesProcessed(state.iterations() * column->buffer_memory_size());
}

void decode(benchmark::State& state, ArrayRef (*make)()) {
  const ArrayRef column = make();
  const MemoryFile file = write(column);
  // Reads go through an in-memory object store and its scan scheduler, as a file read would.
  auto io = memory_file_io(file.bytes);
  if (!io.has_value()) {
    state.SkipWithError(io.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    // Scheduler and stream are rebuilt in each pass, so their setup is part of the measured time.
    auto scheduler = DecodeBatchScheduler::make(file.schema, file.columns, false);
    BatchDecodeStream stream(*scheduler, *io,
                             RowSelection::ranges({{0, static_cast<uint64_t>(column->length())}}),
                             8192);
    while (true) {
      auto batch = stream.next();
      if (!batch.has_value()) {
        // SkipWithError does not leave a range-based benchmark loop by itself, hence the return.
        state.SkipWithError(batch.error().to_string().c_str());
        return;
      }
      // A result without an error but with an empty batch marks the end of the stream.
      if (!*batch) break;
      benchmark::DoNotOptimize(*batch);
    }
  }
  state.SetBytesProcessed(state.iterations() * column->buffer_memory_size());
}

BENCHMARK_CAPTURE(encode, spectra_f64_list, spectra_column)->UseRealTime();
BENCHMARK_CAPTURE(decode, spectra_f64_list, spectra_column)->UseRealTime();
BENCHMARK_CAPTURE(encode, int64, int64_column)->UseRealTime();
BENCHMARK_CAPTURE(decode, int64, int64_column)->UseRealTime();
BENCHMARK_CAPTURE(encode, utf8, utf8_column)->UseRealTime();
BENCHMARK_CAPTURE(decode, utf8, utf8_column)->UseRealTime();

}  // namespace
}  // namespace torvo::encoding

BENCHMARK_MAIN();
