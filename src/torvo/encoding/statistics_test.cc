/*
 * Checks block statistics from the shared record up to the bit-packing estimate that reads them. A
 * table of small fixed-width blocks is run through compute_stat and compared with hand-worked
 * arrays. Separate tests follow the other block kinds, where a struct needs its children computed
 * first while nullable and list blocks answer through the values they wrap. The estimate is tested
 * both on computed widths and on widths put into the record by hand.
 */
#include "torvo/encoding/statistics.h"

#include <gtest/gtest.h>

#include "torvo/encoding/data_block.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using testing::fixed_width;
using testing::stat_of;
using testing::variable_width;
using U64s = std::vector<uint64_t>;

// The copy is taken while the record is still empty, so the value seen through the first handle
// can only come from sharing.
TEST(BlockInfo, CopiesShareOneRecordAndLaterStoresWin) {
  BlockInfo info;
  EXPECT_TRUE(info.is_empty());
  BlockInfo copy = info;
  copy.set(Stat::kDataSize, make_stat_value({1}));
  copy.set(Stat::kDataSize, make_stat_value({2}));
  ASSERT_TRUE(info.get(Stat::kDataSize).has_value());
  EXPECT_EQ(stat_values(*info.get(Stat::kDataSize))[0], 2u);
  EXPECT_FALSE(info.get(Stat::kRunCount).has_value());
  EXPECT_FALSE(info.is_empty());
}

// make is a plain function pointer, so the lambdas in the table cannot capture. The vectors are
// the complete expected arrays; an empty entropy means a stored array without entries, not a
// missing statistic.
struct FixedCase {
  std::string name;
  DataBlock (*make)();
  U64s bit_width, data_size, max_length, run_count, entropy;
};

// Builds widths that have no matching integer type. The value count is passed apart from the bytes
// because it does not follow from them below 8 bits: four 1-bit values fit in one byte.
DataBlock bytes_block(std::vector<uint8_t> bytes, uint64_t bits, uint64_t n) {
  return DataBlock(
      FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(bytes)), bits, n, BlockInfo()});
}

std::vector<FixedCase> fixed_cases() {
  return {
      {"Empty32", [] { return fixed_width(std::vector<uint32_t>{}); }, {0}, {0}, {4}, {0}, {}},
      {"SmallValues16",
       [] {
         // Three different low bytes give log2(3) = 1.58496 bits, stored as 1584; the high bytes
         // are equal and give 0.
         return fixed_width(std::vector<uint16_t>{1, 2, 4});
       },
       {3},
       {6},
       {2},
       {3},
       {1584, 0}},
      {"Runs8",
       [] {
         return fixed_width(std::vector<uint8_t>{5, 5, 7, 5});
       },
       {3},
       {4},
       {1},
       {3},
       {811}},
      {"One8", [] { return fixed_width(std::vector<uint8_t>{200}); }, {8}, {1}, {1}, {1}, {0}},
      {"ChunksOf1024",
       [] {
         // The two marked values split the zeros into three stretches, which makes 5 runs. Row
         // 1500 lies outside the entropy sample, so its high byte leaves the fourth position at 0.
         std::vector<uint32_t> v(2500, 0);
         v[5] = 0xff;         // first chunk: 8 bits
         v[1500] = 1u << 31;  // second chunk: 32 bits; the third is all zero
         return fixed_width(v);
       },
       {8, 32, 0},
       {10000},
       {4},
       {5},
       {116, 0, 0, 0}},  // 63 zero bytes and one 0xff among the first 64 values
      {"Width24",
       [] {
         // The first two values are equal, yet 3 runs are expected, because 24-bit values are not
         // compared. Bytes split 2 to 1 give 0.918 bits.
         return bytes_block({1, 2, 3, 1, 2, 3, 9, 9, 9}, 24, 3);
       },
       {24},
       {9},
       {3},
       {3},
       {918, 918, 918}},
      {"Bits", [] { return bytes_block({0b1011}, 1, 4); }, {1}, {1}, {0}, {4}, {}},
      {"Width128",
       [] {
         // Runs are compared at this width, but the bit width is not scanned and stays at 128
         // although the values are tiny.
         std::vector<uint8_t> b(48, 0);
         b[16] = 1;  // second value differs from the first and third
         return bytes_block(b, 128, 3);
       },
       {128},
       {48},
       {16},
       {3},
       {918, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
}

class FixedWidthStats : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedWidthStats, ComputedOnce) {
  const FixedCase& c = GetParam();
  DataBlock block = c.make();
  ASSERT_OK(block.compute_stat());
  EXPECT_EQ(stat_of(block, Stat::kBitWidth), c.bit_width);
  EXPECT_EQ(stat_of(block, Stat::kDataSize), c.data_size);
  EXPECT_EQ(stat_of(block, Stat::kMaxLength), c.max_length);
  EXPECT_EQ(stat_of(block, Stat::kRunCount), c.run_count);
  EXPECT_EQ(stat_of(block, Stat::kBytePositionEntropy), c.entropy);
  for (Stat never : {Stat::kCardinality, Stat::kFixedSize, Stat::kNullCount}) {
    EXPECT_FALSE(block.get_stat(never).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FixedWidthStats, ::testing::ValuesIn(fixed_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(FixedWidthStats, EntropyOfTheFirstSixtyFourValues) {
  std::vector<uint8_t> distinct(100);
  // The first 64 values differ, giving 6 bits. The remaining 36 repeat earlier ones and would
  // lower the figure if they were sampled.
  for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<uint8_t>(i % 64);
  DataBlock all_different = fixed_width(distinct);
  ASSERT_OK(all_different.compute_stat());
  EXPECT_EQ(stat_of(all_different, Stat::kBytePositionEntropy), U64s{6000});
  std::vector<uint8_t> halves(64);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = i % 2 ? 7 : 9;
  DataBlock two = fixed_width(halves);
  ASSERT_OK(two.compute_stat());
  EXPECT_EQ(stat_of(two, Stat::kBytePositionEntropy), U64s{1000});
}

// A fixed-width block accepts a second computation; a variable-width block refuses it.
TEST(FixedWidthStats, RecomputingReplaces) {
  DataBlock block = fixed_width(std::vector<uint32_t>{1, 2});
  ASSERT_OK(block.compute_stat());
  ASSERT_OK(block.compute_stat());
  EXPECT_EQ(stat_of(block, Stat::kRunCount), U64s{2});
}

TEST(VariableWidthStats, DataSizeAndMaxLength) {
  // Four 4-byte offsets and 10 data bytes make 26. The gaps are 3, 0 and 7.
  DataBlock block = variable_width({0, 3, 3, 10}, "abcdefghij");
  ASSERT_OK(block.compute_stat());
  EXPECT_EQ(stat_of(block, Stat::kDataSize), U64s{26});
  EXPECT_EQ(stat_of(block, Stat::kMaxLength), U64s{7});
  EXPECT_TORVO_ERROR(block.compute_stat(), TorvoErrorKind::kInternal,
                     "compute_stat should only be called once during DataBlock construction");
  // One offset delimits no value, so the longest length is 0 and not an error.
  DataBlock single = variable_width({0}, "");
  ASSERT_OK(single.compute_stat());
  EXPECT_EQ(stat_of(single, Stat::kMaxLength), U64s{0});
  // Neither 2 nor 3 bytes divide into 32-bit offsets, so the typed view fails.
  DataBlock uneven(VariableWidthBlock{TorvoBuffer::from_vec({1, 2}),
                                      TorvoBuffer::from_vec({0, 0, 0}), 32, 1, BlockInfo()});
  EXPECT_TORVO_ERROR(uneven.compute_stat(), TorvoErrorKind::kInternal, "evenly divisible");
}

// The children are computed before they are moved in, since the struct reads their results.
// Lengths are 4 + 10 + 0 for the all-null child; bytes are 8 for the integers, then 12 of text and
// 12 of offsets.
TEST(StructStats, SumOfChildren) {
  DataBlock fixed = fixed_width(std::vector<uint32_t>{1, 2});
  ASSERT_OK(fixed.compute_stat());
  DataBlock strings = variable_width({0, 10, 12}, "0123456789ab");
  ASSERT_OK(strings.compute_stat());
  StructDataBlock s;
  s.children.push_back(std::move(fixed));
  s.children.push_back(std::move(strings));
  s.children.push_back(DataBlock(AllNullDataBlock{2}));
  DataBlock block(std::move(s));
  ASSERT_OK(block.compute_stat());
  EXPECT_EQ(stat_of(block, Stat::kMaxLength), U64s{14});
  EXPECT_EQ(stat_of(block, Stat::kDataSize), U64s{8 + 12 + 12});
}

TEST(BlockLevelStats, NullableAndFixedSizeListAnswerThroughTheirValues) {
  DataBlock values = fixed_width(std::vector<uint64_t>{1, 2, 3, 4, 5, 6});
  DataBlock nullable(NullableDataBlock{std::make_unique<DataBlock>(std::move(values)),
                                       TorvoBuffer::from_vec({0x3f}), BlockInfo()});
  ASSERT_OK(nullable.compute_stat());
  EXPECT_EQ(stat_of(nullable, Stat::kMaxLength), U64s{8});
  EXPECT_TRUE(nullable.as_nullable()->block_info.is_empty());
  // The list itself is not computed: its answer is derived on request from the 8-byte items
  // computed through the nullable block.
  DataBlock list(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(nullable)), 3});
  EXPECT_EQ(stat_of(list, Stat::kMaxLength), U64s{24});
  EXPECT_FALSE(list.get_stat(Stat::kDataSize).has_value());
  EXPECT_FALSE(DataBlock(AllNullDataBlock{3}).get_stat(Stat::kDataSize).has_value());
  ASSERT_OK_AND_ASSIGN(uint64_t run_count,
                       list.as_fixed_size_list()->child->single_stat_value(Stat::kRunCount));
  EXPECT_EQ(run_count, 6u);
  EXPECT_TORVO_ERROR(list.single_stat_value(Stat::kRunCount), TorvoErrorKind::kInternal,
                     "RunCount is not available");
}

TEST(InlineBitpackedEstimate, CountsOneWordPerChunkPlusPackedBits) {
  DataBlock narrow = fixed_width(std::vector<uint32_t>(2048, 0));
  auto* fw = narrow.as_fixed_width();
  // Widths set by hand stand for two chunks: 3 * 32 + 1 = 97 and 5 * 32 + 1 = 161 words, together
  // 258 words of 4 bytes.
  fw->block_info.set(Stat::kBitWidth, make_stat_value({3, 5}));
  EXPECT_EQ(fw->estimate_inline_bitpacked_size(), std::optional<uint64_t>(1032));
  DataBlock full = fixed_width(std::vector<uint32_t>(1024, 0xffffffff));
  // Full-width values need 1,025 words, 4,100 bytes against 4,096 plain, so packing is not
  // offered.
  ASSERT_OK(full.compute_stat());
  EXPECT_EQ(full.as_fixed_width()->estimate_inline_bitpacked_size(), std::nullopt);
  DataBlock wide = bytes_block(std::vector<uint8_t>(32, 0), 128, 2);
  ASSERT_OK(wide.compute_stat());
  EXPECT_EQ(wide.as_fixed_width()->estimate_inline_bitpacked_size(), std::nullopt);
  DataBlock empty = fixed_width(std::vector<uint16_t>{});
  ASSERT_OK(empty.compute_stat());
  EXPECT_EQ(empty.as_fixed_width()->estimate_inline_bitpacked_size(), std::nullopt);
  DataBlock small = fixed_width(std::vector<uint64_t>(3000, 1));
  ASSERT_OK(small.compute_stat());
  // Three chunks of width 1: 3 x (1024 / 64 + 1) words of 8 bytes.
  EXPECT_EQ(small.as_fixed_width()->estimate_inline_bitpacked_size(), std::optional<uint64_t>(408));
}

}  // namespace
}  // namespace torvo::encoding
