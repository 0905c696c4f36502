#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "platform/base/aligned_alloc.h"
#include "platform/base/checked.h"
#include "platform/base/endian.h"

namespace base {
namespace {

TEST(CheckedTest, CastRefusesValueChanges) {
  EXPECT_EQ(checked_cast<std::int8_t>(127).value(), 127);
  EXPECT_FALSE(checked_cast<std::int8_t>(128).has_value());
  EXPECT_FALSE(checked_cast<std::uint32_t>(-1).has_value());
  EXPECT_FALSE(checked_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max()).has_value());
  EXPECT_EQ(checked_cast<std::uint64_t>(std::int64_t{5}).value(), 5u);
  EXPECT_EQ(checked_cast<std::int32_t>(std::int64_t{-2147483648LL}).value(), INT32_MIN);
  EXPECT_FALSE(checked_cast<std::int32_t>(std::int64_t{-2147483649LL}).has_value());
}

TEST(CheckedTest, ArithmeticDetectsOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(checked_add<std::int64_t>(kMax, 1).has_value());
  EXPECT_EQ(checked_add<std::int64_t>(kMax - 1, 1).value(), kMax);
  EXPECT_FALSE(checked_sub<std::int64_t>(std::numeric_limits<std::int64_t>::min(), 1).has_value());
  EXPECT_FALSE(checked_mul<std::uint32_t>(65536u, 65536u).has_value());
  EXPECT_EQ(checked_mul<std::uint32_t>(65535u, 65537u).value(), 4294967295u);
  EXPECT_FALSE(checked_round_up<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), 64));
  EXPECT_EQ(checked_round_up<std::uint64_t>(65, 64).value(), 128u);
  EXPECT_EQ(round_up<std::uint32_t>(64, 64), 64u);
}

TEST(EndianTest, ByteOrderOfLoadsAndStores) {
  std::uint8_t buf[8];
  store_le<std::uint32_t>(buf, 0x01020304u);
  EXPECT_EQ(buf[0], 0x04);
  EXPECT_EQ(buf[3], 0x01);
  EXPECT_EQ(load_le<std::uint32_t>(buf), 0x01020304u);
  EXPECT_EQ(load_be<std::uint32_t>(buf), 0x04030201u);

  store_be<std::uint16_t>(buf, 0xABCD);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[1], 0xCD);

  store_le<double>(buf, -2.5);
  EXPECT_EQ(load_le<double>(buf), -2.5);
  store_be<std::int64_t>(buf, -2);
  EXPECT_EQ(buf[7], 0xFE);
  EXPECT_EQ(load_be<std::int64_t>(buf), -2);

  // Unaligned addresses work.
  std::uint8_t wide[16] = {};
  store_le<std::uint64_t>(wide + 3, 0x1122334455667788ull);
  EXPECT_EQ(load_le<std::uint64_t>(wide + 3), 0x1122334455667788ull);
}

TEST(AlignedAllocTest, AlignmentCapacityAndZeroedTail) {
  for (std::size_t size : {1u, 63u, 64u, 65u, 1000u, 4096u}) {
    auto p = aligned_allocate(size);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_aligned(p.get(), kBufferAlignment)) << size;
    std::size_t cap = aligned_capacity(size);
    EXPECT_EQ(cap % kCapacityMultiple, 0u);
    EXPECT_GE(cap, size);
    EXPECT_LT(cap - size, kCapacityMultiple);
    for (std::size_t i = size; i < cap; ++i) ASSERT_EQ(p[i], 0) << size << " " << i;
  }
  EXPECT_EQ(aligned_allocate(0), nullptr);
  EXPECT_EQ(aligned_capacity(0), 0u);
  auto wide = aligned_allocate(10, 4096);
  EXPECT_TRUE(is_aligned(wide.get(), 4096));
}

}  // namespace
}  // namespace base
