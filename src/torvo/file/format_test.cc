/*
 * Pins down the footer bytes, the refusals of read_footer, the padding arithmetic and the version
 * pairs. The footer tests build their input with encode_footer, so they exercise both directions
 * of the layout, and some bytes are also checked literally because a round trip alone would miss
 * the same mistake made on both sides. The refusal and layout tests are tables of cases, with the
 * input or expected text streamed into the failure message.
 */
#include "torvo/file/format.h"

#include <gtest/gtest.h>

namespace torvo::file {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FooterTest, EncodesFieldsLittleEndianAndRoundTrips) {
  // The bytes within the first position and within num_global_buffers all differ, so a wrong byte
  // order shows up: the lowest byte, 0x08, must come first and 0x01 eighth.
  const Footer footer{.column_meta_start = 0x0102030405060708,
                      .column_meta_offsets_start = 9,
                      .global_buff_offsets_start = 10,
                      .num_global_buffers = 0x11223344,
                      .num_columns = 5,
                      .major_version = 2,
                      .minor_version = 3};
  const auto encoded = encode_footer(footer);
  EXPECT_EQ(encoded[0], 0x08);
  EXPECT_EQ(encoded[7], 0x01);
  EXPECT_EQ(encoded[24], 0x44);
  // A 2.3 footer ends with 02 00 03 00 "TORV".
  EXPECT_EQ(std::vector<uint8_t>(encoded.begin() + 32, encoded.end()),
            (std::vector<uint8_t>{2, 0, 3, 0, 'T', 'O', 'R', 'V'}));
  auto decoded = read_footer(encoded);
  // ASSERT rather than EXPECT, since the next line dereferences the result.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, footer);
}

TEST(FooterTest, RefusalsCarryTheirTexts) {
  auto legacy = encode_footer({.major_version = 0, .minor_version = 2});
  legacy[39] = 'X';  // the legacy check comes before the magic check
  auto bad_magic = encode_footer({.major_version = 2, .minor_version = 1});
  // Byte 36 is the first byte of the magic. The version stays 2.1, so the legacy check passes and
  // the magic check is the one that refuses.
  bad_magic[36] = 'L';
  struct Case {
    std::vector<uint8_t> tail;
    TorvoErrorKind kind;
    std::string text;
  };
  // The first two tails are shorter than 40 bytes and stop at the length check; the nine-byte one
  // also covers each style of escape in the rendered bytes.
  const std::vector<Case> cases = {
      {{}, TorvoErrorKind::kInvalidInput, "does not have sufficient data, len: 0, bytes: b\"\""},
      {{0, '\t', '\n', '\r', '"', '\\', 'a', 0x7f, 0xff},
       TorvoErrorKind::kInvalidInput,
       R"(does not have sufficient data, len: 9, bytes: b"\0\t\n\r\"\\a\x7f\xff")"},
      {{legacy.begin(), legacy.end()},
       TorvoErrorKind::kVersionConflict,
       "Attempt to use the torvo v2 reader to read a legacy file"},
      {{bad_magic.begin(), bad_magic.end()},
       TorvoErrorKind::kInvalidInput,
       "file does not appear to be a Torvo file (invalid magic: [84, 79, 82, 86])"},
  };
  for (const Case& c : cases) {
    auto result = read_footer(c.tail);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind(), c.kind) << c.text;
    // Looks for the text anywhere in the rendered error, so whatever to_string puts around it does
    // not matter.
    EXPECT_NE(result.error().to_string().find(c.text), std::string::npos)
        << result.error().to_string();
  }
}

TEST(FooterTest, ReadsTheLastFortyBytesOfALongerTail) {
  std::vector<uint8_t> tail = bytes("leading bytes of the file");
  // The 25 leading bytes push the footer to offset 25. Its 0.3 version also shows that major
  // version 0 alone is not refused.
  const auto footer =
      encode_footer({.column_meta_start = 7, .major_version = 0, .minor_version = 3});
  tail.insert(tail.end(), footer.begin(), footer.end());
  auto decoded = read_footer(tail);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->column_meta_start, 7u);
}

TEST(LayoutTest, PadLengthAndVersionNumbers) {
  // Lengths on both sides of a multiple of 64. Length 64 needs 0 pad bytes, not 64, which is what
  // the outer modulo in pad_length provides.
  for (auto [len, pad] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 0}, {1, 63}, {63, 1}, {64, 0}, {65, 63}, {128, 0}}) {
    EXPECT_EQ(pad_length(len), pad) << len;
  }
  using V = TorvoFileVersion;
  const std::vector<std::pair<V, std::pair<uint16_t, uint16_t>>> numbers = {
      {V::kV2_0, {0, 3}}, {V::kStable, {0, 3}}, {V::kV2_1, {2, 1}},
      {V::kV2_2, {2, 2}}, {V::kNext, {2, 3}},   {V::kV2_3, {2, 3}}};
  for (const auto& [version, pair] : numbers) {
    EXPECT_EQ(footer_numbers(version), pair) << encoding::to_string(version);
  }
}

}  // namespace
}  // namespace torvo::file
