/*
 * Pins the parsing rules, retry delays, random generator, temporary directories and blob names of
 * the settings code. The parsing rules are checked on plain strings first, then through real
 * environment variables, which belong to the whole process and so outlive the test that sets them.
 * Random delays are checked by their bounds, or by comparing two generators started from one seed,
 * rather than by single drawn values.
 */
#include "torvo/core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace torvo {
namespace {

TEST(SettingsTest, UnsignedDecimalRule) {
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> expected;
  };
  // Both limits are tried at their edge: 4294967295 is 2^32 - 1 and passes, while one more gives
  // nothing rather than wrapping to 0. The same holds at 2^64, which no longer fits the result
  // type. One leading plus is allowed but needs a digit after it.
  const Case cases[] = {
      {"7", UINT32_MAX, 7},
      {"+7", UINT32_MAX, 7},
      {"0", UINT32_MAX, 0},
      {"4294967295", UINT32_MAX, 4294967295u},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"-1", UINT32_MAX, std::nullopt},
      {"abc", UINT32_MAX, std::nullopt},
      {"", UINT32_MAX, std::nullopt},
      {"+", UINT32_MAX, std::nullopt},
      {" 7", UINT32_MAX, std::nullopt},
      {"7 ", UINT32_MAX, std::nullopt},
      {"++7", UINT32_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.expected) << '"' << c.text << '"';
  }
}

TEST(SettingsTest, FlagRule) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"1", true},     {"y", true},
      {"ON", true},    {"  Yes \t", true},
      {"True", true},  {"\xE3\x80\x80yes\xC2\xA0", true},  // ideographic space, no-break space
      {"2", false},    {"", false},
      {"no", false},   {"t", false},
      {"yes!", false}, {"y e s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_flag(c.text), c.expected) << '"' << c.text << '"';
}

TEST(SettingsTest, EnvironmentReaders) {
  const char* flag = "KEVRILON_CORE_TEST_FLAG";
  const char* count = "KEVRILON_CORE_TEST_COUNT";
  // Starting from unset names keeps values inherited from the shell out of the defaults checked
  // next.
  unsetenv(flag);
  unsetenv(count);
  EXPECT_TRUE(env_flag(flag));
  EXPECT_EQ(parse_env_optional_count(count), std::nullopt);
  setenv(flag, "off", 1);
  setenv(count, "x", 1);
  EXPECT_FALSE(env_flag(flag));
  EXPECT_EQ(parse_env_optional_count(count), std::nullopt);
  setenv(flag, "\xFF", 1);  // not UTF-8: the default
  setenv(count, "0", 1);
  EXPECT_TRUE(env_flag(flag));
  // A count of 0 is a value and must stay distinct from an absent one.
  EXPECT_EQ(parse_env_optional_count(count), 0u);
  unsetenv(flag);
  unsetenv(count);
}

TEST(SettingsTest, ProcessSettingsAreReadOnce) {
  // These must be set before anything in the process reads the three settings, because the first
  // read fixes the value. The later changes to 9 and 4 therefore have no effect.
  setenv("TORVO_XTR_OVERFETCH", "+7", 1);
  setenv("TORVO_DEFAULT_IO_BUFFER_SIZE", "", 1);
  setenv("TORVO_DEFAULT_FRAGMENT_READAHEAD", "x", 1);
  EXPECT_EQ(xtr_overfetch(), 7u);
  EXPECT_EQ(default_io_buffer_size(), 2147483648u);
  EXPECT_EQ(default_fragment_readahead(), std::nullopt);
  setenv("TORVO_XTR_OVERFETCH", "9", 1);
  setenv("TORVO_DEFAULT_FRAGMENT_READAHEAD", "4", 1);
  EXPECT_EQ(xtr_overfetch(), 7u);
  EXPECT_EQ(default_fragment_readahead(), std::nullopt);
}

TEST(BackoffTest, ExponentialWithoutJitterSaturates) {
  auto b = Backoff::make(2, 50, 0, 0, 5000);
  ASSERT_TRUE(b.has_value());
  const int64_t expected[] = {50, 100, 200, 400, 800, 1600, 3200, 5000, 5000};
  for (int64_t e : expected) EXPECT_EQ(b->next_delay().count(), e);
  // At the last of these draws the exponent is 48, and 50 * 2^48 is far past 32 bits; the delay
  // has to stay at the maximum rather than wrap to a short one. With the 9 draws above, the count
  // ends at 49.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(b->next_delay().count(), 5000);
  EXPECT_EQ(b->attempt(), 49u);
}

TEST(BackoffTest, DefaultJitterStaysInRange) {
  Backoff b;
  for (int attempt = 0; attempt < 10; ++attempt) {
    int64_t nominal = std::min<int64_t>(50LL << attempt, 5000);
    int64_t d = b.next_delay().count();
    // The first delay may be 0 to 100. From attempt 7 on, where 50 * 2^7 = 6400 is cut to 5000,
    // only 4950 to 5000 is accepted.
    EXPECT_GE(d, std::max<int64_t>(nominal - 50, 0));
    EXPECT_LE(d, std::min<int64_t>(nominal + 50, 5000));
  }
}

TEST(BackoffTest, InvalidConfigurationsAreRefused) {
  auto negative = Backoff::make(2, 50, -1, 0, 10);
  ASSERT_FALSE(negative.has_value());
  EXPECT_NE(negative.error().to_string().find("cannot sample empty range"), std::string::npos);
  auto inverted = Backoff::make(2, 50, 0, 10, 5);
  ASSERT_FALSE(inverted.has_value());
  EXPECT_NE(inverted.error().to_string().find("min > max. min = 10, max = 5"), std::string::npos);
  // Base 0 raised to the first exponent 2 would leave 0 slots to draw from.
  EXPECT_FALSE(SlotBackoff::make(0, 50, 2, {}).has_value());
}

TEST(SlotBackoffTest, SlotsGrowAndStayInRange) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  auto b = SlotBackoff::make(2, 50, 2, seed);
  ASSERT_TRUE(b.has_value());
  for (uint32_t attempt = 0; attempt < 8; ++attempt) {
    int64_t d = b->next_delay().count();
    // Attempt 0 has 2^2 = 4 slots, so the delay is 0, 50, 100 or 150, below 200; each further
    // attempt doubles that bound.
    EXPECT_EQ(d % 50, 0);
    EXPECT_LT(d, 50LL << (attempt + 2));
  }
  b->set_unit(0);
  // With unit 0 the slot drawn no longer matters, yet attempts still count: 8 + 5 = 13.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b->next_delay().count(), 0);
  EXPECT_EQ(b->attempt(), 13u);
}

TEST(SlotBackoffTest, LargeUnitsNeverWrapTheDelay) {
  // The same seed draws the same slots, so a unit of 2^31 ms must scale the unit-1 delays
  // exactly: a slot of 2 or more gives a delay past the 32-bit range.
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(37 * i + 11);
  auto ones = SlotBackoff::make(2, 1, 2, seed);
  auto large = SlotBackoff::make(2, 1u << 31, 2, seed);
  ASSERT_TRUE(ones.has_value() && large.has_value());
  bool past_32_bits = false;
  for (int attempt = 0; attempt < 6; ++attempt) {
    // Both objects must draw once per round, or their slots no longer pair up.
    int64_t slot = ones->next_delay().count();
    int64_t delay = large->next_delay().count();
    EXPECT_EQ(delay, slot * (int64_t{1} << 31)) << "attempt " << attempt;
    past_32_bits |= delay > int64_t{UINT32_MAX};
  }
  EXPECT_TRUE(past_32_bits);
}

TEST(SlotBackoffTest, AllZeroSeedUsesFixedState) {
  // The SplitMix64 stream of 0 starts with this word; xoshiro256++ must not be stuck at zero.
  Xoshiro256PlusPlus zero({});
  Xoshiro256PlusPlus again({});
  uint64_t first = zero.next_u64();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, again.next_u64());
  EXPECT_NE(zero.next_u64(), first);
}

TEST(SlotBackoffTest, Xoshiro256PlusPlusReferenceOutput) {
  // Seed words 1, 2, 3, 4 (little-endian); the reference generator's first outputs.
  std::array<uint8_t, 32> seed{};
  for (int i = 0; i < 4; ++i) seed[8 * i] = static_cast<uint8_t>(i + 1);
  Xoshiro256PlusPlus rng(seed);
  // The first output is rotl(s0 + s3, 23) + s0, here 5 * 2^23 + 1 = 41943041.
  EXPECT_EQ(rng.next_u64(), 41943041u);
  EXPECT_EQ(rng.next_u64(), 58720359u);
  EXPECT_EQ(rng.next_u64(), 3588806011781223u);
}

TEST(TempDirTest, FreshEmptyDirectoryRemovedWithHandle) {
  std::filesystem::path kept;
  {
    auto dir = temp_dir();
    ASSERT_TRUE(dir.has_value());
    kept = dir->path();
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_TRUE(std::filesystem::is_empty(kept));
    std::string name = kept.filename().string();
    EXPECT_EQ(name.size(), 10u);
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    // The file makes the directory non-empty, so the check after the scope needs a removal that
    // includes contents.
    std::ofstream(kept / "f") << "x";
    auto other = temp_dir();
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(BlobFileNameTest, ReversedBinary) {
  EXPECT_EQ(blob_file_name(0), std::string(32, '0') + ".blob");
  EXPECT_EQ(blob_file_name(1), "1" + std::string(31, '0') + ".blob");
  // 6 is 110 in binary; written from the lowest bit up it starts 011, and 29 zeros fill the 32
  // digits.
  EXPECT_EQ(blob_file_name(6), "011" + std::string(29, '0') + ".blob");
  EXPECT_EQ(blob_file_name(0x80000000u), std::string(31, '0') + "1.blob");
}

}  // namespace
}  // namespace torvo
