/*
 * Checks how parameters are read from XML attributes and written as JSON. The string tests compare
 * append_json_string with the JSON library's own output, while the other tests spell out the
 * expected text or fields. Nothing is shared between tests.
 */
#include "kevrilon/ms/cv_param.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kevrilon::ms {
namespace {

TEST(JsonStringTest, SameAsTheJsonLibrary) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  // The non-ASCII sample has to be valid UTF-8, because the library's dump() throws on anything
  // else. The empty string checks that the two quotes are still written.
  for (const std::string& s :
       {every_ascii, std::string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 / \\ \""),
        std::string()}) {
    std::string ours;
    append_json_string(ours, s);
    EXPECT_EQ(ours, nlohmann::json(s).dump());
  }
}

// Escapes at every place of and around 16-byte blocks, alone and in runs, in strings appended to
// one that already holds text and has to grow for them.
TEST(JsonStringTest, EscapesAnywhereInLongStringsAppendedToText) {
  // Space and \x7F need no escape and guard against escaping too much, space being the first byte
  // after the controls. \x01 and \x1F grow to six bytes, the quote, backslash, \n and \t to two.
  for (const char special : {'"', '\\', '\n', '\t', '\x01', '\x1F', ' ', '\x7F'}) {
    // On x86-64, 15 bytes take only the bytewise loop, 16 fill one block and 17 leave one byte
    // over.
    for (size_t size : {15u, 16u, 17u, 31u, 32u, 33u, 47u, 100u}) {
      for (size_t at = 0; at < size; ++at) {
        std::string s(size, '~');
        s[at] = special;
        std::string run = s;  // the special byte from `at` to the end
        // In a run, each escape moves the next block's start to just behind it, so blocks are read
        // from unaligned places.
        for (size_t k = at; k < size; ++k) run[k] = special;
        for (const std::string& text : {s, run}) {
          std::string ours = "[1,";
          append_json_string(ours, text);
          ASSERT_EQ(ours, "[1," + nlohmann::json(text).dump())
              << "byte " << static_cast<int>(special) << ", size " << size << ", at " << at;
        }
      }
    }
  }
}

TEST(CvParamsJsonTest, NineKeysInOrder) {
  CvParam p;
  p.section = "scan";
  p.kind = "cv";
  p.accession = "MS:1000016";
  // A value that is set but empty must come out as "", unlike the unset name, which becomes null.
  p.value = "";
  p.cv_ref = "MS";
  auto json = cv_params_json({p, CvParam{"", "user", {}, "n", {}, {}, {}, {}, {}}});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "[{\"section\":\"scan\",\"kind\":\"cv\",\"accession\":\"MS:1000016\",\"name\":null,"
            "\"value\":\"\",\"unit_accession\":null,\"unit_name\":null,\"unit_cv_ref\":null,"
            "\"cv_ref\":\"MS\"},{\"section\":\"\",\"kind\":\"user\",\"accession\":null,\"name\":"
            "\"n\",\"value\":null,\"unit_accession\":null,\"unit_name\":null,\"unit_cv_ref\":null,"
            "\"cv_ref\":null}]");
  // What the JSON library reads back is what went in.
  auto parsed = nlohmann::json::parse(*json);
  EXPECT_EQ(parsed[0]["accession"], "MS:1000016");
  EXPECT_TRUE(parsed[1]["accession"].is_null());
}

TEST(ReadParamTest, UnescapesAndRejectsBadAttributes) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<r><userParam name=\"a&amp;b\" value=\"&quot;x&quot;\" unitAccession=\"UO:1\" "
      "unitName=\"u\" unitCvRef=\"UO\" other=\"ignored\"/>"
      "<cvParam accession=\"&bogus;\"/><cvParam a=\"1\" a=\"2\"/></r>",
      pugi::parse_minimal));
  pugi::xml_node first = doc.first_child().first_child();
  auto p = read_param(first, "userParam");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  // Both name and value hold references, so each needs a buffer of its own in the reader; with a
  // shared one the second would overwrite the first.
  EXPECT_EQ(*p,
            (CvParam{"", "user", std::nullopt, "a&b", "\"x\"", "UO:1", "u", "UO", std::nullopt}));
  auto bad = read_param(first.next_sibling(), "cvParam");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), MzmlError::Kind::kXml);
  auto dup = read_param(first.next_sibling().next_sibling(), "cvParam");
  ASSERT_FALSE(dup.has_value());
  // Attribute `a` is not one that is kept, yet its duplicate still fails the read.
  EXPECT_EQ(dup.error().to_string(), "xml error: duplicated attribute a in <cvParam>");
}

}  // namespace
}  // namespace kevrilon::ms
