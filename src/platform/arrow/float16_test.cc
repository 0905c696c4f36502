#include "platform/arrow/float16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace arrow {
namespace {

TEST(Float16Test, NarrowingRoundsToNearestEvenAtEveryBoundary) {
  const struct {
    double in;
    uint16_t bits;
  } kCases[] = {
      {0.0, 0x0000},
      {-0.0, 0x8000},
      {1.0, 0x3C00},
      {-2.0, 0xC000},
      {65504.0, 0x7BFF},   // largest finite
      {65519.99, 0x7BFF},  // just below the rounding point to inf
      {65520.0, 0x7C00},   // tie between max and 2^16: even side is inf
      {1e10, 0x7C00},      // overflow
      {-1e10, 0xFC00},
      {std::pow(2.0, -14), 0x0400},                       // smallest normal
      {std::pow(2.0, -24), 0x0001},                       // smallest subnormal
      {std::pow(2.0, -25), 0x0000},                       // half of it: tie to even (0)
      {std::pow(2.0, -25) * 1.0001, 0x0001},              // just above half rounds up
      {3 * std::pow(2.0, -25), 0x0002},                   // 1.5 ulp: tie to even (2)
      {std::pow(2.0, -14) - std::pow(2.0, -25), 0x0400},  // subnormal rounding into normal
      {1.0 + std::pow(2.0, -11), 0x3C00},                 // tie between 1 and 1+ulp: even is 1
      {1.0 + 3 * std::pow(2.0, -11), 0x3C02},  // tie between 1+ulp and 1+2ulp: even is +2ulp
      {1.0 + std::pow(2.0, -11) + std::pow(2.0, -30), 0x3C01},  // above the tie
      {std::pow(2.0, -30), 0x0000},                             // underflow
      {1e-300, 0x0000},                                         // f64 far below the range
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Float16::from_double(c.in).bits(), c.bits);
    // Through f32 the same, wherever the f32 value is exact.
    if (static_cast<double>(static_cast<float>(c.in)) == c.in) {
      EXPECT_EQ(Float16::from_float(static_cast<float>(c.in)).bits(), c.bits);
    }
  }
}

TEST(Float16Test, NarrowingFromF64DoesNotRoundTwice) {
  // 1 + 2^-11 + 2^-40 rounds up in f16 directly, but via f32 it would first become the tie
  // 1 + 2^-11 (2^-40 is below the f32 ulp) and round to even (down).
  const double v = 1.0 + std::pow(2.0, -11) + std::pow(2.0, -40);
  EXPECT_EQ(Float16::from_double(v).bits(), 0x3C01);
}

TEST(Float16Test, WideningIsExactForEveryValue) {
  for (uint32_t b = 0; b <= 0xFFFF; ++b) {
    const Float16 h = Float16::from_bits(static_cast<uint16_t>(b));
    const float f = h.to_float();
    if (h.is_nan()) {
      EXPECT_TRUE(std::isnan(f));
      EXPECT_TRUE(Float16::from_float(f).is_nan());
      continue;
    }
    // Every non-NaN value survives the round trip bit for bit (through f32 and f64).
    ASSERT_EQ(Float16::from_float(f).bits(), b) << std::hex << b;
    ASSERT_EQ(Float16::from_double(h.to_double()).bits(), b) << std::hex << b;
  }
}

TEST(Float16Test, NanAndInfinityAreRecognisedOnTheBits) {
  EXPECT_TRUE(Float16::from_bits(0x7E00).is_nan());
  EXPECT_TRUE(Float16::from_bits(0xFC01).is_nan());
  EXPECT_FALSE(Float16::from_bits(0x7C00).is_nan());
  EXPECT_TRUE(Float16::from_bits(0x7C00).is_infinite());
  EXPECT_TRUE(Float16::from_bits(0x7BFF).is_finite());
  EXPECT_TRUE(Float16::from_float(std::numeric_limits<float>::quiet_NaN()).is_nan());
  EXPECT_TRUE(Float16::from_double(-std::numeric_limits<double>::quiet_NaN()).is_nan());
  // A NaN whose payload sits only in the low f32 bits must not turn into infinity.
  EXPECT_TRUE(Float16::from_float(std::bit_cast<float>(0x7F800001u)).is_nan());
  EXPECT_EQ(Float16::from_float(std::numeric_limits<float>::infinity()).bits(), 0x7C00);
}

TEST(Float16Test, TotalOrderKeyOrdersLikeIeeeTotalOrder) {
  const uint16_t ordered[] = {0xFE00 /* -NaN */,
                              0xFC00 /* -inf */,
                              0xC000,
                              0x8001,
                              0x8000,
                              0x0000,
                              0x0001,
                              0x3C00,
                              0x7C00 /* inf */,
                              0x7E00 /* NaN */};
  for (size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(float16_total_order_key(ordered[i - 1]), float16_total_order_key(ordered[i]));
  }
}

}  // namespace
}  // namespace arrow
