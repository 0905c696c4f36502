// Damaged page and column descriptions: a known field of another wire type, or nesting past the
// budget, is refused with the fields it sits in, never read as a description missing that field.
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/proto/encodings21.pb.h"

namespace torvo::encoding {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

namespace v20 = ::torvo::encodings;
namespace v21 = ::torvo::encodings21;

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}

std::string field(int number, int wire, const std::string& payload) {
  return varint(static_cast<uint64_t>(number) * 8 + static_cast<uint64_t>(wire)) + payload;
}

std::string delimited(int number, const std::string& bytes) {
  return field(number, 2, varint(bytes.size()) + bytes);
}

std::string stored_any(std::string_view url, const std::string& value) {
  return delimited(1, std::string(url)) + delimited(2, value);
}

// The text of a refused decode (its message alone, without kind and place).
std::string text_of(const Result<void>& r) {
  return r.error().boxed() ? r.error().boxed()->to_string() : r.error().to_string();
}

std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr const char* kWireNames[] = {"Varint", "SixtyFourBit", "LengthDelimited",
                                      "StartGroup", "EndGroup", "ThirtyTwoBit"};

int own_wire(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 1;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    default:
      return 0;
  }
}

// The name a decode error gives a field: a oneof member's is the oneof's.
std::string place(const FieldDescriptor& f) {
  const auto* oneof = f.real_containing_oneof();
  return f.containing_type()->name() + "." + (oneof ? oneof->name() : f.name()) + ": ";
}

// A payload of each wire type; a length-delimited one holds a byte that reads as a value (or
// an empty message) wherever the runtime would take it.
std::string payload_of(int wire) {
  switch (wire) {
    case 0:
      return varint(5);
    case 1:
      return std::string("\x07\0\0\0\0\0\0\0", 8);
    case 2:
      return varint(1) + "\x20";
    default:
      return std::string("\x07\0\0\0", 4);
  }
}

// The fields from `root` down to each message type it holds (the first way found, shallowest).
std::map<const Descriptor*, std::vector<const FieldDescriptor*>> ways_from(const Descriptor& root) {
  std::map<const Descriptor*, std::vector<const FieldDescriptor*>> ways{{&root, {}}};
  std::deque<const Descriptor*> todo{&root};
  while (!todo.empty()) {
    const Descriptor* at = todo.front();
    todo.pop_front();
    for (int i = 0; i < at->field_count(); ++i) {
      const FieldDescriptor* f = at->field(i);
      if (f->type() != FieldDescriptor::TYPE_MESSAGE) continue;
      const Descriptor* next = f->message_type();
      if (ways.contains(next)) continue;
      auto way = ways[at];
      way.push_back(f);
      ways[next] = std::move(way);
      todo.push_back(next);
    }
  }
  return ways;
}

struct Root {
  const Descriptor* type;
  std::string_view url;
};

// Every known field of every message a page or column description holds, sent with each wire
// type it does not take, nested where a description holds it: the read through the description's
// Any, and the read of the bare message, refuse it with the field's place, then each enclosing
// field's, innermost first.
TEST(DamagedWireTypes, EveryKnownFieldOfEveryDescriptionMessage) {
  const Root roots[] = {{v20::ArrayEncoding::descriptor(), kArrayEncodingTypeUrl},
                        {v21::PageLayout::descriptor(), kPageLayoutTypeUrl},
                        {v20::ColumnEncoding::descriptor(), kColumnEncodingTypeUrl}};
  for (const Root& root : roots) {
    for (const auto& [type, way] : ways_from(*root.type)) {
      for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor& f = *type->field(i);
        const int own = own_wire(f);
        for (int wire : {0, 1, 2, 5}) {
          // A repeated number also arrives packed.
          if (wire == own || (wire == 2 && f.is_packable())) continue;
          SCOPED_TRACE(root.type->name() + " ... " + type->name() + "." + f.name() + " as " +
                       kWireNames[wire]);
          std::string bytes = field(f.number(), wire, payload_of(wire));
          std::string expected = place(f);
          for (auto step = way.rbegin(); step != way.rend(); ++step) {
            bytes = delimited((*step)->number(), bytes);
            expected += place(**step);
          }
          expected = "failed to decode Protobuf message: " + expected +
                     fmt::format("invalid wire type: {} (expected {})", kWireNames[wire],
                                 kWireNames[own]);
          const std::string any = stored_any(root.url, bytes);
          std::unique_ptr<google::protobuf::Message> out(
              google::protobuf::MessageFactory::generated_factory()
                  ->GetPrototype(root.type)
                  ->New());
          for (const Result<void>& r :
               {decode_from_any(span_of(any), out.get()),
                read_from_any(span_of(any), root.url, out.get()),
                decode_message(span_of(bytes), out.get())}) {
            ASSERT_FALSE(r.has_value()) << out->ShortDebugString();
            EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIO);
            EXPECT_EQ(text_of(r), expected);
          }
        }
      }
    }
  }
}

TEST(DamagedWireTypes, TheDescriptionsTheReadersMetAsOtherValues) {
  struct Case {
    const char* name;
    const Descriptor* type;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      // A flat width given as bytes read as a width of 0.
      {"flat width as bytes", v20::ArrayEncoding::descriptor(), "\x0a\x03\x0a\x01\x20",
       "Flat.bits_per_value: ArrayEncoding.array_encoding: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      // A flat member given as a varint read as a description naming no member.
      {"flat member as a varint", v20::ArrayEncoding::descriptor(), "\x08\x05",
       "ArrayEncoding.array_encoding: invalid wire type: Varint (expected LengthDelimited)"},
      // A constant page's value given as four fixed bytes read as a page of nulls.
      {"inline value as fixed32", v21::PageLayout::descriptor(),
       std::string("\x12\x08\x2a\x01\x01\x35\x07\x00\x00\x00", 10),
       "ConstantLayout.inline_value: PageLayout.layout: invalid wire type: ThirtyTwoBit "
       "(expected LengthDelimited)"},
      // A chunk's buffer count given as fixed bytes read as a chunk of no value buffers.
      {"mini-block buffer count as fixed64", v21::PageLayout::descriptor(),
       std::string("\x0a\x0b\x1a\x00\x39\x01\x00\x00\x00\x00\x00\x00\x00", 13),
       "MiniBlockLayout.num_buffers: PageLayout.layout: invalid wire type: SixtyFourBit "
       "(expected Varint)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> out(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
    auto r = decode_message(span_of(c.bytes), out.get());
    ASSERT_FALSE(r.has_value()) << out->ShortDebugString();
    EXPECT_EQ(text_of(r), std::string("failed to decode Protobuf message: ") + c.error);
  }
}

// A description nested through one member kind, `levels` messages below the outermost one.
struct Chain {
  const char* name;
  std::string_view url;
  const Descriptor* type;
  std::string (*bytes)(int levels);
  std::string place;  // the places one step down the chain adds, innermost first
  std::string last;   // the place of the innermost message
};

// An ArrayEncoding holding FSST pages, each over the next description; an odd level is a Flat.
std::string fsst_chain(int levels) {
  std::string bytes = levels % 2 == 1 ? delimited(1, "") : "";
  for (int i = 0; i < levels / 2; ++i) bytes = delimited(8, delimited(1, bytes));
  return bytes;
}

// A PageLayout wrapping blob layouts, each over the next; an odd level is a constant layout.
std::string blob_chain(int levels) {
  std::string bytes = levels % 2 == 1 ? delimited(2, "") : "";
  for (int i = 0; i < levels / 2; ++i) bytes = delimited(4, delimited(1, bytes));
  return bytes;
}

// A ColumnEncoding of blob columns, each over the next; an odd level is a plain column.
std::string column_chain(int levels) {
  std::string bytes = levels % 2 == 1 ? delimited(1, "") : "";
  for (int i = 0; i < levels / 2; ++i) bytes = delimited(3, delimited(1, bytes));
  return bytes;
}

// A mini-block page whose values are compressed by a chain of General nodes.
std::string general_chain(int levels) {
  std::string bytes = levels % 2 == 1 ? delimited(10, "") : "";
  for (int i = 0; i < (levels - 2) / 2; ++i) bytes = delimited(10, delimited(3, bytes));
  return delimited(1, delimited(3, bytes));
}

TEST(DamagedWireTypes, DescriptionsNestOneHundredLevelsAndNoMore) {
  const Chain chains[] = {
      {"fsst pages", kArrayEncodingTypeUrl, v20::ArrayEncoding::descriptor(), fsst_chain,
       "Fsst.binary: ArrayEncoding.array_encoding: ", "ArrayEncoding.array_encoding: "},
      {"blob layouts", kPageLayoutTypeUrl, v21::PageLayout::descriptor(), blob_chain,
       "BlobLayout.inner_layout: PageLayout.layout: ", "PageLayout.layout: "},
      {"blob columns", kColumnEncodingTypeUrl, v20::ColumnEncoding::descriptor(), column_chain,
       "Blob.inner: ColumnEncoding.column_encoding: ", "ColumnEncoding.column_encoding: "},
      {"general compression", kPageLayoutTypeUrl, v21::PageLayout::descriptor(), general_chain,
       "General.values: CompressiveEncoding.compression: ", "CompressiveEncoding.compression: "},
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> out(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
    const std::string deepest = c.bytes(100);
    ASSERT_TRUE(decode_from_any(span_of(stored_any(c.url, deepest)), out.get()).has_value());
    EXPECT_EQ(out->SerializeAsString(), deepest);

    const std::string deeper = stored_any(c.url, c.bytes(101));
    std::string expected = "failed to decode Protobuf message: " + c.last;
    for (int i = 0; i < 50; ++i) expected += c.place;
    if (c.place.starts_with("General")) {
      // The chain starts below the mini-block layout's value compression.
      expected.resize(expected.size() - c.place.size());
      expected += "MiniBlockLayout.value_compression: PageLayout.layout: ";
    }
    expected += "recursion limit reached";
    for (const Result<void>& r : {decode_from_any(span_of(deeper), out.get()),
                                  read_from_any(span_of(deeper), c.url, out.get())}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(text_of(r), expected);
    }
  }
}

}  // namespace
}  // namespace torvo::encoding
