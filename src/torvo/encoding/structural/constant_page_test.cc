/*
 * Pins the constant and all-null pages from both ends: the bytes and layout fields the encoders
 * produce, and what decoding gives back. Most tests build a page from small literal values and
 * levels, then pass its buffers and layout to decode_constant_layout_page. Error cases damage one
 * thing at a time and compare kind and text, so rewording a message breaks them.
 * FixedBlockStrategy replaces the level decompressor, which lets the last test feed the decoder
 * blocks the encoder would not write.
 */
#include "torvo/encoding/structural/constant_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using testing::fixed_width;

// Copies the buffer into a vector so gtest can compare it and print both sides on a mismatch.
std::vector<uint8_t> bytes(const TorvoBuffer& b) { return {b.bytes().begin(), b.bytes().end()}; }

// Bit 1 of the validity is clear, so the 0 in the middle is a null's filler and does not stop 7
// from being the constant. The definition levels 0, 1, 0 carry that null through the page.
TEST(ConstantPage, IntWithNullRoundTrip) {
  auto validity = TorvoBuffer::from_vec({0b101});
  auto scalar = find_constant_scalar(fixed_width<int32_t>({7, 0, 7}), &validity,
                                     arrow::DataType::int32());
  ASSERT_TRUE(scalar && *scalar);
  PageLevels levels{std::nullopt, std::vector<uint16_t>{0, 1, 0}, {DefinitionMeaning::kNullableItem}, {}};
  auto page = encode_constant_page(**scalar, levels, 3, 0, 0);
  ASSERT_TRUE(page);
  const auto& layout = page->layout.constant_layout();
  // The length 4 is needed: built from the bare literal, the string would end at the first zero
  // byte.
  EXPECT_EQ(layout.inline_value(), std::string("\x07\0\0\0", 4));
  // An inline value takes no buffer, so both are level buffers, repetition first. With no
  // repetition levels the first stays in place but empty, which keeps definition levels at index
  // 1.
  ASSERT_EQ(page->buffers.size(), 2u);
  EXPECT_EQ(page->buffers[0].size(), 0u);
  EXPECT_EQ(layout.layers(0), pb21::RepdefNullableItem);
  DefaultDecompressionStrategy reader;
  auto back = decode_constant_layout_page(page->buffers, layout, arrow::DataType::int32(), reader);
  ASSERT_TRUE(back);
  // The empty buffer must come back as absent levels, not as an empty list.
  EXPECT_FALSE(back->rep);
  EXPECT_EQ(back->def, (std::vector<uint16_t>{0, 1, 0}));
  EXPECT_EQ(bytes(back->scalar->buffers[0]), (std::vector<uint8_t>{7, 0, 0, 0}));
}

// A string scalar has two buffers, offsets and bytes, so it can't be inline and goes to a value
// buffer.
TEST(ConstantPage, StringValueBufferByteForByte) {
  auto scalar = find_constant_scalar(testing::variable_width({0, 3, 6}, "abcabc"), nullptr,
                                     arrow::DataType::utf8());
  ASSERT_TRUE(scalar && *scalar);
  PageLevels levels{std::nullopt, std::nullopt, {DefinitionMeaning::kAllValidItem}, {}};
  auto page = encode_constant_page(**scalar, levels, 2, 0, 0);
  ASSERT_TRUE(page);
  // Without levels there are no level buffers at all, so the value buffer stands alone.
  ASSERT_EQ(page->buffers.size(), 1u);
  // Little-endian u32s: count 2, lengths 8 and 3, then offsets 0 and 3, then the text. That makes
  // 4 + 8 + 8 + 3 = 23 bytes.
  EXPECT_EQ(bytes(page->buffers[0]),
            (std::vector<uint8_t>{2, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a',
                                  'b', 'c'}));
  DefaultDecompressionStrategy reader;
  auto back = decode_constant_layout_page(page->buffers, page->layout.constant_layout(),
                                          arrow::DataType::utf8(), reader);
  ASSERT_TRUE(back);
  EXPECT_EQ(bytes(back->scalar->buffers[1]), (std::vector<uint8_t>{'a', 'b', 'c'}));

  auto raw = bytes(page->buffers[0]);
  // The second length still says 3, but two bytes are left.
  auto cut = raw;
  cut.pop_back();
  EXPECT_TORVO_ERROR(parse_scalar_value_buffer(TorvoBuffer::from_vec(cut), arrow::DataType::utf8()),
                     TorvoErrorKind::kArrow, "Invalid scalar value buffer: unexpected EOF");
  // The lengths account for 23 bytes and the buffer now has 24; the surplus is an error, not
  // ignored.
  auto extra = raw;
  extra.push_back(0);
  EXPECT_TORVO_ERROR(parse_scalar_value_buffer(TorvoBuffer::from_vec(extra), arrow::DataType::utf8()),
                     TorvoErrorKind::kArrow, "Invalid scalar value buffer: trailing bytes");
  // The count's bytes become FF 00 00 7F, or 2130706687 buffers, far more than 23 bytes could
  // describe. Just the failure is checked here, not its text.
  auto huge = raw;
  huge[0] = 0xFF;
  huge[3] = 0x7F;
  EXPECT_FALSE(parse_scalar_value_buffer(TorvoBuffer::from_vec(huge), arrow::DataType::utf8()));

  // A well-formed buffer still holds no fixed-size list or struct; a count of 0 is no buffers.
  for (const auto& nested :
       {arrow::DataType::fixed_size_list(arrow::DataType::int32(), 2),
        arrow::DataType::struct_({arrow::Field("a", arrow::DataType::int32(), true)})}) {
    // The same bytes parsed as utf8 above, so the refusal comes from the type alone.
    EXPECT_TORVO_ERROR(parse_scalar_value_buffer(TorvoBuffer::from_vec(raw), nested),
                       TorvoErrorKind::kArrow, "Scalar value buffer does not support nested data");
  }
  auto none =
      parse_scalar_value_buffer(TorvoBuffer::from_vec({0, 0, 0, 0}), arrow::DataType::null());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->buffers.empty());
}

TEST(ConstantPage, WhatIsNotConstant) {
  // The star opens the Result, so the check is whether the optional holds a scalar. 0.0 == -0.0 as
  // numbers, but their sign bits differ and the comparison is by bytes.
  EXPECT_FALSE(*find_constant_scalar(fixed_width<double>({0.0, -0.0}), nullptr,
                                     arrow::DataType::float64()));
  // The reverse case: NaN never equals itself as a number, yet both values have the same bytes.
  EXPECT_TRUE(*find_constant_scalar(fixed_width<double>({NAN, NAN}), nullptr,
                                    arrow::DataType::float64()));
  // Equal values are not enough: decimal64 is refused for its type.
  EXPECT_FALSE(*find_constant_scalar(fixed_width<int64_t>({5, 5}), nullptr,
                                     arrow::DataType::decimal64(10, 2)));
  // No bit is set, so no value is present and there is nothing to take a scalar from.
  auto none = TorvoBuffer::from_vec({0});
  EXPECT_FALSE(*find_constant_scalar(fixed_width<int32_t>({1, 2}), &none, arrow::DataType::int32()));
  // Booleans: present values all true.
  DataBlock bools(FixedWidthDataBlock{TorvoBuffer::from_vec({0b011}), 1, 3, BlockInfo()});
  // One bit per value: the third boolean is false but also null, so it doesn't count against the
  // two true ones.
  auto validity = TorvoBuffer::from_vec({0b011});
  auto b = find_constant_scalar(bools, &validity, arrow::DataType::boolean());
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(bytes((*b)->buffers[0]), (std::vector<uint8_t>{1}));
}

TEST(ConstantPage, InlineValueBesideAValueBufferIsRefused) {
  pb21::ConstantLayout layout;
  layout.set_inline_value(std::string("\x07\0\0\0", 4));
  layout.add_layers(pb21::RepdefAllValidItem);
  DefaultDecompressionStrategy reader;
  // The first test reads an inline value beside two buffers; these counts do not fit such a page,
  // and the message must repeat the count it was given.
  for (size_t count : {1u, 3u, 5u}) {
    const std::vector<TorvoBuffer> buffers(count, TorvoBuffer::from_vec({1, 0, 0, 0}));
    auto back = decode_constant_layout_page(buffers, layout, arrow::DataType::int32(), reader);
    ASSERT_FALSE(back) << count;
    EXPECT_EQ(back.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(back.error().to_string().find(fmt::format(
                  "Invalid constant layout: inline_value present with {} buffers", count)),
              std::string::npos)
        << back.error().to_string();
  }
}

TEST(AllNullPage, SimpleAndComplexForms) {
  DefaultCompressionStrategy v21(TorvoFileVersion::kV2_1);
  PageLevels levels{std::vector<uint16_t>{1, 0, 1}, std::vector<uint16_t>{1, 1, 2},
                    {DefinitionMeaning::kNullableItem, DefinitionMeaning::kNullableList}, {}};
  auto simple = encode_all_null_page(AllNullForm::kSimple, levels, v21, TorvoFileVersion::kV2_1,
                                     1000, 2, 0, 0);
  ASSERT_TRUE(simple);
  // The simple form writes no level buffers, even though levels were passed in.
  EXPECT_TRUE(simple->buffers.empty());
  // This is the value count passed in, 1000, not the row count of 2.
  EXPECT_EQ(simple->num_rows, 1000u);

  DefaultDecompressionStrategy reader;
  // 2.2 describes a compression for the levels and records their count; 2.1 does neither, so its
  // count reads as 0. One reader must restore the same levels from both.
  for (auto version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
    DefaultCompressionStrategy strategy(version);
    auto page = encode_all_null_page(AllNullForm::kComplex, levels, strategy, version, 3, 2, 0, 0);
    ASSERT_TRUE(page);
    const auto& layout = page->layout.constant_layout();
    ASSERT_EQ(page->buffers.size(), 2u);
    EXPECT_EQ(layout.has_rep_compression(), version == TorvoFileVersion::kV2_2);
    EXPECT_EQ(layout.num_def_values(), version == TorvoFileVersion::kV2_2 ? 3u : 0u);
    auto back = decode_constant_layout_page(page->buffers, layout, arrow::DataType::int32(), reader);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_FALSE(back->scalar);
    EXPECT_EQ(back->rep, levels.rep);
    EXPECT_EQ(back->def, levels.def);
  }
}

// Hands every level stream back as the block it was built with.
class FixedBlockStrategy final : public DecompressionStrategy {
 public:
  // Takes a function rather than a block, so each decompress call builds a fresh one.
  explicit FixedBlockStrategy(std::function<DataBlock()> block) : block_(std::move(block)) {}
  std::string debug_text() const override { return "FixedBlock"; }
  Result<std::unique_ptr<MiniBlockDecompressor>> make_mini_block_decompressor(
      const pb21::CompressiveEncoding& description, const DecompressionStrategy&) const override {
    // Passes plain_ on as the nested strategy too, so the fixed block affects nothing but block
    // decompression.
    return plain_.make_mini_block_decompressor(description, plain_);
  }
  Result<std::unique_ptr<FixedPerValueDecompressor>> make_fixed_per_value_decompressor(
      const pb21::CompressiveEncoding& description) const override {
    return plain_.make_fixed_per_value_decompressor(description);
  }
  Result<std::unique_ptr<VariablePerValueDecompressor>> make_variable_per_value_decompressor(
      const pb21::CompressiveEncoding& description) const override {
    return plain_.make_variable_per_value_decompressor(description);
  }
  Result<std::unique_ptr<BlockDecompressor>> make_block_decompressor(
      const pb21::CompressiveEncoding&) const override {
    struct Same final : BlockDecompressor {
      std::function<DataBlock()> block;
      // Ignores both the compressed bytes and the expected count, leaving the caller's own checks
      // as the sole thing under test.
      Result<DataBlock> decompress(TorvoBuffer, uint64_t) const override { return block(); }
      std::string debug_text() const override { return "Same"; }
    };
    auto out = std::make_unique<Same>();
    // The function is copied, so the decompressor does not depend on this strategy's lifetime.
    out->block = block_;
    return std::unique_ptr<BlockDecompressor>(std::move(out));
  }

 private:
  std::function<DataBlock()> block_;
  DefaultDecompressionStrategy plain_;
};

TEST(AllNullPage, DecompressedLevelsMustBeTheirCountOf16BitValues) {
  DefaultCompressionStrategy v22(TorvoFileVersion::kV2_2);
  PageLevels levels{std::vector<uint16_t>{1, 0, 1}, std::vector<uint16_t>{1, 1, 2},
                    {DefinitionMeaning::kNullableItem, DefinitionMeaning::kNullableList}, {}};
  auto page = encode_all_null_page(AllNullForm::kComplex, levels, v22, TorvoFileVersion::kV2_2, 3,
                                   2, 0, 0);
  ASSERT_TRUE(page);
  // If the levels were not compressed, the decoder would have no reason to ask for a block
  // decompressor and the cases below would test nothing.
  ASSERT_TRUE(page->layout.constant_layout().has_rep_compression());
  struct Case {
    std::function<DataBlock()> block;
    const char* text;
  };
  const std::vector<Case> cases = {
      {[] { return DataBlock(VariableWidthBlock{TorvoBuffer::from_vec({1, 2}), TorvoBuffer::from_vec({0, 0, 0, 0, 2, 0, 0, 0}),
                                    32, 1, BlockInfo()}); },
       "Expected fixed-width data block for repetition levels"},
      // The count is checked before the width.
      {[] { return DataBlock(FixedWidthDataBlock{TorvoBuffer::from_vec({1, 0}), 8, 2, BlockInfo()}); },
       "Unexpected repetition level count after decompression: expected 3, got 2"},
      {[] { return DataBlock(FixedWidthDataBlock{TorvoBuffer::from_vec({1, 0, 1}), 8, 3, BlockInfo()}); },
       "Unexpected repetition level bit width after decompression: expected 16, got 8"},
  };
  // The same block would answer for definition levels as well, yet each text names repetition
  // levels: those are checked first.
  for (const Case& c : cases) {
    FixedBlockStrategy reader(c.block);
    auto back = decode_constant_layout_page(page->buffers, page->layout.constant_layout(),
                                            arrow::DataType::int32(), reader);
    ASSERT_FALSE(back) << c.text;
    EXPECT_EQ(back.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(back.error().to_string().find(c.text), std::string::npos)
        << back.error().to_string();
  }
}

}  // namespace
}  // namespace torvo::encoding
