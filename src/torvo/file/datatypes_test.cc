#include "torvo/file/datatypes.h"

#include <gtest/gtest.h>

namespace torvo::file {
namespace {

torvo::Field make_field(std::string name, int32_t id, int32_t parent, std::string type,
                        std::vector<torvo::Field> children = {}) {
  torvo::Field f;
  f.name = std::move(name);
  f.id = id;
  f.parent_id = parent;
  f.logical_type = LogicalType(std::move(type));
  f.children = std::move(children);
  return f;
}

torvo::Schema sample_schema() {
  torvo::Schema schema;
  torvo::Field s = make_field("s", 0, -1, "struct",
                              {make_field("a", 1, 0, "int64"), make_field("b", 2, 0, "string")});
  s.children[1].nullable = false;
  s.children[1].encoding = Encoding::kDictionary;
  s.children[1].dictionary = Dictionary{.offset = 100, .length = 7, .values = nullptr};
  torvo::Field c = make_field("c", 3, -1, "double");
  c.metadata["unit"] = "min";
  c.metadata["ARROW:extension:name"] = "kev.rt";
  c.unenforced_primary_key_position = 0;
  torvo::Field d = make_field("d", 4, -1, "int32");
  d.unenforced_primary_key_position = 2;
  schema.fields = {s, c, d};
  schema.metadata["origin"] = "test";
  return schema;
}

TEST(SchemaConversionTest, FlattensInPreOrderAndRoundTrips) {
  const torvo::Schema schema = sample_schema();
  pb::Schema message = schema_to_pb(schema);
  std::vector<std::string> names;
  for (const auto& f : message.fields()) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{"s", "a", "b", "c", "d"}));
  EXPECT_EQ(message.fields(3).extension_name(), "kev.rt");
  EXPECT_TRUE(message.fields(3).unenforced_primary_key());
  EXPECT_EQ(message.fields(3).unenforced_primary_key_position(), 0u);
  EXPECT_FALSE(message.fields(1).unenforced_primary_key());

  // Through the wire form, as a file stores it.
  pb::Schema decoded;
  ASSERT_TRUE(decoded.ParseFromString(message.SerializeAsString()));
  auto back = schema_from_pb(decoded);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, schema);
  EXPECT_FALSE(back->fields[0].children[0].unenforced_primary_key_position.has_value());
}

TEST(SchemaConversionTest, LenientReadsOfStoredFields) {
  pb::Field m;
  m.set_name("x");
  m.set_parent_id(-1);
  m.set_encoding(static_cast<pb::Field::ValueEncoding>(7));
  m.set_extension_name("ext.new");
  (*m.mutable_metadata())["ARROW:extension:name"] = "ext.old";
  (*m.mutable_metadata())["bad"] = std::string("a\xC3(b\xE2\x82", 6);
  const torvo::Field f = field_from_pb(m);
  EXPECT_FALSE(f.encoding.has_value());
  EXPECT_EQ(f.metadata.at("ARROW:extension:name"), "ext.new");
  // One U+FFFD per maximal invalid sequence.
  EXPECT_EQ(f.metadata.at("bad"), "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
}

TEST(SchemaConversionTest, UnknownFieldNumbersAreSkipped) {
  pb::Field m;
  m.set_name("x");
  m.set_id(5);
  std::string wire = m.SerializeAsString();
  wire += std::string("\x58\x01", 2);  // field 11, varint 1
  pb::Field parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  parsed.DiscardUnknownFields();
  EXPECT_EQ(parsed.SerializeAsString(), m.SerializeAsString());
}

TEST(SchemaConversionTest, ChildBeforeItsParentIsCorrupt) {
  pb::Schema message;
  auto* child = message.add_fields();
  child->set_name("a");
  child->set_id(1);
  child->set_parent_id(0);
  auto* parent = message.add_fields();
  parent->set_name("s");
  parent->set_id(0);
  parent->set_parent_id(-1);
  auto result = schema_from_pb(message);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().to_string().find("parent id 0"), std::string::npos);
}

}  // namespace
}  // namespace torvo::file
