/*
 * Checks the value, run-length, byte-stream split and bit packing codecs by exact chunk sizes,
 * exact bytes and round trips, and by feeding them damaged input. Most round trips of chunked
 * output go through decode_chunk_bytes, which cuts the page buffers apart by the recorded chunk
 * sizes and decodes the pieces one at a time, as each chunk has its own count. The expected sizes
 * are worked out from the layouts, so a change to a chunk limit or a header shows up here even
 * when encoder and decoder still agree with each other.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>

#include "torvo/encoding/compression/bitpack_codecs.h"
#include "torvo/encoding/compression/byte_stream_split.h"
#include "torvo/encoding/compression/rle.h"
#include "torvo/encoding/compression/value_codec.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using testing::buffer_of;
using testing::fixed_width;
using testing::values_of;

std::vector<uint8_t> bytes(const TorvoBuffer& b) { return {b.bytes().begin(), b.bytes().end()}; }

// Gives the bytes that each chunk takes in one of the page's buffers; at() throws if a chunk has
// no entry for that buffer.
std::vector<uint32_t> sizes_of(const MiniBlockCompressed& c, size_t buffer) {
  std::vector<uint32_t> out;
  for (const auto& ch : c.chunks) out.push_back(ch.buffer_sizes.at(buffer));
  return out;
}
// Widened to int so that the expected lists are plain integers and a failure prints numbers, not
// characters.
std::vector<int> logs_of(const MiniBlockCompressed& c) {
  std::vector<int> out;
  for (const auto& ch : c.chunks) out.push_back(ch.log_num_values);
  return out;
}

// Splits a mini-block result into its chunks and decodes each with its own count; gives the values'
// raw bytes, `width` bytes each.
std::vector<uint8_t> decode_chunk_bytes(const MiniBlockCompressed& c,
                                        const MiniBlockDecompressor& d, uint64_t width) {
  std::vector<uint8_t> out;
  // One read position per buffer: a chunk has a piece in every buffer, and the pieces of
  // successive chunks lie back to back.
  std::vector<uint64_t> offsets(c.data.size(), 0);
  uint64_t done = 0;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    const auto& ch = c.chunks[i];
    // The last chunk's logarithm may be 0 whatever it holds, so its count is what remains of the
    // total: 2,500 values in chunks of 1,024 leave 452.
    const uint64_t count = i + 1 == c.chunks.size() ? c.num_values - done
                                                    : uint64_t{1} << ch.log_num_values;
    std::vector<TorvoBuffer> parts;
    for (size_t b = 0; b < c.data.size(); ++b) {
      parts.push_back(*c.data[b].slice_bytes(offsets[b], ch.buffer_sizes[b]));
      offsets[b] += ch.buffer_sizes[b];
    }
    auto block = d.decompress(std::move(parts), count);
    EXPECT_TRUE(block.has_value()) << block.error().to_string();
    if (!block) return out;
    const auto& data = block->as_fixed_width()->data;
    // A decoder may hand back more bytes than the count needs; only the first count * width bytes
    // are kept and compared.
    EXPECT_GE(data.size(), count * width);
    out.insert(out.end(), data.data(), data.data() + count * width);
    done += count;
  }
  EXPECT_EQ(done, c.num_values);
  // Every byte of every buffer must belong to some chunk, so bytes left over at the end, which
  // decoding alone would not notice, fail here.
  for (size_t b = 0; b < c.data.size(); ++b) EXPECT_EQ(offsets[b], c.data[b].size());
  return out;
}

// Copies the bytes into a vector of T, which gives them T's alignment; T must be trivially
// copyable. The copy is skipped for an empty result, whose data pointers may be null.
template <class T>
std::vector<T> decode_chunks(const MiniBlockCompressed& c, const MiniBlockDecompressor& d) {
  auto raw = decode_chunk_bytes(c, d, sizeof(T));
  std::vector<T> out(raw.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

// ---- value codec -----------------------------------------------------------------------------

TEST(ValueCodec, MiniBlockChunkSizingByWidth) {
  struct Case {
    uint64_t bits, count, log;
  };
  // At 24 bits the start is 2 values in 6 bytes; ten doublings give 2,048 values in 6,144 bytes,
  // and one more would pass the budget. Narrow widths stop at the limit of 4,096 values instead.
  // At 32,736 bits a value is 4,092 bytes, so two take 8,184 and just fit.
  for (auto c : {Case{1, 4096, 12}, Case{8, 4096, 12}, Case{12, 2048, 11}, Case{16, 2048, 11},
                 Case{24, 2048, 11}, Case{32, 1024, 10}, Case{64, 512, 9}, Case{96, 512, 9},
                 Case{128, 256, 8}, Case{32736, 2, 1}}) {
    auto s = miniblock_sizing(c.bits);
    ASSERT_TRUE(s) << c.bits;
    EXPECT_EQ(s->values_per_chunk, c.count) << c.bits;
    EXPECT_EQ(s->log_values, c.log) << c.bits;
  }
  // Two values of 4,093 bytes take 8,186, which equals kMaxMiniblockBytes; the limit is exclusive,
  // so there is no sizing.
  EXPECT_FALSE(miniblock_sizing(4093 * 8));
}

TEST(ValueCodec, MiniBlockChunksOfPlainValues) {
  struct Case {
    uint64_t bits, n;
    std::vector<uint32_t> sizes;
    std::vector<int> logs;
  };
  // 10,000 values of 4 bytes fill nine chunks of 1,024 and leave 784, which take 3,136 bytes. The
  // 2,048-value case below ends on a full chunk, and this encoder then writes its real logarithm,
  // 10, where the other codecs write 0. The 5,000 single bits split into 4,096 (512 bytes) and 904
  // (113 bytes).
  std::vector<uint32_t> nine(9, 4096);
  nine.push_back(3136);
  std::vector<int> nine_logs(9, 10);
  nine_logs.push_back(0);
  for (const auto& c : std::vector<Case>{{32, 10000, nine, nine_logs},
                                         {32, 2048, {4096, 4096}, {10, 10}},
                                         {1, 5000, {512, 113}, {12, 0}},
                                         {32, 0, {}, {}}}) {
    const uint64_t nbytes = (c.n * c.bits + 7) / 8;
    DataBlock block(FixedWidthDataBlock{TorvoBuffer::from_vec(std::vector<uint8_t>(nbytes, 1)),
                                        c.bits, c.n, BlockInfo()});
    auto r = ValueEncoder().compress_miniblock(std::move(block));
    ASSERT_TRUE(r);
    EXPECT_EQ(sizes_of(r->first, 0), c.sizes) << c.n;
    EXPECT_EQ(logs_of(r->first), c.logs) << c.n;
    EXPECT_EQ(r->second.flat().bits_per_value(), c.bits);
  }
}

TEST(ValueCodec, MiniBlockRefusesVariableWidth) {
  auto r = ValueEncoder().compress_miniblock(testing::variable_width({0, 1}, "a"));
  EXPECT_TORVO_ERROR(r, TorvoErrorKind::kInvalidInput,
                     "Cannot compress a data block of type VariableWidth with ValueEncoder");
}

// Builds lists of `dimension` items over one flat run of items. Validity has one bit per item, not
// per list, lowest bit first, and runs on across list borders without padding.
DataBlock nullable_fsl(std::vector<uint32_t> items, std::vector<uint8_t> validity,
                       uint64_t dimension) {
  auto inner = std::make_unique<DataBlock>(fixed_width(items));
  auto nullable = std::make_unique<DataBlock>(
      NullableDataBlock{std::move(inner), TorvoBuffer::from_vec(std::move(validity)), BlockInfo()});
  return DataBlock(FixedSizeListBlock{std::move(nullable), dimension});
}

TEST(ValueCodec, PerValueNullableListInterleavesValidity) {
  // Two lists of three items; validity 101 and 011.
  auto block = nullable_fsl({1, 2, 3, 4, 5, 6}, {0b011101}, 3);
  auto r = ValueEncoder().compress_per_value(std::move(block));
  ASSERT_TRUE(r);
  const auto& fw = std::get<FixedWidthDataBlock>(r->first);
  // Three validity bits are rounded up to one byte, and three 32-bit items add 96 bits, so a list
  // takes 104 bits. The second list's validity starts at bit 3 of the source and is shifted down
  // to bit 0 of its own byte.
  EXPECT_EQ(fw.bits_per_value, 104u);
  EXPECT_EQ(fw.num_values, 2u);
  // Byte-aligned ranges copy the whole source byte; readers ignore the bits past the items.
  std::vector<uint8_t> expected = {0b011101, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
                                   0b011, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0};
  EXPECT_EQ(bytes(fw.data), expected);
  const auto& desc = r->second.fixed_size_list();
  EXPECT_EQ(desc.items_per_value(), 3u);
  EXPECT_TRUE(desc.has_validity());
  EXPECT_EQ(desc.values().flat().bits_per_value(), 32u);

  // The decoder is built from the description alone, so this also proves that the description
  // holds the dimension, the item width and the presence of validity.
  auto d = ValueDecompressor::from_fsl(desc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bits_per_value(), 104u);
  auto back = d->decompress(FixedWidthDataBlock(fw), 2);
  ASSERT_TRUE(back);
  const auto* list = back->as_fixed_size_list();
  ASSERT_NE(list, nullptr);
  const auto* nullable = list->child->as_nullable();
  ASSERT_NE(nullable, nullptr);
  // Six items use six bits; the mask drops the two above them, which carry no meaning.
  EXPECT_EQ(nullable->nulls.data()[0] & 0x3f, 0b011101);
  EXPECT_EQ(values_of<uint32_t>(nullable->data->as_fixed_width()->data),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(ValueCodec, PerValueListsWithoutNullsShareTheItems) {
  auto inner = std::make_unique<DataBlock>(fixed_width<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  auto mid = std::make_unique<DataBlock>(FixedSizeListBlock{std::move(inner), 3});
  DataBlock outer(FixedSizeListBlock{std::move(mid), 2});
  auto r = ValueEncoder().compress_per_value(std::move(outer));
  ASSERT_TRUE(r);
  const auto& fw = std::get<FixedWidthDataBlock>(r->first);
  // A row is one outer list: 2 inner lists of 3 one-byte items are 6 bytes, or 48 bits. With no
  // validity in the way, 12 items make exactly 2 rows.
  EXPECT_EQ(fw.bits_per_value, 48u);
  EXPECT_EQ(fw.num_values, 2u);
  auto d = ValueDecompressor::from_fsl(r->second.fixed_size_list());
  ASSERT_TRUE(d);
  auto back = d->decompress(FixedWidthDataBlock(fw), 2);
  ASSERT_TRUE(back);
  const auto* inner_list = back->as_fixed_size_list()->child->as_fixed_size_list();
  ASSERT_NE(inner_list, nullptr);
  EXPECT_EQ(inner_list->dimension, 3u);
  EXPECT_EQ(values_of<uint8_t>(inner_list->child->as_fixed_width()->data).size(), 12u);
}

TEST(ValueCodec, MiniBlockNullableListRoundTrip) {
  const uint64_t n = 1100;
  std::vector<uint32_t> items(n * 3);
  std::iota(items.begin(), items.end(), 0u);
  std::vector<uint8_t> validity((n * 3 + 7) / 8);
  // The multiplier is odd, so the byte pattern repeats only after 256 bytes. Chunk 1 starts 192
  // bytes in, so validity taken from the wrong chunk would not match.
  for (size_t i = 0; i < validity.size(); ++i) validity[i] = static_cast<uint8_t>(i * 37 + 11);
  auto r = ValueEncoder().compress_miniblock(nullable_fsl(items, validity, 3));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.data.size(), 2u);
  // 512 lists hold 1,536 items: 192 bytes of validity and 6,144 bytes of values. Twice as many
  // lists would need 12,288 bytes for the values alone. The last 76 lists have 228 items, so 29
  // bytes of validity after rounding up, and 912 bytes of values.
  EXPECT_EQ(logs_of(r->first), (std::vector<int>{9, 9, 0}));
  EXPECT_EQ(sizes_of(r->first, 0), (std::vector<uint32_t>{192, 192, 29}));
  EXPECT_EQ(sizes_of(r->first, 1), (std::vector<uint32_t>{6144, 6144, 912}));
  auto d = ValueDecompressor::from_fsl(r->second.fixed_size_list());
  ASSERT_TRUE(d);
  // Chunk 1 covers items 1536.. : its validity must be the source bits re-based.
  auto chunk = d->decompress(std::vector<TorvoBuffer>{*r->first.data[0].slice_bytes(192, 192),
                                                      *r->first.data[1].slice_bytes(6144, 6144)},
                             512);
  ASSERT_TRUE(chunk);
  const auto* nullable = chunk->as_fixed_size_list()->child->as_nullable();
  for (uint64_t i = 0; i < 512 * 3; ++i) {
    const uint64_t src = 1536 + i;
    ASSERT_EQ((nullable->nulls.data()[i / 8] >> (i % 8)) & 1, (validity[src / 8] >> (src % 8)) & 1);
  }
  EXPECT_EQ(values_of<uint32_t>(nullable->data->as_fixed_width()->data)[0], 1536u);
}

TEST(ValueCodec, ConstantDecompressorGivesConstantOrAllNull) {
  ConstantDecompressor with(buffer_of<uint32_t>({7}));
  EXPECT_EQ(with.bits_per_value(), 32u);
  // The buffer is empty because the value comes from the constructor; its 4 bytes also give the
  // width of 32 bits. Without a value the width is 0 and the result is an all-null block.
  auto c = with.decompress(TorvoBuffer(), 5);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->as_constant()->num_values, 5u);
  ConstantDecompressor without(std::nullopt);
  EXPECT_EQ(without.bits_per_value(), 0u);
  EXPECT_EQ(without.decompress(TorvoBuffer(), 4)->as_all_null()->num_values, 4u);
}

TEST(ValueCodec, DamagedDescriptionsAndShortDataAreErrors) {
  pb21::FixedSizeList no_values;
  no_values.set_items_per_value(3);
  EXPECT_FALSE(ValueDecompressor::from_fsl(no_values));
  // items_per_value is left unset here and reads as 0; a list of no items is refused even though
  // its item encoding is present.
  pb21::FixedSizeList zero_dim;
  *zero_dim.mutable_values() = flat_encoding(32);
  EXPECT_FALSE(ValueDecompressor::from_fsl(zero_dim));
  auto flat = ValueDecompressor::from_flat(flat_encoding(32).flat());
  // One stored value cannot satisfy a count of 2, in the mini-block form here or in the block form
  // two lines down; the call between them has no buffer at all.
  EXPECT_FALSE(flat.decompress(std::vector<TorvoBuffer>{buffer_of<uint32_t>({1})}, 2));
  EXPECT_FALSE(flat.decompress(std::vector<TorvoBuffer>{}, 1));
  EXPECT_FALSE(flat.decompress(buffer_of<uint32_t>({1}), 2));
  // A stored width so large that the values' bit count passes 2^64: it wraps to a few bits (0
  // for 2 values of 2^63 bits), which no buffer is then too short for.
  const uint64_t kHuge[][2] = {{uint64_t{1} << 63, 2}, {uint64_t{1} << 62, 4},
                               {(uint64_t{1} << 61) + 1, 8}, {~uint64_t{0}, 1}};
  // The third pair comes to 2^64 + 8 bits, which wraps to 8 bits, a single byte. The last does not
  // wrap when multiplied, but adding 7 to 2^64 - 1 to round up to bytes would. Each pair goes
  // through the block, mini-block and per-value forms.
  for (const auto& [bits, n] : kHuge) {
    SCOPED_TRACE(fmt::format("{} values of {} bits", n, bits));
    auto wide = ValueDecompressor::from_flat(flat_encoding(bits).flat());
    EXPECT_FALSE(wide.decompress(buffer_of<uint32_t>({1, 2}), n));
    EXPECT_FALSE(wide.decompress(std::vector<TorvoBuffer>{buffer_of<uint32_t>({1, 2})}, n));
    EXPECT_FALSE(wide.decompress(
        FixedWidthDataBlock{buffer_of<uint32_t>({1, 2}), bits, n, BlockInfo()}, n));
  }
}

// ---- run-length encoding ---------------------------------------------------------------------

struct RleCase {
  std::string name;
  uint64_t bits;
  std::vector<uint64_t> values;
  // Expected bytes per chunk, one entry for each chunk: value_sizes for the buffer of run values,
  // length_sizes for the buffer of one-byte run lengths.
  std::vector<uint32_t> value_sizes, length_sizes;
  std::vector<int> logs;
};

// Stores the low bits / 8 bytes of each number, which relies on a little-endian machine. The width
// must be a multiple of 8 and at most 64, and higher bytes are dropped.
DataBlock block_of_width(uint64_t bits, const std::vector<uint64_t>& values) {
  std::vector<uint8_t> raw(values.size() * bits / 8);
  for (size_t i = 0; i < values.size(); ++i) std::memcpy(&raw[i * bits / 8], &values[i], bits / 8);
  return DataBlock(FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(raw)), bits, values.size(),
                                       BlockInfo()});
}

// Reverses block_of_width; the numbers start at zero, so the bytes above the stored width stay
// zero.
std::vector<uint64_t> widen(const TorvoBuffer& buf, uint64_t bits) {
  std::vector<uint64_t> out(buf.size() / (bits / 8));
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], buf.data() + i * bits / 8, bits / 8);
  return out;
}

TEST(Rle, ChunkingMatchesTheBudgetAndCheckpoints) {
  std::vector<uint64_t> distinct64(4096), cycle8(5000), threes(4096);
  for (size_t i = 0; i < 4096; ++i) distinct64[i] = i, threes[i] = i / 3;
  for (size_t i = 0; i < 5000; ++i) cycle8[i] = i % 256;
  // 512 distinct u64 values need 4,096 value bytes and 512 length bytes. A chunk of 1,024 would
  // need 9,216 in all, above the chunk budget, so 4,096 values make eight chunks.
  std::vector<uint32_t> eight_v(8, 4096), eight_l(8, 512);
  std::vector<int> eight_logs(7, 9);
  eight_logs.push_back(0);
  // A run length is at most 255, so 4,096 equal values take 17 entries and the remaining 904 take
  // 4. Cycling bytes never repeat side by side: 2,048 values cost 4,096 bytes, while 4,096 would
  // cost 8,192 and miss the budget by 6. In the runs of three, value 682 lies across position
  // 2,048 and is written in both chunks, which makes 683 + 684 entries for 1,366 runs.
  std::vector<RleCase> cases = {
      {"600 equal bytes", 8, std::vector<uint64_t>(600, 7), {3}, {3}, {0}},
      {"5000 equal u32", 32, std::vector<uint64_t>(5000, 9), {68, 16}, {17, 4}, {12, 0}},
      {"4196 equal u16", 16, std::vector<uint64_t>(4196, 3), {34, 2}, {17, 1}, {12, 0}},
      {"single u32", 32, {5}, {4}, {1}, {0}},
      {"4096 distinct u64", 64, distinct64, eight_v, eight_l, eight_logs},
      {"5000 cycling bytes", 8, cycle8, {2048, 2952}, {2048, 2952}, {11, 0}},
      {"u64 runs of three", 64, threes, {5464, 684 * 8}, {683, 684}, {11, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RleEncoder().compress(block_of_width(c.bits, c.values));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(sizes_of(r->first, 0), c.value_sizes);
    EXPECT_EQ(sizes_of(r->first, 1), c.length_sizes);
    EXPECT_EQ(logs_of(r->first), c.logs);
    RleDecompressor d(c.bits);
    // Each chunk decodes with its own count; the block form decodes whole.
    const DataBlock original = block_of_width(c.bits, c.values);
    EXPECT_EQ(decode_chunk_bytes(r->first, d, c.bits / 8),
              bytes(original.as_fixed_width()->data));
    auto block = RleEncoder().compress_block(original.clone());
    ASSERT_TRUE(block);
    auto whole = d.decompress(*block, c.values.size());
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(widen(whole->as_fixed_width()->data, c.bits), c.values);
  }
}

TEST(Rle, WorkedByteLayouts) {
  auto r = RleEncoder().compress(block_of_width(8, std::vector<uint64_t>(600, 7)));
  ASSERT_TRUE(r);
  EXPECT_EQ(bytes(r->first.data[0]), (std::vector<uint8_t>{7, 7, 7}));
  // The run of 600 is split as 255 + 255 + 90, and its value is repeated for each part.
  EXPECT_EQ(bytes(r->first.data[1]), (std::vector<uint8_t>{0xFF, 0xFF, 0x5A}));
  EXPECT_EQ(r->second.rle().values().flat().bits_per_value(), 8u);
  EXPECT_EQ(r->second.rle().run_lengths().flat().bits_per_value(), 8u);

  auto one = RleEncoder().compress(block_of_width(32, {5}));
  ASSERT_TRUE(one);
  EXPECT_EQ(bytes(one->first.data[0]), (std::vector<uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(bytes(one->first.data[1]), (std::vector<uint8_t>{1}));

  auto block = RleEncoder().compress_block(block_of_width(16, {1, 1, 2}));
  ASSERT_TRUE(block);
  // The block form starts with the size of the values as 8 little-endian bytes, here 4. Then come
  // the values 1 and 2 as u16, and last the run lengths 2 and 1.
  EXPECT_EQ(bytes(*block),
            (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 2, 1}));

  auto empty = RleEncoder().compress(block_of_width(32, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.data.empty());
  EXPECT_TRUE(empty->first.chunks.empty());
  // An empty page has no buffers and no chunks but still gets its description.
  EXPECT_TRUE(empty->second.has_rle());
}

TEST(Rle, DecodeErrors) {
  auto u8 = [](std::vector<uint8_t> v) { return TorvoBuffer::from_vec(std::move(v)); };
  struct Case {
    uint64_t bits;
    std::vector<TorvoBuffer> buffers;
    uint64_t n;
    std::string message;
  };
  // The zero-length case asks for 4 values: the first run gives 3, so the decoder has to go on and
  // meets the zero. In the last case the count is far larger than the 3 values that the runs give,
  // and the message reports both numbers.
  std::vector<Case> cases = {
      {32, {u8({1})}, 5, "RLE decompressor expects exactly 2 buffers, got 1"},
      {16, {u8({1, 2, 3}), u8({1})}, 1,
       "Invalid buffer sizes for RLE u16 decoding: values 3 bytes (not divisible by 2), lengths "
       "1 bytes"},
      {32, {u8(std::vector<uint8_t>(8, 1)), u8({1, 1, 1})}, 1,
       "Inconsistent RLE buffers: 2 runs but 3 length entries"},
      {8, {u8({1, 2}), u8({1, 1, 1})}, 1, "Inconsistent RLE buffers: 2 runs but 3 length entries"},
      {8, {u8({}), u8({1})}, 5, "Empty buffers but expected 5 values"},
      {8, {u8({1, 2}), u8({3, 0})}, 4, "RLE decoding encountered a zero run length"},
      {8, {u8({1, 2}), u8({2, 2})}, 5, "RLE decoding produced 4 values, expected 5"},
      {32, {u8({1, 0, 0, 0}), u8({3})}, 1u << 20, "RLE decoding produced 3 values, expected 1048576"},
  };
  for (auto& c : cases) {
    RleDecompressor d(c.bits);
    EXPECT_TORVO_ERROR(d.decompress(std::move(c.buffers), c.n), TorvoErrorKind::kInvalidInput,
                       c.message);
  }
  // The same buffers with a zero run decode well for 3 values, because decoding stops once the
  // count is reached and does not get to the second run.
  RleDecompressor d8(8);
  auto three = d8.decompress(std::vector<TorvoBuffer>{u8({1, 2}), u8({3, 0})}, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(bytes(three->as_fixed_width()->data), (std::vector<uint8_t>{1, 1, 1}));
  // A run that goes past the count is cut: 3 + 3 values are stored, 4 are asked for, and the
  // second run gives one.
  auto four = d8.decompress(std::vector<TorvoBuffer>{u8({1, 2}), u8({3, 3})}, 4);
  EXPECT_EQ(bytes(four->as_fixed_width()->data), (std::vector<uint8_t>{1, 1, 1, 2}));
  EXPECT_EQ(d8.decompress(std::vector<TorvoBuffer>{}, 0)->num_values(), 0u);

  // Block form.
  EXPECT_TORVO_ERROR(d8.decompress(u8(std::vector<uint8_t>(7, 0)), 0),
                     TorvoErrorKind::kInvalidInput, "Insufficient data size: 7");
  // The header reads as 2^64 - 1 value bytes; adding the 8 header bytes to that would wrap to 7,
  // so the size has to be refused without trusting the sum.
  EXPECT_TORVO_ERROR(d8.decompress(u8(std::vector<uint8_t>(8, 0xFF)), 1),
                     TorvoErrorKind::kInvalidInput, "Invalid RLE values buffer size");
  std::vector<uint8_t> ten(12, 0);
  // The header claims 10 value bytes, but only 4 of the 12 bytes follow it.
  ten[0] = 10;
  EXPECT_TORVO_ERROR(d8.decompress(u8(ten), 1), TorvoErrorKind::kInvalidInput,
                     "Insufficient data size: 12");
  // A header of zero with nothing after it is a valid empty block, and the same bytes become an
  // error once a value is expected.
  EXPECT_EQ(d8.decompress(u8(std::vector<uint8_t>(8, 0)), 0)->num_values(), 0u);
  EXPECT_TORVO_ERROR(d8.decompress(u8(std::vector<uint8_t>(8, 0)), 1),
                     TorvoErrorKind::kInvalidInput, "Empty buffers but expected 1 values");
  EXPECT_TORVO_ERROR(RleEncoder().compress(testing::variable_width({0, 1}, "a")),
                     TorvoErrorKind::kInvalidInput,
                     "RLE encoding only supports FixedWidth data blocks");
}

// ---- byte-stream split -----------------------------------------------------------------------

TEST(ByteStreamSplit, ByteLayoutAndChunks) {
  auto enc = ByteStreamSplitEncoder::make(32);
  ASSERT_TRUE(enc);
  auto r = enc->compress(fixed_width<uint32_t>({0xA3A2A1A0, 0xB3B2B1B0}));
  ASSERT_TRUE(r);
  // Each byte names its place: byte k of the first value is 0xAk, with the lowest byte first. The
  // two values' bytes alternate because the chunk holds just two values.
  EXPECT_EQ(bytes(r->first.data[0]),
            (std::vector<uint8_t>{0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2, 0xA3, 0xB3}));
  EXPECT_EQ(r->second.byte_stream_split().values().flat().bits_per_value(), 32u);

  std::vector<float> floats(2500);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i) * 0.37f;
  auto big = enc->compress(fixed_width(floats));
  ASSERT_TRUE(big);
  // 2,500 floats give two chunks of 1,024 and one of 452, which takes 1,808 bytes. Floats can be
  // compared exactly below because the codec only moves bytes.
  EXPECT_EQ(sizes_of(big->first, 0), (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(logs_of(big->first), (std::vector<int>{10, 10, 0}));
  auto dec = ByteStreamSplitDecompressor::make(32);
  EXPECT_EQ(decode_chunks<float>(big->first, *dec), floats);

  auto enc64 = ByteStreamSplitEncoder::make(64);
  auto r64 = enc64->compress(fixed_width(std::vector<double>(1024, 1.5)));
  // 1,024 doubles are exactly two chunks of 512. The second is full but is the last, so its
  // logarithm is 0, and a reader has to take its count from the page total.
  EXPECT_EQ(logs_of(r64->first), (std::vector<int>{9, 0}));
  auto r512 = enc64->compress(fixed_width(std::vector<double>(512, 1.5)));
  EXPECT_EQ(logs_of(r512->first), (std::vector<int>{0}));
  auto none = enc64->compress(fixed_width(std::vector<double>{}));
  EXPECT_TRUE(none->first.data.empty());
  EXPECT_TRUE(none->first.chunks.empty());
}

TEST(ByteStreamSplit, Errors) {
  EXPECT_TORVO_ERROR(ByteStreamSplitEncoder::make(16), TorvoErrorKind::kInvalidInput,
                     "ByteStreamSplit only supports 32-bit (f32) or 64-bit (f64) values");
  EXPECT_TORVO_ERROR(ByteStreamSplitEncoder::make(32)->compress(testing::variable_width({0}, "")),
                     TorvoErrorKind::kInvalidInput,
                     "ByteStreamSplit encoding only supports FixedWidth data blocks");
  auto d = ByteStreamSplitDecompressor::make(32);
  EXPECT_TORVO_ERROR(d->decompress({TorvoBuffer(), TorvoBuffer()}, 1),
                     TorvoErrorKind::kInvalidInput,
                     "ByteStreamSplit decompression expects 1 buffer, but got 2");
  EXPECT_TORVO_ERROR(
      d->decompress({TorvoBuffer::from_vec(std::vector<uint8_t>(10))}, 3),
      TorvoErrorKind::kInvalidInput, "Expected 12 bytes for decompression, but got 10");
  // Two buffers were refused above for a count of 1; for a count of 0 the decoder returns before
  // it looks at them.
  EXPECT_EQ(d->decompress({TorvoBuffer(), TorvoBuffer()}, 0)->num_values(), 0u);
  // Counts whose byte size wraps past 2^64: refused, never taken as the bytes there are.
  auto d64 = ByteStreamSplitDecompressor::make(64);
  EXPECT_TORVO_ERROR(
      d64->decompress({TorvoBuffer::from_vec(std::vector<uint8_t>(16))}, uint64_t{1} << 61),
      TorvoErrorKind::kInvalidInput,
      "Expected 18446744073709551616 bytes for decompression, but got 16");
  for (const uint64_t bits : {32u, 64u}) {
    // The buffer holds 16 bytes. A count of 2^62 wraps to 0 bytes at 4 bytes each, and 2^61 does
    // so at 8 bytes each. A count of 5 is plainly too many, at 20 or 40 bytes.
    for (const uint64_t count : {uint64_t{1} << 61, uint64_t{1} << 62, ~uint64_t{0}, uint64_t{5}}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(count) + " values");
      DataBlock block = fixed_width(std::vector<uint64_t>{1, 2});
      block.as_fixed_width()->bits_per_value = bits;
      block.as_fixed_width()->num_values = count;
      EXPECT_TORVO_ERROR(ByteStreamSplitEncoder::make(bits)->compress(std::move(block)),
                         TorvoErrorKind::kInvalidInput,
                         "ByteStreamSplit input does not match its width");
    }
  }
}

// ---- bit packing -----------------------------------------------------------------------------

DataBlock with_widths(std::vector<uint32_t> values) {
  DataBlock block = fixed_width(values);
  // The inline codec reads its widths from the block's statistics, so they must be computed before
  // the block is handed over.
  EXPECT_TRUE(block.compute_stat());
  return block;
}

TEST(Bitpacking, InlineChunksCarryTheirWidth) {
  std::vector<uint32_t> values(2500);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = i < 1024 ? i % 8 : i < 2048 ? i % 32 : i % 16;  // widths 3, 5, 4
  }
  InlineBitpacking codec(32);
  auto r = codec.compress(with_widths(values));
  ASSERT_TRUE(r);
  // A chunk is a 4-byte width word and 1,024 packed values, or 128 bytes per bit of width: 4 + 3 *
  // 128 = 388 and 4 + 5 * 128 = 644. The last group has only 452 values but is packed at full
  // length, so it takes 4 + 4 * 128 = 516.
  EXPECT_EQ(sizes_of(r->first, 0), (std::vector<uint32_t>{388, 644, 516}));
  EXPECT_EQ(logs_of(r->first), (std::vector<int>{10, 10, 0}));
  EXPECT_EQ(r->first.data[0].data()[0], 3);
  EXPECT_EQ(r->second.inline_bitpacking().uncompressed_bits_per_value(), 32u);
  EXPECT_EQ(decode_chunks<uint32_t>(r->first, codec), values);

  auto two = codec.compress(with_widths(std::vector<uint32_t>(2048, 1)));
  EXPECT_EQ(logs_of(two->first), (std::vector<int>{10, 0}));

  std::vector<uint32_t> thousand(1000);
  for (size_t i = 0; i < thousand.size(); ++i) thousand[i] = static_cast<uint32_t>(i % 31);
  auto block = codec.compress_block(with_widths(thousand));
  ASSERT_TRUE(block);
  // The largest value is 30, so the width is 5 bits: 640 bytes after the width word, with the
  // 1,000 values filled up to 1,024. Decoding must cut the result back to 1,000.
  EXPECT_EQ(block->size(), 4u + 640u);
  auto back = codec.decompress(*block, 1000);
  ASSERT_TRUE(back);
  EXPECT_EQ(values_of<uint32_t>(back->as_fixed_width()->data), thousand);

  auto zeros = codec.compress(with_widths(std::vector<uint32_t>(10, 0)));
  // Zeros have width 0, so the chunk is the width word alone.
  EXPECT_EQ(sizes_of(zeros->first, 0), (std::vector<uint32_t>{4}));
  EXPECT_EQ(decode_chunks<uint32_t>(zeros->first, codec), std::vector<uint32_t>(10, 0));
  EXPECT_TORVO_ERROR(codec.compress(nullable_fsl({1}, {1}, 1).clone()),
                     TorvoErrorKind::kInvalidInput, "type FixedSizeList with BitpackMiniBlockEncoder");
}

TEST(Bitpacking, InlineDamagedChunksAreErrors) {
  InlineBitpacking codec(32);
  // All values are 5, so the width is 3 and the buffer is 4 + 384 = 388 bytes.
  auto ok = codec.compress_block(with_widths(std::vector<uint32_t>(100, 5)));
  ASSERT_TRUE(ok);
  auto raw = bytes(*ok);
  auto mutate = [&](auto f) {
    auto copy = raw;
    f(copy);
    return TorvoBuffer::from_vec(std::move(copy));
  };
  // In turn: a width above the 32 bits of the type, a width of 4 that would need 512 packed bytes
  // where 384 follow, a buffer one byte short, and one too short for the width word. Then come a
  // count above one group of 1,024 and a second buffer.
  EXPECT_FALSE(codec.decompress(mutate([](auto& b) { b[0] = 33; }), 100));
  EXPECT_FALSE(codec.decompress(mutate([](auto& b) { b[0] = 4; }), 100));
  EXPECT_FALSE(codec.decompress(mutate([](auto& b) { b.resize(b.size() - 1); }), 100));
  EXPECT_FALSE(codec.decompress(mutate([](auto& b) { b.resize(2); }), 100));
  EXPECT_FALSE(codec.decompress(*ok, 1025));
  EXPECT_FALSE(codec.decompress(std::vector<TorvoBuffer>{*ok, *ok}, 100));
}

// Packs n random values below 2^width, checks the exact size and decodes them again. The generator
// is seeded with n, so a failure can be repeated. width must be below 64 for the shift, and width
// 0 gives a mask of 0 and so only zeros.
template <class T>
void out_of_line_case(uint64_t n, uint64_t width, uint64_t expected_bytes) {
  std::vector<T> values(n);
  std::mt19937_64 rng(n);
  for (auto& v : values) v = static_cast<T>(rng() & ((uint64_t{1} << width) - 1));
  OutOfLineBitpacking codec(width, sizeof(T) * 8);
  auto buf = codec.compress(fixed_width(values));
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->size(), expected_bytes) << n;
  auto back = codec.decompress(*buf, n);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(values_of<T>(back->as_fixed_width()->data), values) << n;
  // One byte less must be refused, whether the tail is raw or packed. At width 0 the buffer is
  // empty and there is nothing to cut.
  if (buf->size() > 0) {
    EXPECT_FALSE(codec.decompress(*buf->slice_bytes(0, buf->size() - 1), n));
  }
}

TEST(Bitpacking, OutOfLineTailsRawOrPacked) {
  // Two groups take 2 * 640 bytes. The tail of 452 values would take 1,808 bytes raw but 640
  // packed, so 1,920 in all. In the next case the 6 values left over take 12 bytes raw against
  // 1,536 packed, which gives 1,536 + 12.
  out_of_line_case<uint32_t>(2500, 5, 1920);  // packed tail
  out_of_line_case<uint16_t>(1030, 12, 1548);  // raw tail
  // The tail of 128 one-byte values takes 128 bytes either way. With one value more, raw would
  // need 129, so the tail is packed and the total stays 256.
  out_of_line_case<uint8_t>(1152, 1, 256);     // tie: raw
  out_of_line_case<uint8_t>(1153, 1, 256);     // packed
  out_of_line_case<uint64_t>(2048, 17, 2 * 17 * 128);
  // Width 0: every chunk, and a packed tail, is no words at all, for any count.
  out_of_line_case<uint64_t>(3, 0, 0);
  out_of_line_case<uint8_t>(1024, 0, 0);
  out_of_line_case<uint16_t>(2048, 0, 0);
  out_of_line_case<uint32_t>(2500, 0, 0);
  out_of_line_case<uint64_t>(4096, 0, 0);
  // Words where width 0 has none are refused, for whole chunks as for a tail.
  OutOfLineBitpacking zero(0, 32);
  EXPECT_FALSE(zero.decompress(TorvoBuffer::from_typed_vec(std::vector<uint32_t>(1)), 1024));
  EXPECT_FALSE(zero.decompress(TorvoBuffer::from_typed_vec(std::vector<uint32_t>(2)), 2500));
  // At width 0 no buffer bounds the count: a damaged count past what a page holds is refused
  // as an error, never an allocation that ends the process.
  for (const uint64_t n : {(uint64_t{1} << 32) + 1, uint64_t{1} << 36, uint64_t{1} << 63,
                           UINT64_MAX}) {
    // The first two counts lie below kMaxPageValues, which is 2^40, so the limit that refuses them
    // here must be tighter than the one in check_value_count.
    for (const uint64_t bits : {8u, 64u}) {
      auto refused = OutOfLineBitpacking(0, bits).decompress(TorvoBuffer(), n);
      ASSERT_FALSE(refused.has_value()) << n;
      EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput) << n;
      EXPECT_NE(refused.error().to_string().find("Implausible value count"), std::string::npos)
          << refused.error().to_string();
    }
  }
}

}  // namespace
}  // namespace torvo::encoding
