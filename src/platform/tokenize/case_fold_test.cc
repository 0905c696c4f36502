// Lower-casing against Python's per code point, ASCII folding against its data, and the cases
// text analysis depends on.
#include "platform/tokenize/case_fold.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "platform/base/utf8.h"

namespace tokenize {
namespace {

std::string utf8_of(char32_t cp) {
  std::string s;
  base::append_utf8(s, cp);
  return s;
}

TEST(CaseFold, TableOfCases) {
  struct Case {
    std::string_view input, lower, folded;
  };
  const Case cases[] = {
      {"Hello World", "hello world", "Hello World"},
      {"ÉCOLE", "école", "ECOLE"},
      {"\xCA\x80" "ab", "\xCA\x80" "ab", "Rab"},  // small capital R stays lower, folds to R
      {"Straße", "straße", "Strasse"},
      {"ﬁne", "ﬁne", "fine"},
      {"ΑΣ", "ας", "ΑΣ"},                      // final sigma; Greek has no folding
      {"İ", "i\xCC\x87", "I"},                 // one character lower-cases to two
      {"", "", ""},
      {"a\xFF" "B", "a\xFF" "b", "a\xFF" "B"},  // a bad byte is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(to_lower(c.input), c.lower);
    EXPECT_EQ(fold_to_ascii(c.input), c.folded);
    std::string in_place(c.input);
    to_lower_in_place(in_place);
    EXPECT_EQ(in_place, c.lower);
    in_place = std::string(c.input);
    fold_to_ascii_in_place(in_place);
    EXPECT_EQ(in_place, c.folded);
  }
}

TEST(CaseFold, FoldingsAreAsciiAndOnlyForNonAscii) {
  for (char32_t cp = 0; cp < 0x80; ++cp) EXPECT_TRUE(ascii_folding_of(cp).empty());
  for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
    for (char c : ascii_folding_of(cp)) ASSERT_LT(static_cast<unsigned char>(c), 0x80u) << unsigned(cp);
  }
  EXPECT_EQ(ascii_folding_of(0xC0), "A");
  EXPECT_EQ(ascii_folding_of(0xC6), "AE");
  EXPECT_EQ(ascii_folding_of(0x2460), "1");  // circled digit one
  EXPECT_TRUE(ascii_folding_of(0x3B1).empty());
}

// Python lower-cases with the full mapping, one code point at a time here.
TEST(CaseFold, LowerEqualsPythonPerCodePoint) {
  const char* script =
      "import sys, unicodedata\n"
      "for cp in range(0x80, 0x110000):\n"
      "    if 0xD800 <= cp < 0xE000: continue\n"
      "    if unicodedata.category(chr(cp)) == 'Cn': sys.stdout.write('%x -\\n' % cp); continue\n"
      "    l = chr(cp).lower()\n"
      "    if l != chr(cp): sys.stdout.write('%x %s\\n' % (cp, ' '.join('%x' % ord(c) for c in l)))\n";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      popen(("python3 -c \"" + std::string(script) + "\"").c_str(), "r"), pclose);
  if (!pipe) GTEST_SKIP() << "python3 is not available";
  std::map<char32_t, std::string> expected;
  std::set<char32_t> unassigned;
  char line[256];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::istringstream in(line);
    unsigned cp = 0, c = 0;
    in >> std::hex >> cp;
    if (std::string_view(line).find('-') != std::string_view::npos) {
      unassigned.insert(cp);  // newer in the Unicode tables here than in Python's
      continue;
    }
    std::string out;
    while (in >> std::hex >> c) base::append_utf8(out, c);
    expected[cp] = out;
  }
  ASSERT_GT(expected.size(), 1000u);
  int differences = 0;
  for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
    if ((cp >= 0xD800 && cp < 0xE000) || unassigned.contains(cp)) continue;
    auto it = expected.find(cp);
    const std::string want = it == expected.end() ? utf8_of(cp) : it->second;
    if (to_lower(utf8_of(cp)) != want) {
      if (++differences < 10) ADD_FAILURE() << "U+" << std::hex << unsigned(cp);
    }
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace tokenize
