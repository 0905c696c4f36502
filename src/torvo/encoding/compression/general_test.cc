/*
 * Fixes the stored bytes of the variable-width, block and general (zstd, lz4) codecs and checks
 * that what they write reads back. A typical test compresses a small block, compares the buffer
 * and chunk list with bytes worked out by hand, then hands slices to the matching decompressor.
 * Mini-block results are one buffer plus a chunk list, so tests walk them with a running byte
 * position and value count. Several damaged inputs are made by changing or cutting a freshly
 * written buffer, and many refusals are matched by error kind and text. Random data comes from
 * fixed seeds, so a failure repeats.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "torvo/encoding/compression/byte_stream_split.h"
#include "torvo/encoding/compression/general.h"
#include "torvo/encoding/compression/rle.h"
#include "torvo/encoding/compression/value_codec.h"
#include "torvo/encoding/compression/variable_codecs.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using general::make_buffer_compressor;
using testing::buffer_of;
using testing::variable_width;

std::vector<uint8_t> bytes(const TorvoBuffer& b) { return {b.bytes().begin(), b.bytes().end()}; }
std::string text(const TorvoBuffer& b) { return {b.bytes().begin(), b.bytes().end()}; }

// Writes the lowest byte first whatever the host's byte order, so expected buffers can be spelled
// as numbers: 17 becomes the bytes 17, 0, 0, 0.
std::vector<uint8_t> le32(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

// ---- variable-width codecs -------------------------------------------------------------------

// Every decompressor describes itself by its type and fields, an inner one by its own text.
TEST(DecompressorText, TypeNameThenFields) {
  // Owns an inner decompressor, so its text must nest that one's text. The level also shows how an
  // optional prints: 3 gives Some(3), and the empty scalar below gives None.
  const general::GeneralMiniBlockDecompressor zstd(std::make_unique<RleDecompressor>(16),
                                                  CompressionConfig{CompressionScheme::kZstd, 3});
  const RleDecompressor rle(32);
  const BinaryMiniBlockDecompressor binary(64);
  const ConstantDecompressor none(std::nullopt);
  const VariableDecoder variable;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {zstd.debug_text(),
       "GeneralMiniBlockDecompressor { inner: RleDecompressor { bits_per_value: 16 }, compression: "
       "CompressionConfig { scheme: Zstd, level: Some(3) } }"},
      {static_cast<const BlockDecompressor&>(rle).debug_text(),
       "RleDecompressor { bits_per_value: 32 }"},
      {binary.debug_text(), "BinaryMiniBlockDecompressor { bits_per_offset: 64 }"},
      {ByteStreamSplitDecompressor::make(32)->debug_text(),
       "ByteStreamSplitDecompressor { bits_per_value: 32 }"},
      {static_cast<const FixedPerValueDecompressor&>(none).debug_text(),
       "ConstantDecompressor { scalar: None }"},
      {variable.debug_text(), "VariableDecoder"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(BinaryMiniBlock, WorkedChunkLayouts) {
  // Three values need four u32 offsets, 16 bytes. Stored offsets count from the start of the
  // chunk, so 0, 1, 3, 3 become 16, 17, 19, 19. The text ends at byte 19 and one filler byte,
  // 0x48, brings the chunk to 20.
  auto r = BinaryMiniBlockEncoder(4096).compress(variable_width({0, 1, 3, 3}, "abc"));
  ASSERT_TRUE(r);
  auto expected = le32({16, 17, 19, 19});
  expected.insert(expected.end(), {'a', 'b', 'c', 0x48});
  EXPECT_EQ(bytes(r->first.data[0]), expected);
  ASSERT_EQ(r->first.chunks.size(), 1u);
  // A chunk entry is its byte size and the log2 of its value count. The last chunk stores 0 there,
  // so its count, 3 here, has to come from the total.
  EXPECT_EQ(r->first.chunks[0], (MiniBlockChunk{{20}, 0}));
  EXPECT_EQ(r->second.variable().offsets().flat().bits_per_value(), 32u);

  // A budget of 10 bytes splits after two values: three offsets take 12 bytes and become 12, 13,
  // 15, and text plus filler end the chunk at 16. The third value is empty; its chunk is two
  // offsets, both 8, with no text behind them.
  auto small = BinaryMiniBlockEncoder(10).compress(variable_width({0, 1, 3, 3}, "abc"));
  ASSERT_TRUE(small);
  auto first = le32({12, 13, 15});
  first.insert(first.end(), {'a', 'b', 'c', 0x48});
  auto second = le32({8, 8});
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(bytes(small->first.data[0]), first);
  EXPECT_EQ(small->first.chunks,
            (std::vector<MiniBlockChunk>{MiniBlockChunk{{16}, 1}, MiniBlockChunk{{8}, 0}}));

  // No values still means one offset, and it points just past itself, at byte 4.
  auto empty = BinaryMiniBlockEncoder(4096).compress(variable_width({0}, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(bytes(empty->first.data[0]), le32({4}));

  // The first chunk above read back: offsets re-based to 0.
  auto chunk = BinaryMiniBlockDecompressor(32).decompress(
      {*small->first.data[0].slice_bytes(0, 16)}, 2);
  ASSERT_TRUE(chunk);
  // The text must end at the last offset, 15, and not at the chunk size of 16, or the filler byte
  // would leak into the data. Taking the first offset, 12, off 12, 13, 15 gives 0, 1, 3.
  EXPECT_EQ(text(chunk->as_variable_width()->data), "abc");
  EXPECT_EQ(bytes(chunk->as_variable_width()->offsets), le32({0, 1, 3}));
}

// Encodes `n` values of `value_len` bytes under a byte budget and returns how many values each
// chunk got. The offsets are 32-bit, so n * value_len must stay within int32_t.
std::vector<uint64_t> chunk_counts(uint64_t n, int64_t budget, uint64_t value_len) {
  std::vector<int32_t> offsets(n + 1);
  for (uint64_t i = 0; i <= n; ++i) offsets[i] = static_cast<int32_t>(i * value_len);
  auto r = BinaryMiniBlockEncoder(budget).compress(
      variable_width(offsets, std::string(n * value_len, 'x')));
  EXPECT_TRUE(r);
  std::vector<uint64_t> counts;
  uint64_t done = 0;
  for (size_t i = 0; i < r->first.chunks.size(); ++i) {
    // The last chunk's log says nothing about its size, so its count is what the earlier chunks
    // left.
    const uint64_t c = i + 1 == r->first.chunks.size() ? n - done
                                                        : uint64_t{1} << r->first.chunks[i].log_num_values;
    counts.push_back(c);
    done += c;
  }
  return counts;
}

// Chunks before the last hold a power of two values, since their count is stored as a log. With a
// huge budget they take 2048, and a remainder of up to 4095 goes into the last chunk: 5000 leaves
// 2952 and 8191 leaves 4095 after two steps, while 8192 leaves 4096 there and is split once more.
TEST(BinaryMiniBlock, ChunkBoundaries) {
  struct Case {
    uint64_t n;
    int64_t budget;
    uint64_t len;
    std::vector<uint64_t> counts;
  };
  // Budgets too small for two values still give chunks of two, because a log of 0 is reserved for
  // the last chunk. In the case with budget 64, four values take 5 * 4 + 16 = 36 bytes and eight
  // would take 9 * 4 + 32 = 68, so the first chunk stops at four; the remaining five fit in 6 * 4
  // + 20 = 44.
  for (const auto& c : std::vector<Case>{{5000, 1 << 30, 1, {2048, 2952}},
                                         {8192, 1 << 30, 1, {2048, 2048, 2048, 2048}},
                                         {8191, 1 << 30, 1, {2048, 2048, 4095}},
                                         {5, 0, 1, {2, 2, 1}},
                                         {3, 10, 100, {2, 1}},
                                         {9, 64, 4, {4, 5}}}) {
    EXPECT_EQ(chunk_counts(c.n, c.budget, c.len), c.counts) << c.n << " " << c.budget;
  }
}

// Uses 64-bit offsets and value lengths from 0 to 8, so empty values and uneven chunk sizes both
// occur.
TEST(BinaryMiniBlock, RoundTripOfEveryChunkAndDamage) {
  std::mt19937 rng(7);
  std::vector<int64_t> offsets{0};
  std::string data;
  for (int i = 0; i < 3000; ++i) {
    const int len = static_cast<int>(rng() % 9);
    for (int j = 0; j < len; ++j) data.push_back(static_cast<char>('a' + rng() % 26));
    offsets.push_back(static_cast<int64_t>(data.size()));
  }
  DataBlock block(VariableWidthBlock{TorvoBuffer::from_vec({data.begin(), data.end()}),
                                     buffer_of(offsets), 64, 3000, BlockInfo()});
  auto r = BinaryMiniBlockEncoder(1024).compress(std::move(block));
  ASSERT_TRUE(r);
  BinaryMiniBlockDecompressor d(64);
  std::string back;
  uint64_t pos = 0, done = 0;
  for (size_t i = 0; i < r->first.chunks.size(); ++i) {
    const auto& ch = r->first.chunks[i];
    const uint64_t count =
        i + 1 == r->first.chunks.size() ? 3000 - done : uint64_t{1} << ch.log_num_values;
    // Chunks lie back to back in the one buffer without stored positions, so `pos` is the sum of
    // the sizes before this chunk.
    auto part = *r->first.data[0].slice_bytes(pos, ch.buffer_sizes[0]);
    auto out = d.decompress({part}, count);
    ASSERT_TRUE(out) << out.error().to_string();
    back += text(out->as_variable_width()->data);
    // A count past what the chunk's offsets hold, or a cut chunk, is an error.
    EXPECT_FALSE(d.decompress({part}, ch.buffer_sizes[0] / 8));
    // Eight bytes hold a single 64-bit offset, and even one value needs two. The check before it
    // works the same way: a chunk of S bytes has room for at most S / 8 offsets, while S / 8
    // values need one more.
    EXPECT_FALSE(d.decompress({*part.slice_bytes(0, 8)}, count));
    pos += ch.buffer_sizes[0];
    done += count;
  }
  EXPECT_EQ(back, data);
}

TEST(VariableBlock, WrittenAndReadLayouts) {
  std::vector<int64_t> offsets{0, 5};
  DataBlock block(VariableWidthBlock{TorvoBuffer::from_vec({'h', 'e', 'l', 'l', 'o'}),
                                     buffer_of(offsets), 64, 1, BlockInfo()});
  auto buf = VariableEncoder().compress_block(std::move(block));
  ASSERT_TRUE(buf);
  // Header fields are as wide as the offsets, 8 bytes here: the width in bits at 0, the start of
  // the data at 8, then offsets 0 and 5 at 16 and 24. That makes 32 bytes, which is the start
  // value. Unlike in mini-block chunks, these offsets count from the start of the data.
  std::vector<uint8_t> expected(32, 0);
  expected[0] = 64;
  expected[8] = 32;
  expected[24] = 5;
  expected.insert(expected.end(), {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(bytes(*buf), expected);
  auto back = BinaryBlockDecompressor().decompress(*buf, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(text(back->as_variable_width()->data), "hello");

  // Second header: width at 0, start at byte 5, offsets from byte 9.
  std::vector<uint8_t> alt = {0x20, 0x03, 0, 0, 0};
  // The start has to agree with the offsets before it: they begin at byte 9 and two of them take 8
  // bytes, so the data begins at 17.
  auto start = le32({17});
  alt.insert(alt.end(), start.begin(), start.end());
  auto offs = le32({0, 2});
  alt.insert(alt.end(), offs.begin(), offs.end());
  alt.insert(alt.end(), {'h', 'i'});
  auto read = BinaryBlockDecompressor().decompress(TorvoBuffer::from_vec(alt), 1);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(text(read->as_variable_width()->data), "hi");

  // The width is checked even when no values are asked for, so a zeroed buffer is an error and not
  // an empty block.
  EXPECT_TORVO_ERROR(BinaryBlockDecompressor().decompress(
                         TorvoBuffer::from_vec(std::vector<uint8_t>(16, 0)), 0),
                     TorvoErrorKind::kInvalidInput, "Unsupported bits_per_offset=0");
  std::vector<uint8_t> sixteen(16, 0);
  sixteen[0] = 16;
  EXPECT_TORVO_ERROR(BinaryBlockDecompressor().decompress(TorvoBuffer::from_vec(sixteen), 0),
                     TorvoErrorKind::kInvalidInput, "Unsupported bits_per_offset=16");
  // Start past the end, offsets past the data.
  auto bad = bytes(*VariableEncoder().compress_block(variable_width({0, 2}, "hi")));
  // With 32-bit offsets the start is at byte 4, the offsets are at 8 and 12, and the text fills
  // bytes 16 and 17. A start of 200 lies beyond those 18 bytes.
  auto past = bad;
  past[4] = 200;
  EXPECT_FALSE(BinaryBlockDecompressor().decompress(TorvoBuffer::from_vec(past), 1));
  auto wild = bad;
  // Makes the second offset 9 although two bytes of data follow.
  wild[12] = 9;
  EXPECT_FALSE(BinaryBlockDecompressor().decompress(TorvoBuffer::from_vec(wild), 1));
  // An intact buffer with a wrong count: five values need six offsets, 24 bytes, and 8 bytes lie
  // between the header and the data.
  EXPECT_FALSE(BinaryBlockDecompressor().decompress(TorvoBuffer::from_vec(bad), 5));
}

// The error names both the block type and the encoder, so a wrong choice of codec can be traced
// from the message.
TEST(BinaryMiniBlock, RefusesOtherKinds) {
  EXPECT_TORVO_ERROR(
      BinaryMiniBlockEncoder(4096).compress(testing::fixed_width<uint32_t>({1})),
      TorvoErrorKind::kInvalidInput,
      "Cannot compress a data block of type FixedWidth with BinaryMiniBlockEncoder");
}

// ---- general compression ---------------------------------------------------------------------

CompressionConfig zstd(std::optional<int32_t> level = std::nullopt) {
  return {CompressionScheme::kZstd, level};
}
constexpr CompressionConfig kLz4{CompressionScheme::kLz4, std::nullopt};
constexpr CompressionConfig kNone{CompressionScheme::kNone, std::nullopt};

// Both directions must append to the output vector and leave earlier bytes alone, which lets a
// caller pack several chunks into one buffer. The leading 9, 9 and 7 would be lost or shifted if a
// compressor cleared or overwrote its output.
TEST(BufferCompressor, RoundTripsAppendingToWhatIsThere) {
  std::mt19937 rng(1);
  for (const auto& config : {kNone, kLz4, zstd(), zstd(19)}) {
    auto c = make_buffer_compressor(config);
    ASSERT_TRUE(c);
    for (size_t n : {0, 1, 4096, 1000000}) {
      std::vector<uint8_t> input(n);
      // Mixes 100 random bytes with 151 predictable ones in each stretch of 251, so the input has
      // parts that compress and parts that don't.
      for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint8_t>(i % 251 < 100 ? rng() : i);
      std::vector<uint8_t> packed = {9, 9};
      ASSERT_TRUE((*c)->compress(input, &packed));
      std::vector<uint8_t> out = {7};
      // The two marker bytes aren't part of the stored form and must be skipped, or the length
      // prefix would be read from them.
      ASSERT_TRUE((*c)->decompress(std::span(packed).subspan(2), &out)) << (*c)->debug_text();
      ASSERT_EQ(out.size(), n + 1);
      EXPECT_EQ(out[0], 7);
      EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin() + 1)) << n;
    }
  }
}

TEST(BufferCompressor, StoredForms) {
  auto z = *make_buffer_compressor(zstd());
  // A missing level is reported as 0, the value with which zstd selects its default level.
  EXPECT_EQ(z->config().level, 0);
  EXPECT_EQ((*make_buffer_compressor(zstd(19)))->config().level, 19);
  std::vector<uint8_t> out;
  ASSERT_TRUE(z->compress({}, &out));
  // Empty input still gets its u64 length, eight zero bytes. Reading also accepts a buffer of no
  // bytes at all, as checked a few lines below.
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 8, [](uint8_t b) { return b == 0; }));
  std::vector<uint8_t> back;
  ASSERT_TRUE(z->decompress(out, &back));
  EXPECT_TRUE(back.empty());
  EXPECT_TRUE(z->decompress({}, &back));

  // Two bare frames back to back; cut inside the second.
  std::vector<uint8_t> a(100, 'a'), b(50, 'b'), framed;
  ASSERT_TRUE(z->compress(a, &framed));
  // Dropping the 8-byte length leaves a bare frame. Without a prefix the total size isn't stored
  // up front, so the reader has to go on through both frames, 100 + 50 bytes; index 120 falls in
  // the second.
  std::vector<uint8_t> stream(framed.begin() + 8, framed.end());
  framed.clear();
  ASSERT_TRUE(z->compress(b, &framed));
  stream.insert(stream.end(), framed.begin() + 8, framed.end());
  back.clear();
  ASSERT_TRUE(z->decompress(stream, &back));
  EXPECT_EQ(back.size(), 150u);
  EXPECT_EQ(back[120], 'b');
  stream.resize(stream.size() - 3);
  back.clear();
  // Running out of input inside a frame must be an error, even though the first frame decoded
  // completely.
  EXPECT_TORVO_ERROR(z->decompress(stream, &back), TorvoErrorKind::kIO, "incomplete frame");
  EXPECT_FALSE(z->decompress(std::vector<uint8_t>{1, 2, 3}, &back));

  auto l = *make_buffer_compressor(kLz4);
  out.clear();
  ASSERT_TRUE(l->compress(std::vector<uint8_t>{1, 2, 3, 4, 5}, &out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{5, 0, 0, 0}));
  // Three bytes can't hold the u32 length. In the next check the length is complete, but
  // 0xFFFFFFFF is -1 as a signed 32-bit number and is refused as negative.
  EXPECT_TORVO_ERROR(l->decompress(std::vector<uint8_t>{1, 2, 3}, &back),
                     TorvoErrorKind::kInternal, "LZ4 compressed data too short");
  EXPECT_TORVO_ERROR(l->decompress(std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0}, &back),
                     TorvoErrorKind::kInternal, "must not be negative");
  auto corrupt = out;
  corrupt[0] = 200;  // claims more than the block holds
  // The block is also cut by two bytes, so neither the claimed 200 bytes nor the original five can
  // come out of it.
  EXPECT_FALSE(l->decompress(std::vector<uint8_t>(corrupt.begin(), corrupt.end() - 2), &back));
}

TEST(BufferCompressor, SchemesAndDescriptions) {
  // Scheme names are matched by exact case: "zstd" in capitals is unknown, while "lz4" parses.
  EXPECT_TORVO_ERROR(parse_compression_scheme("ZSTD"), TorvoErrorKind::kInvalidInput,
                     "Unknown compression scheme: ZSTD");
  EXPECT_EQ(*parse_compression_scheme("lz4"), CompressionScheme::kLz4);
  EXPECT_TORVO_ERROR(make_buffer_compressor({CompressionScheme::kFsst, std::nullopt}),
                     TorvoErrorKind::kInvalidInput,
                     "fsst is not usable as a general buffer compressor");
  EXPECT_TORVO_ERROR(general::describe_general(kNone, flat_encoding(8)),
                     TorvoErrorKind::kInvalidInput, "Unsupported compression scheme: None");
  // The level has to survive the trip through the stored description, as the comparison with
  // zstd(3) covers both scheme and level.
  auto d = general::describe_general(zstd(3), flat_encoding(8));
  ASSERT_TRUE(d);
  auto config = general::config_from_stored(d->general().compression());
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, zstd(3));
  // 0 is the unspecified scheme and 7 a number without a supported scheme; both are reported with
  // the same text, so the message doesn't show which number was stored.
  for (int stored : {0, 7}) {
    pb21::BufferCompression bc;
    bc.set_scheme(static_cast<pb21::CompressionScheme>(stored));
    EXPECT_TORVO_ERROR(general::config_from_stored(bc), TorvoErrorKind::kInvalidInput,
                       "Unsupported compression scheme: CompressionAlgorithmUnspecified");
  }
}

TEST(CompressedBufferEncoder, PerValueAndBlock) {
  general::CompressedBufferEncoder none(*make_buffer_compressor(kNone));
  auto r = none.compress(variable_width({0, 1, 1, 3}, "abc"));
  ASSERT_FALSE(r);  // none cannot be described as a General codec
  general::CompressedBufferEncoder z(*make_buffer_compressor(zstd()));
  // The values are "a", "" and "bc". Each is compressed alone, and the empty one must come back as
  // empty, which the repeated offset 1 in the result shows.
  auto pv = z.compress(variable_width({0, 1, 1, 3}, "abc"));
  ASSERT_TRUE(pv);
  EXPECT_TRUE(pv->second.general().values().has_variable());
  auto back = z.decompress(std::get<VariableWidthBlock>(pv->first));
  ASSERT_TRUE(back);
  EXPECT_EQ(text(back->as_variable_width()->data), "abc");
  EXPECT_EQ(bytes(back->as_variable_width()->offsets), le32({0, 1, 1, 3}));
  // The per-value path and the block path refuse unsuitable data with different error kinds,
  // Internal here and InvalidInput for compress_block.
  EXPECT_TORVO_ERROR(z.compress(testing::fixed_width<uint32_t>({1})), TorvoErrorKind::kInternal,
                     "Attempt to use CompressedBufferEncoder on data of type FixedWidth");
  EXPECT_TORVO_ERROR(z.compress_block(DataBlock(StructDataBlock{})),
                     TorvoErrorKind::kInvalidInput, "Unsupported data block type");

  auto block = z.compress_block(variable_width({0, 2, 5}, "hello"));
  ASSERT_TRUE(block);
  // Reading undoes the layers from the outside in: zstd gives back the variable-width block
  // layout, which the inner decompressor then splits into offsets and text. The configuration must
  // name the scheme used for writing.
  auto dec = general::GeneralBlockDecompressor::make(std::make_unique<BinaryBlockDecompressor>(),
                                                     zstd());
  ASSERT_TRUE(dec);
  auto vals = dec->decompress(*block, 2);
  ASSERT_TRUE(vals);
  EXPECT_EQ(text(vals->as_variable_width()->data), "hello");
}

// The outcome is read from the description: general() means that the compressed chunks were kept,
// flat() that the inner result was returned as it was.
TEST(GeneralMiniBlock, KeepsCompressionOnlyWhenSmaller) {
  auto compress = [](std::vector<uint8_t> raw, CompressionConfig config) {
    const uint64_t n = raw.size();
    DataBlock block(FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(raw)), 8, n, BlockInfo()});
    return general::GeneralMiniBlockCompressor(std::make_unique<ValueMiniBlockCompressor>(), config)
        .compress(std::move(block));
  };
  // Below the threshold: untouched, even for FSST.
  auto small = compress(std::vector<uint8_t>(4095, 1), {CompressionScheme::kFsst, std::nullopt});
  // 4095 bytes is one below kMinGeneralMiniBlockBytes, so the result returns before the scheme
  // matters. With 4096 bytes the same scheme is looked at and fails.
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->second.has_flat());
  EXPECT_FALSE(compress(std::vector<uint8_t>(4096, 1), {CompressionScheme::kFsst, std::nullopt}));
  auto big = compress(std::vector<uint8_t>(4096, 1), zstd());
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->second.has_general());
  std::vector<uint8_t> noise(10000);
  std::mt19937 rng(3);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  // Random bytes don't shrink under zstd, and the none scheme can't make anything smaller, so both
  // keep the flat form.
  EXPECT_TRUE(compress(noise, zstd())->second.has_flat());
  EXPECT_TRUE(compress(std::vector<uint8_t>(10000, 1), kNone)->second.has_flat());

  // Every compressed chunk is a length-prefixed frame that decodes to the inner chunk.
  std::vector<uint8_t> values(10000);
  // Runs of 100 equal bytes, with values 0 to 99, compress well yet differ along the buffer, so
  // chunks read in the wrong order would show up.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i / 100);
  auto r = compress(values, zstd());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->second.has_general());
  general::GeneralMiniBlockDecompressor d(
      std::make_unique<ValueDecompressor>(ValueDecompressor::from_flat(flat_encoding(8).flat())),
      zstd());
  uint64_t pos = 0, done = 0;
  std::vector<uint8_t> back;
  for (size_t i = 0; i < r->first.chunks.size(); ++i) {
    const auto& ch = r->first.chunks[i];
    const uint64_t count =
        i + 1 == r->first.chunks.size() ? values.size() - done : uint64_t{1} << ch.log_num_values;
    // buffer_sizes must hold the compressed sizes by now. If the inner sizes were left in place,
    // the slices after the first would start at the wrong byte.
    auto part = *r->first.data[0].slice_bytes(pos, ch.buffer_sizes[0]);
    auto out = d.decompress({part}, count);
    ASSERT_TRUE(out) << out.error().to_string();
    auto b = bytes(out->as_fixed_width()->data);
    back.insert(back.end(), b.begin(), b.end());
    pos += ch.buffer_sizes[0];
    done += count;
  }
  EXPECT_EQ(back, values);
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// A zstd length prefix is judged by the frame after it: a size the compressor writes from any
// input passes however large (past 2 GiB too, as the frame of a long run of one byte is small),
// and a claim no frame of that many bytes can give, or one far past what the frame's header
// declares, is refused before anything is allocated.
TEST(BufferCompressor, AZstdLengthPrefixIsJudgedByItsFrame) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // `claimed` is the length prefix, `frame_bytes` the size of the frame behind it, `declared` the
  // content size from the frame's header or nullopt if it gives none, and `taken` the expected
  // verdict. These are plain numbers with no frame built, so they can go far beyond memory.
  struct Case {
    uint64_t claimed, frame_bytes;
    std::optional<uint64_t> declared;
    bool taken;
  };
  // In the first case (2 GiB + 4 KiB) / 128 KiB is 16,384 blocks, so the frame is 16,384 * 4 + 64
  // = 65,600 bytes. PTRDIFF_MAX caps a claim however large the frame is: that value passes and one
  // more is refused. Adding a margin to a declared UINT64_MAX - 5 must not wrap: with 2^20 it
  // would become 1,048,570, and the claim of 2^21, which has to pass, would be refused.
  const Case cases[] = {
      // 2 GiB and 4 KiB of one byte: blocks of 128 KiB, each a run of 4 bytes.
      {2 * kGiB + 4096, (2 * kGiB + 4096) / (128 * 1024) * 4 + 64, 2 * kGiB + 4096, true},
      {5 * kGiB, 5 * kGiB / (128 * 1024) * 4 + 64, std::nullopt, true},
      {64, 20, 64, true},
      {0, 9, 0, true},
      // No frame of 100 bytes gives a TiB, whatever its header says.
      {kGiB * 1024, 100, kGiB * 1024, false},
      {kGiB * 1024, 100, std::nullopt, false},
      // Far past the size the frame declares.
      {64 + (uint64_t{1} << 20) + 1, 4096, 64, false},
      {UINT64_MAX, UINT64_MAX / 2, std::nullopt, false},
      // A bound past 2^64 holds every claim a buffer can take: it must not wrap to a small one.
      {kGiB * 1024, uint64_t{1} << 55, std::nullopt, true},
      {uint64_t{PTRDIFF_MAX}, UINT64_MAX, std::nullopt, true},
      {uint64_t{PTRDIFF_MAX} + 1, UINT64_MAX, std::nullopt, false},
      // A header declaring nearly 2^64 bytes bounds nothing; the frame's own size still does.
      {uint64_t{1} << 21, 100, UINT64_MAX - 5, true},
      {uint64_t{1} << 30, 100, UINT64_MAX - 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("claimed {} of a {}-byte frame", c.claimed, c.frame_bytes));
    auto r = general::check_zstd_length_prefix(c.claimed, c.frame_bytes, c.declared);
    EXPECT_EQ(r.has_value(), c.taken) << (r ? "" : r.error().to_string());
    if (!r) {
      EXPECT_NE(r.error().to_string().find(
                    fmt::format("zstd length prefix {} is implausible", c.claimed)),
                std::string::npos);
    }
  }
  // What the compressor writes always passes: a long run of one byte, the densest input.
  auto z = *general::make_buffer_compressor({CompressionScheme::kZstd, std::nullopt});
  const std::vector<uint8_t> run(8 << 20, 7);
  std::vector<uint8_t> packed;
  ASSERT_TRUE(z->compress(run, &packed).has_value());
  // The bound is on the frame alone, so the 8 bytes of the length prefix are taken off first.
  EXPECT_LE(run.size(), general::zstd_most_bytes_from(packed.size() - 8));
  std::vector<uint8_t> back;
  ASSERT_TRUE(z->decompress(packed, &back).has_value());
  EXPECT_EQ(back, run);
}

}  // namespace
}  // namespace torvo::encoding
