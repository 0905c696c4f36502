// Wire form of the encoding messages: the byte layouts a data file holds.
#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>

#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/proto/encodings21.pb.h"

namespace torvo::encoding {
namespace {

namespace v20 = ::torvo::encodings;
namespace v21 = ::torvo::encodings21;

// Bytes as lowercase digit pairs with single spaces between them, so a mismatch can be read byte
// by byte; empty input gives an empty string. The cast to unsigned comes before the shift because
// a plain char may be negative from 0x80 up and would index outside the digits.
std::string hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Inverse of hex: spaces are skipped and the rest is read two digits at a time, so "0a 1f" gives
// two bytes. Digits must come in pairs; std::stoi throws on text that does not start with a hex
// digit.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// Parses hex text through decode_message and returns the message. A failed parse is recorded with
// EXPECT because ASSERT can't be used in a function that returns a value, so the caller goes on
// with whatever was parsed. The error text is evaluated only when the expectation fails.
template <class M>
M decoded(const std::string& hex_bytes) {
  M m;
  const std::string bytes = unhex(hex_bytes);
  auto r = decode_message({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &m);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return m;
}

TEST(ArrayEncodingWire, WorkedExamples) {
  v20::ArrayEncoding none;
  EXPECT_EQ(hex(none.SerializeAsString()), "");

  v20::ArrayEncoding flat;
  // A tag is the field number times 8 plus the wire type. 0a is field 1 with a length, here 4
  // bytes; 08 20 is the width 32 as a varint; 12 00 is field 2, the buffer, present with no
  // content.
  flat.mutable_flat()->set_bits_per_value(32);
  flat.mutable_flat()->mutable_buffer();
  EXPECT_EQ(hex(flat.SerializeAsString()), "0a 04 08 20 12 00");

  v20::ArrayEncoding all_null;
  // Two nested members without any scalar: 12 02 opens field 2 with two bytes, and 1a 00 in it is
  // field 3 with length zero. The empty record alone tells which member is set.
  all_null.mutable_nullable()->mutable_all_nulls();
  EXPECT_EQ(hex(all_null.SerializeAsString()), "12 02 1a 00");

  v20::ArrayEncoding simple_struct;
  simple_struct.mutable_struct_();
  EXPECT_EQ(hex(simple_struct.SerializeAsString()), "2a 00");

  v20::Buffer file_buffer;
  file_buffer.set_buffer_index(3);
  file_buffer.set_buffer_type(v20::Buffer::File);
  EXPECT_EQ(hex(file_buffer.SerializeAsString()), "08 03 10 02");
  // The enum is open: a number it does not declare is kept as it is and not replaced by a default.
  EXPECT_EQ(static_cast<int>(decoded<v20::Buffer>("10 07").buffer_type()), 7);

  v20::ArrayEncoding fsl;
  // has_validity is left at false and has no presence, so no bytes are written for it between the
  // dimension and the items.
  fsl.mutable_fixed_size_list()->set_dimension(3);
  fsl.mutable_fixed_size_list()->mutable_items();
  EXPECT_EQ(hex(fsl.SerializeAsString()), "1a 04 08 03 12 00");
}

TEST(ArrayEncodingWire, MiniBlockMembers) {
  struct Case {
    std::string name;
    v20::ArrayEncoding message;
    std::string bytes;
  };
  // Members numbered 16 and up need a two-byte tag. For Variable, 16 * 8 + 2 = 130, written as 82
  // 01; InlineBitpacking is field 14 and still fits one byte, 14 * 8 + 2 = 114 = 72 in hex.
  std::vector<Case> cases(6);
  cases[0].name = "InlineBitpacking";
  cases[0].message.mutable_inline_bitpacking()->set_uncompressed_bits_per_value(8);
  cases[0].bytes = "72 02 10 08";
  cases[1].name = "Variable";
  cases[1].message.mutable_variable()->set_bits_per_offset(32);
  cases[1].bytes = "82 01 02 08 20";
  cases[2].name = "Rle";
  cases[2].message.mutable_rle();
  cases[2].bytes = "9a 01 00";
  cases[3].name = "ByteStreamSplit";
  cases[3].message.mutable_byte_stream_split()->set_bits_per_value(64);
  cases[3].bytes = "aa 01 02 08 40";
  cases[4].name = "GeneralMiniBlock";
  cases[4].message.mutable_general_mini_block()->mutable_inner();
  cases[4].bytes = "a2 01 02 0a 00";
  cases[5].name = "PackedStructFixedWidthMiniBlock";
  // The two widths share one packed record: 12 is field 2 with a length, 02 the byte count, then
  // 08 and 10 for 8 and 16.
  cases[5].message.mutable_packed_struct_fixed_width_mini_block()->add_bits_per_values(8);
  cases[5].message.mutable_packed_struct_fixed_width_mini_block()->add_bits_per_values(16);
  cases[5].bytes = "8a 01 04 12 02 08 10";
  for (const auto& c : cases) {
    // Names the case in a failure, since all of them share the same lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.message.SerializeAsString()), c.bytes);
    // Reads the expected bytes rather than the ones just written, so encoding and decoding are
    // each held to the table.
    const auto back = decoded<v20::ArrayEncoding>(c.bytes);
    EXPECT_EQ(hex(back.SerializeAsString()), c.bytes);
  }
  // A present but empty child stays present.
  EXPECT_TRUE(decoded<v20::ArrayEncoding>("a2 01 02 0a 00").general_mini_block().has_inner());
}

TEST(ArrayEncodingWire, PresenceAndMerging) {
  v20::Compression level;
  level.set_scheme("zstd");
  // A negative level is extended to 64 bits before it is written as a varint, so -1 takes ten
  // bytes: nine ff and a final 01.
  level.set_level(-1);
  EXPECT_EQ(hex(level.SerializeAsString()), "0a 04 7a 73 74 64 10 ff ff ff ff ff ff ff ff ff 01");
  v20::Compression zero;
  // An explicit zero is written because level has presence, and it must come back as set. Empty
  // input leaves it unset.
  zero.set_level(0);
  EXPECT_TRUE(decoded<v20::Compression>(hex(zero.SerializeAsString())).has_level());
  EXPECT_FALSE(decoded<v20::Compression>("").has_level());

  // Unpacked widths are accepted and written back packed.
  const auto unpacked = decoded<v20::PackedStructFixedWidthMiniBlock>("10 08 10 10 10 20");
  // Three records with tag 10 become one record with tag 12 and length 3.
  EXPECT_EQ(hex(unpacked.SerializeAsString()), "12 03 08 10 20");
  // Field 1 of InlineBitpacking is not a field of it; field 2 is.
  EXPECT_EQ(decoded<v20::InlineBitpacking>("08 05 10 08").uncompressed_bits_per_value(), 8u);
  // Unknown field 9 of Flat is skipped.
  EXPECT_EQ(decoded<v20::Flat>("48 01 08 20").bits_per_value(), 32u);
  // ... and is not written back, at any depth: alone, nested, or in the later of two pages.
  EXPECT_EQ(hex(decoded<v20::Flat>("48 01 08 20").SerializeAsString()), "08 20");
  // Dropping the field changes the enclosing length as well, from 4 to 2, so the parent's bytes
  // can't simply be copied.
  EXPECT_EQ(hex(decoded<v20::ArrayEncoding>("0a 04 48 01 08 20").SerializeAsString()),
            "0a 02 08 20");
  // The second flat record holds just the unknown field, 48 being 9 * 8 + 0. It merges into the
  // first and adds nothing to the output.
  EXPECT_EQ(hex(decoded<v20::ArrayEncoding>("0a 02 08 20 0a 02 48 01").SerializeAsString()),
            "0a 02 08 20");
  // The later of two members wins; the same member twice merges.
  EXPECT_TRUE(decoded<v20::ArrayEncoding>("0a 02 08 20 2a 00").has_struct_());
  // The width comes from the first record and the buffer from the second; replacing the member
  // instead of merging would lose the width.
  const auto merged = decoded<v20::ArrayEncoding>("0a 02 08 20 0a 02 12 00");
  EXPECT_EQ(merged.flat().bits_per_value(), 32u);
  EXPECT_TRUE(merged.flat().has_buffer());
}

TEST(ColumnEncodingWire, ValuesBlobAndZoneIndex) {
  v20::ColumnEncoding values;
  values.mutable_values();
  EXPECT_EQ(hex(values.SerializeAsString()), "0a 00");
  EXPECT_EQ(hex(v20::ColumnEncoding().SerializeAsString()), "");

  const std::string any = encode_as_any(values);
  // 37 is 2 bytes of tag and length, 31 of type URL (1f in hex), 2 more of tag and length, and the
  // 2-byte value 0a 00.
  EXPECT_EQ(any.size(), 37u);
  EXPECT_EQ(any.substr(0, 2), unhex("0a 1f"));
  EXPECT_EQ(any.substr(2, 31), "/torvo.encodings.ColumnEncoding");
  EXPECT_EQ(any.substr(33), unhex("12 02 0a 00"));

  v20::ColumnEncoding zone;
  zone.mutable_zone_index();
  EXPECT_EQ(hex(zone.SerializeAsString()), "12 00");

  v20::ColumnEncoding blob;
  // The inner encoding is a ColumnEncoding again, so its own 0a 00 is wrapped first by inner and
  // then by the blob member.
  blob.mutable_blob()->mutable_inner()->mutable_values();
  EXPECT_EQ(hex(blob.blob().SerializeAsString()), "0a 02 0a 00");
  EXPECT_EQ(hex(blob.SerializeAsString()), "1a 04 0a 02 0a 00");

  // Two records of field 2 merge here too: the first gives rows_per_zone 5 and the second an empty
  // inner encoding.
  const auto two_zones = decoded<v20::ColumnEncoding>("12 02 08 05 12 02 1a 00");
  EXPECT_EQ(two_zones.zone_index().rows_per_zone(), 5u);
  EXPECT_TRUE(two_zones.zone_index().has_inner());
}

TEST(AnyWrapper, TypeNameAfterTheLastSlash) {
  v20::ColumnEncoding values;
  values.mutable_values();
  google::protobuf::Any any = pack_any(values);
  EXPECT_EQ(any.type_url(), kColumnEncodingTypeUrl);
  v20::ColumnEncoding out;
  ASSERT_TRUE(unpack_any(any, &out).has_value());
  EXPECT_TRUE(out.has_values());

  // Everything up to the last slash is ignored, so a host and a path in front make no difference.
  any.set_type_url("type.example.com/x/torvo.encodings.ColumnEncoding");
  EXPECT_TRUE(unpack_any(any, &out).has_value());
  // Four ways to miss: another message's name, no slash at all, a name that begins with a dot, and
  // an empty URL. The last three give an empty type name.
  for (const char* url : {"/torvo.encodings.ArrayEncoding", "torvo.encodings.ColumnEncoding",
                          "/.torvo.encodings.ColumnEncoding", ""}) {
    any.set_type_url(url);
    // Serialised again for each URL, because read_from_any takes the bytes of the Any while
    // unpack_any takes the object.
    const std::string stored = any.SerializeAsString();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(stored.data()),
                                         stored.size());
    // Both routes must refuse the URL with the same kind of error and name the type they expected.
    for (const Result<void>& r :
         {unpack_any(any, &out), read_from_any(bytes, kColumnEncodingTypeUrl, &out)}) {
      ASSERT_FALSE(r.has_value()) << url;
      EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIO);
      EXPECT_NE(r.error().to_string().find("failed to decode Protobuf message: expected type URL: "
                                           "\"/torvo.encodings.ColumnEncoding\""),
                std::string::npos)
          << r.error().to_string();
    }
  }
  // Empty bytes are an Any with no type URL, which matches nothing.
  EXPECT_FALSE(decode_from_any({}, &out).has_value());

  v21::PageLayout layout;
  // Touching the member is enough: the empty constant layout must still be present after the trip
  // through the stored form.
  layout.mutable_constant_layout();
  const std::string stored = encode_as_any(layout);
  v21::PageLayout back;
  ASSERT_TRUE(
      decode_from_any({reinterpret_cast<const uint8_t*>(stored.data()), stored.size()}, &back)
          .has_value());
  EXPECT_TRUE(back.has_constant_layout());
  EXPECT_EQ(pack_any(layout).type_url(), kPageLayoutTypeUrl);
  v20::ArrayEncoding array;
  EXPECT_EQ(pack_any(array).type_url(), kArrayEncodingTypeUrl);
}

// The stored types' URLs are known without their descriptors; each must still be the message's
// full name, and any other message is packed under its own.
TEST(AnyWrapper, EveryMessagePacksUnderItsFullName) {
  const v20::ColumnEncoding column;
  const v20::ArrayEncoding array;
  const v21::PageLayout layout;
  // An Any used as an ordinary message stands for the types that have no URL constant.
  const google::protobuf::Any other;
  for (const google::protobuf::Message* m :
       std::initializer_list<const google::protobuf::Message*>{&column, &array, &layout, &other}) {
    EXPECT_EQ(pack_any(*m).type_url(), "/" + m->GetDescriptor()->full_name());
  }
}

// The stored form is written at once rather than through an Any: it must be the packed Any's own
// encoding byte for byte, for the stored types and any other, empty (no value field) or with a
// value whose length takes one, two or three bytes.
TEST(AnyWrapper, StoredFormIsThePackedAnysEncoding) {
  // Encodes to zero bytes, so the Any holds its type URL and no value field; writing 12 00 after
  // it would differ from the packed form.
  const v20::ColumnEncoding empty_column;
  v20::ArrayEncoding array;
  // The value is 0a 02 08 20, four bytes, so its length fits in one.
  array.mutable_flat()->set_bits_per_value(32);
  v21::PageLayout layout;
  layout.mutable_constant_layout();
  google::protobuf::Any empty_other;
  google::protobuf::Any two_bytes;
  // The message being packed is itself an Any. Its 200 characters plus tag and length make 203
  // bytes, past the 127 that one length byte can hold.
  two_bytes.set_value(std::string(200, 'x'));
  google::protobuf::Any three_bytes;
  three_bytes.set_type_url("type.example/a");
  // Anything above 16383 needs a third length byte, and this value is a little over 20000.
  three_bytes.set_value(std::string(20'000, 'y'));
  for (const google::protobuf::Message* m : std::initializer_list<const google::protobuf::Message*>{
           &empty_column, &array, &layout, &empty_other, &two_bytes, &three_bytes}) {
    SCOPED_TRACE(m->GetDescriptor()->full_name());
    EXPECT_EQ(hex(encode_as_any(*m)), hex(pack_any(*m).SerializeAsString()));
  }
}

// A message read to be converted keeps the fields it defines, as a decode does, at any depth,
// beside fields of every wire type it does not define; a decode drops those.
TEST(AnyWrapper, AReadMessageHoldsWhatADecodeHolds) {
  // flat { bits_per_value: 32, unknown 901: 77, buffer {} }, unknown 902 (fixed64), 903 (bytes)
  const std::string value =
      unhex("0a 07 08 20 a8 38 4d 12 00 b1 38 01 01 01 01 01 01 01 01 ba 38 01 78");
  google::protobuf::Any any;
  any.set_type_url(std::string(kArrayEncodingTypeUrl));
  any.set_value(value);
  // A message has no end marker, so bytes appended to a serialised Any are read as one more field
  // of it. This puts an unknown field on the wrapper as well as inside the value.
  const std::string stored = any.SerializeAsString() + unhex("c0 38 01");  // unknown 904
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(stored.data()),
                                       stored.size());
  // The variable hides the decoded helper for the rest of this test.
  v20::ArrayEncoding read, decoded;
  ASSERT_TRUE(read_from_any(bytes, kArrayEncodingTypeUrl, &read).has_value());
  ASSERT_TRUE(decode_from_any(bytes, &decoded).has_value());
  // The inner length falls from 7 to 4 once the three bytes of field 901 are gone, and the records
  // of 902 and 903 after it disappear.
  EXPECT_EQ(hex(decoded.SerializeAsString()), "0a 04 08 20 12 00");
  EXPECT_EQ(read.flat().bits_per_value(), 32u);
  EXPECT_TRUE(read.flat().has_buffer());
  EXPECT_NE(read.SerializeAsString(), decoded.SerializeAsString());  // the unknown fields stay
  // With the unknown fields removed the two must match byte for byte, so they were the sole
  // difference.
  read.DiscardUnknownFields();
  EXPECT_EQ(read.SerializeAsString(), decoded.SerializeAsString());
}

TEST(CompressiveEncodingWire, WorkedExamples) {
  v21::CompressiveEncoding flat;
  flat.mutable_flat()->set_bits_per_value(32);
  EXPECT_EQ(hex(flat.SerializeAsString()), "0a 02 08 20");

  v21::CompressiveEncoding general;
  // 52 is field 10 with a length, and 0c its 12 bytes: six for the compression, scheme 2 and level
  // 3, then six for the values with their own flat encoding.
  general.mutable_general()->mutable_compression()->set_scheme(v21::CompressionAlgorithmZstd);
  general.mutable_general()->mutable_compression()->set_level(3);
  general.mutable_general()->mutable_values()->mutable_flat()->set_bits_per_value(8);
  EXPECT_EQ(hex(general.SerializeAsString()), "52 0c 0a 04 08 02 10 03 1a 04 0a 02 08 08");

  v21::FixedSizeList fsl;
  fsl.set_items_per_value(3);
  // Set before the values but written after them: output follows field numbers, 1, 2 and then 3,
  // not the order of the calls.
  fsl.set_has_validity(true);
  fsl.mutable_values()->mutable_flat()->set_bits_per_value(32);
  EXPECT_EQ(hex(fsl.SerializeAsString()), "08 03 12 04 0a 02 08 20 18 01");

  v21::CompressiveEncoding empty_nested;
  // Neither level has content, yet the presence of values has to survive the round trip.
  empty_nested.mutable_byte_stream_split()->mutable_values();
  EXPECT_EQ(hex(empty_nested.byte_stream_split().SerializeAsString()), "0a 00");
  EXPECT_TRUE(decoded<v21::CompressiveEncoding>(hex(empty_nested.SerializeAsString()))
                  .byte_stream_split()
                  .has_values());
  v21::CompressiveEncoding zero_width;
  // A width of 0 is the default and is not written. The empty record still selects flat, so zero
  // width differs from no encoding.
  zero_width.mutable_flat();
  EXPECT_EQ(hex(zero_width.SerializeAsString()), "0a 00");
}

TEST(CompressiveEncodingWire, ScalarsPresenceAndUnknownFields) {
  v21::BufferCompression lz4;
  lz4.set_scheme(v21::CompressionAlgorithmLz4);
  // Zero is written as 10 00 as long as it is set; clear_level below removes those two bytes.
  lz4.set_level(0);
  EXPECT_EQ(hex(lz4.SerializeAsString()), "08 01 10 00");
  lz4.clear_level();
  EXPECT_EQ(hex(lz4.SerializeAsString()), "08 01");
  EXPECT_EQ(hex(v21::BufferCompression().SerializeAsString()), "");
  // An unknown scheme survives a round trip.
  const auto scheme3 = decoded<v21::BufferCompression>("08 03");
  EXPECT_EQ(static_cast<int>(scheme3.scheme()), 3);
  EXPECT_EQ(hex(scheme3.SerializeAsString()), "08 03");
  // Shows that 3 is not a declared scheme, so the checks above do cover an unknown value.
  EXPECT_FALSE(v21::CompressionScheme_IsValid(scheme3.scheme()));

  // Member 14 is skipped: no member remains.
  EXPECT_EQ(decoded<v21::CompressiveEncoding>("72 00").compression_case(),
            v21::CompressiveEncoding::COMPRESSION_NOT_SET);
  // Field 2 of General and of OutOfLineBitpacking is skipped.
  EXPECT_TRUE(decoded<v21::General>("12 00 1a 00").has_values());
  EXPECT_EQ(decoded<v21::OutOfLineBitpacking>("08 10 12 00").uncompressed_bits_per_value(), 16u);
  // Same member twice merges.
  const auto merged = decoded<v21::CompressiveEncoding>("0a 02 08 08 0a 02 12 00");
  EXPECT_EQ(merged.flat().bits_per_value(), 8u);
  EXPECT_TRUE(merged.flat().has_data());
  // Packed and unpacked child widths.
  EXPECT_EQ(hex(decoded<v21::PackedStruct>("08 08 08 10").SerializeAsString()), "0a 02 08 10");
  // A present empty constant value stays present.
  v21::Constant constant;
  // An empty value is still a set value: it is written as field 1 with length zero, and absent
  // input must not look the same.
  constant.set_value("");
  EXPECT_EQ(hex(constant.SerializeAsString()), "0a 00");
  EXPECT_TRUE(decoded<v21::Constant>("0a 00").has_value());
  EXPECT_FALSE(decoded<v21::Constant>("").has_value());
}

// A page layout whose value compression is a chain of General nodes, `levels` nested messages
// below the layout.
std::string general_chain(int levels) {
  v21::PageLayout layout;
  v21::CompressiveEncoding* node = layout.mutable_mini_block_layout()->mutable_value_compression();
  // Each turn of the loop adds a General and a CompressiveEncoding. For 100 the count runs 2, 4,
  // ... 100 and stops; for 99 it stops at 98 and the odd level is made up by one last General.
  // Below 2 the chain stays at 2.
  int used = 2;  // MiniBlockLayout, CompressiveEncoding
  while (used + 2 <= levels) {
    node = node->mutable_general()->mutable_values();
    used += 2;
  }
  if (used < levels) node->mutable_general();
  return layout.SerializeAsString();
}

TEST(CompressiveEncodingWire, NestingBudgetOfOneHundredLevels) {
  // Both sides of an even and odd end are tried: 99 ends in a General, 100 in a
  // CompressiveEncoding, and both are within the budget.
  for (int levels : {99, 100}) {
    const std::string bytes = general_chain(levels);
    v21::PageLayout out;
    EXPECT_TRUE(decode_message({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &out)
                    .has_value())
        << levels;
  }
  // One level too many: a General inside the hundredth message.
  const std::string deep = general_chain(101);
  v21::PageLayout out;
  auto r = decode_message({reinterpret_cast<const uint8_t*>(deep.data()), deep.size()}, &out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIO);
  // Asserted before the error is dereferenced on the next line.
  ASSERT_TRUE(r.error().boxed());
  const std::string text = r.error().boxed()->to_string();
  // The fields are listed from the innermost outwards, so the text begins deep in the chain and
  // ends at PageLayout. Just the two ends are compared, as the middle repeats the same pair many
  // times.
  EXPECT_TRUE(text.starts_with(
      "failed to decode Protobuf message: CompressiveEncoding.compression: General.values: "))
      << text;
  EXPECT_TRUE(
      text.ends_with("MiniBlockLayout.value_compression: PageLayout.layout: recursion limit reached"))
      << text;
}

TEST(PageLayoutWire, WorkedExamples) {
  v21::PageLayout constant;
  // 12 03 is the constant layout, field 2; inside it 2a 01 03 is field 5, a packed list of one
  // byte holding the layer value 3.
  constant.mutable_constant_layout()->add_layers(v21::RepdefNullableItem);
  EXPECT_EQ(hex(constant.SerializeAsString()), "12 03 2a 01 03");

  v21::PageLayout blob;
  blob.mutable_blob_layout()->mutable_inner_layout();
  // 22 05 is field 4 with five bytes: an empty inner layout as 0a 00, then the packed layers as 12
  // 01 01.
  blob.mutable_blob_layout()->add_layers(v21::RepdefAllValidItem);
  EXPECT_EQ(hex(blob.SerializeAsString()), "22 05 0a 00 12 01 01");

  v21::MiniBlockLayout mini;
  // Field 10, so its 50 01 follows the empty value compression of field 3 although it is set
  // first.
  mini.set_has_large_chunk(true);
  mini.mutable_value_compression();
  EXPECT_EQ(hex(mini.SerializeAsString()), "1a 00 50 01");

  v21::FullZipLayout zip;
  // Members of a oneof have presence, so a zero is written and tells which width is meant.
  zip.set_bits_per_value(0);
  EXPECT_EQ(hex(zip.SerializeAsString()), "18 00");
  // Setting the other member clears the first: 18 00 is replaced by 20 00 and not joined by it.
  zip.set_bits_per_offset(0);
  EXPECT_EQ(hex(zip.SerializeAsString()), "20 00");
  zip.set_bits_rep(1);
  zip.set_num_items(5);
  EXPECT_EQ(hex(zip.SerializeAsString()), "08 01 20 00 28 05");

  v21::ConstantLayout inline_empty;
  inline_empty.set_inline_value("");
  EXPECT_EQ(hex(inline_empty.SerializeAsString()), "32 00");
  EXPECT_TRUE(decoded<v21::ConstantLayout>("32 00").has_inline_value());
  // Fields 1 to 4 are not ConstantLayout's and are skipped; unpacked layers come back packed.
  const auto skipped = decoded<v21::ConstantLayout>("08 01 12 00 28 03 28 01");
  // The two layers keep their order, 3 before 1, when they are gathered into one packed record.
  EXPECT_EQ(hex(skipped.SerializeAsString()), "2a 02 03 01");
  // Unknown layer values survive decoding.
  EXPECT_EQ(decoded<v21::ConstantLayout>("2a 01 09").layers(0), 9);
  EXPECT_EQ(hex(v21::PageLayout().SerializeAsString()), "");
}

TEST(PageLayoutWire, NestedBlobLayoutsRoundTrip) {
  v21::PageLayout root;
  v21::PageLayout* at = &root;
  // Each turn goes two messages deeper, a blob layout and the page layout in it. Ten turns and the
  // final zip layout make 21 levels, well inside the budget of 100.
  for (int i = 0; i < 10; ++i) {
    at->mutable_blob_layout()->add_layers(v21::RepdefNullableItem);
    at = at->mutable_blob_layout()->mutable_inner_layout();
  }
  at->mutable_full_zip_layout()->set_bits_per_value(64);
  const std::string bytes = root.SerializeAsString();
  v21::PageLayout back;
  ASSERT_TRUE(decode_message({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &back)
                  .has_value());
  EXPECT_EQ(back.SerializeAsString(), bytes);
}

TEST(Decoding, MalformedBytesAreErrors) {
  struct Case {
    const char* bytes;
    const char* error;  // after "failed to decode Protobuf message: "
  };
  // In order: a length of 5 with one byte left; a length varint still unfinished after ten bytes;
  // a varint where a length is expected, refused before its missing value matters; field number 0;
  // a group start on field 1; and a complete flat record followed by a tag cut short. The tag
  // errors carry no field name because no field is known yet.
  const Case cases[] = {
      {"0a 05 08", "CompressiveEncoding.compression: buffer underflow"},
      {"0a ff ff ff ff ff ff ff ff ff ff", "CompressiveEncoding.compression: invalid varint"},
      {"08", "CompressiveEncoding.compression: invalid wire type: Varint (expected "
             "LengthDelimited)"},
      {"00 00", "invalid tag value: 0"},
      {"0b 00", "CompressiveEncoding.compression: invalid wire type: StartGroup (expected "
                "LengthDelimited)"},
      {"0a 02 08 20 ff", "invalid varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    v21::CompressiveEncoding out;
    const std::string bytes = unhex(c.bytes);
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size());
    // Both entry points must give the same text, although one of them keeps unknown fields. The
    // message can be reused because a parse clears it first.
    for (const Result<void>& r : {decode_message(span, &out), read_message(span, &out)}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIO);
      ASSERT_TRUE(r.error().boxed());
      EXPECT_EQ(r.error().boxed()->to_string(),
                std::string("failed to decode Protobuf message: ") + c.error);
    }
  }
}

TEST(Decoding, EveryTruncationAndByteFlipIsHandled) {
  v21::PageLayout layout;
  auto* mini = layout.mutable_mini_block_layout();
  // Fills the layout with a negative level, bytes, nested encodings, a packed list and a two-byte
  // count, so the cuts and flips below land in many kinds of field.
  mini->mutable_value_compression()->mutable_general()->mutable_compression()->set_level(-3);
  mini->mutable_value_compression()
      ->mutable_general()
      ->mutable_values()
      ->mutable_fsst()
      ->set_symbol_table("symbols");
  mini->mutable_dictionary()
      ->mutable_variable()
      ->mutable_offsets()
      ->mutable_flat()
      ->set_bits_per_value(32);
  mini->add_layers(v21::RepdefNullableItem);
  mini->set_num_items(1000);
  const std::string bytes = layout.SerializeAsString();
  for (size_t n = 0; n < bytes.size(); ++n) {
    v21::PageLayout out;
    // Either outcome is fine; what matters is that no prefix is read past its end.
    (void)decode_message({reinterpret_cast<const uint8_t*>(bytes.data()), n}, &out);
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    // 0x01 changes the lowest bit, 0x80 toggles the bit that continues a varint, and 0xff inverts
    // the whole byte, which disturbs values, lengths and tags alike.
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      std::string bad = bytes;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      v21::PageLayout out;
      (void)decode_message({reinterpret_cast<const uint8_t*>(bad.data()), bad.size()}, &out);
    }
  }
  v21::PageLayout out;
  // This cut has a certain outcome: the layout is one record whose length covers everything after
  // it, so without the last byte that length reaches past the end.
  EXPECT_FALSE(
      decode_message({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() - 1}, &out)
          .has_value());
}

}  // namespace
}  // namespace torvo::encoding
