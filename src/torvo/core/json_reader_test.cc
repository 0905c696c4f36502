#include "torvo/core/json_reader.h"

#include <gtest/gtest.h>

#include <array>

namespace torvo::json {
namespace {

const StructSpec kRecord{"struct R",
                         {{"name", FieldKind::kString, true}, {"n", FieldKind::kU64, false, true}},
                         2};

// Escaped halves of surrogate pairs where a reader only skips (a member it does not know, its
// key, a text it only checks) are JSON like any other escape; where a string is read as text,
// a half without its other half is no character and the text is refused.
TEST(JsonReaderTest, LoneSurrogatesAreSkippedWhereUnreadAndRefusedWhereRead) {
  static constexpr std::array<ListedKey, 2> kListed{{{"name"}, {"n"}}};
  struct Case {
    std::string text;
    std::string error;  // empty: every entry point takes the text
    std::string name;   // the "name" read when it is taken
  };
  const std::vector<Case> cases = {
      {R"({"n": 1, "x": "\ud800"})", "", ""},
      {R"({"x": "\udfff", "n": 1})", "", ""},
      {R"({"x": "a\ud800\u0041b", "n": 1})", "", ""},        // the next escape is a character
      {R"({"x": "\ud800\ud800\udc00", "n": 1})", "", ""},    // a lone half, then a pair
      {R"({"x": ["\udbff", {"y": "\udc00\\"}], "n": 1})", "", ""},
      {R"({"\ud800": 1, "n": 1})", "", ""},                  // an unknown key
      {R"({"\ud800name": "k", "n": 1})", "", ""},
      {R"({"n": 1, "\ud800": 2, "\ud800": 3})", "", ""},  // unknown keys may repeat
      {R"({"name": "\ud83d\ude00", "n": 1, "x": "\ud83d"})", "", "\U0001F600"},
      {R"({"name": "\ud800", "n": 1})", "unexpected end of hex escape at line 1 column 16", ""},
      {R"({"name": "\ud800x", "n": 1})", "unexpected end of hex escape at line 1 column 16", ""},
      {R"({"name": "\ud800\u0041", "n": 1})",
       "lone leading surrogate in hex escape at line 1 column 22", ""},
      {R"({"name": "\udc00", "n": 1})",
       "lone leading surrogate in hex escape at line 1 column 16", ""},
      // What is not JSON stays refused, skipped or not.
      {R"({"n": 1, "x": "\ud8"})", "invalid escape at line 1 column 19", ""},
      {R"({"n": 1, "x": "\ud800\u00g0"})", "invalid escape at line 1 column 25", ""},
      {R"({"n": 1, "x": "\ud800)", "EOF while parsing a string at line 1 column 21", ""},
      {R"({"n": 1, "\ud800\q": 1})", "invalid escape at line 1 column 18", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_struct(c.text, kRecord);
    auto listed = listed_members(c.text, kListed);
    auto checked = check_json_text(c.text);
    const std::string array = "[" + c.text + "]";
    auto elements = array_elements(array);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ((*read)[0] ? std::get<std::string>(*(*read)[0]) : "", c.name);
      EXPECT_EQ((*read)[1], FieldValue{uint64_t{1}});
      ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
      EXPECT_EQ(listed->find("\"x\""), std::string::npos);
      EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
      ASSERT_TRUE(elements.has_value()) << elements.error().to_string();
      EXPECT_EQ(*elements, std::vector<std::string_view>{c.text});
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), TorvoErrorKind::kArrow);
    EXPECT_EQ(read.error().message(), c.error);
    // A listed text is handed on as written, so only text that is not JSON fails the listing
    // and the check.
    const bool json = c.text.find("\"name\"") != std::string::npos;
    EXPECT_EQ(listed.has_value(), json);
    EXPECT_EQ(checked.has_value(), json);
    EXPECT_EQ(elements.has_value(), json);
  }
}

}  // namespace
}  // namespace torvo::json
