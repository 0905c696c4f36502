/*
 * Checks 256-bit integers mostly through decimal text, since many of the values are too wide for a
 * C++ literal: numbers are parsed, computed on, then compared or printed back. The round-trip test
 * therefore backs the others, whose operands often come from the parser. The remaining tests cover
 * carries between limbs, overflow reporting, signed ordering, narrowing to 128 bits and the
 * placing of the decimal point.
 */
#include "platform/arrow/decimal.h"

#include <gtest/gtest.h>

namespace arrow {
namespace {

// Dereferences the optional unchecked, so the text must be a valid number in range. Text that is
// expected to fail goes to i256::parse directly.
i256 big(std::string_view text) { return *i256::parse(text); }

// 2^255 - 1. The negative limit, -2^255, has a magnitude one larger.
constexpr std::string_view kMax =
    "57896044618658097711785492504343953926634992332820282019728792003956564819967";
constexpr std::string_view kMin =
    "-57896044618658097711785492504343953926634992332820282019728792003956564819968";

TEST(I256Test, TextRoundTripsAtTheLimits) {
  for (std::string_view s :
       {std::string_view("0"), std::string_view("-1"), std::string_view("18446744073709551616"),
        std::string_view("-340282366920938463463374607431768211456"), kMax, kMin}) {
    // ASSERT leaves the test here on a failed parse, before big() would dereference an empty
    // optional.
    ASSERT_TRUE(i256::parse(s).has_value()) << s;
    EXPECT_EQ(big(s).to_string(), s);
  }
  EXPECT_EQ(big(kMax), i256::max_value());
  EXPECT_EQ(big(kMin), i256::min_value());
  // 2^255 is accepted only with a minus sign, so the range check must depend on the sign.
  EXPECT_FALSE(
      i256::parse("57896044618658097711785492504343953926634992332820282019728792003956564819968"));
  EXPECT_FALSE(i256::parse(
      "-57896044618658097711785492504343953926634992332820282019728792003956564819969"));
  EXPECT_FALSE(i256::parse(""));
  EXPECT_FALSE(i256::parse("-"));
  EXPECT_FALSE(i256::parse("12a"));
}

TEST(I256Test, ArithmeticCarriesAcrossLimbs) {
  const i256 two64 = big("18446744073709551616");
  // -1 has all 256 bits set, so adding 1 carries through every limb and out of the top, leaving 0.
  EXPECT_EQ(i256(int64_t{-1}) + i256(1), i256(0));
  EXPECT_EQ(big("18446744073709551615") + i256(1), two64);
  EXPECT_EQ(i256(0) - i256(1), i256(-1));
  // 2^64 * 2^64 = 2^128, a product whose only set bit lies in limb 2.
  EXPECT_EQ(two64 * two64, big("340282366920938463463374607431768211456"));
  EXPECT_EQ(i256(-3) * two64, big("-55340232221128654848"));
  EXPECT_EQ(big("-99999999999999999999999999999999999999") * i256(-10),
            big("999999999999999999999999999999999999990"));
  // Truncation goes toward zero and the remainder takes the dividend's sign. Flooring would give a
  // quotient one lower and a remainder of 9.
  EXPECT_EQ(*i256::checked_div(big("-1000000000000000000000000000000000000001"), i256(10)),
            big("-100000000000000000000000000000000000000"));
  EXPECT_EQ(*i256::checked_rem(big("-1000000000000000000000000000000000000001"), i256(10)),
            i256(-1));
}

TEST(I256Test, CheckedOperationsReportOverflow) {
  const i256 max = i256::max_value(), min = i256::min_value();
  EXPECT_FALSE(i256::checked_add(max, i256(1)));
  EXPECT_FALSE(i256::checked_sub(min, i256(1)));
  EXPECT_EQ(*i256::checked_add(max, i256(-1)) + i256(1), max);
  EXPECT_FALSE(i256::checked_mul(max, i256(2)));
  EXPECT_FALSE(i256::checked_mul(min, i256(-1)));
  // -2^254 * 2 is exactly -2^255, which fits although its magnitude is above max_value().
  EXPECT_EQ(
      *i256::checked_mul(
          big("-28948022309329048855892746252171976963317496166410141009864396001978282409984"),
          i256(2)),
      min);
  EXPECT_FALSE(i256::checked_div(min, i256(-1)));
  EXPECT_FALSE(i256::checked_div(i256(1), i256(0)));
  // Wrapping arithmetic is two's complement.
  EXPECT_EQ(max + i256(1), min);
}

TEST(I256Test, ComparesAsSignedNumbers) {
  const i256 values[] = {i256::min_value(), big("-18446744073709551616"), i256(-1),         i256(0),
                         i256(1),           big("18446744073709551616"),  i256::max_value()};
  // The values are listed in ascending order, so comparing indexes gives the expected answer for
  // each pair.
  for (size_t i = 0; i < std::size(values); ++i) {
    for (size_t j = 0; j < std::size(values); ++j) {
      EXPECT_EQ(values[i] < values[j], i < j);
      EXPECT_EQ(values[i] == values[j], i == j);
    }
  }
  EXPECT_EQ(i256::from_i128(-5).to_i128(), -5);
  // The low 128 bits of 2^128 are all zero, so a conversion that just dropped the upper limbs
  // would return 0.
  EXPECT_FALSE(big("340282366920938463463374607431768211456").to_i128());
}

TEST(DecimalTextTest, PlacesThePointByScale) {
  EXPECT_EQ(decimal_to_string(i128{12345}, 2), "123.45");
  // With fewer digits than the scale, zeros are filled in after the point.
  EXPECT_EQ(decimal_to_string(i128{-5}, 3), "-0.005");
  EXPECT_EQ(decimal_to_string(i128{0}, 2), "0.00");
  EXPECT_EQ(decimal_to_string(i128{123}, -2), "12300");
  EXPECT_EQ(decimal_to_string(i256(-12345), 4), "-1.2345");
  // The shift is done unsigned and then cast, which gives the smallest i128, -2^127.
  EXPECT_EQ(i128_to_string(static_cast<i128>(static_cast<u128>(1) << 127)),
            "-170141183460469231731687303715884105728");
  EXPECT_EQ(i128_parse("-170141183460469231731687303715884105728"),
            static_cast<i128>(static_cast<u128>(1) << 127));
  EXPECT_FALSE(i128_parse("170141183460469231731687303715884105728"));
}

}  // namespace
}  // namespace arrow
