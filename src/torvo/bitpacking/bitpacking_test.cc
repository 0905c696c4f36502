/*
 * Checks pack_block and unpack_block against a second, bit-by-bit statement of the packed layout.
 * The model helpers compute the expected words or values, while the pack and unpack wrappers call
 * the real kernels on prefilled buffers and expect success. Typed tests sweep widths and buffer
 * sizes for the four unsigned element types. The layout and failure tests instead take rows from
 * tables that give the element size as a number, which with_element_type turns back into a type.
 * Random inputs come from fixed seeds, so a failing run can be repeated.
 */
#include "torvo/bitpacking/bitpacking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace torvo::bitpacking {
namespace {

template <class U>
constexpr unsigned kBits = sizeof(U) * 8;
// Lanes times rows is 1024 for each type: 128 lanes of 8 rows for bytes, 16 lanes of 64 rows for
// 64-bit values. A packed block of width w therefore takes kLanes * w words.
template <class U>
constexpr unsigned kLanes = 1024 / kBits<U>;

// Rows go in groups of eight: rows within a group lie 128 positions apart, and ROW_GROUP_ORDER
// gives each group's start in units of 16. For 32-bit values, row 10 of lane 7 is in group 1,
// which starts at 64, so its position is 64 + 2 * 128 + 7 = 327.
size_t position(unsigned row, unsigned lane) {
  return ROW_GROUP_ORDER[row / 8] * 16 + (row % 8) * 128 + lane;
}

template <class U>
U low_mask(unsigned width) {
  // The full width is handled apart because shifting a 32-bit or 64-bit value by its own bit count
  // is undefined. Width 0 gives 0 and width 3 gives 7.
  return width >= kBits<U> ? std::numeric_limits<U>::max() : static_cast<U>((U{1} << width) - 1);
}

// Bit-by-bit statement of the layout: bit b of the value at (row, lane) is bit
// (row * w + b) mod T of the lane's word (row * w + b) / T. Deliberately unlike the kernels,
// which move whole 16-byte vectors with constant shifts.
template <class U>
std::vector<U> model_pack(const std::vector<U>& values, unsigned w) {
  const unsigned t = kBits<U>;
  // Bits are only ever ORed in below, so the words have to start at zero. With w 0 the vector is
  // empty and the bit loop never runs.
  std::vector<U> words(kLanes<U> * w, 0);
  for (unsigned lane = 0; lane < kLanes<U>; ++lane) {
    for (unsigned row = 0; row < t; ++row) {
      for (unsigned b = 0; b < w; ++b) {
        if ((values[position(row, lane)] >> b) & 1) {
          const unsigned bit = row * w + b;
          // Words of the same index sit side by side for all lanes, hence the stride of kLanes.
          // For 32-bit values at width 3, row 10 covers bits 30 to 32: in lane 7, bits 30 and 31
          // go to the top of words[7], and bit 32 goes to bit 0 of words[39].
          words[kLanes<U> * (bit / t) + lane] |= static_cast<U>(U{1} << (bit % t));
        }
      }
    }
  }
  return words;
}

template <class U>
std::vector<U> model_unpack(const std::vector<U>& words, unsigned w) {
  const unsigned t = kBits<U>;
  std::vector<U> values(ELEMS_PER_CHUNK, 0);
  for (unsigned lane = 0; lane < kLanes<U>; ++lane) {
    for (unsigned row = 0; row < t; ++row) {
      for (unsigned b = 0; b < w; ++b) {
        const unsigned bit = row * w + b;
        if ((words[kLanes<U> * (bit / t) + lane] >> (bit % t)) & 1) {
          // The inverse of the step in model_pack. Since b stays below w and the values start at
          // zero, the bits from w upwards remain clear.
          values[position(row, lane)] |= static_cast<U>(U{1} << b);
        }
      }
    }
  }
  return values;
}

// Takes the vector by value, so the caller's block keeps its high bits. The result is what a round
// trip through packing at this width must return.
template <class U>
std::vector<U> masked(std::vector<U> values, unsigned width) {
  for (U& v : values) v &= low_mask<U>(width);
  return values;
}

template <class U>
std::vector<U> random_words(std::mt19937_64& rng, size_t n) {
  std::vector<U> out(n);
  // One 64-bit draw per element, cut to the low bits of U, so the number of draws doesn't depend
  // on the type.
  for (U& v : out) v = static_cast<U>(rng());
  return out;
}

// Packs into a buffer of exactly the block's size (so the sanitizer build catches any access
// past it) that starts out filled with a pattern the kernel must overwrite.
template <class U>
std::vector<U> pack(const std::vector<U>& values, unsigned width) {
  std::vector<U> packed(kLanes<U> * width, static_cast<U>(0xA5A5A5A5A5A5A5A5ULL));
  auto result = pack_block(width, values.data(), values.size(), packed.data(), packed.size());
  // EXPECT rather than ASSERT, as a fatal assertion can't be used in a function that returns a
  // value. The streamed message is evaluated only on failure, so error() isn't called on a result
  // that holds success.
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return packed;
}

// The caller picks the fill, so an output position the kernel left unwritten shows up as that
// pattern.
template <class U>
std::vector<U> unpack(const std::vector<U>& packed, unsigned width, U fill) {
  std::vector<U> values(ELEMS_PER_CHUNK, fill);
  auto result = unpack_block(width, packed.data(), packed.size(), values.data());
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return values;
}

template <class U>
class BitpackingTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t>;
// Binds the type list to the fixture, which must come before the TYPED_TEST definitions. Each of
// those then runs once per type, with the type available as TypeParam.
TYPED_TEST_SUITE(BitpackingTest, ElementTypes);

TYPED_TEST(BitpackingTest, EveryWidthMatchesBitModelAndRoundTrips) {
  using U = TypeParam;
  std::mt19937_64 rng(kBits<U>);
  // Both ends are included: width 0 packs to an empty vector, and the full width leaves nothing to
  // mask.
  for (unsigned w = 0; w <= kBits<U>; ++w) {
    const U top = low_mask<U>(w);
    std::vector<std::pair<const char*, std::vector<U>>> blocks;
    // Full-width random values: the bits above w must be dropped.
    blocks.emplace_back("random", random_words<U>(rng, ELEMS_PER_CHUNK));
    blocks.emplace_back("zeros", std::vector<U>(ELEMS_PER_CHUNK, 0));
    blocks.emplace_back("max", std::vector<U>(ELEMS_PER_CHUNK, top));
    std::vector<U> alternating(ELEMS_PER_CHUNK, 0);
    // Lane counts and row starts are all even, so even positions are exactly the even lanes. Whole
    // lanes of ones thus sit next to lanes of zeros, and a bit carried from an even lane into its
    // odd neighbour becomes visible. Byte kernels need this most, as they shift bytes in 16-bit
    // pairs.
    for (size_t i = 0; i < ELEMS_PER_CHUNK; i += 2) alternating[i] = top;
    blocks.emplace_back("0 and 2^w-1 alternating", std::move(alternating));
    for (const auto& [name, values] : blocks) {
      SCOPED_TRACE(::testing::Message() << "width " << w << ", " << name);
      const std::vector<U> packed = pack(values, w);
      // Fatal, because the round trip below says little once the packed words themselves are
      // wrong.
      ASSERT_EQ(packed, model_pack(values, w));
      // Earlier output contents play no part.
      EXPECT_EQ(unpack(packed, w, U{0}), masked(values, w));
      // Repeated with the opposite fill: a skipped position would keep 0 in one run and all ones
      // in the other, and it can't match the expected value in both.
      EXPECT_EQ(unpack(packed, w, static_cast<U>(~U{0})), masked(values, w));
    }
  }
}

// 1024 values of w bits fill kLanes * w words exactly, so the format has no padding bits. At width
// 3 with 32-bit values, 3072 bits make 96 words.
TYPED_TEST(BitpackingTest, AllOnesFillEveryPackedBit) {
  using U = TypeParam;
  for (unsigned w = 1; w <= kBits<U>; ++w) {
    const std::vector<U> packed = pack(std::vector<U>(ELEMS_PER_CHUNK, low_mask<U>(w)), w);
    EXPECT_EQ(packed, std::vector<U>(packed.size(), static_cast<U>(~U{0}))) << "width " << w;
  }
}

// Covers the direction the round trip doesn't: starting from arbitrary words, unpacking must lose
// nothing, so that repacking restores each bit. Together the two show a one-to-one mapping between
// packed words and blocks of values below 2^w.
TYPED_TEST(BitpackingTest, AnyPackedWordsUnpackBelowWidthAndRepackUnchanged) {
  using U = TypeParam;
  std::mt19937_64 rng(kBits<U> + 1);
  for (unsigned w = 1; w <= kBits<U>; ++w) {
    SCOPED_TRACE(::testing::Message() << "width " << w);
    const std::vector<U> words = random_words<U>(rng, kLanes<U> * w);
    const std::vector<U> values = unpack(words, w, U{0x5A});
    ASSERT_EQ(values, model_unpack(words, w));
    for (U v : values) ASSERT_EQ(v & ~low_mask<U>(w), 0);
    EXPECT_EQ(pack(values, w), words);
  }
}

TYPED_TEST(BitpackingTest, WidthAboveElementBitsFailsFirstAndTouchesNothing) {
  using U = TypeParam;
  // The large widths guard against narrowing to 32 bits before the check: 2^32 + 3 would turn into
  // the valid width 3, and 2^40 into 0.
  const std::vector<uint64_t> widths = {kBits<U> + 1, (uint64_t{1} << 32) + 3, uint64_t{1} << 40,
                                        std::numeric_limits<uint64_t>::max()};
  const std::vector<U> five(5, 1);
  std::vector<U> out(ELEMS_PER_CHUNK, 0x77);
  for (uint64_t w : widths) {
    const std::string want =
        "internal error: entered unreachable code: Unsupported width: " + std::to_string(w);
    // Short buffers too: the width is reported, not the range.
    auto packed = pack_block(w, five.data(), five.size(), out.data(), 0);
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error().kind(), BitpackError::Kind::kUnsupportedWidth);
    EXPECT_EQ(packed.error().message(), want);
    // The packed length of 0 would fail the range check as well, so the message shows which check
    // comes first.
    auto unpacked = unpack_block(w, five.data(), 0, out.data());
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error().message(), want);
  }
  // One output buffer serves all the calls above, so a write by any of them would still be visible
  // here.
  EXPECT_EQ(out, std::vector<U>(ELEMS_PER_CHUNK, 0x77));
}

TYPED_TEST(BitpackingTest, WidthZeroNeedsNoBuffers) {
  using U = TypeParam;
  // The casts are needed because a bare nullptr gives the compiler nothing to deduce U from.
  // Packing returns before it looks at either length.
  EXPECT_TRUE(pack_block(0, static_cast<const U*>(nullptr), 0, static_cast<U*>(nullptr), 0));
  std::vector<U> out(ELEMS_PER_CHUNK + 3, static_cast<U>(~U{0}));
  // Unlike packing, unpacking at width 0 still writes: it must set all 1024 outputs to zero, so
  // the output pointer has to be real.
  ASSERT_TRUE(unpack_block(0, static_cast<const U*>(nullptr), 0, out.data()));
  EXPECT_EQ(std::vector<U>(out.begin(), out.begin() + ELEMS_PER_CHUNK),
            std::vector<U>(ELEMS_PER_CHUNK, 0));
  EXPECT_EQ(out[ELEMS_PER_CHUNK], static_cast<U>(~U{0}));  // nothing past the block
}

TYPED_TEST(BitpackingTest, LongerBuffersKeepWhatLiesPastTheBlock) {
  using U = TypeParam;
  std::mt19937_64 rng(7);
  // Just over half the element's bits, such as 5 for bytes or 33 for 64-bit values, so many fields
  // straddle two words.
  const unsigned w = kBits<U> / 2 + 1;
  const size_t n = kLanes<U> * w;
  std::vector<U> input = random_words<U>(rng, 1500);
  std::vector<U> packed(n + 40, 0x3C);
  ASSERT_TRUE(pack_block(w, input.data(), input.size(), packed.data(), packed.size()));
  // Only the first 1024 of the 1500 input values belong to the block; the rest must have no effect
  // on the packed words.
  const std::vector<U> first(input.begin(), input.begin() + ELEMS_PER_CHUNK);
  EXPECT_EQ(std::vector<U>(packed.begin(), packed.begin() + n), model_pack(first, w));
  EXPECT_EQ(std::vector<U>(packed.begin() + n, packed.end()), std::vector<U>(40, 0x3C));

  // A longer packed count reads the same block; an output longer than 1024 keeps its tail.
  std::vector<U> out(ELEMS_PER_CHUNK + 16, 0x11);
  ASSERT_TRUE(unpack_block(w, packed.data(), packed.size(), out.data()));
  EXPECT_EQ(std::vector<U>(out.begin(), out.begin() + ELEMS_PER_CHUNK), masked(first, w));
  EXPECT_EQ(std::vector<U>(out.begin() + ELEMS_PER_CHUNK, out.end()), std::vector<U>(16, 0x11));
}

// Runs f with a value of the unsigned type of `bits` bits.
template <class F>
void with_element_type(unsigned bits, F&& f) {
  // Only the argument's type matters, not its zero value: callers pass a lambda with a template
  // parameter and read U from it. This lets a plain table of numbers drive templated code.
  switch (bits) {
    case 8:
      return f(uint8_t{});
    case 16:
      return f(uint16_t{});
    case 32:
      return f(uint32_t{});
    case 64:
      return f(uint64_t{});
  }
  FAIL() << "no element type of " << bits << " bits";
}

// Holds a sparse block, listing just the nonzero entries. Entries are 64 bits wide so that one
// table serves all element types, and they are cast down to U when used. At least one word is
// required, since the trace message reads words[0].
struct LayoutExample {
  unsigned bits;
  unsigned width;
  std::vector<std::pair<size_t, uint64_t>> values;  // (position, value); other values 0
  std::vector<std::pair<size_t, uint64_t>> words;   // (packed word, word); other words 0
};

// Checked in both directions: packing the values gives exactly these words, and unpacking
// the words gives the values reduced to the width.
TEST(BitpackingLayoutTest, WorkedExamples) {
  const uint64_t b63 = uint64_t{1} << 63;
  // Each row can be worked out by hand. For {64, 5, {{1023, 31}}}, position 1023 is row 63 of lane
  // 15, whose field starts at bit 315, which is bit 59 of the lane's word 4. The index is 16 * 4 +
  // 15 = 79, and 31 shifted left by 59 is 0xF800000000000000.
  const std::vector<LayoutExample> examples = {
      {8, 1, {{389, 1}}, {{5, 8}}},    // row 3, lane 5
      {8, 3, {{0, 255}}, {{0, 7}}},    // only the low 3 bits are kept
      {16, 1, {{69, 1}}, {{5, 256}}},  // row 8 of lane 5 sits in row group 1 at 64
      {16, 16, {{64, 0xBEEF}, {128, 0x1234}}, {{512, 0xBEEF}, {64, 0x1234}}},
      {32, 3, {{327, 7}, {679, 7}}, {{7, 0xC0000000}, {39, 0x80000001}, {71, 3}}},
      {32, 3, {{327, 7}}, {{7, 0xC0000000}, {39, 1}}},   // row 10 straddles words 0 and 1
      {32, 3, {{679, 7}}, {{39, 0x80000000}, {71, 3}}},  // row 21 straddles words 1 and 2
      {32, 3, {{320, 4}}, {{32, 1}}},
      {32, 3, {{320, 2}}, {{0, 0x80000000}}},
      {64, 1, {{83, 1}}, {{3, uint64_t{1} << 40}}},  // row 40, lane 3
      {64, 3, {{672, 7}}, {{0, b63}, {16, 3}}},
      {64, 3, {{672, 1}}, {{0, b63}}},
      {64, 5, {{1023, 31}}, {{79, 0xF800000000000000}}},  // the block's last five bits
      {64, 27, {{288, uint64_t{1} << 26}}, {{128, 1}}},   // row 18's top bit alone in word 8
      {64, 27, {{288 + 15, uint64_t{1} << 26}}, {{128 + 15, 1}}},
      {64, 32, {{256 + 1, 0xAAAA}, {384 + 1, 0xBBBB}}, {{17, 0x0000BBBB0000AAAA}}},
      {64, 33, {{992 + 5, 2}}, {{256 + 5, 1}}},  // word 16 holds no whole value
      {64, 33, {{16 + 5, 1}}, {{256 + 5, uint64_t{1} << 32}}},
      {64, 33, {{16 + 5, uint64_t{1} << 31}}, {{256 + 5, b63}}},
      {64, 64, {{128, 0x0123456789ABCDEF}}, {{16, 0x0123456789ABCDEF}}},
  };
  for (const LayoutExample& ex : examples) {
    SCOPED_TRACE(::testing::Message()
                 << "T " << ex.bits << ", W " << ex.width << ", word " << ex.words[0].first);
    with_element_type(ex.bits, [&]<class U>(U) {
      std::vector<U> values(ELEMS_PER_CHUNK, 0);
      for (auto [pos, v] : ex.values) values[pos] = static_cast<U>(v);
      std::vector<U> words(kLanes<U> * ex.width, 0);
      for (auto [k, v] : ex.words) words[k] = static_cast<U>(v);
      EXPECT_EQ(pack(values, ex.width), words);
      // Compared with the masked values, as an example may list a value wider than its width, such
      // as 255 at width 3, which comes back as 7.
      EXPECT_EQ(unpack(words, ex.width, U{0x5A}), masked(values, ex.width));
    });
  }
}

TEST(BitpackingLayoutTest, PackedBlockBytesAreLittleEndianWords) {
  std::vector<uint16_t> values(ELEMS_PER_CHUNK, 0);
  values[69] = 1;
  const std::vector<uint16_t> packed = pack(values, 1);
  std::vector<uint8_t> bytes(128);
  // Fatal, since the copy below takes its length from bytes and would otherwise read past a
  // shorter packed vector.
  ASSERT_EQ(packed.size() * sizeof(uint16_t), bytes.size());
  std::memcpy(bytes.data(), packed.data(), bytes.size());
  std::vector<uint8_t> want(128, 0);
  // Position 69 is row 8 of lane 5, so at width 1 it sets bit 8 of word 5. That word takes bytes
  // 10 and 11, and with the low byte first, 256 is stored as 0 then 1.
  want[11] = 1;
  EXPECT_EQ(bytes, want);
}

// At full width each value fills one word, so packing only moves rows about. Bytes have a single
// row group, which starts at 0, so even the order stays the same.
TEST(BitpackingLayoutTest, FullWidthIsARowPermutation) {
  std::vector<uint8_t> bytes(ELEMS_PER_CHUNK);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(pack(bytes, 8), bytes);  // identity for bytes

  std::vector<uint64_t> longs(ELEMS_PER_CHUNK);
  // Each value is its own position, so a packed word tells directly where it was read from.
  for (size_t i = 0; i < longs.size(); ++i) longs[i] = i;
  const std::vector<uint64_t> packed64 = pack(longs, 64);
  // (packed row, first position it holds)
  const std::vector<std::pair<size_t, uint64_t>> rows = {
      {0, 0}, {1, 128}, {8, 64}, {32, 16}, {63, 1008}};
  for (auto [row, start] : rows) {
    for (size_t lane = 0; lane < 16; ++lane) {
      EXPECT_EQ(packed64[16 * row + lane], start + lane) << "packed row " << row;
    }
  }

  std::vector<uint32_t> ints(ELEMS_PER_CHUNK);
  for (size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<uint32_t>(i);
  const std::vector<uint32_t> packed32 = pack(ints, 32);
  std::vector<uint32_t> lane0, want;
  // The stride of 32 is the lane count for 32-bit values, so this collects lane 0 in packed row
  // order.
  for (size_t row = 0; row < 32; ++row) lane0.push_back(packed32[32 * row]);
  // Group starts in packed order; the eight rows of a group follow at steps of 128. The expected
  // lane begins 0, 128, up to 896, then goes on with 64, 192 and so on.
  for (uint32_t group_start : {0, 64, 32, 96}) {
    for (uint32_t place = 0; place < 8; ++place) want.push_back(group_start + 128 * place);
  }
  EXPECT_EQ(lane0, want);
}

// For unpack cases input_len is unused and set to 0, because the packed words are the input and
// unpack_block takes no output length.
struct ShortBufferCase {
  bool unpack;
  unsigned bits;
  unsigned width;
  uint64_t input_len;   // pack's input values
  uint64_t buffer_len;  // pack's output words, unpack's packed words
  std::string want;     // empty: succeeds
};

TEST(BitpackingFailureTest, ShortBuffersFailBeforeWriting) {
  const bool kPack = false, kUnpack = true;
  // The required word count is 1024 * width / bits, so 64-bit values at width 5 need 80 words.
  // Pairs such as 79 and 80 pin the limit from both sides.
  const std::vector<ShortBufferCase> cases = {
      // The input is checked before the output.
      {kPack, 32, 1, 1023, 0, "range 0..1024 out of range for slice of length 1023"},
      {kPack, 8, 8, 0, 1024, "range 0..1024 out of range for slice of length 0"},
      {kPack, 64, 5, 1024, 79, "range 0..80 out of range for slice of length 79"},
      {kPack, 64, 5, 1024, 80, ""},
      {kPack, 32, 3, 1024, 95, "range 0..96 out of range for slice of length 95"},
      {kPack, 32, 3, 1024, 96, ""},
      {kPack, 64, 63, 1024, 1007, "range 0..1008 out of range for slice of length 1007"},
      {kPack, 64, 63, 1024, 1008, ""},
      {kPack, 32, 31, 1024, 991, "range 0..992 out of range for slice of length 991"},
      {kPack, 32, 31, 1024, 992, ""},
      {kPack, 16, 7, 1024, 447, "range 0..448 out of range for slice of length 447"},
      {kPack, 8, 3, 1024, 383, "range 0..384 out of range for slice of length 383"},
      {kUnpack, 32, 1, 0, 31, "range 0..32 out of range for slice of length 31"},
      {kUnpack, 32, 1, 0, 32, ""},
      {kUnpack, 64, 5, 0, 79, "range 0..80 out of range for slice of length 79"},
      {kUnpack, 8, 8, 0, 1023, "range 0..1024 out of range for slice of length 1023"},
      {kUnpack, 16, 16, 0, 0, "range 0..1024 out of range for slice of length 0"},
  };
  for (const ShortBufferCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.unpack ? "unpack" : "pack") << " T " << c.bits << ", W "
                                      << c.width << ", " << c.buffer_len << " words");
    with_element_type(c.bits, [&]<class U>(U) {
      // All bits set, so that a success is visible in every word written.
      const std::vector<U> input(c.unpack ? c.buffer_len : c.input_len, static_cast<U>(~U{0}));
      std::vector<U> output(c.unpack ? ELEMS_PER_CHUNK : c.buffer_len, 0x42);
      // A copy taken before the call, so a failing case can prove that the output was left as it
      // was.
      const std::vector<U> before = output;
      auto result =
          c.unpack ? unpack_block(c.width, input.data(), input.size(), output.data())
                   : pack_block(c.width, input.data(), input.size(), output.data(), output.size());
      if (c.want.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        // All-ones input makes the expected result uniform. Packing fills each word completely
        // whatever the width, hence the mask of c.bits, while unpacking gives values of width
        // ones, such as 1 at width 1.
        EXPECT_EQ(output, std::vector<U>(output.size(), low_mask<U>(c.unpack ? c.width : c.bits)));
        // Leaves only the lambda; the loop goes on with the next case. A failed ASSERT in here
        // does the same.
        return;
      }
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), BitpackError::Kind::kOutOfRange);
      EXPECT_EQ(result.error().message(), c.want);
      EXPECT_EQ(output, before);
    });
  }
}

}  // namespace
}  // namespace torvo::bitpacking
