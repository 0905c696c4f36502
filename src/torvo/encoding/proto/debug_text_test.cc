/*
 * Pins the exact text of the encoding messages, in the one-line and the multi-line form. The tests
 * build small messages through the generated setters and compare the whole string, so a change in
 * field order, spacing or enum naming shows up. Calling a mutable_ accessor without setting
 * anything is enough to make a child present, and many cases rely on that to tell Some(...) from
 * None.
 */
#include "torvo/encoding/proto/debug_text.h"

#include <gtest/gtest.h>

#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/proto/encodings21.pb.h"

namespace torvo::encoding {
namespace {

namespace v20 = ::torvo::encodings;
namespace v21 = ::torvo::encodings21;

TEST(DebugText, ArrayEncodings) {
  v20::ArrayEncoding flat;
  flat.mutable_flat()->set_bits_per_value(32);
  // Makes the buffer present with its defaults, so it prints as Some(Buffer { ... }) with index 0
  // and the name of enum value 0, Page.
  flat.mutable_flat()->mutable_buffer();
  EXPECT_EQ(debug_text(flat),
            "ArrayEncoding { array_encoding: Some(Flat(Flat { bits_per_value: 32, buffer: "
            "Some(Buffer { buffer_index: 0, buffer_type: Page }), compression: None })) }");
  EXPECT_EQ(debug_text(v20::ArrayEncoding()), "ArrayEncoding { array_encoding: None }");
  v20::ArrayEncoding simple;
  // The accessor ends in an underscore because struct is a C++ keyword; the text uses the field's
  // own name, giving Struct. SimpleStruct has no fields and prints without braces.
  simple.mutable_struct_();
  EXPECT_EQ(debug_text(simple), "ArrayEncoding { array_encoding: Some(Struct(SimpleStruct)) }");
  v20::Nullable nulls;
  // The outer name comes from the member all_nulls and the inner one from its message type
  // AllNull, so the two differ.
  nulls.mutable_all_nulls();
  EXPECT_EQ(debug_text(nulls), "Nullable { nullability: Some(AllNulls(AllNull)) }");
  v20::FixedSizeList fsl;
  fsl.set_dimension(3);
  EXPECT_EQ(debug_text(fsl), "FixedSizeList { dimension: 3, has_validity: false, items: None }");
  v20::Buffer odd;
  odd.set_buffer_index(1);
  // The cast stores a number the enum does not name, which must print as 7 rather than fail.
  odd.set_buffer_type(static_cast<v20::Buffer::BufferType>(7));
  EXPECT_EQ(debug_text(odd), "Buffer { buffer_index: 1, buffer_type: 7 }");
  v20::Fsst fsst;
  // The length 5 is needed because the data holds a zero byte: without it the string would end
  // after the a.
  fsst.set_symbol_table(std::string("a\0\"\x7f\n", 5));
  EXPECT_EQ(debug_text(fsst), "Fsst { binary: None, symbol_table: b\"a\\0\\\"\\x7f\\n\" }");
  v20::PackedStruct packed;
  // An element added but left empty still takes its place in the list, with its oneof as None.
  packed.add_inner();
  packed.add_inner()->mutable_struct_();
  EXPECT_EQ(debug_text(packed),
            "PackedStruct { inner: [ArrayEncoding { array_encoding: None }, ArrayEncoding { "
            "array_encoding: Some(Struct(SimpleStruct)) }], buffer: None }");
  v20::ColumnEncoding values;
  // This member's type is google.protobuf.Empty, hence the () inside Values.
  values.mutable_values();
  EXPECT_EQ(debug_text(values), "ColumnEncoding { column_encoding: Some(Values(())) }");
  // The member alone is printed, without the message name and the oneof name around it.
  EXPECT_EQ(member_debug_text(values), "Values(())");
  v20::ColumnEncoding zone;
  zone.mutable_zone_index()->set_rows_per_zone(1024);
  EXPECT_EQ(member_debug_text(zone),
            "ZoneIndex(ZoneIndex { rows_per_zone: 1024, zone_map_buffer: None, inner: None })");
  EXPECT_EQ(member_debug_text(v20::ColumnEncoding()), "None");
  v20::Compression level;
  level.set_scheme("zstd");
  // level has presence and scheme has not, so one prints inside Some and the other bare.
  level.set_level(-1);
  EXPECT_EQ(debug_text(level), "Compression { scheme: \"zstd\", level: Some(-1) }");
}

TEST(DebugText, CompressiveEncodingsAndLayouts) {
  v21::CompressiveEncoding flat;
  flat.mutable_flat()->set_bits_per_value(32);
  EXPECT_EQ(debug_text(flat),
            "CompressiveEncoding { compression: Some(Flat(Flat { bits_per_value: 32, data: None "
            "})) }");
  v21::FieldEncoding field;
  // A scalar can be a oneof member too: the number stands directly inside BitsPerValue, with no
  // message name between them.
  field.set_bits_per_value(32);
  EXPECT_EQ(debug_text(field), "FieldEncoding { value: None, layout: Some(BitsPerValue(32)) }");
  v21::BufferCompression scheme;
  scheme.set_scheme(static_cast<v21::CompressionScheme>(3));
  EXPECT_EQ(debug_text(scheme), "BufferCompression { scheme: 3, level: None }");
  scheme.set_scheme(v21::CompressionAlgorithmUnspecified);
  EXPECT_EQ(debug_text(scheme),
            "BufferCompression { scheme: CompressionAlgorithmUnspecified, level: None }");
  v21::FullZipLayout zip;
  zip.set_bits_per_offset(32);
  // Enum elements of a list follow the same rule as single enums: a declared value prints its
  // name, while 9 stays a number.
  zip.add_layers(v21::RepdefNullableItem);
  zip.add_layers(static_cast<v21::RepdefLayer>(9));
  EXPECT_EQ(debug_text(zip),
            "FullZipLayout { bits_rep: 0, bits_def: 0, num_items: 0, num_visible_items: 0, "
            "value_compression: None, layers: [RepdefNullableItem, 9], details: "
            "Some(BitsPerOffset(32)) }");
}

// The multi-line form: one field, list item or wrapped value per line, four more spaces a level.
TEST(DebugText, MultiLineForm) {
  v20::ArrayEncoding flat;
  flat.mutable_flat()->set_bits_per_value(32);
  flat.mutable_flat()->mutable_buffer();
  // Some(...) and Flat(...) each take a level of their own, so the fields of Buffer stand six
  // levels deep, at 24 spaces.
  EXPECT_EQ(debug_text(flat, /*pretty=*/true),
            "ArrayEncoding {\n"
            "    array_encoding: Some(\n"
            "        Flat(\n"
            "            Flat {\n"
            "                bits_per_value: 32,\n"
            "                buffer: Some(\n"
            "                    Buffer {\n"
            "                        buffer_index: 0,\n"
            "                        buffer_type: Page,\n"
            "                    },\n"
            "                ),\n"
            "                compression: None,\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            "}");
  v20::PackedStruct packed;
  // The list adds a level for its items, and a message without fields is still a wrapped value on
  // its own line.
  packed.add_inner()->mutable_struct_();
  EXPECT_EQ(debug_text(packed, true),
            "PackedStruct {\n"
            "    inner: [\n"
            "        ArrayEncoding {\n"
            "            array_encoding: Some(\n"
            "                Struct(\n"
            "                    SimpleStruct,\n"
            "                ),\n"
            "            ),\n"
            "        },\n"
            "    ],\n"
            "    buffer: None,\n"
            "}");
  v21::ConstantLayout constant;
  // The length 2 keeps the trailing zero byte. The unset layers list shows that an empty list
  // stays as [] on one line even in this form.
  constant.set_inline_value(std::string("\x07\0", 2));
  EXPECT_EQ(debug_text(constant, true),
            "ConstantLayout {\n"
            "    layers: [],\n"
            "    inline_value: Some(\n"
            "        b\"\\x07\\0\",\n"
            "    ),\n"
            "    rep_compression: None,\n"
            "    def_compression: None,\n"
            "    num_rep_values: 0,\n"
            "    num_def_values: 0,\n"
            "}");
  // The one-line form of the same messages is unchanged by the other.
  EXPECT_EQ(debug_text(constant),
            "ConstantLayout { layers: [], inline_value: Some(b\"\\x07\\0\"), rep_compression: "
            "None, def_compression: None, num_rep_values: 0, num_def_values: 0 }");
}

}  // namespace
}  // namespace torvo::encoding
