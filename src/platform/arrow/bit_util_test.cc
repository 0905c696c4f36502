/*
 * Checks the bitmap helpers and BooleanBufferBuilder against slow references that look at one bit
 * at a time. The bitmap tests fill 64-byte buffers from fixed seeds, so a failure repeats, then
 * sweep offsets and lengths over 512 bits. Tests that write into a bitmap also compare the bits
 * outside the target range with their earlier values, because a helper working on whole bytes or
 * words could spill over the edges.
 */
#include "platform/arrow/bit_util.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace arrow {
namespace {

using Bits = std::vector<uint8_t>;

Bits random_bits(std::mt19937& rng, size_t bytes) {
  Bits out(bytes);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

bool bit(const Bits& b, int64_t i) { return bit_util::get_bit(b.data(), i); }

// Offsets and lengths that cross byte and word boundaries in every way.
const int64_t kOffsets[] = {0, 1, 7, 8, 9, 63, 64, 65, 100};
// The largest offset plus the largest length, 100 + 300 = 400 bits, has to stay within the 512
// bits of a test buffer. Larger entries need larger buffers.
const int64_t kLengths[] = {0, 1, 5, 8, 63, 64, 65, 130, 300};

TEST(BitUtilTest, CountSetBitsMatchesBitByBit) {
  std::mt19937 rng(1);
  const Bits b = random_bits(rng, 64);
  for (int64_t off : kOffsets) {
    for (int64_t len : kLengths) {
      int64_t want = 0;
      // A bool adds 0 or 1, so the sum is the number of set bits in [off, off + len).
      for (int64_t i = 0; i < len; ++i) want += bit(b, off + i);
      EXPECT_EQ(bit_util::count_set_bits(b.data(), off, len), want) << off << "+" << len;
    }
  }
}

TEST(BitUtilTest, BinaryOpsAtUnalignedOffsetsKeepNeighbouringBits) {
  std::mt19937 rng(2);
  const Bits a = random_bits(rng, 64), b = random_bits(rng, 64), dst0 = random_bits(rng, 64);
  // The lambdas capture nothing, so they convert to plain function pointers and can sit beside the
  // functions they check.
  const struct {
    const char* name;
    void (*op)(const uint8_t*, int64_t, const uint8_t*, int64_t, int64_t, uint8_t*, int64_t);
    bool (*ref)(bool, bool);
  } kOps[] = {
      {"and", bit_util::bitmap_and, [](bool x, bool y) { return x && y; }},
      {"or", bit_util::bitmap_or, [](bool x, bool y) { return x || y; }},
      {"xor", bit_util::bitmap_xor, [](bool x, bool y) { return x != y; }},
      {"and_not", bit_util::bitmap_and_not, [](bool x, bool y) { return x && !y; }},
  };
  for (const auto& op : kOps) {
    for (int64_t ao : {0, 3, 64}) {
      for (int64_t bo : {0, 5, 9}) {
        for (int64_t oo : {0, 1, 13}) {
          for (int64_t len : kLengths) {
            // Starting again from dst0 gives known values for the bits that the operation must
            // leave alone.
            Bits out = dst0;
            op.op(a.data(), ao, b.data(), bo, len, out.data(), oo);
            for (int64_t i = 0; i < 64 * 8; ++i) {
              // With oo = 13 and len = 5, bits 13 to 17 hold results, and output bit 15 comes from
              // bits ao + 2 and bo + 2.
              const bool inside = i >= oo && i < oo + len;
              const bool want =
                  inside ? op.ref(bit(a, ao + i - oo), bit(b, bo + i - oo)) : bit(dst0, i);
              ASSERT_EQ(bit(out, i), want) << op.name << " " << ao << "/" << bo << "/" << oo
                                           << " len " << len << " bit " << i;
            }
          }
        }
      }
    }
  }
}

TEST(BitUtilTest, CopyInvertSetAndCompareAtAnyOffset) {
  std::mt19937 rng(3);
  const Bits src = random_bits(rng, 64), dst0 = random_bits(rng, 64);
  for (int64_t so : kOffsets) {
    for (int64_t dof : {0, 3, 8, 61}) {
      for (int64_t len : kLengths) {
        Bits copy = dst0, inv = dst0, set = dst0;
        bit_util::copy_bitmap(src.data(), so, len, copy.data(), dof);
        bit_util::invert_bitmap(src.data(), so, len, inv.data(), dof);
        bit_util::set_bits_to(set.data(), dof, len, true);
        for (int64_t i = 0; i < 64 * 8; ++i) {
          const bool inside = i >= dof && i < dof + len;
          ASSERT_EQ(bit(copy, i), inside ? bit(src, so + i - dof) : bit(dst0, i));
          ASSERT_EQ(bit(inv, i), inside ? !bit(src, so + i - dof) : bit(dst0, i));
          ASSERT_EQ(bit(set, i), inside ? true : bit(dst0, i));
        }
        EXPECT_TRUE(bit_util::bitmap_equals(src.data(), so, copy.data(), dof, len));
        if (len > 0) {
          Bits changed = copy;
          // Flipping the last bit of the range catches a comparison that drops the tail. With dof
          // = 61 and len = 5 that is bit 65, in another byte than the first.
          bit_util::set_bit_to(changed.data(), dof + len - 1, !bit(copy, dof + len - 1));
          EXPECT_FALSE(bit_util::bitmap_equals(src.data(), so, changed.data(), dof, len));
        }
      }
    }
  }
}

TEST(BitUtilTest, VisitorsSeeEverySetBitAndRun) {
  std::mt19937 rng(4);
  Bits b = random_bits(rng, 64);
  // Long runs of ones and zeros too, so whole-word shortcuts are taken.
  bit_util::set_bits_to(b.data(), 70, 200, true);
  // Bits 70 to 269 are now ones and 300 to 399 zeros. The largest offset below still fits: 64 +
  // 440 = 504 of 512 bits.
  bit_util::set_bits_to(b.data(), 300, 100, false);
  for (int64_t off : {0, 5, 64}) {
    const int64_t len = 440;
    std::vector<int64_t> want, got;
    for (int64_t i = 0; i < len; ++i) {
      if (bit(b, off + i)) want.push_back(i);
    }
    // Positions are reported relative to off: with off = 64, bit 70 arrives as 6.
    bit_util::visit_set_bits(b.data(), off, len, [&](int64_t i) { got.push_back(i); });
    EXPECT_EQ(got, want);
    std::vector<int64_t> from_runs;
    int64_t last_end = -1;
    bit_util::visit_set_bit_runs(b.data(), off, len, [&](int64_t start, int64_t n) {
      // Runs that touch would give start equal to last_end, so the comparison is strict. Starting
      // at -1 lets a first run begin at 0.
      EXPECT_GT(start, last_end);  // maximal runs never touch
      last_end = start + n;
      for (int64_t i = 0; i < n; ++i) from_runs.push_back(start + i);
    });
    EXPECT_EQ(from_runs, want);
  }
}

TEST(BooleanBufferBuilderTest, AppendsMixedSourcesAndZeroesPadding) {
  std::mt19937 rng(5);
  const Bits src = random_bits(rng, 16);
  BooleanBufferBuilder b;
  std::vector<bool> want;
  b.append(true), want.push_back(true);
  b.append_n(10, false), want.insert(want.end(), 10, false);
  b.append_bits(src.data(), 3, 77);
  for (int i = 0; i < 77; ++i) want.push_back(bit(src, 3 + i));
  // The 2 checks that a nonzero byte other than 1 also counts as true.
  const uint8_t bytes[] = {0, 2, 0, 1};
  b.append_bytes(bytes, 4);
  want.insert(want.end(), {false, true, false, true});
  b.append_n(5, true), want.insert(want.end(), 5, true);
  // The length drops from 97 to 90, which cuts off bits that were true. The next append makes it
  // 91, so old ones at 91 to 95 would show up in the padding check if they were not cleared.
  b.resize(90), want.resize(90);
  b.append(true), want.push_back(true);
  ASSERT_EQ(b.length(), static_cast<int64_t>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(b.get(static_cast<int64_t>(i)), want[i]) << i;
  const int64_t n = b.length();
  BufferRef buf = b.finish();
  EXPECT_EQ(buf->size(), bit_util::bytes_for_bits(n));
  // Bits past the end are zero, so whole-byte readers see no garbage.
  for (int64_t i = n; i < buf->size() * 8; ++i) EXPECT_FALSE(bit_util::get_bit(buf->data(), i));
  EXPECT_EQ(b.length(), 0);
}

}  // namespace
}  // namespace arrow
