// Compressed size and encode/decode throughput of the 2.1+ page codecs against the 2.0 layout,
// on columns shaped like mass-spectrometry data: m/z lists (sorted within each spectrum),
// intensity lists, an int64 column and a utf8 column. Counters: `bytes` is the stored size
// (2.1+: value chunks plus compressed repetition levels; 2.0: the whole in-memory file), `raw`
// the Arrow buffers' size and `gzip` zlib level 6 over the same raw value bytes. The *_field
// benchmarks run whole columns through the field encoders and the row decoder.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "torvo/encoding/compression/levels.h"
#include "torvo/encoding/compression/strategy.h"
#include "torvo/encoding/structural/field_encoders.h"
#include "torvo/encoding/testing/memory_file.h"

namespace torvo::encoding {
namespace {

using arrow::ArrayRef;
using arrow::DataType;

// Generates columns in a neutral form, raw value bytes plus offsets, and runs them through three
// encoders. values_block turns a column into the block that encode21 and decode21 compress and
// restore, while arrow_column turns it into the Arrow array that the 2.0 writer and the field
// encoders take. Generation and conversion happen before the timed loops. set_counters then
// reports against the same raw size whatever the encoder, so speeds and stored sizes can be
// compared across formats.
constexpr int64_t kSpectra = 4096;
constexpr int64_t kRows = 1 << 16;

// Filled by position in the generators, so the order of the fields matters. For lists and strings,
// offsets starts with 0 and has one entry more than there are rows; for plain int64 it stays
// empty. A zero in bits also steers values_block, arrow_column and encode21 to their string
// branches.
struct Column {
  std::string name;
  arrow::DataType type;
  std::vector<uint8_t> values;   // raw little-endian values, or string bytes
  std::vector<int32_t> offsets;  // list rows (lists) or string offsets (utf8)
  uint64_t bits = 0;             // fixed-width values; 0 for strings
  bool is_list = false;
};

// Both variants start from the same seed, but the intensity variant draws extra random numbers for
// its distribution. The peak counts of the two columns therefore agree for the first spectrum and
// drift apart afterwards, so they are not two halves of one table.
Column spectra(bool intensities) {
  std::mt19937_64 rng(1);
  std::vector<double> v;
  std::vector<int32_t> offsets{0};
  // The median is e^8, about 2,981, with a long tail of large values.
  std::lognormal_distribution<double> intensity(8.0, 1.5);
  for (int64_t s = 0; s < kSpectra; ++s) {
    const int peaks = 100 + static_cast<int>(rng() % 400);
    double mz = 100.0 + static_cast<double>(rng() % 1000) / 100.0;
    for (int p = 0; p < peaks; ++p) {
      mz += static_cast<double>(rng() % 100000) / 10000.0;
      // Instruments report a fixed number of decimals.
      v.push_back(intensities ? std::round(intensity(rng)) : std::round(mz * 1e5) / 1e5);
    }
    offsets.push_back(static_cast<int32_t>(v.size()));
  }
  Column c{intensities ? "spectra_intensity_f64_list" : "spectra_mz_f64_list",
           DataType::list(arrow::Field("item", DataType::float64(), true)),
           {},
           offsets,
           64,
           true};
  c.values.resize(v.size() * 8);
  // Copies the doubles in host byte order, so the bytes are little-endian on a little-endian
  // machine.
  std::memcpy(c.values.data(), v.data(), c.values.size());
  return c;
}

Column int64_column() {
  std::mt19937_64 rng(2);
  std::vector<int64_t> v(kRows);
  // Values below 1,000,000 fit in 20 bits, since 2^20 is 1,048,576, which leaves the upper 44 bits
  // of each value zero for the codecs to exploit.
  for (auto& x : v) x = static_cast<int64_t>(rng() % 1000000);
  Column c{"int64", DataType::int64(), {}, {}, 64, false};
  c.values.resize(v.size() * 8);
  std::memcpy(c.values.data(), v.data(), c.values.size());
  return c;
}

Column utf8_column() {
  std::mt19937_64 rng(3);
  // The leading 0 is the start of the first string; the loop then appends the end of each one,
  // giving 65,537 offsets for 65,536 strings.
  Column c{"utf8", DataType::utf8(), {}, {0}, 0, false};
  for (int64_t i = 0; i < kRows; ++i) {
    const std::string s =
        "controllerType=0 controllerNumber=1 scan=" + std::to_string(rng() % 100000);
    c.values.insert(c.values.end(), s.begin(), s.end());
    c.offsets.push_back(static_cast<int32_t>(c.values.size()));
  }
  return c;
}

// For a list column the block holds just the flat leaf values; the row boundaries are left out
// here and encoded as repetition levels by encode21.
DataBlock values_block(const Column& c) {
  DataBlock b;
  if (c.bits) {
    // The value count comes from the byte size: 524,288 bytes * 8 / 64 bits gives 65,536 values
    // for the int64 column.
    b = DataBlock(FixedWidthDataBlock{TorvoBuffer::from_vec(c.values), c.bits,
                                      c.values.size() * 8 / c.bits, BlockInfo()});
  } else {
    // 32 is the width of an offset in bits, and n + 1 offsets describe n strings.
    b = DataBlock(VariableWidthBlock{TorvoBuffer::from_vec(c.values),
                                     TorvoBuffer::from_typed_vec(c.offsets), 32,
                                     c.offsets.size() - 1, BlockInfo()});
  }
  (void)b.compute_stat();
  return b;
}

ArrayRef arrow_column(const Column& c) {
  // Lists must be tested first: they also have bits set to 64 and would otherwise be read as int64
  // values.
  if (c.is_list) {
    std::vector<double> v(c.values.size() / 8);
    std::memcpy(v.data(), c.values.data(), c.values.size());
    return *arrow::ListArray::make(arrow::Field("item", DataType::float64(), true),
                                   arrow::Buffer::from_vector(c.offsets),
                                   arrow::Float64Array::from_values(v));
  }
  if (c.bits) {
    std::vector<int64_t> v(c.values.size() / 8);
    std::memcpy(v.data(), c.values.data(), c.values.size());
    return arrow::Int64Array::from_values(v);
  }
  std::vector<std::string> v;
  // Comparing i + 1 with the size, instead of subtracting 1 from it, avoids unsigned wrap-around
  // if offsets is empty.
  for (size_t i = 0; i + 1 < c.offsets.size(); ++i) {
    v.emplace_back(c.values.begin() + c.offsets[i], c.values.begin() + c.offsets[i + 1]);
  }
  return arrow::StringArray::from_values(v);
}

uint64_t gzip_size(const std::vector<uint8_t>& raw) {
  // len is both input and output: it goes in as the capacity, the worst-case size, and compress2
  // replaces it with the size actually written.
  uLongf len = compressBound(raw.size());
  std::vector<uint8_t> out(len);
  compress2(out.data(), &len, raw.data(), raw.size(), 6);
  return len;
}

// What decode21 needs to restore a column: the value buffers with their chunk table, the
// description of the codec used, and repetition levels for lists. The description itself is not
// counted in bytes.
struct Encoded21 {
  MiniBlockCompressed values;
  pb21::CompressiveEncoding desc;
  std::optional<CompressedLevelChunks> rep;
  uint64_t bytes = 0;
};

Encoded21 encode21(const Column& c, const DataBlock& block, TorvoFileVersion version) {
  DefaultCompressionStrategy strategy(version);
  // A list column is described by its leaf type, because the block to compress contains leaf
  // values.
  auto field = Field::from_data_type(c.bits ? (c.is_list ? DataType::float64() : DataType::int64())
                                            : DataType::utf8());
  auto compressor = strategy.make_mini_block_compressor(*field, block);
  // Compressing a clone leaves the caller's const block usable for the next iteration.
  auto result = (*compressor)->compress(block.clone());
  Encoded21 out{std::move(result->first), std::move(result->second), std::nullopt, 0};
  for (const auto& b : out.values.data) out.bytes += b.size();
  if (c.is_list) {
    std::vector<uint16_t> rep(out.values.num_values, 0);
    // Marks the first value of each row with 1 and leaves the others 0: offsets 0, 3, 5 give
    // levels 1, 0, 0, 1, 0. This needs rows that are not empty, as an empty last row would index
    // past the end; spectra provides at least 100 values per row.
    for (size_t i = 0; i + 1 < c.offsets.size(); ++i) rep[c.offsets[i]] = 1;
    LevelSet set{TorvoBuffer::from_typed_vec(std::move(rep)), 0, std::nullopt, std::nullopt};
    // The levels are compressed against the value chunks, so the values have to be compressed
    // first.
    out.rep = *compress_level_chunks(set, out.values.num_values, strategy, out.values.chunks, 1);
    for (const auto& ch : out.rep->chunks) out.bytes += ch.data.size();
    out.bytes += out.rep->repetition_index->size();
  }
  return out;
}

// Walks the chunks in order with one read position per value buffer, since a chunk's parts lie
// back to back with those of the chunk before it. Levels are decompressed but no lists are
// rebuilt, so this times the codecs alone.
void decode21(const Encoded21& e) {
  DefaultDecompressionStrategy s;
  auto dec = s.make_mini_block_decompressor(e.desc, s);
  std::vector<uint64_t> pos(e.values.data.size(), 0);
  uint64_t done = 0;
  for (size_t i = 0; i < e.values.chunks.size(); ++i) {
    const auto& ch = e.values.chunks[i];
    // Chunks other than the last hold a power of two of values and the last takes what remains.
    // With 2,500 values and a log of 10, the counts are 1,024, 1,024 and 452.
    const uint64_t n = i + 1 == e.values.chunks.size() ? e.values.num_values - done
                                                       : uint64_t{1} << ch.log_num_values;
    std::vector<TorvoBuffer> parts;
    for (size_t b = 0; b < pos.size(); ++b) {
      parts.push_back(*e.values.data[b].slice_bytes(pos[b], ch.buffer_sizes[b]));
      pos[b] += ch.buffer_sizes[b];
    }
    benchmark::DoNotOptimize((*dec)->decompress(std::move(parts), n));
    done += n;
  }
  if (e.rep) {
    // One decompressor serves the level chunks, as they share a single compression description.
    auto levels = s.make_block_decompressor(e.rep->compression);
    for (const auto& ch : e.rep->chunks) {
      benchmark::DoNotOptimize((*levels)->decompress(ch.data, ch.num_levels));
    }
  }
}

// Offsets count 4 bytes each, so the utf8 column gains 262,148 bytes for its 65,537 offsets and
// int64 gains nothing.
uint64_t raw_size(const Column& c) { return c.values.size() + c.offsets.size() * 4; }

// Called after the timed loop, so the zlib pass does not affect the timing. The gzip counter
// covers the value bytes without the offsets, whereas raw includes both.
void set_counters(benchmark::State& state, const Column& c, uint64_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw_size(c)));
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["raw"] = static_cast<double>(raw_size(c));
  state.counters["gzip"] = static_cast<double>(gzip_size(c.values));
}

void encode_v21(benchmark::State& state, Column (*make)(), TorvoFileVersion version) {
  const Column c = make();
  const DataBlock block = values_block(c);
  uint64_t bytes = 0;
  for (auto _ : state) bytes = encode21(c, block, version).bytes;
  set_counters(state, c, bytes);
}

void decode_v21(benchmark::State& state, Column (*make)(), TorvoFileVersion version) {
  const Column c = make();
  // Encoding once before the loop keeps it out of the decode time.
  const Encoded21 e = encode21(c, values_block(c), version);
  for (auto _ : state) decode21(e);
  set_counters(state, c, e.bytes);
}

MemoryFile write20(const ArrayRef& column) {
  auto schema = arrow::Schema::make({arrow::Field("c", column->type(), true)});
  auto writer = MemoryFileWriter::make(schema);
  (void)writer->write(arrow::RecordBatch::make_unchecked(schema, {column}, column->length()));
  return std::move(*writer->finish());
}

void encode_v20(benchmark::State& state, Column (*make)()) {
  const Column c = make();
  const ArrayRef column = arrow_column(c);
  uint64_t bytes = 0;
  for (auto _ : state) {
    MemoryFile f = write20(column);
    bytes = f.bytes->size();
    benchmark::DoNotOptimize(f);
  }
  set_counters(state, c, bytes);
}

// Whole columns through the field encoders and the row decoder: levels, pages and the rebuilt
// Arrow arrays (lists included), against the 2.0 writer and decode stream.
void encode_field(benchmark::State& state, Column (*make)(), TorvoFileVersion version) {
  const Column c = make();
  const ArrayRef column = arrow_column(c);
  auto schema = arrow::Schema::make({arrow::Field("c", column->type(), true)});
  const std::vector<arrow::RecordBatch> batches = {
      arrow::RecordBatch::make_unchecked(schema, {column}, column->length())};
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto pages = encode_in_memory(*schema, batches, version);
    // Reset per iteration so that the counter ends up as the size of one encoding, not the sum
    // over the iterations.
    bytes = 0;
    for (const auto& col : pages->buffers) {
      for (const auto& page : col) {
        for (const auto& b : page) bytes += b.size();
      }
    }
    benchmark::DoNotOptimize(pages);
  }
  set_counters(state, c, bytes);
}

void decode_field(benchmark::State& state, Column (*make)(), TorvoFileVersion version) {
  const Column c = make();
  const ArrayRef column = arrow_column(c);
  auto schema = arrow::Schema::make({arrow::Field("c", column->type(), true)});
  const std::vector<arrow::RecordBatch> batches = {
      arrow::RecordBatch::make_unchecked(schema, {column}, column->length())};
  auto pages = encode_in_memory(*schema, batches, version);
  // The reader is built once and reused, so the loop times the page source and the read, not the
  // reader's setup.
  auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, false);
  uint64_t bytes = 0;
  for (const auto& col : pages->buffers) {
    for (const auto& page : col) {
      for (const auto& b : page) bytes += b.size();
    }
  }
  for (auto _ : state) {
    MemoryPageSource source(pages->buffers);
    benchmark::DoNotOptimize(reader->read({{0, pages->num_rows}}, source));
  }
  set_counters(state, c, bytes);
}

void decode_v20(benchmark::State& state, Column (*make)()) {
  const Column c = make();
  const MemoryFile f = write20(arrow_column(c));
  // The scheduler is shared by the iterations, while the I/O object and the stream are made anew
  // inside the loop.
  auto read = *DecodeBatchScheduler::make(f.schema, f.columns);
  for (auto _ : state) {
    auto io = *memory_file_io(f.bytes);
    // 1 << 20 is well above the 65,536 rows of the longest column.
    BatchDecodeStream stream(read, io, RowSelection::ranges({{0, read->num_rows()}}), 1 << 20);
    while (true) {
      auto batch = stream.next();
      if (!batch || !*batch) break;
      benchmark::DoNotOptimize(*batch);
    }
  }
  set_counters(state, c, f.bytes->size());
}

// Registers ten benchmarks for one column: encode and decode for 2.0, then field and codec
// variants for 2.1 and 2.2. The ## pastes the version onto the label, as in
// decode_field/int64_2_1. The last line has no semicolon, so the use site supplies it.
#define KEV_STRUCTURAL_BENCH(name, make)                                                     \
  BENCHMARK_CAPTURE(encode_v20, name, make)->UseRealTime();                                  \
  BENCHMARK_CAPTURE(decode_v20, name, make)->UseRealTime();                                  \
  BENCHMARK_CAPTURE(encode_field, name##_2_1, make, TorvoFileVersion::kV2_1)->UseRealTime(); \
  BENCHMARK_CAPTURE(decode_field, name##_2_1, make, TorvoFileVersion::kV2_1)->UseRealTime(); \
  BENCHMARK_CAPTURE(encode_field, name##_2_2, make, TorvoFileVersion::kV2_2)->UseRealTime(); \
  BENCHMARK_CAPTURE(decode_field, name##_2_2, make, TorvoFileVersion::kV2_2)->UseRealTime(); \
  BENCHMARK_CAPTURE(encode_v21, name##_2_1, make, TorvoFileVersion::kV2_1)->UseRealTime();   \
  BENCHMARK_CAPTURE(decode_v21, name##_2_1, make, TorvoFileVersion::kV2_1)->UseRealTime();   \
  BENCHMARK_CAPTURE(encode_v21, name##_2_2, make, TorvoFileVersion::kV2_2)->UseRealTime();   \
  BENCHMARK_CAPTURE(decode_v21, name##_2_2, make, TorvoFileVersion::kV2_2)->UseRealTime()

// The benchmarks take a builder without arguments, so these two wrappers fix the flag of spectra.
Column mz() { return spectra(false); }
Column intensity() { return spectra(true); }

KEV_STRUCTURAL_BENCH(spectra_mz, mz);
KEV_STRUCTURAL_BENCH(spectra_intensity, intensity);
KEV_STRUCTURAL_BENCH(int64, int64_column);
KEV_STRUCTURAL_BENCH(utf8, utf8_column);

}  // namespace
}  // namespace torvo::encoding

BENCHMARK_MAIN();
