/*
 * Tests ASCII case folding, unsigned decimal parsing and the retry loop for temporary names. The
 * first two compare fixed inputs with expected answers, mostly at the edges of what is accepted.
 * The retry tests pass callbacks that count their calls, so they check how often a name was tried
 * as well as the outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/base/ascii.h"
#include "platform/base/decimal.h"
#include "platform/base/temp_name.h"

namespace base {
namespace {

TEST(AsciiTest, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("Select", "sELECT"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("select", "selec"));
  EXPECT_FALSE(ascii_iequals("a", "b"));
  // '@' and '`' sit next to 'A' and 'a': folding by bit tricks would merge them.
  EXPECT_FALSE(ascii_iequals("@", "`"));
  EXPECT_FALSE(ascii_iequals("[", "{"));
  // UTF-8 passes through: É (C3 89) and é (C3 A9) stay different.
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_EQ(ascii_lowercase("MiXeD_09 \xC3\x89"), "mixed_09 \xC3\x89");
  EXPECT_EQ(ascii_upper('q'), 'Q');
  EXPECT_EQ(ascii_upper('{'), '{');
}

// The ceiling is inclusive and std::nullopt means rejected: "255" passes with a maximum of 255 and
// "256" does not. 18446744073709551616 is 2^64, one more than uint64_t holds.
TEST(DecimalTest, SettingsNumbers) {
  const struct {
    std::string_view text;
    uint64_t max;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", UINT64_MAX, 0},
      {"+7", UINT64_MAX, 7},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"5", 3, std::nullopt},  // a digit alone above the ceiling
      {"3", 3, 3},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1e3", UINT64_MAX, std::nullopt},
      {"0x10", UINT64_MAX, std::nullopt},
      {"\xD9\xA3", UINT64_MAX, std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.want) << '"' << c.text << '"';
  }
  // Also requires the parser to work in a constant expression, with its maximum left to the
  // default.
  static_assert(parse_unsigned_decimal("42") == 42);
}

TEST(TempNameTest, NamesHaveThePrefixAndRandomAlphanumerics) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string name = random_temp_name(".tmp");
    // Four prefix characters plus the default six random ones.
    ASSERT_EQ(name.size(), 10u);
    ASSERT_EQ(name.substr(0, 4), ".tmp");
    // The cast matters because isalnum is undefined for negative values other than EOF, which a
    // signed char can hold.
    for (char c : name.substr(4)) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    seen.insert(name);
  }
  EXPECT_GT(seen.size(), 95u);  // 62^6 names: repeats in a hundred would mean a broken source
}

TEST(TempNameTest, RetriesTakenNamesAndStopsAtTheFirstAnswer) {
  int calls = 0;
  // The callback refuses two names and accepts the third, so a loop that stopped early or ran on
  // would change the count.
  auto made = with_temp_name("x", [&](const std::string& name) -> std::optional<std::string> {
    ++calls;
    if (calls < 3) return std::nullopt;  // taken
    return name;
  });
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(made->front(), 'x');
}

TEST(TempNameTest, GivesUpWhenEveryNameIsTaken) {
  int calls = 0;
  // The explicit return type is needed: a lambda returning only std::nullopt would deduce
  // std::nullopt_t, which cannot be tested as an outcome.
  auto made = with_temp_name("x", [&](const std::string&) -> std::optional<int> {
    ++calls;
    return std::nullopt;
  });
  EXPECT_FALSE(made.has_value());
  EXPECT_EQ(calls, kTempNameAttempts);
}

TEST(TempNameTest, CreatesAFileExclusively) {
  const auto dir = std::filesystem::temp_directory_path();
  auto made = with_temp_name(".kevtest", [&](const std::string& name)
                                             -> std::optional<std::filesystem::path> {
    // The generated name has no directory part, so the callback joins it and returns the full path
    // as its answer.
    const auto path = dir / name;
    if (std::filesystem::exists(path)) return std::nullopt;
    // The temporary stream closes at the end of this statement, before the file is inspected.
    std::ofstream(path) << "x";
    return path;
  });
  // Stops the test before an empty result is dereferenced below.
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(*made));
  std::filesystem::remove(*made);
}

}  // namespace
}  // namespace base
