/*
 * Runs one table of texts through parse_double, with some parse_float checks, first under the
 * locale the process already has and then with a decimal comma in force. Both tests share
 * expect_cases, so an answer that shifts with the locale fails the second.
 */
#include "platform/base/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/base/comma_locale_test_util.h"

namespace base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct DoubleCase {
  std::string_view text;
  // Absent when the text must be refused, which compares unequal to a parsed 0.0.
  std::optional<double> want;
};

// strtod's grammar, whole text only.
constexpr DoubleCase kDoubleCases[] = {
    {"1.5", 1.5},          {"-2.5e3", -2500.0},    {"+0.25", 0.25},      {".5", 0.5},
    {"5.", 5.0},           {"1E-2", 0.01},         {"0x1.8p1", 3.0},     {" 7", 7.0},
    {"inf", kInf},         {"-Infinity", -kInf},   {"1e400", kInf},      {"-1e400", -kInf},
    {"1e-400", 0.0},       {"4.9e-324", 4.9e-324}, {"0.1", 0.1},         {"", std::nullopt},
    {"1,5", std::nullopt}, {"1.5 ", std::nullopt}, {"1e", std::nullopt}, {"abc", std::nullopt},
    {"++1", std::nullopt}, {"-", std::nullopt},
};

void expect_cases() {
  for (const auto& c : kDoubleCases) {
    EXPECT_EQ(parse_double(c.text), c.want) << '"' << c.text << '"';
  }
  // NaN never equals itself, so it cannot sit in the table.
  EXPECT_TRUE(std::isnan(*parse_double("nan")));
  // -0.0 == 0.0 holds, so only the sign bit shows that underflow kept the minus.
  EXPECT_TRUE(std::signbit(*parse_double("-1e-400")));
  constexpr char kWithNul[] = {'1', '.', '5', '\0', '9'};
  // The explicit size keeps the NUL and the 9 in the view; strtod stops after 3 of the 5
  // characters, so the text is refused.
  EXPECT_EQ(parse_double(std::string_view(kWithNul, sizeof kWithNul)), std::nullopt);
  EXPECT_EQ(parse_float("1.5"), 1.5f);
  EXPECT_EQ(parse_float("0.1"), 0.1f);
  EXPECT_EQ(parse_float("+3.5e1"), 35.0f);
  // Within double's range but above float's largest value, about 3.4e38.
  EXPECT_EQ(parse_float("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_float("1e-50"), 0.0f);
  EXPECT_EQ(parse_float("1,5"), std::nullopt);
}

TEST(ParseDoubleTest, ReadsStrtodGrammarWholeTextOnly) { expect_cases(); }

// A host program may run with a decimal-comma locale; the answers must not change with it.
TEST(ParseDoubleTest, AnswersDoNotDependOnTheLocale) {
  testing::CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
  // The locale really is in force: the C library itself now reads "1.5" as 1.
  ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);
  expect_cases();
}

}  // namespace
}  // namespace base
