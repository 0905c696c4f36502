#include "torvo/core/json_text.h"

#include <gtest/gtest.h>

namespace torvo {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A document with one text that is not UTF-8, wherever it lies, is refused by name as a stored
// text and shown with U+FFFD in its place as a display text; well-formed text passes both.
TEST(JsonTextTest, StoredTextsRefuseAndDisplayTextsReplaceBytesThatAreNotUtf8) {
  OrderedJson key_first;
  key_first["k\xff"] = "v\xfe";
  struct Case {
    const char* what;
    OrderedJson doc;
    const char* refusal;  // null: stored as displayed
    std::string shown;
  };
  const Case cases[] = {
      {"plain", OrderedJson{{"a", "caf\xc3\xa9"}, {"n", 1}}, nullptr,
       "{\"a\":\"caf\xc3\xa9\",\"n\":1}"},
      {"value", OrderedJson{{"a", "x\xff"}}, R"(Doc is not valid UTF-8: "x\xff")",
       "{\"a\":\"x\xEF\xBF\xBD\"}"},
      {"key before its value", key_first, R"(Doc is not valid UTF-8: "k\xff")",
       "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}"},
      {"deep in an array", OrderedJson{{"a", {1, {"ok", "\xed\xa0\x80"}}}},
       R"(Doc is not valid UTF-8: "\xed\xa0\x80")",
       "{\"a\":[1,[\"ok\",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]]}"},
      {"overlong", OrderedJson("\xc0\xaf"), R"(Doc is not valid UTF-8: "\xc0\xaf")",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stored = stored_json_text(c.doc, "Doc");
    EXPECT_EQ(display_json_text(c.doc), c.shown);
    if (!c.refusal) {
      ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
      EXPECT_EQ(*stored, c.shown);
      continue;
    }
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(stored.error().to_string().find(c.refusal), std::string::npos)
        << stored.error().to_string();
  }
  // The unordered document and an indented text take the same path.
  auto indented = stored_json_text(Json{{"a", "b"}}, "Doc", 2);
  ASSERT_TRUE(indented.has_value());
  EXPECT_EQ(*indented, "{\n  \"a\": \"b\"\n}");
  EXPECT_FALSE(stored_json_text(Json::array({"\xff"}), "Doc").has_value());
}

}  // namespace
}  // namespace torvo
