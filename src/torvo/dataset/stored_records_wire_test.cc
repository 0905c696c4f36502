// Every protocol-buffer record read back from storage, each of its known fields (and those of the
// messages it holds) sent with a wire type the field does not take: the read is refused with the
// decoder's error naming the field, never read as a record without that field.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/file/layout_writer.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/file/reader.h"
#include "torvo/index/inverted/params.h"
#include "torvo/index/scalar/json.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/legacy/description.h"
#include "torvo/index/vector/tensor.h"
#include "torvo/index/vector/vector_index.pb.h"
#include "torvo/io/object_store.h"
#include "torvo/io/traits.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/row_ids.h"
#include "torvo/table/row_versions.h"
#include "torvo/table/transaction.h"

namespace torvo {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
std::string key(uint64_t field, uint32_t wire) { return varint(field << 3 | wire); }
std::string len_field(uint32_t field, const std::string& payload) {
  return key(field, 2) + varint(payload.size()) + payload;
}
std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
// A length-prefixed message, as files store them.
std::string framed(const std::string& message) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((message.size() >> (8 * i)) & 0xFF);
  return out + message;
}
std::span<const uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

constexpr uint32_t kVarint = 0, kSixtyFourBit = 1, kLengthDelimited = 2, kStartGroup = 3,
                   kThirtyTwoBit = 5;
constexpr const char* kWireNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                      "StartGroup", "EndGroup",     "ThirtyTwoBit"};

uint32_t wire_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// Field `number` given once with wire type `wire` and a well-formed value of that type.
std::string field_as(uint32_t number, uint32_t wire) {
  switch (wire) {
    case kVarint:
      return key(number, kVarint) + varint(1);
    case kSixtyFourBit:
      return key(number, kSixtyFourBit) + std::string(8, '\x01');
    case kLengthDelimited:
      return len_field(number, "\x01");
    case kStartGroup:
      return key(number, kStartGroup) + key(number, 4);
    default:
      return key(number, kThirtyTwoBit) + std::string(4, '\x01');
  }
}

struct Damage {
  std::string bytes;     // the whole record
  std::string expected;  // the decode error after the decoder's prefix
};

// Each known field of `type`, and of each message it holds (a type once on a path; a map as a
// whole), sent with every wire type it does not take, inside the enclosing fields that `wrap`
// adds; `outside` is the error context those fields give, innermost first.
void damages(const Descriptor& type, const std::function<std::string(std::string)>& wrap,
             const std::string& outside, std::vector<const Descriptor*>& path,
             std::vector<Damage>& out) {
  path.push_back(&type);
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    const auto* oneof = field.real_containing_oneof();
    std::string name = oneof ? oneof->name() : field.name();
    if (type.name() == "Field" && name == "type") name = "r#type";
    const std::string context = type.name() + "." + name + ": " + outside;
    const uint32_t expected = wire_of(field);
    const bool packable =
        field.is_repeated() && expected != kLengthDelimited && expected != kStartGroup;
    for (uint32_t wire : {kVarint, kSixtyFourBit, kLengthDelimited, kStartGroup, kThirtyTwoBit}) {
      if (wire == expected || (packable && wire == kLengthDelimited)) continue;
      out.push_back({wrap(field_as(static_cast<uint32_t>(field.number()), wire)),
                     context + "invalid wire type: " + kWireNames[wire] + " (expected " +
                         kWireNames[expected] + ")"});
    }
    const Descriptor* nested = field.message_type();
    if (nested == nullptr || field.is_map() || path.size() >= 5 ||
        std::find(path.begin(), path.end(), nested) != path.end()) {
      continue;
    }
    const auto number = static_cast<uint32_t>(field.number());
    damages(
        *nested, [&wrap, number](std::string inner) { return wrap(len_field(number, inner)); },
        context, path, out);
  }
  path.pop_back();
}

std::string text_of(const TorvoError& error) {
  return error.boxed() ? error.boxed()->to_string() : error.message();
}

// The error text of a decode; empty when the bytes were taken.
template <class T>
std::string refusal(const Result<T>& decoded, TorvoErrorKind kind) {
  if (decoded) return "";
  EXPECT_EQ(decoded.error().kind(), kind) << decoded.error().to_string();
  return text_of(decoded.error());
}

std::shared_ptr<const google::protobuf::Any> any_of(std::string_view url, std::string value) {
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url(std::string(url));
  any->set_value(std::move(value));
  return any;
}

table::IndexMetadata entry_with(std::string_view url, std::string value) {
  table::IndexMetadata entry;
  entry.name = "system";
  entry.index_details = any_of(url, std::move(value));
  return entry;
}

table::ManifestRead tail_with(const std::string& section, bool transaction) {
  table::ManifestRead read;
  read.tail = io::Bytes::copy_of(std::string_view(framed(section)));
  (transaction ? read.manifest.transaction_section : read.manifest.index_section) = 0;
  return read;
}

// One column record (and the offset table after it) as a data file's metadata region holds it,
// the column's own encoding (a default one) after the fields given, so that what an open leaves
// unchecked is checked when the column is first read.
io::Bytes column_region(const std::string& fields) {
  const std::string any = len_field(1, "/torvo.encodings.ColumnEncoding");
  const std::string record = fields + len_field(1, len_field(2, len_field(1, any)));
  return io::Bytes::copy_of(std::string_view(record + le64(0) + le64(record.size())));
}

struct Kind {
  const char* name;
  const Descriptor* type;
  std::string prefix;  // of every decode error
  std::function<std::string(const std::string&)> decode;
};

TEST(StoredRecordsWireTest, AKnownFieldOfAnotherWireTypeIsRefusedNamingTheField) {
  constexpr auto kIo = TorvoErrorKind::kIO;
  const std::string protobuf = "failed to decode Protobuf message: ";
  const auto store = io::ObjectStore::memory();
  const auto base = io::ObjectPath::parse("t").value();
  const std::vector<Kind> kinds = {
      {"manifest file", table::pb::Manifest::descriptor(), protobuf,
       [](const std::string& m) {
         const std::string file = framed(m) + le64(0) + std::string("\0\0\x02\0TORV", 8);
         return refusal(table::manifest_from_file_bytes(span_of(file), "m"), kIo);
       }},
      {"transaction file", table::pb::Transaction::descriptor(), protobuf,
       [](const std::string& t) { return refusal(table::decode_transaction(span_of(t)), kIo); }},
      {"transaction section in a manifest's tail", table::pb::Transaction::descriptor(), protobuf,
       [](const std::string& t) { return refusal(table::transaction_in_tail(tail_with(t, true)), kIo); }},
      {"index section in a manifest's tail", table::pb::IndexSection::descriptor(), protobuf,
       [](const std::string& s) {
         return refusal(table::index_section_in_tail(tail_with(s, false)), kIo);
       }},
      {"row-id sequence", table::pb::RowIdSequence::descriptor(), protobuf,
       [](const std::string& s) { return refusal(table::RowIdSequence::decode(span_of(s)), kIo); }},
      {"row version sequence", table::pb::RowDatasetVersionSequence::descriptor(),
       "Failed to decode RowDatasetVersionSequence: " + protobuf,
       [](const std::string& s) {
         return refusal(table::RowDatasetVersionSequence::decode(span_of(s)),
                        TorvoErrorKind::kInternal);
       }},
      {"data file descriptor", file::pb::FileDescriptor::descriptor(), protobuf,
       [](const std::string& d) { return refusal(file::decode_file_descriptor(span_of(d)), kIo); }},
      {"column record, checked at open", file::pb::ColumnMetadata::descriptor(), protobuf,
       [](const std::string& c) {
         return refusal(file::ColumnRecords::check(column_region(c), 0, 1,
                                                   encoding::TorvoFileVersion::kV2_1, 1ull << 40,
                                                   file::PageRecordChecks::kAtOpen),
                        kIo);
       }},
      {"column record, pages checked when first read", file::pb::ColumnMetadata::descriptor(),
       protobuf,
       [](const std::string& c) {
         auto records = file::ColumnRecords::check(column_region(c), 0, 1,
                                                   encoding::TorvoFileVersion::kV2_0, 1ull << 40,
                                                   file::PageRecordChecks::kOnFirstRead);
         if (!records) return refusal(records, kIo);
         return refusal((*records)->info(0), kIo);
       }},
      {"column records read whole", file::pb::ColumnMetadata::descriptor(), protobuf,
       [](const std::string& c) {
         const auto region = column_region(c);
         return refusal(file::read_column_metadata_region(region.span(), 0, 1), kIo);
       }},
      {"spilled page records", file::pb::Page::descriptor(),
       "malformed page-record spill: " + protobuf,
       [](const std::string& p) {
         return refusal(file::decode_page_records(span_of(varint(p.size()) + p)), kIo);
       }},
      {"legacy data file metadata", file::pb::Metadata::descriptor(), protobuf,
       [&](const std::string& m) {
         // The message, then the 16-byte footer that points at it.
         const std::string file = framed(m) + le64(0) + std::string("\0\0\x02\0TORV", 8);
         const auto path = io::ObjectPath::parse("legacy.torvo").value();
         EXPECT_TRUE(store->put(path, span_of(file)).has_value());
         auto reader = store->open_reader(path);
         if (!reader) return refusal(reader, kIo);
         return refusal(file::legacy::LegacyFileReader::read_metadata(**reader, nullptr), kIo);
       }},
      {"legacy vector index description", index::pb::Index::descriptor(), protobuf,
       [](const std::string& d) {
         const std::string file = framed(d) + le64(0) + std::string(8, '\0');
         return refusal(index::legacy::decode_legacy_index(span_of(file)), kIo);
       }},
      {"IVF model", index::pb::Ivf::descriptor(), protobuf,
       [](const std::string& m) { return refusal(index::decode_ivf_model(span_of(m), 1), kIo); }},
      {"tensor", index::pb::Tensor::descriptor(), protobuf,
       [](const std::string& t) { return refusal(index::decode_tensor(t), kIo); }},
      {"full-text index details", &index::InvertedIndexDetails::message_type(), protobuf,
       [](const std::string& d) { return refusal(index::InvertedIndexDetails::decode(d), kIo); }},
      {"JSON index details", &index::JsonIndexDetails::message_type(), protobuf,
       [](const std::string& d) { return refusal(index::JsonIndexDetails::decode(d), kIo); }},
      {"mem-WAL index details", table::pb::MemWalIndexDetails::descriptor(), protobuf,
       [](const std::string& d) {
         return refusal(commit::load_mem_wal_index_details(entry_with(commit::kMemWalDetailsUrl, d)),
                        kIo);
       }},
      {"fragment-reuse index details", table::pb::FragmentReuseIndexDetails::descriptor(),
       protobuf,
       [&](const std::string& d) {
         return refusal(commit::load_frag_reuse_index_details(
                            *store, base, entry_with(commit::kFragReuseDetailsUrl, d)),
                        kIo);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<Damage> cases;
    std::vector<const Descriptor*> path;
    damages(*kind.type, [](std::string bytes) { return bytes; }, "", path, cases);
    ASSERT_FALSE(cases.empty());
    for (const Damage& c : cases) {
      SCOPED_TRACE(c.expected);
      EXPECT_EQ(kind.decode(c.bytes), kind.prefix + c.expected);
    }
  }
}

}  // namespace
}  // namespace torvo
