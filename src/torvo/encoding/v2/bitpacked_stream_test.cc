/*
 * Checks bit stream decoding on small hand-made byte strings: sign extension, outputs wider than
 * 64 bits, rows that cross pieces, and widths that must be refused. It also checks which value
 * widths the block-packed scheduler accepts, and that a stream description survives a trip through
 * its serialized form.
 */
#include "torvo/encoding/v2/bitpacked_stream.h"

#include <gtest/gtest.h>

#include "torvo/encoding/testing/test_util.h"
#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/encoding/v2/bitpacked.h"

namespace torvo::encoding {
namespace {

// Reads the data as 32-bit values, so it suits only blocks decoded with an output width of 32.
std::vector<int32_t> ints_of(const DataBlock& b) {
  return testing::values_of<int32_t>(b.as_fixed_width()->data);
}

// Without `end`, the whole last byte belongs to the piece.
BitStreamPiece piece(std::vector<uint8_t> bytes, uint8_t start = 0,
                     std::optional<uint8_t> end = std::nullopt) {
  return {arrow::Buffer::from_vector(bytes), start, end};
}

TEST(BitpackedForNonNeg, PagesOfOtherValueWidthsAreRefused) {
  for (uint64_t w : {0u, 12u, 128u}) {
    // 384 bytes are exactly one block at 3 bits (1024 * 3 / 8), and 3 bits fit in every accepted
    // width. The value width is thus the only thing that differs between refused and accepted
    // pages.
    auto s = bitpacked_scheduler({3, w, 0}, {0, 384});
    ASSERT_FALSE(s) << w;
    EXPECT_EQ(s.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(s.error().to_string().find("BitpackedForNonNegPageDecoder should only has "
                                         "uncompressed_bits_per_value of 8, 16, 32, or 64"),
              std::string::npos)
        << s.error().to_string();
  }
  for (uint64_t w : {8u, 16u, 32u, 64u}) EXPECT_TRUE(bitpacked_scheduler({3, w, 0}, {0, 384})) << w;
}

TEST(BitStream, SignExtensionAndWidths) {
  // Nibbles, low first: 0b1111, 0b0111.
  std::vector<BitStreamPiece> p = {piece({0x7F})};
  // The same byte is decoded twice below, signed and unsigned. Only the nibble with its top bit
  // set may differ: 0b1111 is -1 or 15, while 0b0111 is 7 both times.
  auto s = decode_bit_stream(p, 4, 32, true, 0, 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(ints_of(*s), (std::vector<int32_t>{-1, 7}));
  auto u = decode_bit_stream(p, 4, 32, false, 0, 2);
  EXPECT_EQ(ints_of(*u), (std::vector<int32_t>{15, 7}));
  // Values wider than 64 bits: the sign fills every byte above the stored bits.
  for (const bool is_signed : {true, false}) {
    auto wide = decode_bit_stream(p, 4, 128, is_signed, 0, 2);
    ASSERT_TRUE(wide) << wide.error().to_string();
    // Expected 16-byte values, lowest byte first. The first is all 0xFF when signed and 0x0F
    // followed by zeros when not; the second is positive, so its upper bytes are zero either way.
    std::vector<uint8_t> low(16, is_signed ? 0xFF : 0), seven(16, 0);
    low[0] = 0xFF;
    if (!is_signed) low[0] = 0x0F;
    seven[0] = 7;
    const auto bytes = testing::values_of<uint8_t>(wide->as_fixed_width()->data);
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16), low) << is_signed;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.end()), seven) << is_signed;
  }
  // All 64 stored bits, signed, into 72-bit values.
  std::vector<BitStreamPiece> full = {piece({0, 0, 0, 0, 0, 0, 0, 0x80})};
  // The stored value is the lowest 64-bit integer. Its own 64 bits need no sign fill, so only the
  // ninth output byte shows that the sign was carried on.
  auto min = decode_bit_stream(full, 64, 72, true, 0, 1);
  ASSERT_TRUE(min) << min.error().to_string();
  EXPECT_EQ(testing::values_of<uint8_t>(min->as_fixed_width()->data),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF}));
  // A row count whose output would not fit is refused, not wrapped.
  EXPECT_FALSE(decode_bit_stream(p, 4, uint64_t{1} << 50, false, 0, 2));
}

TEST(BitStream, RangesSkipAcrossPieces) {
  // 3-bit values 0..7 packed, rows [1, 3): bits 3..9, bytes [0, 2), start bit 3, end bits 1.
  uint64_t stream = 0;
  // Value v sits at bit 3 * v, so the eight values fill 24 bits, exactly the three bytes cut out
  // below.
  for (uint64_t v = 0; v < 8; ++v) stream |= v << (3 * v);
  std::vector<uint8_t> bytes(3);
  for (int i = 0; i < 3; ++i) bytes[i] = static_cast<uint8_t>(stream >> (8 * i));
  std::vector<BitStreamPiece> rows_1_3 = {piece({bytes[0], bytes[1]}, 3, 1)};
  auto r = decode_bit_stream(rows_1_3, 3, 32, false, 0, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(ints_of(*r), (std::vector<int32_t>{1, 2}));

  // Two ranges of rows: [1, 3) and [5, 8); skipping 1 then taking 3 crosses into the second.
  std::vector<BitStreamPiece> two = {piece({bytes[0], bytes[1]}, 3, 1),
                                     piece({bytes[1], bytes[2]}, 7, std::nullopt)};
  // Row 5 starts at bit 15, which is bit 7 of byte 1, so both pieces contain that byte. The second
  // piece ends at bit 24, on a byte boundary, and needs no end bits. Its 16 - 7 = 9 bits hold
  // values 5, 6 and 7, of which two are taken.
  auto crossed = decode_bit_stream(two, 3, 32, false, 1, 3);
  ASSERT_TRUE(crossed);
  EXPECT_EQ(ints_of(*crossed), (std::vector<int32_t>{2, 5, 6}));
  // One refusal for each width rule: no stored bits, 9 stored bits in an 8-bit output, and an
  // output of 12 bits that is not whole bytes.
  EXPECT_FALSE(decode_bit_stream(two, 0, 32, false, 0, 1));
  EXPECT_FALSE(decode_bit_stream(two, 9, 8, false, 0, 1));
  EXPECT_FALSE(decode_bit_stream(two, 3, 12, false, 0, 1));
}

TEST(BitStream, DescriptionReadsBack) {
  // A signed description is used so that a lost sign flag would show after the round trip.
  auto enc = ArrayEncoding::make(BitpackedEncoding{5, 16, 0, true});
  auto back = from_proto(to_proto(*enc));
  ASSERT_TRUE(back) << back.error().to_string();
  const auto* b = (*back)->as<BitpackedEncoding>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->compressed_bits_per_value, 5u);
  EXPECT_TRUE(b->is_signed);
  EXPECT_EQ((*back)->to_string(), "Bitpacked(5, 16, signed)");
  EXPECT_TRUE(bit_stream_scheduler(*b, {0, 100}));
  // Output wider than 64 bits is allowed as long as it is whole bytes; only the stored width is
  // capped at 64.
  EXPECT_TRUE(bit_stream_scheduler(BitpackedEncoding{4, 128, 0, true}, {0, 100}));
  EXPECT_FALSE(bit_stream_scheduler(BitpackedEncoding{12, 8, 0, false}, {0, 100}));
  EXPECT_FALSE(bit_stream_scheduler(BitpackedEncoding{0, 16, 0, false}, {0, 100}));
}

}  // namespace
}  // namespace torvo::encoding
