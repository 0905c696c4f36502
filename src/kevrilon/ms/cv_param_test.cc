#include "kevrilon/ms/cv_param.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kevrilon::ms {
namespace {

TEST(JsonStringTest, SameAsTheJsonLibrary) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  for (const std::string& s :
       {every_ascii, std::string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 / \\ \""),
        std::string()}) {
    std::string ours;
    append_json_string(ours, s);
    EXPECT_EQ(ours, nlohmann::json(s).dump());
  }
}

TEST(CvParamsJsonTest, NineKeysInOrder) {
  CvParam p;
  p.section = "scan";
  p.kind = "cv";
  p.accession = "MS:1000016";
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
  EXPECT_EQ(*p,
            (CvParam{"", "user", std::nullopt, "a&b", "\"x\"", "UO:1", "u", "UO", std::nullopt}));
  auto bad = read_param(first.next_sibling(), "cvParam");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), MzmlError::Kind::kXml);
  auto dup = read_param(first.next_sibling().next_sibling(), "cvParam");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(), "xml error: duplicated attribute a in <cvParam>");
}

}  // namespace
}  // namespace kevrilon::ms
