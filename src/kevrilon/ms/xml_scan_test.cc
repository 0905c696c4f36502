/*
 * Pins the results of the mzML reader's byte searches, UTF-8 handling and small text transforms,
 * and cross-checks its skipped-markup scan. The tests call the functions on strings they build
 * themselves and share no state, so they can run in any order. Expected values are mostly
 * literals, while the scan is compared with a slower walk over the bytes of random documents. The
 * texts of UTF-8 errors are compared whole, so rewording one fails here; for entity errors only
 * their presence is checked.
 */
#include "kevrilon/ms/xml_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kevrilon::ms {
namespace {

TEST(FindStartTagTest, MatchesOnlyTheWholeName) {
  struct Case {
    std::string text;
    size_t from;
    std::string name;
    std::optional<size_t> want;
  };
  // The first row gives 15 because the 15 bytes of `<spectrumListX>` are passed over: X cannot
  // follow a whole name. The last row gives 103, not 100, as offsets count from the start of the
  // text and not from `from`.
  const Case cases[] = {
      {"<spectrumListX><spectrumList count=\"1\">", 0, "spectrumList", 15},
      {"<spectrumList>", 0, "spectrumList", 0},
      {"<spectrumList/>", 0, "spectrumList", 0},
      {"<spectrumList\n>", 0, "spectrumList", 0},
      {"<spectrumList\tcount=\"1\">", 0, "spectrumList", 0},
      {"abc<chromatogramList", 0, "chromatogramList", std::nullopt},  // name ends the bytes
      {"<spectrumList>", 1, "spectrumList", std::nullopt},
      {"<spectrumList>", 99, "spectrumList", std::nullopt},
      {"<!-- <spectrumList> -->", 0, "spectrumList", 5},  // blind to comments
      {std::string(100, 'x') + "<a><spectrumList >", 3, "spectrumList", 103},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_start_tag(c.text, c.from, c.name), c.want) << c.text;
  }
}

TEST(FindBytesTest, FirstOccurrenceAtOrAfter) {
  EXPECT_EQ(find_bytes("ab</s></s>", "</s>", 0), 2u);
  EXPECT_EQ(find_bytes("ab</s></s>", "</s>", 3), 6u);
  EXPECT_EQ(find_bytes("ab</s></s>", "</s>", 7), std::nullopt);
  EXPECT_EQ(find_bytes("<<</s", "</s>", 0), std::nullopt);
  // An empty needle is found at `from` itself, while a `from` past the end, as in the next check,
  // is no match rather than an error.
  EXPECT_EQ(find_bytes("abc", "", 1), 1u);
  EXPECT_EQ(find_bytes("abc", "c", 9), std::nullopt);
  EXPECT_EQ(find_bytes("", "x", 0), std::nullopt);
}

TEST(AttributeValueTest, RawValueOfTheFirstOccurrence) {
  const std::string run = "<run id=\"r&amp;1\" startTimeStamp=\" 2024-01-01T00:00:00Z\">";
  EXPECT_EQ(attribute_value(run, "startTimeStamp"), " 2024-01-01T00:00:00Z");
  EXPECT_EQ(attribute_value(run, "id"), "r&amp;1");  // entities stay as written
  EXPECT_EQ(attribute_value(run, "missing"), std::nullopt);
  EXPECT_EQ(attribute_value("<a value=\"open", "value"), std::nullopt);
  // Nothing is asked of the character before the name, so `value` also matches the end of
  // `xvalue`. A caller whose element has such a pair of attributes gets whichever comes first.
  EXPECT_EQ(attribute_value("<a xvalue=\"1\">", "value"), "1");
  EXPECT_EQ(attribute_value("<a value='1'>", "value"), std::nullopt);
}

TEST(CutIndexTailTest, Cases) {
  EXPECT_EQ(cut_index_tail("\n</run>\n</mzML>\n<indexList count=\"2\">"), "\n</run>\n</mzML>");
  EXPECT_EQ(cut_index_tail("\n</mzML>\nmore"), "\n</mzML>");
  // With neither marker present the trailing newline stays; white space is trimmed only before an
  // index.
  EXPECT_EQ(cut_index_tail("\n</run>\n"), "\n</run>\n");
  EXPECT_EQ(cut_index_tail(""), "");
  EXPECT_EQ(cut_index_tail("</mzML>\xC2\xA0\xE3\x80\x80<indexListOffset>"), "</mzML>");
  // The bad byte lies after the closing tag and is cut with the tail. In the next check nothing is
  // cut, so it becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(cut_index_tail("</mzML>\xFF"), "</mzML>");
  EXPECT_EQ(cut_index_tail("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Utf8Test, StrictMessagesAndLossyReplacement) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
    std::string lossy;
  };
  // "Invalid" means the next byte cannot continue the sequence, "incomplete" that the input ends
  // inside it. E2 82 before X is one error of 2 bytes and one replacement; ED A0 80 fails at its
  // first byte, and each of the three bytes gets its own replacement. The literals around \xFF are
  // split because a hex escape would take the following "cd" as more digits.
  const Case cases[] = {
      {"plain ascii text, longer than eight bytes", std::nullopt,
       "plain ascii text, longer than eight bytes"},
      {"\xC3\xA9t\xC3\xA9", std::nullopt, "\xC3\xA9t\xC3\xA9"},
      {"ab\xFF"
       "cd",
       "invalid utf-8 sequence of 1 bytes from index 2",
       "ab\xEF\xBF\xBD"
       "cd"},
      {"a\xE2\x82X", "invalid utf-8 sequence of 2 bytes from index 1", "a\xEF\xBF\xBDX"},
      {"a\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {"12345678\xE2\x82", "incomplete utf-8 byte sequence from index 8", "12345678\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
    EXPECT_EQ(decode_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

// A high byte at every place of and around the 16- and 64-byte blocks the scan takes at once:
// the ASCII prefix ends there, a valid sequence there passes, and a bad one is reported there,
// also with more bad bytes after it.
TEST(Utf8ErrorTest, HighBytesAnywhereInLongText) {
  for (size_t size : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 80u, 130u}) {
    EXPECT_EQ(ascii_prefix_length(std::string(size, 'x')), size);
    for (size_t at = 0; at < size; ++at) {
      std::string text(size, 'x');
      text[at] = '\xFF';
      EXPECT_EQ(ascii_prefix_length(text), at) << size << " " << at;
      EXPECT_EQ(utf8_error(text),
                "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at))
          << size << " " << at;
      // With every later byte bad as well, the message must still name the first one.
      for (size_t k = at + 1; k < size; ++k) text[k] = '\xFE';
      EXPECT_EQ(utf8_error(text),
                "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at))
          << size << " " << at;
      // The two-byte character needs room for its second byte. With size 17 and at 15 it straddles
      // the end of the first 16-byte block.
      if (at + 2 <= size) {
        std::string valid(size, 'x');
        valid[at] = '\xC3';
        valid[at + 1] = '\xA9';
        EXPECT_EQ(ascii_prefix_length(valid), at);
        EXPECT_EQ(utf8_error(valid), std::nullopt) << size << " " << at;
      }
    }
  }
  EXPECT_EQ(ascii_prefix_length(""), 0u);
  EXPECT_EQ(utf8_error(""), std::nullopt);
}

TEST(TrimTest, UnicodeWhiteSpace) {
  // The tail holds U+0085 in two bytes and U+2028 in three, so trimming must step back by whole
  // characters. The blank inside the text stays.
  EXPECT_EQ(trim_unicode_ws(" \t\r\nab c\xC2\x85\xE2\x80\xA8"), "ab c");
  EXPECT_EQ(trim_unicode_ws("\xE3\x80\x80"), "");
  EXPECT_EQ(trim_unicode_ws_end(" a "), " a");
}

TEST(UnescapeTest, EntitiesAndCharacterReferences) {
  std::string out;
  EXPECT_EQ(unescape_xml("&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#xe9;", out), std::nullopt);
  EXPECT_EQ(out, "<>&'\"AB\xC3\xA9");
  // In order: an unknown entity, no digits (decimal, then hex), NUL, a surrogate, a value past
  // U+10FFFF, a missing semicolon, and a hex digit in a decimal reference.
  for (const char* bad :
       {"&nbsp;", "&#;", "&#x;", "&#0;", "&#xD800;", "&#x110000;", "&amp", "&#1a;"}) {
    // Decoding appends, and a failed call may leave part of its output behind.
    out.clear();
    EXPECT_TRUE(unescape_xml(bad, out).has_value()) << bad;
  }
}

TEST(Latin1Test, TranscodesHighBytes) {
  // A high byte becomes two: E9 gives C3 A9, and B5 gives C2 B5.
  EXPECT_EQ(latin1_to_utf8("caf\xE9 \xB5m"), "caf\xC3\xA9 \xC2\xB5m");
}

// The skipped ranges as a plain walk over every byte finds them.
std::vector<std::pair<size_t, size_t>> skipped_ranges_byte_by_byte(std::string_view bytes) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
  std::vector<std::pair<size_t, size_t>> out;
  // A byte order mark and a closed XML declaration at the start are stepped over without becoming
  // a range. An unclosed declaration is left to the loop, which takes it as a processing
  // instruction.
  size_t pos = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (bytes.substr(pos).starts_with("<?xml")) {
    if (const size_t end = bytes.find("?>", pos); end != std::string_view::npos) pos = end + 2;
  }
  while (pos < bytes.size()) {
    bool found = false;
    for (const auto& [open, close] : kKinds) {
      if (!bytes.substr(pos).starts_with(open)) continue;
      // The search for the close starts after the whole opener, so the two cannot share dashes:
      // `<!-->` is still open, while `<!---->` closes at 4 and ends at 7.
      const size_t end = bytes.find(close, pos + open.size());
      const size_t until = end == std::string_view::npos ? bytes.size() : end + close.size();
      out.emplace_back(pos, until);
      // Jumping to the end keeps openers inside a range from starting their own, so the ranges
      // come out ascending and disjoint.
      pos = until;
      found = true;
      break;
    }
    if (!found) ++pos;
  }
  return out;
}

// Documents of comments, CDATA sections and processing instructions at both edges, inside
// elements and attribute-like text, nested in one another, unterminated, and near misses ("<!-",
// "<!DOCTYPE", "<![CDATA" without its bracket, a lone '<' at the end): every offset is skipped
// exactly as the byte-by-byte walk says.
TEST(SkippedMarkupTest, EveryOffsetIsSkippedAsAByteByByteWalkFindsIt) {
  const std::string pieces[] = {
      "<spectrum id=\"a\">", "</spectrum>", "<binary>QUJD</binary>", "<!-- c -->", "<!---->",
      "<!-- <spectrum> -->", "<![CDATA[ <b> ]]>", "<![CDATA[]]>", "<?pi x?>", "<?" "?>", "<?xml v?>",
      "<!-", "<!DOCTYPE x>", "<![CDATA", "<!--", "<![CDATA[", "<?", "-->", "]]>", "?>", "<", "!",
      "?", "-", "]", ">", "text ", std::string(40, 'Q'), "\xEF\xBB\xBF"};
  // The fixed seed makes a failing document come up again on the next run with the same library.
  std::mt19937 rng(38);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 12);
  const std::string starts[] = {"", "\xEF\xBB\xBF", "<?xml version=\"1.0\"?>",
                                "\xEF\xBB\xBF<?xml version=\"1.0\"?>", "<?xml never closed"};
  size_t with_ranges = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string doc = starts[static_cast<size_t>(round) % std::size(starts)];
    for (int n = count(rng); n > 0; --n) doc += pieces[pick(rng)];
    const auto want = skipped_ranges_byte_by_byte(doc);
    with_ranges += want.empty() ? 0 : 1;
    const SkippedMarkup got = SkippedMarkup::scan(doc);
    // The offset just past the last byte is tested too: ranges are half-open, so even an
    // unterminated one does not cover it.
    for (size_t at = 0; at <= doc.size(); ++at) {
      std::optional<size_t> until;
      for (const auto& [begin, end] : want) {
        if (begin <= at && at < end) until = end;
      }
      ASSERT_EQ(got.skipped_until(at), until) << "offset " << at << " of \"" << doc << "\"";
    }
  }
  // Guards against a generator that makes almost nothing to skip, with which the comparison would
  // pass without testing much.
  EXPECT_GT(with_ranges, 1000u);  // most documents hold something to skip
}

}  // namespace
}  // namespace kevrilon::ms
