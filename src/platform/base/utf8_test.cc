#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Independent reading of the rules: generic bit patterns, then the shortest-form, surrogate and
// range checks. Length 0 when the bytes are not one whole valid sequence.
size_t reference_length(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  const size_t len = b0 < 0x80             ? 1
                     : (b0 & 0xE0) == 0xC0 ? 2
                     : (b0 & 0xF0) == 0xE0 ? 3
                     : (b0 & 0xF8) == 0xF0 ? 4
                                           : 0;
  if (len == 0 || len > s.size()) return 0;
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

TEST(Utf8Test, EveryCodePointRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, cp);
    const Utf8Char c = decode_utf8_at(s, 0);
    ASSERT_TRUE(c.valid) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_EQ(static_cast<uint32_t>(c.code_point), static_cast<uint32_t>(cp));
    ASSERT_EQ(c.length, s.size());
    ASSERT_TRUE(is_valid_utf8(s));
  }
}

TEST(Utf8Test, AgreesWithTheRulesOnEveryShortSequence) {
  // Every lead byte with every second and third byte: all overlong, surrogate and out-of-range
  // forms of up to three bytes, and the four-byte leads cut short.
  std::string s(3, '\0');
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0; b < 0x100; ++b) {
      for (int c = 0; c < 0x100; ++c) {
        s[0] = static_cast<char>(a), s[1] = static_cast<char>(b), s[2] = static_cast<char>(c);
        const size_t want = reference_length(s);
        const Utf8Char got = decode_utf8_at(s, 0);
        ASSERT_EQ(got.valid, want != 0) << a << ' ' << b << ' ' << c;
        if (want != 0) {
          ASSERT_EQ(got.length, want);
        }
      }
    }
  }
}

TEST(Utf8Test, InvalidSequencesAndTheirExtent) {
  struct Case {
    std::string_view bytes;
    uint8_t length;  // maximal valid prefix
    bool truncated;
  };
  const Case cases[] = {
      {"\x80", 1, false},             // lone continuation
      {"\xC0\xAF", 1, false},         // overlong lead
      {"\xC1\xBF", 1, false},         // overlong lead
      {"\xE0\x80\x80", 1, false},     // overlong three-byte form
      {"\xED\xA0\x80", 1, false},     // surrogate
      {"\xF4\x90\x80\x80", 1, false}, // above U+10FFFF
      {"\xF5\x80\x80\x80", 1, false}, // lead that can never start a sequence
      {"\xFF", 1, false},
      {"\xE2\x82", 2, true},          // cut off by the end of the text
      {"\xF0\x9F\x98", 3, true},
      {"\xE2\x82x", 2, false},        // cut off by an ASCII byte
      {"\xF0\x9F\x98\xC3", 3, false},
  };
  for (const Case& c : cases) {
    const Utf8Char got = decode_utf8_at(c.bytes, 0);
    EXPECT_FALSE(got.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(static_cast<uint32_t>(got.code_point), uint32_t{kReplacementChar});
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.truncated, c.truncated) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(is_valid_utf8(c.bytes));
  }
}

TEST(Utf8Test, FirstErrorOffsetPastTheAsciiFastPath) {
  const struct {
    std::string text;
    size_t offset;
  } cases[] = {
      {"", 0},
      {"plain ascii text, longer than a word", 36},
      {"0123456789abcdef\x80", 16},
      {"01234567\xC3\xA9" "89abcdef\xED\xA0\x80tail", 18},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98", 4},
      {"abcdefg\xE2\x82\xAC", 10},  // a valid sequence straddling the eight-byte step
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error_offset(c.text), c.offset) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.offset == c.text.size());
  }
}

TEST(Utf8Test, LossyReplacesEachMaximalBadSubsequenceOnce) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                  // two bytes, one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate has no valid prefix
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const std::string got = utf8_lossy(c.in);
    EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

}  // namespace
}  // namespace base
