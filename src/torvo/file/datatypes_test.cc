#include "torvo/file/datatypes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/testing/damaged_copies.h"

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
  EXPECT_EQ(message.fields(3).metadata().at("ARROW:extension:name"), "kev.rt");
  EXPECT_EQ(message.fields(3).metadata().at("unit"), "min");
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

TEST(SchemaConversionTest, EmptyExtensionNameEntrySurvivesTheWire) {
  torvo::Schema schema;
  torvo::Field x = make_field("x", 0, -1, "int64");
  x.metadata["ARROW:extension:name"] = "";
  schema.fields = {x};
  pb::Schema decoded;
  ASSERT_TRUE(decoded.ParseFromString(schema_to_pb(schema).SerializeAsString()));
  EXPECT_EQ(decoded.fields(0).extension_name(), "");
  auto back = schema_from_pb(decoded);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, schema);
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

// A stored chain of parents is held to the nesting the conversion from Arrow takes: 64 levels
// below a top field read back, one more is corrupt, and a chain of 100,000 is refused at once
// instead of overflowing the stack in the walks over the tree.
TEST(SchemaConversionTest, StoredFieldsNestedPastTheLimitAreCorrupt) {
  auto chain = [](int levels) {
    pb::Schema message;
    for (int i = 0; i <= levels; ++i) {
      auto* f = message.add_fields();
      f->set_name(i == levels ? "leaf" : "s" + std::to_string(i));
      f->set_id(i);
      f->set_parent_id(i - 1);
      f->set_logical_type(i == levels ? "int32" : "struct");
      f->set_nullable(true);
    }
    return message;
  };
  auto kept = schema_from_pb(chain(torvo::Field::kMaxNesting));
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  int depth = 0;
  for (const torvo::Field* f = &kept->fields.at(0); !f->children.empty(); f = &f->children[0])
    ++depth;
  EXPECT_EQ(depth, torvo::Field::kMaxNesting);
  for (int levels : {torvo::Field::kMaxNesting + 1, 100000}) {
    auto refused = schema_from_pb(chain(levels));
    ASSERT_FALSE(refused.has_value()) << levels;
    EXPECT_THAT(refused.error().to_string(),
                ::testing::HasSubstr("(id 65) is nested deeper than 64 levels"))
        << levels;
  }
}

// What the message road gives for a data file descriptor's bytes: the row count and schema, or
// the error's text.
std::string by_message(const std::string& bytes) {
  pb::FileDescriptor message;
  auto read = encoding::read_message(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &message);
  if (!read) return "error: " + read.error().to_string();
  if (!message.has_schema()) return "error: no schema";
  auto schema = schema_from_pb(message.schema().fields(), message.schema().metadata());
  if (!schema) return "error: " + schema.error().to_string();
  return fmt::format("{} rows, {}", message.length(), schema_to_pb(*schema).DebugString());
}

std::optional<std::pair<uint64_t, torvo::Schema>> by_wire(const std::string& bytes) {
  return descriptor_from_wire(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string descriptor_bytes(const torvo::Schema& schema, uint64_t rows) {
  pb::FileDescriptor message;
  *message.mutable_schema() = schema_to_pb(schema);
  message.set_length(rows);
  return message.SerializeAsString();
}

// A descriptor as the writer stores it reads from its wire form as the message road reads it;
// and whatever damage its bytes take (each byte changed, cut at each length), bytes the wire road
// reads give the message road's row count and schema, the rest are left to the message road.
TEST(DescriptorWireTest, ReadsWhatTheMessageReadsAndLeavesTheRest) {
  torvo::Schema negative = sample_schema();
  negative.fields[2].id = -7;  // an id below zero other than the parent's -1
  const torvo::Schema schemas[] = {sample_schema(), negative, torvo::Schema{}};
  int read = 0, left = 0;
  for (const torvo::Schema& schema : schemas) {
    const std::string good = descriptor_bytes(schema, 2035);
    auto got = by_wire(good);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 2035u);
    EXPECT_EQ(got->second, schema);
    for (const std::string& bad : encoding::testing::damaged_copies(good)) {
      const std::string want = by_message(bad);
      if (auto wire = by_wire(bad)) {
        ++read;
        EXPECT_EQ(fmt::format("{} rows, {}", wire->first, schema_to_pb(wire->second).DebugString()),
                  want);
      } else {
        ++left;
      }
    }
  }
  EXPECT_GT(read, 0);
  EXPECT_GT(left, 0);
}

// Wire forms the parse reads by its own rules (a message field given twice is merged, a map key
// given twice keeps the last, unknown fields are kept) or that it or the conversion refuses: the
// wire road leaves each to the message road.
TEST(DescriptorWireTest, LeavesUnusualFormsToTheMessage) {
  auto field = [](uint8_t tag, const std::string& bytes) {
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(bytes.size()) + bytes;
  };
  const std::string top = std::string("\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
  const std::string x = field(0x12, "x") + top;  // name "x", parent -1
  auto schema_of = [&](const std::string& fields) { return field(0x0a, fields) + "\x10\x05"; };
  auto entry = [&](const std::string& key, const std::string& value) {
    return field(0x2a, field(0x0a, key) + field(0x12, value));
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"no schema", "\x10\x05"},
      {"the schema given twice", schema_of(field(0x0a, x)) + field(0x0a, field(0x0a, x))},
      {"a field the descriptor does not define", schema_of(field(0x0a, x)) + "\x18\x01"},
      {"a field the field message does not define", schema_of(field(0x0a, x + "\x58\x01"))},
      {"a name given twice", schema_of(field(0x0a, x + field(0x12, "y")))},
      {"a name that is not ASCII", schema_of(field(0x0a, field(0x12, "\xc3\xa9") + top))},
      {"a key given twice", schema_of(field(0x0a, x) + entry("k", "1") + entry("k", "2"))},
      {"an encoding the enum lacks", schema_of(field(0x0a, x + "\x38\x07"))},
      {"a parent id in five bytes",
       schema_of(field(0x0a, field(0x12, "x") + "\x20\xff\xff\xff\xff\x0f"))},
      {"a parent that does not precede its child",
       schema_of(field(0x0a, field(0x12, "a") + "\x18\x01"))},
      {"cut", schema_of(field(0x0a, x)).substr(0, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(by_wire(c.bytes).has_value()) << by_message(c.bytes);
  }
  // The plain form of the same schema reads.
  EXPECT_TRUE(by_wire(schema_of(field(0x0a, x))).has_value())
      << by_message(schema_of(field(0x0a, x)));
}

}  // namespace
}  // namespace torvo::file
