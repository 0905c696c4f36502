/*
 * Encodes small columns into full-zip pages and checks them byte by byte, or by decoding row
 * ranges and comparing these with the source levels and values. Input runs from a data block and
 * its repetition and definition levels through encode_full_zip_page, which yields buffers and a
 * layout, and then through decode_full_zip_rows, which needs both again plus the page's row count.
 * Buffer 0 holds the control words and values; variable-width and list pages add a repetition
 * index as buffer 1. The refusal tests alter a copy of the buffers or layout, or pass a wrong
 * count, so that the encoded page stays intact for the next case.
 */
#include "torvo/encoding/structural/full_zip_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using testing::fixed_width;
using testing::values_of;

// Builds the field an encode call needs from a bare type. The converted field is dereferenced
// unchecked, so pass only types that convert.
Field field_of(arrow::DataType type, arrow::Metadata meta = {}) {
  auto f = Field::from_data_type(std::move(type));
  f->metadata = std::move(meta);
  return *f;
}
// Copies a buffer's bytes into a vector, so that they can be compared with a literal or changed
// without touching the page.
std::vector<uint8_t> bytes(const TorvoBuffer& b) { return {b.bytes().begin(), b.bytes().end()}; }

// One layer only: level 0 is a valid item and level 1 a null item.
const std::vector<DefinitionMeaning> kNullable = {DefinitionMeaning::kNullableItem};
// Layers run from the item outwards, and their levels are numbered in that order: 0 is a valid
// item, 1 a null item, 2 an empty list and 3 a null list. The tests below write these numbers by
// hand, so changing the order here changes their meaning.
const std::vector<DefinitionMeaning> kNullableInList = {DefinitionMeaning::kNullableItem,
                                                        DefinitionMeaning::kNullableAndEmptyableList};

// Pins the byte format for the same three levels, valid, null, valid, at both widths. A change to
// the expected bytes is a change to what is stored on disk, not only to this test.
TEST(FullZipPage, WorkedFixedAndVariableBytes) {
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  auto fixed = encode_full_zip_page(0, field_of(arrow::DataType::uint32()), strategy,
                                    fixed_width<uint32_t>({7, 0, 9}),
                                    {std::nullopt, std::vector<uint16_t>{0, 1, 0}, kNullable, {}},
                                    0, 3);
  ASSERT_TRUE(fixed) << fixed.error().to_string();
  ASSERT_EQ(fixed->buffers.size(), 1u);
  // Each row is a control byte and a 4-byte little-endian value, 5 bytes in total. The null row
  // keeps its 4 value bytes, here zeros, because a constant row size is what lets a reader find a
  // row by multiplication.
  EXPECT_EQ(bytes(fixed->buffers[0]),
            (std::vector<uint8_t>{0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 9, 0, 0, 0}));
  const auto& fl = fixed->layout.full_zip_layout();
  // Levels 0 and 1 need one bit, though the control word that carries it still takes a whole byte.
  EXPECT_EQ(fl.bits_def(), 1u);
  EXPECT_EQ(fl.num_items(), 3u);
  // A null item still counts as visible; both counts are 3 here.
  EXPECT_EQ(fl.num_visible_items(), 3u);

  // The offsets give "ab", an empty string and "c". The null item in the middle still has its own
  // slot in the offsets, of length 0.
  DataBlock strings = testing::variable_width({0, 2, 2, 3}, "abc");
  ASSERT_TRUE(strings.compute_stat());
  auto variable = encode_full_zip_page(
      0, field_of(arrow::DataType::utf8()), strategy, std::move(strings),
      {std::nullopt, std::vector<uint16_t>{0, 1, 0}, kNullable, {}}, 0, 3);
  ASSERT_TRUE(variable) << variable.error().to_string();
  // A valid string is a control byte, a 4-byte length and its bytes; the null is its control byte
  // alone. The rows therefore take 7, 1 and 6 bytes.
  EXPECT_EQ(bytes(variable->buffers[0]),
            (std::vector<uint8_t>{0, 2, 0, 0, 0, 'a', 'b', 1, 0, 1, 0, 0, 0, 'c'}));
  // Row starts plus the end of the page: 0, 0 + 7, 7 + 1 and 8 + 6. Rows differ in size, so the
  // reader needs these to find one.
  EXPECT_EQ(bytes(variable->buffers[1]), (std::vector<uint8_t>{0, 7, 8, 14}));
}

// Levels that take fewer values than the page is given are refused, for both widths: the
// values no item takes would be dropped from the page without a word.
TEST(FullZipPage, ValuesNoItemTakesAreRefused) {
  // Both blocks hold three values while the levels name two items and the row count agrees with
  // the levels, so the surplus value is the only mismatch.
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  auto fixed = encode_full_zip_page(0, field_of(arrow::DataType::uint32()), strategy,
                                    fixed_width<uint32_t>({7, 0, 9}),
                                    {std::nullopt, std::vector<uint16_t>{0, 1}, kNullable, {}},
                                    0, 2);
  ASSERT_FALSE(fixed.has_value());
  EXPECT_NE(fixed.error().to_string().find("Levels name fewer values than the page holds"),
            std::string::npos)
      << fixed.error().to_string();
  DataBlock strings = testing::variable_width({0, 2, 2, 5}, "hello");
  ASSERT_TRUE(strings.compute_stat());
  auto variable = encode_full_zip_page(
      0, field_of(arrow::DataType::utf8()), strategy, std::move(strings),
      {std::nullopt, std::vector<uint16_t>{0, 0}, kNullable, {}}, 0, 2);
  ASSERT_FALSE(variable.has_value());
  EXPECT_NE(variable.error().to_string().find("Levels name fewer values than the page holds"),
            std::string::npos)
      << variable.error().to_string();
}

// The repetition index's entries are as wide as the page's length, the largest entry: null
// strings take a control word and no length prefix, so a page of many nulls stays narrow.
TEST(FullZipPage, RowIndexEntriesAreAsWideAsThePage) {
  // The page sizes sit on both sides of 255, the largest entry one byte can hold: 24 valid rows
  // give 36 + 216 = 252 bytes, and 25 give 35 + 225 = 260, which needs two-byte entries.
  struct Case {
    int valid;  // rows holding "abcd"; the other rows of 60 are null
    uint64_t page_bytes, entry_bytes;
  };
  // Each null row is its 1-byte control word; each valid one adds 4 length and 4 string bytes.
  for (const Case c : {Case{1, 59 + 9, 1}, Case{24, 36 + 24 * 9, 1}, Case{25, 35 + 25 * 9, 2},
                       Case{60, 60 * 9, 2}}) {
    SCOPED_TRACE(c.valid);
    std::vector<int32_t> offsets{0};
    std::vector<uint16_t> rep, def;
    std::string data;
    for (int r = 0; r < 60; ++r) {
      // The valid rows come last, so rows 50 to 59, read back below, hold at least one string in
      // each case.
      const bool valid = r >= 60 - c.valid;
      if (valid) data += "abcd";
      // Null rows repeat the previous offset: they own a value slot of length 0.
      offsets.push_back(static_cast<int32_t>(data.size()));
      // Level 1 starts a new row, so each row is a list of exactly one item and level i belongs to
      // row i.
      rep.push_back(1);
      def.push_back(valid ? 0 : 1);
    }
    DataBlock values = testing::variable_width(offsets, data);
    ASSERT_TRUE(values.compute_stat());
    DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
    auto page = encode_full_zip_page(
        0, field_of(arrow::DataType::utf8()), strategy, std::move(values),
        {rep, def, {DefinitionMeaning::kNullableItem, DefinitionMeaning::kAllValidList}, 1}, 0, 60);
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->buffers.size(), 2u);
    EXPECT_EQ(page->buffers[0].size(), c.page_bytes);
    // Sixty row starts and the end of the page make 61 entries.
    ASSERT_EQ(page->buffers[1].size(), 61 * c.entry_bytes);
    DefaultDecompressionStrategy reader;
    auto got =
        decode_full_zip_rows(page->buffers, page->layout.full_zip_layout(), 60, 50, 60, reader);
    ASSERT_TRUE(got) << got.error().to_string();
    // Only the ten requested rows come back. Slicing the levels by row number works because there
    // is one level per row.
    EXPECT_EQ(*got->def, std::vector<uint16_t>(def.begin() + 50, def.end()));
  }
}

// Encodes and reads back every row range [a, b) against slicing the original rows.
TEST(FullZipPage, AnyRowRangeOfListsEqualsSlicing) {
  // The fixed seed makes each run build the same rows, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<uint16_t> rep, def;
  std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt list = null list
  std::vector<int32_t> offsets{0};
  std::string data;
  std::vector<bool> list_null;
  for (int r = 0; r < 60; ++r) {
    const int kind = static_cast<int>(rng() % 6);
    // A null list adds one level pair but no offset: unlike a null item, it owns no value slot.
    // Adding an offset here would leave the block with more values than the levels take.
    if (kind == 0) {  // null list
      rep.push_back(1);
      def.push_back(3);
      continue;
    }
    if (kind == 1) {  // empty list
      rep.push_back(1);
      def.push_back(2);
      continue;
    }
    const int items = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < items; ++i) {
      // Only the first item of a list carries repetition level 1; the others continue the same row
      // with 0.
      rep.push_back(i == 0 ? 1 : 0);
      const bool null_item = rng() % 5 == 0;
      def.push_back(null_item ? 1 : 0);
      // A null item adds no text but still gets an offset below, so it counts as a value of length
      // 0.
      if (!null_item) data += std::string(1 + rng() % 30, static_cast<char>('a' + rng() % 26));
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
  }
  const uint64_t num_rows = 60;
  DataBlock values = testing::variable_width(offsets, data);
  ASSERT_TRUE(values.compute_stat());
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_2);
  auto page = encode_full_zip_page(0, field_of(arrow::DataType::utf8()), strategy,
                                   std::move(values), {rep, def, kNullableInList, 1}, 0, num_rows);
  ASSERT_TRUE(page) << page.error().to_string();
  DefaultDecompressionStrategy reader;
  // Row boundaries in the level streams.
  std::vector<size_t> starts;
  for (size_t i = 0; i < rep.size(); ++i) {
    if (rep[i] == 1) starts.push_back(i);
  }
  // The end marker lets starts[b] work for b == 60, the end of the last row.
  starts.push_back(rep.size());
  // Every range, the empty ones (b == a) among them: those decode to no values.
  for (uint64_t a = 0; a <= num_rows; a += 7) {
    for (uint64_t b = a; b <= num_rows; b += 5) {
      auto got = decode_full_zip_rows(page->buffers, page->layout.full_zip_layout(), num_rows, a, b,
                                      reader);
      ASSERT_TRUE(got) << got.error().to_string();
      std::vector<uint16_t> want_rep(rep.begin() + starts[a], rep.begin() + starts[b]);
      std::vector<uint16_t> want_def(def.begin() + starts[a], def.begin() + starts[b]);
      EXPECT_EQ(got->rep, want_rep) << a << ".." << b;
      EXPECT_EQ(got->def, want_def) << a << ".." << b;
      uint64_t visible = 0;
      // Levels 0 and 1 are items with a value slot; 2 and 3 are lists without one. A range with
      // levels 0, 1, 3, 0 therefore decodes to three values.
      for (auto d : want_def) visible += d <= 1;
      EXPECT_EQ(got->values.num_values(), visible);
    }
  }
  auto all = decode_full_zip_rows(page->buffers, page->layout.full_zip_layout(), num_rows, 0,
                                  num_rows, reader);
  ASSERT_TRUE(all);
  // Null items and empty or null lists add no text, so the decoded bytes must equal the source
  // string exactly, with no length prefixes or control bytes left in.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all->values.as_variable_width()->data.data()),
                        all->values.as_variable_width()->data.size()),
            data);
}

// Without repetition levels, one row is one item of fixed size: a control byte and 8 value bytes
// make 9, so row 10 starts at byte 90.
TEST(FullZipPage, FixedRowsWithoutIndexSeekByStride) {
  std::vector<double> values(100);
  std::vector<uint16_t> def(100);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = 1.5 * static_cast<double>(i);
    // Row 18 is the null inside the window that is read, so a level taken from the wrong row would
    // show.
    def[i] = i % 9 == 0;
  }
  DataBlock block = fixed_width(values);
  ASSERT_TRUE(block.compute_stat());
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  auto page = encode_full_zip_page(0, field_of(arrow::DataType::float64()), strategy,
                                   std::move(block), {std::nullopt, def, kNullable, {}}, 0, 100);
  ASSERT_TRUE(page);
  DefaultDecompressionStrategy reader;
  auto got = decode_full_zip_rows(page->buffers, page->layout.full_zip_layout(), 100, 10, 20, reader);
  ASSERT_TRUE(got) << got.error().to_string();
  // Row 18 is compared too, although it is null: its 1.5 * 18 = 27 must survive, since the encoder
  // keeps the bytes under a null of fixed width.
  EXPECT_EQ(values_of<double>(got->values.as_fixed_width()->data),
            std::vector<double>(values.begin() + 10, values.begin() + 20));
  EXPECT_EQ(*got->def, std::vector<uint16_t>(def.begin() + 10, def.begin() + 20));
}

// Values without control words are read where they lie in the page, not copied out: a window of
// rows is a slice of the page's data.
TEST(FullZipPage, ValuesWithoutControlWordsAreReadInPlace) {
  std::vector<double> values(100);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25 * static_cast<double>(i);
  DataBlock block = fixed_width(values);
  ASSERT_TRUE(block.compute_stat());
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  auto page = encode_full_zip_page(0, field_of(arrow::DataType::float64()), strategy,
                                   std::move(block),
                                   {std::nullopt, std::nullopt, {DefinitionMeaning::kAllValidItem}, {}},
                                   0, 100);
  ASSERT_TRUE(page) << page.error().to_string();
  // 100 values of 8 bytes and nothing else: no levels were given, so no control bytes lie between
  // the values.
  ASSERT_EQ(page->buffers[0].size(), 800u);
  DefaultDecompressionStrategy reader;
  auto got = decode_full_zip_rows(page->buffers, page->layout.full_zip_layout(), 100, 10, 20, reader);
  ASSERT_TRUE(got) << got.error().to_string();
  const TorvoBuffer& read = got->values.as_fixed_width()->data;
  EXPECT_EQ(values_of<double>(read), std::vector<double>(values.begin() + 10, values.begin() + 20));
  // Comparing pointers is what proves the absence of a copy; equal values alone would not. Row 10
  // lies 80 bytes into the page.
  EXPECT_EQ(read.data(), page->buffers[0].data() + 10 * 8);
  // Streams the page never had come back as absent, not as vectors of zeros.
  EXPECT_FALSE(got->def.has_value());
  EXPECT_FALSE(got->rep.has_value());
}

// A full-zip page of ten non-null doubles.
auto ten_doubles_page() {
  std::vector<double> values(10, 2.5);
  DataBlock block = fixed_width(values);
  // An ASSERT here would not compile, because it returns nothing from a function that returns a
  // page. Callers check the page itself.
  EXPECT_TRUE(block.compute_stat());
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  return encode_full_zip_page(0, field_of(arrow::DataType::float64()), strategy, std::move(block),
                              {std::nullopt, std::vector<uint16_t>(10, 0), kNullable, {}}, 0, 10);
}

// Values narrower than a byte, or not whole bytes, are not read from full-zip pages.
TEST(FullZipPage, ValuesOfPartialBytesAreNotSupported) {
  auto page = ten_doubles_page();
  ASSERT_TRUE(page);
  auto layout = page->layout.full_zip_layout();
  // Twelve bits is a byte and a half. Only the layout copy changes, so the refusal must come from
  // the stated width and not from the buffers.
  layout.set_bits_per_value(12);
  DefaultDecompressionStrategy reader;
  auto got = decode_full_zip_rows(page->buffers, layout, 10, 0, 10, reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TorvoErrorKind::kNotSupported);
  EXPECT_NE(got.error().to_string().find(
                "Bit-packed full-zip encoding (non-byte-aligned values) is not yet implemented"),
            std::string::npos)
      << got.error().to_string();
}

TEST(FullZipPage, ALayoutWithoutUsableValueDetailsIsRefused) {
  auto page = ten_doubles_page();
  ASSERT_TRUE(page);
  // Each case pairs one change to the layout with the text the error must contain. The page holds
  // doubles of fixed width, yet stating an offset width is enough for the reader to judge that
  // width; 4294967295 is the largest value 32 bits hold.
  const struct {
    std::function<void(pb21::FullZipLayout&)> damage;
    std::string message;
  } kCases[] = {
      {[](pb21::FullZipLayout& l) { l.clear_details(); },
       "Full-zip layout must have a `details` field"},
      {[](pb21::FullZipLayout& l) { l.set_bits_per_offset(16); }, "Unsupported bits_per_offset=16"},
      {[](pb21::FullZipLayout& l) { l.set_bits_per_offset(0); }, "Unsupported bits_per_offset=0"},
      {[](pb21::FullZipLayout& l) { l.set_bits_per_offset(4294967295u); },
       "Unsupported bits_per_offset=4294967295"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // A fresh copy per case, so that one change does not carry over into the next.
    auto layout = page->layout.full_zip_layout();
    c.damage(layout);
    DefaultDecompressionStrategy reader;
    auto got = decode_full_zip_rows(page->buffers, layout, 10, 0, 10, reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos)
        << got.error().to_string();
  }
}

// Damage must end in an error or in a well-formed block. An error cannot be demanded each time: a
// changed letter inside a string still decodes, and the random byte may equal the one it replaces.
TEST(FullZipPage, DamagedPagesAreErrors) {
  std::vector<uint16_t> rep, def;
  std::vector<int32_t> offsets{0};
  std::string data;
  for (int r = 0; r < 40; ++r) {
    for (int i = 0; i < 3; ++i) {
      rep.push_back(i == 0);
      def.push_back(0);
      data += "xyz" + std::to_string(r);
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
  }
  DataBlock values = testing::variable_width(offsets, data);
  ASSERT_TRUE(values.compute_stat());
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  auto page = encode_full_zip_page(0, field_of(arrow::DataType::utf8()), strategy,
                                   std::move(values), {rep, def, kNullableInList, 1}, 0, 40);
  ASSERT_TRUE(page);
  DefaultDecompressionStrategy reader;
  std::mt19937 rng(2);
  int errors = 0;
  for (int trial = 0; trial < 300; ++trial) {
    auto buffers = page->buffers;
    // Even trials damage the data and odd ones the repetition index.
    const size_t which = trial % 2;
    auto raw = bytes(buffers[which]);
    if (trial % 4 == 0) {
      // Cuts to a length strictly below the old one, possibly to 0. A multiple of 4 is even, so
      // the cuts fall on the data buffer.
      raw.resize(rng() % raw.size());
    } else {
      raw[rng() % raw.size()] = static_cast<uint8_t>(rng());
    }
    buffers[which] = TorvoBuffer::from_vec(std::move(raw));
    auto got = decode_full_zip_rows(buffers, page->layout.full_zip_layout(), 40, trial % 40, 40,
                                    reader);
    if (!got) {
      ++errors;
      continue;
    }
    const auto* vw = got->values.as_variable_width();
    ASSERT_NE(vw, nullptr);
    // Even after damage, n values must have n + 1 offsets of 4 bytes.
    EXPECT_EQ(vw->offsets.size(), (vw->num_values + 1) * 4);
  }
  // Guards the loop itself: if no trial failed, the damage would not be reaching the decoder.
  EXPECT_GT(errors, 0);
  // The buffers are intact here; row 41 lies past the end of a 40-row page.
  EXPECT_FALSE(decode_full_zip_rows(page->buffers, page->layout.full_zip_layout(), 40, 5, 41, reader));
}

// A page's row count comes from a stored record: a count that disagrees with its buffers is
// refused, also where a sum or a product with it would wrap (2^64 - 1 rows made the size of the
// repetition index divide by 0; 2^62 + 3 rows of 4-byte values looked like 3 rows' 12 bytes).
TEST(FullZipPage, RowCountsThatDisagreeWithTheBuffersAreRefused) {
  std::vector<uint16_t> rep, def;
  std::vector<int32_t> offsets{0};
  std::string data;
  for (int r = 0; r < 4; ++r) {
    rep.push_back(1), def.push_back(0);
    data += "v" + std::to_string(r);
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  DataBlock strings = testing::variable_width(offsets, data);
  ASSERT_TRUE(strings.compute_stat());
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  auto lists = encode_full_zip_page(0, field_of(arrow::DataType::utf8()), strategy,
                                    std::move(strings), {rep, def, kNullableInList, 1}, 0, 4);
  ASSERT_TRUE(lists);
  ASSERT_GT(lists->buffers.size(), 1u);  // with a repetition index
  DataBlock words = fixed_width<uint32_t>({7, 8, 9});
  ASSERT_TRUE(words.compute_stat());
  auto fixed = encode_full_zip_page(0, field_of(arrow::DataType::uint32()), strategy,
                                    std::move(words), {std::nullopt, std::nullopt,
                                                       {DefinitionMeaning::kAllValidItem}, {}},
                                    0, 3);
  ASSERT_TRUE(fixed);
  ASSERT_EQ(fixed->buffers.size(), 1u);  // rows found by stride
  DefaultDecompressionStrategy reader;
  struct Case {
    const char* page;
    uint64_t rows;
  };
  // Counts 5 and 4 are one above the real ones; the others overflow 64-bit arithmetic. For
  // example, (2^63 + 3) * 4 also wraps to 12, the real size of the fixed page.
  const Case kCases[] = {
      {"lists", UINT64_MAX},        {"lists", uint64_t{1} << 63}, {"lists", uint64_t{1} << 32},
      {"lists", 5},                 {"fixed", UINT64_MAX},        {"fixed", (uint64_t{1} << 62) + 3},
      {"fixed", (uint64_t{1} << 63) + 3}, {"fixed", 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.page) + " " + std::to_string(c.rows));
    const auto& page = std::string_view(c.page) == "lists" ? *lists : *fixed;
    // No count is below 4, so this cannot underflow. For 2^62 + 3 rows it gives 2^62, whose byte
    // position, times 4, wraps to 0 and would look like the first row.
    const uint64_t first = c.rows - 3;  // the last three rows the count claims
    auto got = decode_full_zip_rows(page.buffers, page.layout.full_zip_layout(), c.rows, first,
                                    c.rows, reader);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput) << got.error().to_string();
    // Rows 0 to 3 do exist in the buffers, so this read must fail on the count alone.
    auto whole = decode_full_zip_rows(page.buffers, page.layout.full_zip_layout(), c.rows, 0,
                                      std::min<uint64_t>(c.rows, 3), reader);
    EXPECT_FALSE(whole.has_value());
  }
  // The counts the pages were written with read.
  EXPECT_TRUE(decode_full_zip_rows(lists->buffers, lists->layout.full_zip_layout(), 4, 0, 4, reader));
  auto three = decode_full_zip_rows(fixed->buffers, fixed->layout.full_zip_layout(), 3, 0, 3, reader);
  ASSERT_TRUE(three) << three.error().to_string();
  EXPECT_EQ(values_of<uint32_t>(three->values.as_fixed_width()->data),
            (std::vector<uint32_t>{7, 8, 9}));
}

}  // namespace
}  // namespace torvo::encoding
