/*
 * Checks which codec the default strategies pick for a block and that the values come back from
 * what was stored. Small builders make fields and blocks with computed statistics; a compressor is
 * chosen, run on a clone, and a decompressor is rebuilt from the description alone, so writer and
 * reader are tested against each other. Tables of cases sit on both sides of the size, width and
 * run-length limits, since those limits decide the choice. Other tests fix the order of parameter
 * sources, the debug texts, the error messages for bad descriptions, and the exact row bytes of
 * packed structs.
 */
#include "torvo/encoding/compression/strategy.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "platform/base/comma_locale_test_util.h"
#include "torvo/encoding/compression/fsst_codecs.h"
#include "torvo/encoding/compression/packed_struct.h"
#include "torvo/encoding/compression/value_codec.h"
#include "torvo/encoding/compression/variable_codecs.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using testing::fixed_width;

// The name is fixed to "col", which the wildcard test relies on: its column key "co*" has to match
// it. The metadata argument is the way a test case steers the strategy.
Field field_of(arrow::DataType type, arrow::Metadata meta = {}) {
  auto f = Field::from_data_type(std::move(type));
  EXPECT_TRUE(f);
  f->name = "col";
  f->metadata = std::move(meta);
  return *f;
}

// Computes the statistics before the block is handed on, because the choice of codec depends on
// figures such as the bit width of the values.
template <class T>
DataBlock with_stats(std::vector<T> values) {
  DataBlock b = fixed_width(values);
  EXPECT_TRUE(b.compute_stat());
  return b;
}

// Builds n values of exactly len bytes from a few words, so the text is repetitive enough to
// compress. The seed makes a page the same on each run. Its size is easy to work out: n * len
// bytes of text plus 4 * (n + 1) bytes of offsets, which the cases near 32 KiB depend on.
DataBlock strings(uint64_t n, uint64_t len, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<int32_t> offsets{0};
  std::string data;
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  for (uint64_t i = 0; i < n; ++i) {
    std::string v;
    while (v.size() < len) v += words[rng() % 4];
    // Whole words overshoot the target, so the value is cut: for len 10, "alpha" and "beta" give 9
    // bytes, a third word goes past 10, and the resize trims it back.
    v.resize(len);
    data += v;
    // The offset is taken after the append, so it marks the end of this value and the start of the
    // next. With the leading 0 there are n + 1 offsets, and the text has to stay below 2 GiB to
    // fit int32_t.
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  DataBlock b = testing::variable_width(offsets, data);
  EXPECT_TRUE(b.compute_stat());
  return b;
}

// Other layouts give an empty vector, so this is meaningful for fixed-width blocks; callers with
// strings compare the data buffers themselves.
std::vector<uint8_t> raw(const DataBlock& b) {
  if (const auto* fw = b.as_fixed_width()) return {fw->data.bytes().begin(), fw->data.bytes().end()};
  return {};
}

// Decodes every chunk of a mini-block result with the strategy's decompressor for the stored
// description; the concatenated blocks' values must equal the original's.
void expect_miniblock_round_trip(const MiniBlockCompressed& c, const pb21::CompressiveEncoding& d,
                                 const DataBlock& original) {
  DefaultDecompressionStrategy s;
  auto dec = s.make_mini_block_decompressor(d, s);
  ASSERT_TRUE(dec) << dec.error().to_string();
  // One read position per buffer: a chunk stores just its sizes, so where it begins follows from
  // the sizes of the chunks before it. Chunks therefore have to be walked in order.
  std::vector<uint64_t> pos(c.data.size(), 0);
  uint64_t done = 0;
  std::string bytes;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    const auto& ch = c.chunks[i];
    // log_num_values can express powers of two only, so the last chunk takes what is left. With
    // 5,000 values and a first chunk of log 12, the first holds 4,096 and the last 904.
    const uint64_t count =
        i + 1 == c.chunks.size() ? c.num_values - done : uint64_t{1} << ch.log_num_values;
    std::vector<TorvoBuffer> parts;
    for (size_t b = 0; b < c.data.size(); ++b) {
      parts.push_back(*c.data[b].slice_bytes(pos[b], ch.buffer_sizes[b]));
      pos[b] += ch.buffer_sizes[b];
    }
    // The count goes in with the buffers because the last chunk's own size field does not give it.
    auto block = (*dec)->decompress(std::move(parts), count);
    ASSERT_TRUE(block) << block.error().to_string();
    if (const auto* fw = block->as_fixed_width()) {
      // Takes the bytes of exactly count values, so padding at the end of a decoded buffer cannot
      // affect the comparison.
      bytes.append(reinterpret_cast<const char*>(fw->data.data()), count * fw->bits_per_value / 8);
    } else if (const auto* vw = block->as_variable_width()) {
      auto offs = testing::values_of<int32_t>(vw->offsets);
      // The first offset need not be 0, so it is subtracted from the end and added to the data
      // pointer. Offsets {4, 7, 9} with a count of 2 give 5 bytes starting at byte 4.
      bytes.append(reinterpret_cast<const char*>(vw->data.data()) + offs.front(),
                   offs[count] - offs.front());
    }
    done += count;
  }
  // Checked apart from the bytes, so chunks that cover too few or too many values are reported as
  // a wrong count.
  EXPECT_EQ(done, original.num_values());
  if (const auto* fw = original.as_fixed_width()) {
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(fw->data.data()), fw->data.size()));
  } else if (const auto* vw = original.as_variable_width()) {
    // The whole data buffer can stand for the values because the test pages have offsets that
    // start at 0 and end at the buffer's size.
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(vw->data.data()), vw->data.size()));
  }
}

enum class Want { kValue, kRle, kInline, kBss, kGeneralAround, kBinary, kFsst };

// One row of the decision table. The block comes from a function, so it is built when its case
// runs.
struct MiniCase {
  std::string name;
  std::function<DataBlock()> make;
  arrow::Metadata meta;
  // The outermost encoding expected in the description.
  pb21::CompressiveEncoding::CompressionCase want;
  // Has a meaning only when `want` is kGeneral, where it names the encoding inside the general
  // wrapper.
  pb21::CompressiveEncoding::CompressionCase inner = pb21::CompressiveEncoding::COMPRESSION_NOT_SET;
};

TEST(DefaultCompressionStrategy, MiniBlockDecisions) {
  using C = pb21::CompressiveEncoding;
  // Numbers the runs modulo 7, so values stay within 0 to 6 and need at most 3 bits. With n 1000
  // and run 100 there are 10 runs; with run 1 neighbouring values always differ, which leaves bit
  // packing as the gain.
  auto runs = [](uint64_t n, uint64_t run) {
    std::vector<uint8_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i / run) % 7);
    return with_stats(v);
  };
  auto smooth_doubles = [] {
    std::vector<double> v(4096);
    // Gives 64 distinct values from 100.0 to 115.75 in steps of a quarter. They share one binary
    // exponent and differ in 8 high mantissa bits, so two of the eight bytes vary and six are
    // constant, which is what a byte-stream split exploits.
    for (size_t i = 0; i < v.size(); ++i) v[i] = 100.0 + static_cast<double>(i % 64) * 0.25;
    return with_stats(v);
  };
  auto noisy_doubles = [] {  // every mantissa byte spread: byte entropy near 8 bits
    std::mt19937_64 rng(6);
    // Doubles in [1, 2) share the sign and exponent bits, and their two highest bits are 0. Seen
    // as integers they are 62 bits wide, so bit packing still saves a little and is the expected
    // choice when the split is turned down.
    std::uniform_real_distribution<double> u(1.0, 2.0);
    std::vector<double> v(4096);
    for (auto& x : v) x = u(rng);
    return with_stats(v);
  };
  auto noisy_u64 = [] {
    std::mt19937_64 rng(5);
    std::vector<uint64_t> v(2000);
    // Full-range values need all 64 bits, so neither bit packing nor run-length can shrink them
    // and plain storage remains.
    for (auto& x : v) x = rng();
    return with_stats(v);
  };
  auto small_u32 = [] {
    std::vector<uint32_t> v(3000);
    // 7919 shares no factor with 1000, so each stretch of 1,000 values is a permutation of 0 to
    // 999. That gives a width of 10 bits with no two equal neighbours, which keeps run-length out
    // of the picture.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint32_t>(i * 7919 % 1000);
    return with_stats(v);
  };
  // The threshold cases bracket the data: 10 runs in 1,000 values is 0.01 runs per value, above
  // 0.001 and below 0.5, so the two expect different codecs. The string cases bracket 32 KiB
  // (32,768 bytes) with offsets counted: 2,340 values of 10 bytes take 23,400 + 4 * 2,341 =
  // 32,764, and one value more takes 32,778. The case of 4-byte values is far larger, 80,004
  // bytes, and still stays out of fsst, so size alone does not decide.
  std::vector<MiniCase> cases = {
      {"long runs: run-length", [&] { return runs(1000, 100); }, {}, C::kRle},
      {"runs too short for run-length, small values: bit packing", [&] { return runs(1000, 1); }, {},
       C::kInlineBitpacking},
      {"run-length threshold not met", [&] { return runs(1000, 100); },
       {{"torvo-encoding:rle-threshold", "0.001"}}, C::kInlineBitpacking},
      {"run-length threshold met", [&] { return runs(1000, 100); },
       {{"torvo-encoding:rle-threshold", "0.5"}}, C::kRle},
      {"random 64-bit: plain values", noisy_u64, {}, C::kFlat},
      {"small 32-bit: bit packing", small_u32, {}, C::kInlineBitpacking},
      {"none: plain values", [&] { return runs(1000, 100); },
       {{"torvo-encoding:compression", "none"}}, C::kFlat},
      {"zstd around run-length", [&] { return runs(5000, 100); },
       {{"torvo-encoding:compression", "zstd"}}, C::kRle},
      {"no parameter: no byte-stream split", smooth_doubles, {}, C::kInlineBitpacking},
      {"fsst on floats: byte-stream split alone", smooth_doubles,
       {{"torvo-encoding:compression", "fsst"}, {"torvo-encoding:bss", "ON"}}, C::kByteStreamSplit},
      {"bss auto, low byte entropy: byte-stream split", smooth_doubles,
       {{"torvo-encoding:compression", "fsst"}}, C::kByteStreamSplit},
      {"bss auto, high byte entropy: no split", noisy_doubles,
       {{"torvo-encoding:compression", "fsst"}}, C::kInlineBitpacking},
      {"bss off", smooth_doubles,
       {{"torvo-encoding:compression", "fsst"}, {"torvo-encoding:bss", "off"}}, C::kInlineBitpacking},
      {"zstd over byte-stream split", smooth_doubles,
       {{"torvo-encoding:compression", "zstd"}, {"torvo-encoding:bss", "on"}}, C::kGeneral,
       C::kByteStreamSplit},
      {"short utf8: binary chunks", [] { return strings(100, 10); }, {}, C::kVariable},
      {"long utf8 page: fsst", [] { return strings(4000, 10); }, {}, C::kFsst},
      {"utf8 of 4-byte values: binary chunks", [] { return strings(10000, 4); }, {}, C::kVariable},
      {"utf8 of 32,764 bytes with offsets: binary chunks", [] { return strings(2340, 10); }, {}, C::kVariable},
      {"utf8 of 32,778 bytes with offsets: fsst", [] { return strings(2341, 10); }, {}, C::kFsst},
      {"lz4 over binary chunks", [] { return strings(4000, 10); },
       {{"torvo-encoding:compression", "lz4"}}, C::kGeneral, C::kVariable},
  };
  // Built without column or type parameters, so the field metadata of a case is the one thing
  // besides the data that steers the choice.
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataBlock block = c.make();
    const bool is_string = block.as_variable_width() != nullptr;
    // The field says uint8 even where the block holds doubles or 64-bit integers. The expected
    // results therefore rest on the width and statistics of the block, not on the field's type.
    Field field = field_of(is_string ? arrow::DataType::utf8() : arrow::DataType::uint8(), c.meta);
    auto compressor = strategy.make_mini_block_compressor(field, block);
    ASSERT_TRUE(compressor) << compressor.error().to_string();
    // Compresses a clone because the original is needed afterwards for the round trip.
    auto result = (*compressor)->compress(block.clone());
    ASSERT_TRUE(result) << result.error().to_string();
    const auto& desc = result->second;
    // A general wrapper is accepted only where the case asks for it, so a case that wants plain
    // run-length fails if the result comes back wrapped.
    if (desc.has_general()) {
      EXPECT_EQ(C::kGeneral, c.want) << (*compressor)->debug_text();
      EXPECT_EQ(desc.general().values().compression_case(), c.inner);
    } else if (c.want == C::kGeneral) {
      // The general wrapper may keep the inner result when it does not pay.
      EXPECT_EQ(desc.compression_case(), c.inner) << (*compressor)->debug_text();
    } else {
      EXPECT_EQ(desc.compression_case(), c.want) << (*compressor)->debug_text();
    }
    // Runs whichever branch was taken above, so a result that stayed unwrapped is decoded and
    // compared as well.
    expect_miniblock_round_trip(result->first, desc, block);
  }
}

// Requests the mini-block path has to turn down while choosing, before data is compressed. The
// kinds differ on purpose of the check: a bad scheme name or struct layout is invalid input, while
// a block type without a mini-block codec is not supported.
TEST(DefaultCompressionStrategy, MiniBlockRefusals) {
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  Field brotli = field_of(arrow::DataType::uint8(), {{"torvo-encoding:compression", "brotli"}});
  EXPECT_TORVO_ERROR(strategy.make_mini_block_compressor(brotli, with_stats<uint8_t>({1, 2})),
                     TorvoErrorKind::kInvalidInput, "Unknown compression scheme: brotli");
  // Repeated with strings because the scheme name has to be refused for variable-width blocks as
  // well as for fixed-width ones.
  EXPECT_TORVO_ERROR(strategy.make_mini_block_compressor(brotli, strings(3, 3)),
                     TorvoErrorKind::kInvalidInput, "Unknown compression scheme: brotli");
  StructDataBlock st;
  // A single variable-width child is enough to rule out the mini-block form, which lays out rows
  // of equal size.
  st.children.push_back(testing::variable_width({0, 1}, "a"));
  EXPECT_TORVO_ERROR(strategy.make_mini_block_compressor(field_of(arrow::DataType::uint8()),
                                                         DataBlock(std::move(st))),
                     TorvoErrorKind::kInvalidInput,
                     "Packed struct mini-block encoding supports only fixed-width children");
  EXPECT_TORVO_ERROR(strategy.make_mini_block_compressor(field_of(arrow::DataType::uint8()),
                                                         DataBlock(AllNullDataBlock{3})),
                     TorvoErrorKind::kNotSupported,
                     "Mini-block compression not yet supported for block type AllNull");
}

// Carries a version, unlike the mini-block cases, because the same block gets different answers in
// 2.1 and 2.2.
struct BlockCase {
  std::string name;
  TorvoFileVersion version;
  std::function<DataBlock()> make;
  arrow::Metadata meta;
  pb21::CompressiveEncoding::CompressionCase want;
};

TEST(DefaultCompressionStrategy, BlockDecisions) {
  using C = pb21::CompressiveEncoding;
  // One run of 1,000 values. Under 2.2 it becomes run-length; under 2.1 the same block is bit
  // packed, so run-length for block buffers is tied to the version.
  auto equal = [] { return with_stats(std::vector<uint32_t>(1000, 42)); };
  auto widths = [](uint32_t a, uint32_t b) {
    std::vector<uint32_t> v(2048);
    // Two chunks of 1,024 values, the first alternating 0 and a, the second 0 and b. The maxima
    // set the widths, 7 for 3 bits and 31 for 5 bits, and the alternation prevents long runs. With
    // b at 0 the second chunk has width 0.
    for (size_t i = 0; i < v.size(); ++i) v[i] = i < 1024 ? (i % 2) * a : (i % 2) * b;
    return with_stats(v);
  };
  auto noisy = [](size_t n) {
    std::mt19937 rng(9);
    // A first chunk of zeros has BitWidth 0, which rules bit packing out.
    std::vector<uint32_t> v(n);
    // The size is the point: 8,192 values of 4 bytes are exactly 32,768 bytes and stay plain under
    // 2.2, while 8,193 values are 32,772 and go to zstd. The limit itself therefore counts as
    // small.
    for (size_t i = 1024; i < n; ++i) v[i] = rng();
    return with_stats(v);
  };
  // The first three values have their top bit set, so they need all 32 bits and packing gains
  // nothing; the codec then depends on the metadata.
  auto few = [] { return with_stats<uint32_t>({0x80000001u, 0x90000002u, 0xA0000003u, 5}); };
  // The case of 4 values shows the cost of a whole chunk: 1,024 slots of 3 bits take 1024 * 3 / 8
  // = 384 bytes, against 4 * 4 = 16 bytes for the plain values. Small blocks therefore stay plain
  // however narrow their values are.
  std::vector<BlockCase> cases = {
      {"2.2 equal values: run-length", TorvoFileVersion::kV2_2, equal, {}, C::kRle},
      {"2.1 equal values: inline bit packing", TorvoFileVersion::kV2_1, equal, {}, C::kInlineBitpacking},
      {"widths 3 and 5: out-of-line", TorvoFileVersion::kV2_1, [&] { return widths(7, 31); }, {},
       C::kOutOfLineBitpacking},
      {"a zero width: no bit packing", TorvoFileVersion::kV2_1, [&] { return widths(7, 0); }, {},
       C::kFlat},
      {"4 values of 3 bits: 384 not below 16", TorvoFileVersion::kV2_1,
       [] { return with_stats<uint32_t>({1, 5, 2, 7}); }, {}, C::kFlat},
      {"2.2 exactly 32 KiB of noise: plain", TorvoFileVersion::kV2_2, [&] { return noisy(8192); },
       {}, C::kFlat},
      {"2.2 above 32 KiB of noise: zstd", TorvoFileVersion::kV2_2, [&] { return noisy(8193); }, {},
       C::kGeneral},
      {"2.1 above 32 KiB: never general", TorvoFileVersion::kV2_1, [&] { return noisy(9000); }, {},
       C::kFlat},
      {"2.2 lz4 asked", TorvoFileVersion::kV2_2, few,
       {{"torvo-encoding:compression", "lz4"}}, C::kGeneral},
      {"2.2 strings above 32 KiB: zstd", TorvoFileVersion::kV2_2, [] { return strings(4000, 10); },
       {}, C::kGeneral},
      {"2.1 strings: plain", TorvoFileVersion::kV2_1, [] { return strings(4000, 10); }, {},
       C::kVariable},
  };
  DefaultDecompressionStrategy reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The strategy is rebuilt for each case because the version is fixed at construction; the
    // reader takes no version and serves them all.
    DefaultCompressionStrategy strategy(c.version);
    DataBlock block = c.make();
    Field field = field_of(block.as_variable_width() ? arrow::DataType::utf8()
                                                     : arrow::DataType::uint32(),
                           c.meta);
    // Unlike the mini-block shape, the description arrives together with the compressor, before
    // anything is compressed, so it can be checked first.
    auto chosen = strategy.make_block_compressor(field, block);
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    EXPECT_EQ(chosen->second.compression_case(), c.want) << chosen->first->debug_text();
    auto buffer = chosen->first->compress(block.clone());
    ASSERT_TRUE(buffer) << buffer.error().to_string();
    auto dec = reader.make_block_decompressor(chosen->second);
    ASSERT_TRUE(dec) << dec.error().to_string();
    // The value count is handed over separately, so a reader has to know it from elsewhere than
    // the description.
    auto back = (*dec)->decompress(*buffer, block.num_values());
    ASSERT_TRUE(back) << back.error().to_string();
    if (block.as_fixed_width()) {
      // Comparing all bytes also catches a decoder that returns extra values at the end, as when a
      // padded last chunk is not cut to the count.
      EXPECT_EQ(raw(*back), raw(block));
    } else {
      EXPECT_TRUE(back->as_variable_width()->data.equals(block.as_variable_width()->data));
    }
  }
  DefaultCompressionStrategy v22(TorvoFileVersion::kV2_2);
  // fsst is a valid name for the mini-block strategy but not for a block buffer, so the same
  // metadata that works there has to give an error here.
  Field fsst = field_of(arrow::DataType::uint32(), {{"torvo-encoding:compression", "fsst"}});
  EXPECT_TORVO_ERROR(v22.make_block_compressor(fsst, few()), TorvoErrorKind::kInvalidInput,
                     "fsst is not usable as a general buffer compressor");
}

// The stored description of a block-shape general compressor records the level as the field gave
// it: absent stays absent, a level given with lz4 is kept, and the automatic zstd choice says 0.
TEST(DefaultCompressionStrategy, BlockGeneralDescriptionKeepsTheFieldsLevel) {
  struct Case {
    std::string name;
    arrow::Metadata meta;
    pb21::CompressionScheme scheme;
    // Empty means that the stored message must have no level at all, which is different from a
    // stored 0.
    std::optional<int32_t> level;
  };
  const std::vector<Case> cases = {
      {"zstd without a level", {{"torvo-encoding:compression", "zstd"}},
       pb21::CompressionAlgorithmZstd, std::nullopt},
      {"zstd at 7",
       {{"torvo-encoding:compression", "zstd"}, {"torvo-encoding:compression-level", "7"}},
       pb21::CompressionAlgorithmZstd, 7},
      {"lz4 with a level",
       {{"torvo-encoding:compression", "lz4"}, {"torvo-encoding:compression-level", "3"}},
       pb21::CompressionAlgorithmLz4, 3},
      {"automatic zstd", {}, pb21::CompressionAlgorithmZstd, 0},
  };
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text alone is 40,000 bytes, above 32 KiB, so the case without metadata reaches zstd by
    // itself. A smaller page would get no general wrapper there and stop at the has_general check.
    DataBlock block = strings(4000, 10);
    auto chosen = strategy.make_block_compressor(field_of(arrow::DataType::utf8(), c.meta), block);
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    ASSERT_TRUE(chosen->second.has_general());
    const auto& stored = chosen->second.general().compression();
    EXPECT_EQ(stored.scheme(), c.scheme);
    // Presence is checked before the value because an unset protobuf field reads as its default of
    // 0, which would look the same as the 0 of the automatic choice.
    EXPECT_EQ(stored.has_level(), c.level.has_value());
    if (c.level) {
      EXPECT_EQ(stored.level(), *c.level);
    }
  }
}

// Whatever codec the strategy picks, in either shape and either version, the values come back:
// every word size, around the 1,024-value chunk and 4,096-value mini-block edges, for data that
// favours each of run-length, bit packing and plain storage.
template <class T>
void round_trip_every_choice() {
  // Values are computed from the index and the generator, so one table serves all word sizes; the
  // casts cut values to T, as with numbers up to 999 in 8 bits. The last pattern equals all zeros
  // for up to 1,024 values and gets its second, non-zero part only beyond that.
  const std::vector<std::pair<std::string, std::function<T(size_t, std::mt19937_64&)>>> patterns = {
      {"equal", [](size_t, auto&) { return T(9); }},
      {"runs of 7", [](size_t i, auto&) { return static_cast<T>(i / 7 % 5); }},
      {"five bits", [](size_t, auto& rng) { return static_cast<T>(rng() % 32); }},
      {"full width", [](size_t, auto& rng) { return static_cast<T>(rng()); }},
      {"zero first chunk",
       [](size_t i, auto& rng) { return i < 1024 ? T(0) : static_cast<T>(rng() % 1000); }}};
  // Picks the unsigned Arrow type of the same size as T, so that here the field and the block
  // agree.
  const auto type = sizeof(T) == 1   ? arrow::DataType::uint8()
                    : sizeof(T) == 2 ? arrow::DataType::uint16()
                    : sizeof(T) == 4 ? arrow::DataType::uint32()
                                     : arrow::DataType::uint64();
  DefaultDecompressionStrategy reader;
  for (const auto& [name, value] : patterns) {
    // 1023, 1024 and 1025 sit around one chunk, 2048 is exactly two, 3000 ends in a partial chunk,
    // and 4097 leaves a single value after a full mini-block. 9000 needs several mini-blocks, and
    // 1 and 5 are far below a chunk.
    for (size_t n : {1, 5, 1023, 1024, 1025, 2048, 3000, 4097, 9000}) {
      // Seeding with n makes a failing combination repeat by itself, whatever ran before it.
      std::mt19937_64 rng(n);
      std::vector<T> values(n);
      for (size_t i = 0; i < n; ++i) values[i] = value(i, rng);
      // The values are drawn before this loop, so both versions compress the same data and a
      // difference between them comes from the strategy.
      for (auto version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
        SCOPED_TRACE(
            fmt::format("{}-bit {} x {}, version {}", 8 * sizeof(T), name, n, to_string(version)));
        DefaultCompressionStrategy strategy(version);
        const DataBlock block = with_stats(values);
        // The choice is not asserted here, only that it can be undone; the decision tests fix
        // which codec is picked. The codec's text is added to failures because the case name does
        // not tell it.
        auto chosen = strategy.make_block_compressor(field_of(type), block);
        ASSERT_TRUE(chosen) << chosen.error().to_string();
        auto buffer = chosen->first->compress(block.clone());
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        auto dec = reader.make_block_decompressor(chosen->second);
        ASSERT_TRUE(dec) << dec.error().to_string();
        auto back = (*dec)->decompress(*buffer, n);
        ASSERT_TRUE(back) << chosen->first->debug_text() << ": " << back.error().to_string();
        EXPECT_EQ(raw(*back), raw(block)) << chosen->first->debug_text();

        // The same block goes through the mini-block path too, where the description comes out of
        // compress and not out of the choice, as its content can depend on the data.
        auto mini = strategy.make_mini_block_compressor(field_of(type), block);
        ASSERT_TRUE(mini) << mini.error().to_string();
        auto packed = (*mini)->compress(block.clone());
        ASSERT_TRUE(packed) << packed.error().to_string();
        expect_miniblock_round_trip(packed->first, packed->second, block);
      }
    }
  }
}

TEST(DefaultCompressionStrategy, EveryChoiceRoundTripsEveryWordSize) {
  round_trip_every_choice<uint8_t>();
  round_trip_every_choice<uint16_t>();
  round_trip_every_choice<uint32_t>();
  round_trip_every_choice<uint64_t>();
}

// Fixes the debug text to the letter, with absent options as None and present ones as Some(...).
TEST(DefaultCompressionStrategy, TextNamesItsParametersAndVersion) {
  CompressionParams params;
  params.columns["vec_*"].compression = "zstd";
  params.columns["id"].bss = ByteStreamSplitMode::kOn;
  params.types["Utf8"].rle_threshold = 0.25;
  params.types["Utf8"].minichunk_size = 65536;
  params.types["Utf8"].compression_level = -3;
  EXPECT_EQ(DefaultCompressionStrategy(TorvoFileVersion::kNext).debug_text(),
            "DefaultCompressionStrategy { params: CompressionParams { columns: {}, types: {} }, "
            "version: Next }");
  // The parameters sit in unordered maps, yet the expected text has "id" before "vec_*" although
  // it was added later. The text therefore has to list keys in a fixed order and not in the map's
  // own.
  EXPECT_EQ(
      DefaultCompressionStrategy(TorvoFileVersion::kV2_1, params).debug_text(),
      "DefaultCompressionStrategy { params: CompressionParams { columns: {\"id\": "
      "CompressionFieldParams { rle_threshold: None, compression: None, compression_level: None, "
      "bss: Some(On), minichunk_size: None }, \"vec_*\": CompressionFieldParams { rle_threshold: "
      "None, compression: Some(\"zstd\"), compression_level: None, bss: None, minichunk_size: "
      "None }}, types: {\"Utf8\": CompressionFieldParams { rle_threshold: Some(0.25), "
      "compression: None, compression_level: Some(-3), bss: None, minichunk_size: Some(65536) }} "
      "}, version: V2_1 }");
}

TEST(DefaultCompressionStrategy, PerValueDecisions) {
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_2);
  // Reads the choice from the debug text, since nothing is compressed here. It uses EXPECT because
  // ASSERT cannot be used in a function that returns a value, and gives an empty string on failure
  // so that the comparisons after it fail normally.
  auto name_of = [&](const Field& f, const DataBlock& b) {
    auto c = strategy.make_per_value_compressor(f, b);
    EXPECT_TRUE(c) << c.error().to_string();
    return c ? (*c)->debug_text() : std::string();
  };
  DataBlock page = strings(4000, 10);
  EXPECT_TRUE(name_of(field_of(arrow::DataType::utf8()), page).starts_with("FsstPerValueEncoder"));
  // The same page as above with a binary field: fsst is chosen for utf8 here, so the field's type
  // matters in this shape and not just the block.
  EXPECT_EQ(name_of(field_of(arrow::DataType::binary()), page), "VariableEncoder");
  EXPECT_TRUE(name_of(field_of(arrow::DataType::utf8(), {{"torvo-encoding:compression", "lz4"}}),
                      page)
                  .starts_with("CompressedBufferEncoder { compressor: ZstdBufferCompressor"));
  // 100 values of 10 bytes are 1,000 bytes of text, and the request for a general codec is passed
  // over at that size.
  EXPECT_EQ(name_of(field_of(arrow::DataType::utf8(), {{"torvo-encoding:compression", "lz4"}}),
                    strings(100, 10)),
            "VariableEncoder");
  // A single value of 40,000 bytes goes to the general buffer encoder, although no scheme is asked
  // for and the 4,000-value page above took fsst. The size of the values counts, not only that of
  // the page.
  EXPECT_TRUE(name_of(field_of(arrow::DataType::utf8()), strings(1, 40000))
                  .starts_with("CompressedBufferEncoder"));

  // With two fixed-width children the rows all have one size, so the variable per-value form has
  // nothing to do and refuses.
  StructDataBlock fixed;
  fixed.children.push_back(fixed_width<uint32_t>({1}));
  fixed.children.push_back(fixed_width<uint32_t>({2}));
  Field two = field_of(arrow::DataType::uint32());
  two.children = {field_of(arrow::DataType::uint32()), field_of(arrow::DataType::uint32())};
  EXPECT_TORVO_ERROR(strategy.make_per_value_compressor(two, DataBlock(std::move(fixed))),
                     TorvoErrorKind::kInvalidInput,
                     "Packed struct per-value compression should not be used for fixed-width-only "
                     "structs");
}

// Field metadata is text: a host program's decimal-comma locale must not change what it says.
TEST(CompressionParams, RleThresholdDoesNotDependOnTheLocale) {
  ::base::testing::CommaDecimalLocale comma;
  // A machine may have no such locale installed, and without one the checks below would pass
  // without testing anything, so the test is reported as skipped.
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
  auto threshold = [](std::string text) {
    Field f = field_of(arrow::DataType::uint32(), {{"torvo-encoding:rle-threshold", text}});
    return field_params_for(CompressionParams{}, TorvoFileVersion::kV2_1, f).rle_threshold;
  };
  // A parser that follows the locale would stop at the point here and return 0, and would accept
  // the comma form below as 0.25. The two checks together exclude both mistakes.
  EXPECT_EQ(threshold("0.25"), 0.25);
  EXPECT_EQ(threshold("0,25"), std::nullopt);
}

// Fills three sources that partly overlap, so each expected value shows which one won.
TEST(CompressionParams, Precedence) {
  CompressionParams params;
  // The values go in by position: threshold, scheme, level, split mode, chunk size. This is the
  // lowest source, and it sets everything so that a gap above it is visible.
  params.types["UInt32"] = {0.1, "lz4", 3, ByteStreamSplitMode::kOn, 100};
  // Sets the scheme and leaves the rest empty; the empty members must not wipe out what the type
  // gave.
  params.columns["co*"] = {std::nullopt, "zstd", std::nullopt, std::nullopt, std::nullopt};
  Field f = field_of(arrow::DataType::uint32(),
                     {{"torvo-encoding:compression-level", "7"},
                      {"torvo-encoding:rle-threshold", "x"},
                      {"torvo-encoding:bss", "AUTO"},
                      {"torvo-encoding:minichunk-size", "40000"}});
  auto p = field_params_for(params, TorvoFileVersion::kV2_1, f);
  // The column's "zstd" beats the type's "lz4", as the metadata has no scheme. Below, the
  // metadata's level 7 beats 3, the threshold "x" does not parse and so falls back to 0.1, and
  // "AUTO" shows that the mode is read without regard to case.
  EXPECT_EQ(p.compression, "zstd");
  EXPECT_EQ(p.compression_level, 7);
  EXPECT_EQ(p.rle_threshold, 0.1);
  EXPECT_EQ(p.bss, ByteStreamSplitMode::kAuto);
  EXPECT_EQ(p.minichunk_size, 100);  // 40,000 needs 2.2
  EXPECT_EQ(field_params_for(params, TorvoFileVersion::kV2_2, f).minichunk_size, 40000);

  struct Pattern {
    std::string key, name;
    bool match;
  };
  // "a*c" with "ac" shows that the star may stand for nothing, and "ab*" with "a" that the fixed
  // part must be there in full. In "*a*" the last star is the wildcard and the first an ordinary
  // character, so "*ab" matches and "ab" does not. An empty key matches the empty name alone.
  for (const auto& c : std::vector<Pattern>{{"*", "x", true},     {"ab*", "abc", true},
                                            {"ab*", "a", false},  {"*bc", "abc", true},
                                            {"*bc", "bd", false}, {"a*c", "abbc", true},
                                            {"a*c", "ac", true},  {"a*c", "abd", false},
                                            {"", "", true},       {"", "a", false},
                                            {"*a*", "*ab", true}, {"*a*", "ab", false}}) {
    EXPECT_EQ(column_pattern_matches(c.key, c.name), c.match) << c.key << " " << c.name;
  }
}

TEST(CompressionParams, MiniBlockChunkSizeFromTheEnvironment) {
  // The text must be a whole signed 64-bit number: one optional sign, then digits, with no spaces
  // or trailing characters. Anything else, including a number out of range, gives 4096. Zero and
  // negative numbers are valid here and come back unchanged, so this function sets no lower bound.
  const struct {
    const char* text;  // null: unset
    int64_t size;
  } kCases[] = {
      {nullptr, 4096},
      {"", 4096},
      {"+", 4096},
      {"-", 4096},
      {"12a", 4096},
      {" 8192", 4096},
      {"8192 ", 4096},
      {"+-5", 4096},
      {"++5", 4096},
      {"12345678901234567890", 4096},  // 20 digits: beyond the signed 64-bit range
      {"9223372036854775808", 4096},
      {"+8192", 8192},
      {"8192", 8192},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : kCases) {
    // A null pointer must not be streamed as a C string, so the unset case gets a text of its own.
    EXPECT_EQ(binary_minichunk_size_from(c.text), c.size) << (c.text ? c.text : "(unset)");
  }
}

TEST(DefaultDecompressionStrategy, DescriptionErrors) {
  DefaultDecompressionStrategy s;
  // Builds a run-length description from its two parts, so that a check can spoil one and keep the
  // other valid.
  auto rle = [](pb21::CompressiveEncoding values, pb21::CompressiveEncoding lengths) {
    pb21::CompressiveEncoding e;
    *e.mutable_rle()->mutable_values() = std::move(values);
    *e.mutable_rle()->mutable_run_lengths() = std::move(lengths);
    return e;
  };
  EXPECT_TORVO_ERROR(s.make_block_decompressor(rle(flat_encoding(32), flat_encoding(16))),
                     TorvoErrorKind::kInvalidInput,
                     "RLE compression only supports 8-bit run lengths, got 16");
  pb21::CompressiveEncoding variable;
  // Touching the mutable accessor is enough to select this case of the protobuf oneof, even though
  // the message inside stays empty.
  variable.mutable_variable();
  EXPECT_TORVO_ERROR(s.make_block_decompressor(rle(variable, flat_encoding(8))),
                     TorvoErrorKind::kInvalidInput, "RLE compression only supports flat values");
  // The values message is present here but has no encoding selected, so the presence of the field
  // alone must not be taken as a usable encoding.
  EXPECT_TORVO_ERROR(s.make_mini_block_decompressor(rle({}, flat_encoding(8)), s),
                     TorvoErrorKind::kInvalidInput, "RLE compression missing values compression");

  pb21::CompressiveEncoding general;
  // Sets the scheme and leaves out the inner encoding, so the missing part is the one thing wrong
  // with it.
  general.mutable_general()->mutable_compression()->set_scheme(pb21::CompressionAlgorithmZstd);
  EXPECT_TORVO_ERROR(s.make_block_decompressor(general), TorvoErrorKind::kInvalidInput,
                     "General compression missing inner encoding");
  *general.mutable_general()->mutable_values() = flat_encoding(32);
  // Acts as a control: once the inner encoding is filled in, the same description is accepted, so
  // the failure after this comes from the changed scheme alone.
  EXPECT_TRUE(s.make_block_decompressor(general));
  general.mutable_general()->mutable_compression()->set_scheme(
      pb21::CompressionAlgorithmUnspecified);
  EXPECT_TORVO_ERROR(s.make_block_decompressor(general), TorvoErrorKind::kInvalidInput,
                     "Unsupported compression scheme: CompressionAlgorithmUnspecified");

  pb21::CompressiveEncoding vps;
  // The first field is complete. The second gets a value encoding but neither a value width nor a
  // length width, so a reader cannot tell whether its bytes are fixed or preceded by a length.
  auto* f0 = vps.mutable_variable_packed_struct()->add_fields();
  *f0->mutable_value() = flat_encoding(32);
  f0->set_bits_per_value(32);
  *vps.mutable_variable_packed_struct()->add_fields()->mutable_value() = flat_encoding(8);
  EXPECT_TORVO_ERROR(s.make_variable_per_value_decompressor(vps), TorvoErrorKind::kInvalidInput,
                     "VariablePackedStruct field is missing layout details");
  // The same description fails differently in the mini-block shape, which has no decoder for this
  // layout, and the error kind says so.
  EXPECT_TORVO_ERROR(s.make_mini_block_decompressor(vps, s), TorvoErrorKind::kNotSupported,
                     "variable packed struct decoding is not yet implemented");
  // A default message has no encoding selected. It must come back as an error in both shapes.
  EXPECT_FALSE(s.make_mini_block_decompressor(pb21::CompressiveEncoding(), s));
  EXPECT_FALSE(s.make_block_decompressor(pb21::CompressiveEncoding()));
  pb21::CompressiveEncoding constant;
  constant.mutable_constant();
  auto c = s.make_fixed_per_value_decompressor(constant);
  ASSERT_TRUE(c);
  // A constant takes no space per value, hence a width of 0 bits, and a caller must not divide by
  // it.
  EXPECT_EQ((*c)->bits_per_value(), 0u);
}

// Descriptions a shape has no decompressor for, and packed structs over other than flat values.
TEST(DefaultDecompressionStrategy, UnreadableDescriptionsSayWhy) {
  DefaultDecompressionStrategy s;
  pb21::CompressiveEncoding flat = flat_encoding(32);
  pb21::CompressiveEncoding variable;
  variable.mutable_variable();
  pb21::CompressiveEncoding packed;
  *packed.mutable_packed_struct()->mutable_values() = variable;
  // The expected text is built with the same protobuf call, because its exact output is not
  // guaranteed to stay the same between releases of the library.
  EXPECT_TORVO_ERROR(s.make_fixed_per_value_decompressor(variable), TorvoErrorKind::kInvalidInput,
                     "not yet implemented: fixed-per-value decompressor for " +
                         variable.ShortDebugString());
  EXPECT_TORVO_ERROR(s.make_variable_per_value_decompressor(flat), TorvoErrorKind::kInvalidInput,
                     "not yet implemented: variable-per-value decompressor for " +
                         flat.ShortDebugString());
  EXPECT_TORVO_ERROR(s.make_mini_block_decompressor(packed, s), TorvoErrorKind::kInvalidInput,
                     "Currently only `ArrayEncoding::Flat` is supported in packed struct encoding "
                     "in Torvo 2.1.");
}

// ---- FSST and packed structs -----------------------------------------------------------------

TEST(FsstCodecs, RoundTripsAndTableChecks) {
  // Calls the encoders directly, without a strategy, so fsst also runs on a page it would not be
  // picked for: 10 values of 12 bytes are 120 bytes of text, 5,000 are 60,000.
  for (uint64_t n : {10, 5000}) {
    DataBlock page = strings(n, 12, 3);
    auto r = FsstMiniBlockEncoder(std::nullopt).compress(page.clone());
    ASSERT_TRUE(r) << r.error().to_string();
    // The table has one fixed size for both pages, which is why a decoder can check its length
    // before reading it.
    EXPECT_EQ(r->second.fsst().symbol_table().size(), 2312u);
    expect_miniblock_round_trip(r->first, r->second, page);

    auto pv = FsstPerValueEncoder(std::make_unique<VariableEncoder>()).compress(page.clone());
    ASSERT_TRUE(pv);
    DefaultDecompressionStrategy s;
    // The decompressor is rebuilt from the description, so the symbol table has to travel in it;
    // the encoder's output block holds only the encoded values.
    auto dec = s.make_variable_per_value_decompressor(pv->second);
    ASSERT_TRUE(dec);
    auto back = (*dec)->decompress(std::get<VariableWidthBlock>(pv->first));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(back->as_variable_width()->data.equals(page.as_variable_width()->data));
  }
  // A table with the FSST marker but of the wrong length.
  FsstPerValueDecompressor broken(
      TorvoBuffer::from_vec(std::vector<uint8_t>{0, 0, 0, 1, 0x54, 0x53, 0x53, 0x46, 0, 0}),
      std::make_unique<VariableDecoder>());
  // The text of this block does not matter, since the table is checked first. Construction accepts
  // the short table and the error comes from decompress.
  auto block = *strings(2, 3).as_variable_width();
  EXPECT_TORVO_ERROR(broken.decompress(block), TorvoErrorKind::kIO,
                     "the symbol table buffer for FSST decoder must have size 2312");
  // The text gives the table's length and not its bytes, which keeps it short with a full table of
  // 2,312 bytes.
  EXPECT_EQ(broken.debug_text(),
            "FsstPerValueDecompressor { symbol_table: 10 bytes, inner_decompressor: "
            "VariableDecoder }");
  EXPECT_EQ(FsstMiniBlockDecompressor(TorvoBuffer::from_vec(std::vector<uint8_t>{1, 2}),
                                      std::make_unique<BinaryMiniBlockDecompressor>(32))
                .debug_text(),
            "FsstMiniBlockDecompressor { symbol_table: 2 bytes, inner_decompressor: "
            "BinaryMiniBlockDecompressor { bits_per_offset: 32 } }");
  // Symbols are replaced inside variable-length values, so a fixed-width block is refused by the
  // encoder itself and not only by the strategy.
  EXPECT_TORVO_ERROR(FsstMiniBlockEncoder(std::nullopt).compress(fixed_width<uint8_t>({1})),
                     TorvoErrorKind::kInvalidInput, "type FixedWidth with FsstEncoder");
}

// Follows two rows of a 2-byte and a 4-byte field through the encoder and back.
TEST(PackedStruct, FixedRowsByteForByte) {
  StructDataBlock st;
  st.children.push_back(fixed_width<uint16_t>({1, 2}));
  st.children.push_back(fixed_width<uint32_t>({3, 4}));
  auto r = PackedStructFixedWidthMiniBlockEncoder().compress(DataBlock(std::move(st)));
  ASSERT_TRUE(r);
  // Columns become rows: 1 in two bytes then 3 in four, then 2 and 4 likewise, low byte first and
  // with no padding between fields. A row is 6 bytes, which is the 48 bits checked next.
  EXPECT_EQ(std::vector<uint8_t>(r->first.data[0].bytes().begin(), r->first.data[0].bytes().end()),
            (std::vector<uint8_t>{1, 0, 3, 0, 0, 0, 2, 0, 4, 0, 0, 0}));
  EXPECT_EQ(r->second.packed_struct().values().flat().bits_per_value(), 48u);
  DefaultDecompressionStrategy s;
  auto dec = s.make_mini_block_decompressor(r->second, s);
  ASSERT_TRUE(dec);
  // The two children share one buffer of 12 bytes, and the widths in the description are what lets
  // the decoder separate them again.
  auto back = (*dec)->decompress({r->first.data[0]}, 2);
  ASSERT_TRUE(back);
  const auto& children = back->as_struct()->children;
  EXPECT_EQ(testing::values_of<uint16_t>(children[0].as_fixed_width()->data),
            (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(testing::values_of<uint32_t>(children[1].as_fixed_width()->data),
            (std::vector<uint32_t>{3, 4}));
  // Damaged stored widths are refused, not copied: eight of 2^61 - 1 bytes and one of 14 add
  // up to the 6-byte row modulo 2^64; two that are merely too wide.
  std::vector<uint64_t> wrapping(8, UINT64_MAX - 7);
  wrapping.push_back(112);
  // The second set needs no overflow: 16 and 40 bits are 2 + 5 = 7 bytes, one more than the row
  // has.
  for (const std::vector<uint64_t>& widths : {wrapping, std::vector<uint64_t>{16, 40}}) {
    pb21::CompressiveEncoding damaged = r->second;
    damaged.mutable_packed_struct()->clear_bits_per_value();
    for (uint64_t w : widths) damaged.mutable_packed_struct()->add_bits_per_value(w);
    auto bad = s.make_mini_block_decompressor(damaged, s);
    // Building the decompressor succeeds; the widths are held against the row size when rows are
    // decoded.
    ASSERT_TRUE(bad);
    EXPECT_TORVO_ERROR((*bad)->decompress({r->first.data[0]}, 2), TorvoErrorKind::kInvalidInput,
                       "Packed struct rows are shorter than their fields");
  }
}

// The encoder's text contains that of the strategy it owns and of both fields in full, so a change
// to either of those texts changes this one too.
TEST(PackedStruct, VariableEncoderTextNamesItsStrategyAndFields) {
  const PackedStructVariablePerValueEncoder enc(
      std::make_unique<DefaultCompressionStrategy>(TorvoFileVersion::kV2_2),
      {field_of(arrow::DataType::uint32()), field_of(arrow::DataType::utf8())});
  EXPECT_EQ(enc.debug_text(),
            "PackedStructVariablePerValueEncoder { strategy: DefaultCompressionStrategy { params: "
            "CompressionParams { columns: {}, types: {} }, version: V2_2 }, fields: [Field { "
            "name: \"col\", id: -1, parent_id: -1, logical_type: LogicalType(\"uint32\"), "
            "metadata: {}, encoding: Some(Plain), nullable: false, children: [], dictionary: None, "
            "unenforced_primary_key_position: None }, Field { name: \"col\", id: -1, parent_id: "
            "-1, logical_type: LogicalType(\"string\"), metadata: {}, encoding: Some(VarBinary), "
            "nullable: false, children: [], dictionary: None, unenforced_primary_key_position: "
            "None }] }");
}

// Each field shows as its decoder wrapping its kind, the kind naming its width and decompressor.
TEST(PackedStruct, VariableDecompressorTextShowsEachFieldDecoder) {
  EXPECT_EQ(PackedStructVariablePerValueDecompressor({}).debug_text(),
            "PackedStructVariablePerValueDecompressor { fields: [] }");
  std::vector<VariablePackedStructFieldDecoder> fields;
  // The fixed kind carries the width of a value, the variable kind further down the width of its
  // length prefix, and the text names them differently for that reason.
  fields.push_back({VariablePackedStructFieldDecoder::Fixed{
      32, std::make_shared<ConstantDecompressor>(std::nullopt)}});
  fields.push_back(
      {VariablePackedStructFieldDecoder::Variable{64, std::make_shared<VariableDecoder>()}});
  EXPECT_EQ(PackedStructVariablePerValueDecompressor(std::move(fields)).debug_text(),
            "PackedStructVariablePerValueDecompressor { fields: [VariablePackedStructFieldDecoder "
            "{ kind: Fixed { bits_per_value: 32, decompressor: ConstantDecompressor { scalar: None "
            "} } }, VariablePackedStructFieldDecoder { kind: Variable { bits_per_length: 64, "
            "decompressor: VariableDecoder } }] }");
}

// Writes one row with a fixed and a variable field, reads it back, then feeds the same decoder
// rows that break one rule at a time.
TEST(PackedStruct, VariableRowsAndDamage) {
  StructDataBlock st;
  st.children.push_back(with_stats<uint32_t>({7}));
  DataBlock hi = testing::variable_width({0, 2}, "hi");
  // The encoder picks a codec for a child through its strategy, so the children get their
  // statistics computed here as well.
  ASSERT_TRUE(hi.compute_stat());
  st.children.push_back(std::move(hi));
  // Fields and children are matched by position, so the two lists have to be in the same order.
  std::vector<Field> fields = {field_of(arrow::DataType::uint32()),
                               field_of(arrow::DataType::utf8())};
  PackedStructVariablePerValueEncoder enc(
      std::make_unique<DefaultCompressionStrategy>(TorvoFileVersion::kV2_2), fields);
  auto r = enc.compress(DataBlock(std::move(st)));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& rows = std::get<VariableWidthBlock>(r->first);
  // The row is 10 bytes: the value 7 in four, the length 2 in four, then the text. The fixed field
  // has no prefix, because its width is in the description.
  EXPECT_EQ(std::vector<uint8_t>(rows.data.bytes().begin(), rows.data.bytes().end()),
            (std::vector<uint8_t>{7, 0, 0, 0, 2, 0, 0, 0, 'h', 'i'}));
  EXPECT_EQ(rows.bits_per_offset, 32);
  // This is what tells the kinds apart when reading: a fixed field stores the width of its value,
  // a variable one the width of its length.
  EXPECT_EQ(r->second.variable_packed_struct().fields(0).bits_per_value(), 32u);
  EXPECT_EQ(r->second.variable_packed_struct().fields(1).bits_per_length(), 32u);

  DefaultDecompressionStrategy s;
  auto dec = s.make_variable_per_value_decompressor(r->second);
  ASSERT_TRUE(dec);
  auto back = (*dec)->decompress(rows);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->as_struct()->children[1].as_variable_width()->data.size(), 2u);

  auto with_rows = [&](std::vector<uint8_t> bytes) {
    // The length is taken before the bytes are moved into the buffer, since the vector cannot be
    // relied on for its size afterwards.
    const auto len = static_cast<int32_t>(bytes.size());
    return VariableWidthBlock{TorvoBuffer::from_vec(std::move(bytes)),
                              testing::buffer_of<int32_t>({0, len}), 32, 1, BlockInfo()};
  };
  // The fields end after 4 + 4 + 2 = 10 bytes and the row has 11. The byte left over is an error,
  // because it means that the row and the description disagree.
  EXPECT_TORVO_ERROR((*dec)->decompress(with_rows({7, 0, 0, 0, 2, 0, 0, 0, 'h', 'i', 'x'})),
                     TorvoErrorKind::kInvalidInput,
                     "Packed struct row parsing did not consume full row");
  // The stored length of 9 starts at byte 8 and would end at 17 in a row of 10 bytes, so it must
  // be checked before the text is copied.
  EXPECT_TORVO_ERROR((*dec)->decompress(with_rows({7, 0, 0, 0, 9, 0, 0, 0, 'h', 'i'})),
                     TorvoErrorKind::kInvalidInput, "Packed struct variable child exceeds row bounds");
  // Each error names the line that raised it, not a shared helper's.
  auto extra = (*dec)->decompress(with_rows({7, 0, 0, 0, 2, 0, 0, 0, 'h', 'i', 'x'}));
  auto past = (*dec)->decompress(with_rows({7, 0, 0, 0, 9, 0, 0, 0, 'h', 'i'}));
  ASSERT_FALSE(extra);
  ASSERT_FALSE(past);
  // The location is optional in an error, so its presence is asserted before it is used.
  ASSERT_TRUE(extra.error().location() && past.error().location());
  EXPECT_THAT(extra.error().location()->file, ::testing::EndsWith("packed_struct.cc"));
  // Compares the line numbers with each other and not with fixed ones, so edits to the source do
  // not break the test.
  EXPECT_NE(extra.error().location()->line, past.error().location()->line);
  // A row count of 2^64 - 1 has no count of offsets to match; a short buffer is no match.
  for (size_t bytes : {size_t{0}, size_t{3}, size_t{8}}) {
    // One more offset than rows is expected, and UINT64_MAX + 1 wraps to 0. Worked out that way,
    // an empty offsets buffer would look like a match, which the first size tries; 3 bytes are not
    // even one 64-bit offset, and 8 are just one.
    VariableWidthBlock most{TorvoBuffer::from_vec(std::vector<uint8_t>{7, 0, 0, 0}),
                            TorvoBuffer::from_vec(std::vector<uint8_t>(bytes, 0)), 64, UINT64_MAX,
                            BlockInfo()};
    EXPECT_TORVO_ERROR((*dec)->decompress(most), TorvoErrorKind::kInvalidInput,
                       "Packed struct row offsets length mismatch");
  }
  // A row of no bytes is accepted although it has no room for the fields, and it still yields one
  // value per child, so row counts stay in step.
  auto empty_row = (*dec)->decompress(with_rows({}));
  ASSERT_TRUE(empty_row);
  EXPECT_EQ(empty_row->as_struct()->children[0].num_values(), 1u);

  StructDataBlock uneven;
  // Three values against four: rows cannot be formed, and the encoder has to notice this before it
  // reads past the shorter child.
  uneven.children.push_back(fixed_width<uint32_t>({1, 2, 3}));
  uneven.children.push_back(testing::variable_width({0, 1, 2, 3, 4}, "abcd"));
  EXPECT_TORVO_ERROR(enc.compress(DataBlock(std::move(uneven))), TorvoErrorKind::kInvalidInput,
                     "Packed struct children must have matching value counts");
}

}  // namespace
}  // namespace torvo::encoding
