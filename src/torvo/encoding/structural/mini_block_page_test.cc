/*
 * Checks the mini-block page code from both sides: exact bytes and index words where the chunk
 * cuts are fixed by hand, and round trips through the default strategies where the compressor
 * chooses the cuts. The hand-cut tests go through a strategy that replaces only the mini-block
 * compressor, so their expected buffers can be worked out on paper. The later tests build levels
 * and values in plain vectors, encode one page and compare what the reader returns with those
 * vectors or with slices of them. The remaining cases damage buffers or overstate value counts and
 * expect errors. Random input comes from generators with fixed seeds, so a failure repeats.
 */
#include "torvo/encoding/structural/mini_block_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "torvo/encoding/compression/value_codec.h"
#include "torvo/encoding/testing/test_util.h"
#include "torvo/io/test_util.h"

namespace torvo::encoding {
namespace {

using testing::buffer_of;
using testing::fixed_width;
using testing::values_of;

// The metadata argument replaces whatever the new field carries, which is how a test hands
// per-field encoding settings to the strategy.
Field field_of(arrow::DataType type, arrow::Metadata meta = {}) {
  auto f = Field::from_data_type(std::move(type));
  f->metadata = std::move(meta);
  return *f;
}

// Copies the buffer into a vector, so that gtest can compare and print it, and so that a test can
// alter the bytes without touching the page they came from.
std::vector<uint8_t> bytes(const TorvoBuffer& b) { return {b.bytes().begin(), b.bytes().end()}; }

// Hands out a mini-block result cut exactly as the test says; everything else is the default.
class FixedChunks final : public MiniBlockCompressor {
 public:
  // One entry per chunk, as the log2 of its value count. The last chunk takes whatever is left,
  // and its entry is only passed on: {1, 0} over 6 values gives chunks of 2 and 4.
  explicit FixedChunks(std::vector<uint8_t> logs) : logs_(std::move(logs)) {}
  Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override {
    // Used without a null check, so tests may pass only fixed-width blocks through this
    // compressor. The chunk sizes below also need a width of whole bytes.
    const auto* fw = data.as_fixed_width();
    MiniBlockCompressed out;
    out.num_values = fw->num_values;
    // The input buffer goes out unchanged as the single value buffer; the chunks below only say
    // how many of its bytes belong to each.
    out.data.push_back(fw->data);
    uint64_t done = 0;
    for (size_t i = 0; i < logs_.size(); ++i) {
      // The last chunk is sized by subtraction and not by its log. The logs before it must not add
      // up to more than the block holds, or this unsigned difference would wrap.
      const uint64_t n = i + 1 == logs_.size() ? fw->num_values - done : uint64_t{1} << logs_[i];
      // Sizes are in bytes, one per value buffer: 4 values of 32 bits give 4 * 32 / 8 = 16.
      out.chunks.push_back({{static_cast<uint32_t>(n * fw->bits_per_value / 8)}, logs_[i]});
      done += n;
    }
    return std::pair{std::move(out), flat_encoding(fw->bits_per_value)};
  }
  std::string debug_text() const override { return "FixedChunks"; }

 private:
  std::vector<uint8_t> logs_;
};

// Forces the chunk cuts while block and per-value compressors still come from the default
// strategy. The mini-block factory ignores the field and the data, so each page encoded through it
// gets the same logs.
class ChunkingStrategy final : public CompressionStrategy {
 public:
  explicit ChunkingStrategy(std::vector<uint8_t> logs) : logs_(std::move(logs)) {}
  std::string debug_text() const override { return "ChunkingStrategy"; }
  Result<std::pair<std::unique_ptr<BlockCompressor>, pb21::CompressiveEncoding>>
  make_block_compressor(const Field& field, const DataBlock& data) const override {
    return inner_.make_block_compressor(field, data);
  }
  Result<std::unique_ptr<PerValueCompressor>> make_per_value_compressor(
      const Field& field, const DataBlock& data) const override {
    return inner_.make_per_value_compressor(field, data);
  }
  Result<std::unique_ptr<MiniBlockCompressor>> make_mini_block_compressor(
      const Field&, const DataBlock&) const override {
    return std::make_unique<FixedChunks>(logs_);
  }
  std::unique_ptr<CompressionStrategy> clone() const override {
    // The copy needs only the logs, since the inner strategy is built the same way in each
    // instance.
    return std::make_unique<ChunkingStrategy>(logs_);
  }

 private:
  std::vector<uint8_t> logs_;
  DefaultCompressionStrategy inner_{TorvoFileVersion::kV2_1};
};

// Even without levels the meaning list must have an entry, so it names one item layer that has no
// nulls. The last member, the highest visible definition level, stays unset.
PageLevels no_levels() { return {std::nullopt, std::nullopt, {DefinitionMeaning::kAllValidItem}, {}}; }

// Pins the page format byte by byte, so a change that the encoder and the decoder make together,
// which a round trip would miss, fails here.
TEST(MiniBlockPage, WorkedChunkBytes) {
  ChunkingStrategy strategy({2});
  auto page = encode_mini_block_page(0, field_of(arrow::DataType::uint32()), strategy,
                                     fixed_width<uint32_t>({1, 2, 3, 4}), no_levels(), 0,
                                     std::nullopt, 4, false);
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->buffers.size(), 2u);
  // The chunk is 24 bytes: an 8-byte padded header and 16 bytes of values. 24 / 8 - 1 = 2 goes in
  // the upper bits and log2(4) = 2 in the low four, which makes 0x22.
  EXPECT_EQ(bytes(page->buffers[0]), (std::vector<uint8_t>{0x22, 0x00}));
  // Level count 0, then value size 16, each a little-endian u16. No size fields for repetition or
  // definition levels appear because the page has neither. Four 0xFE bytes fill the header up to
  // 8, and the values follow.
  std::vector<uint8_t> expected = {0, 0, 16, 0, 0xFE, 0xFE, 0xFE, 0xFE, 1, 0, 0, 0, 2, 0, 0, 0,
                                   3, 0, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(bytes(page->buffers[1]), expected);
  const auto& layout = page->layout.mini_block_layout();
  EXPECT_FALSE(layout.has_rep_compression());
  EXPECT_FALSE(layout.has_def_compression());
  EXPECT_EQ(layout.repetition_index_depth(), 0u);
  EXPECT_EQ(layout.num_items(), 4u);

  // Large chunks: 32-bit words and value sizes, 16-bit level fields.
  auto large = encode_mini_block_page(0, field_of(arrow::DataType::uint32()), strategy,
                                      fixed_width<uint32_t>({1, 2, 3, 4}), no_levels(), 0,
                                      std::nullopt, 4, true);
  ASSERT_TRUE(large);
  // The same 0x22 in a 4-byte word. The value size grows by two bytes, the padding shrinks by two,
  // and the chunk stays 24 bytes long.
  EXPECT_EQ(bytes(large->buffers[0]), (std::vector<uint8_t>{0x22, 0, 0, 0}));
  // Only the header is compared here: a u16 level count, a u32 value size of 16 and two bytes of
  // padding.
  EXPECT_EQ(std::vector<uint8_t>(large->buffers[1].data(), large->buffers[1].data() + 8),
            (std::vector<uint8_t>{0, 0, 16, 0, 0, 0, 0xFE, 0xFE}));
}

// The repetition index is the last buffer of a page that has one, after the dictionary if there is
// any. Call this only for pages with lists; on others the last buffer is something else.
std::vector<uint64_t> index_words(const LayoutPage& page) {
  return values_of<uint64_t>(page.buffers.back());
}

// Each chunk has two u64 words in the index: the rows that end in it, and the levels after the
// last of those ends, which belong to a row that runs on into the next chunk.
TEST(MiniBlockPage, RepetitionIndex) {
  // Rows [1, 0], [1, 0, 0], [1] over a list of items; chunks of 2 values and the rest.
  PageLevels lists{std::vector<uint16_t>{1, 0, 1, 0, 0, 1}, std::nullopt,
                   {DefinitionMeaning::kAllValidItem, DefinitionMeaning::kAllValidList}, {}};
  ChunkingStrategy two_then_rest({1, 0});
  auto page = encode_mini_block_page(0, field_of(arrow::DataType::uint32()), two_then_rest,
                                     fixed_width<uint32_t>({1, 2, 3, 4, 5, 6}), lists, 0,
                                     std::nullopt, 3, false);
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->buffers.size(), 3u);
  // The cut falls between rows. Chunk 0 holds levels 1, 0 and ends one row; chunk 1 holds 1, 0, 0,
  // 1 and ends two. Neither leaves levels over, so both second words are 0.
  EXPECT_EQ(index_words(*page), (std::vector<uint64_t>{1, 0, 2, 0}));
  EXPECT_EQ(page->layout.mini_block_layout().repetition_index_depth(), 1u);

  ChunkingStrategy one_chunk({0});
  auto single = encode_mini_block_page(0, field_of(arrow::DataType::uint32()), one_chunk,
                                       fixed_width<uint32_t>({1, 2, 3, 4, 5, 6}), lists, 0,
                                       std::nullopt, 3, false);
  ASSERT_TRUE(single);
  // With a single chunk the three rows all end inside it, the last one because the page ends
  // there.
  EXPECT_EQ(index_words(*single), (std::vector<uint64_t>{3, 0}));

  // A chunk wholly inside one row.
  PageLevels long_row{std::vector<uint16_t>{1, 0, 0, 0, 0, 1}, std::nullopt,
                      {DefinitionMeaning::kAllValidItem, DefinitionMeaning::kAllValidList}, {}};
  ChunkingStrategy twos({1, 1, 0});
  auto inside = encode_mini_block_page(0, field_of(arrow::DataType::uint32()), twos,
                                       fixed_width<uint32_t>({1, 2, 3, 4, 5, 6}), long_row, 0,
                                       std::nullopt, 2, false);
  ASSERT_TRUE(inside);
  // The levels are cut as 1 0 | 0 0 | 0 1. The first row ends in neither of the first two chunks,
  // so each reports 0 rows and 2 levels left over. The third ends that row and the one-item row
  // after it, giving 2 and 0.
  EXPECT_EQ(index_words(*inside), (std::vector<uint64_t>{0, 2, 0, 2, 2, 0}));
}

// Encodes with the default strategy and decodes every chunk back.
DecodedMiniBlockPage round_trip(const Field& field, TorvoFileVersion version, DataBlock values,
                                PageLevels levels, std::optional<DataBlock> dictionary = {}) {
  // The strategy picks a compressor from the block's statistics, which is why they are computed
  // before the block is moved into the encoder.
  DefaultCompressionStrategy strategy(version);
  EXPECT_TRUE(values.compute_stat());
  // The column index 3 and the row count 1 are fixed whatever the levels say; callers compare only
  // levels, values and dictionary.
  auto page = encode_mini_block_page(3, field, strategy, std::move(values), std::move(levels), 0,
                                     std::move(dictionary), 1, false);
  EXPECT_TRUE(page) << page.error().to_string();
  DefaultDecompressionStrategy reader;
  auto decoded = decode_mini_block_page(page->buffers, page->layout.mini_block_layout(), reader);
  EXPECT_TRUE(decoded) << decoded.error().to_string();
  return std::move(*decoded);
}

// T must have the width of the decoded values. Each block is cut to its value count, since its
// buffer may hold more bytes than the values fill.
template <class T>
std::vector<T> joined(const std::vector<DataBlock>& blocks) {
  std::vector<T> out;
  for (const auto& b : blocks) {
    auto v = values_of<T>(b.as_fixed_width()->data);
    out.insert(out.end(), v.begin(), v.begin() + static_cast<ptrdiff_t>(b.num_values()));
  }
  return out;
}

// A chunk holds at most 4,096 values, so 10,000 need at least three, while 1 and 1,000 try the
// short ends. With n = 1 the only value is null.
TEST(MiniBlockPage, NullableValuesAcrossChunks) {
  for (auto version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
    for (uint64_t n : {1ull, 1000ull, 10000ull}) {
      std::vector<int32_t> values(n);
      std::vector<uint16_t> def(n);
      for (uint64_t i = 0; i < n; ++i) {
        values[i] = static_cast<int32_t>(i * 7 % 1000);
        def[i] = (i == 0 || i == n - 1 || i % 13 == 5) ? 1 : 0;  // nulls at start, middle, end
      }
      // Definition level 1 means a null item and is still visible, so nulls keep a value slot and
      // there are as many values as levels.
      PageLevels levels{std::nullopt, def, {DefinitionMeaning::kNullableItem}, 1};
      auto page = round_trip(field_of(arrow::DataType::int32()), version, fixed_width(values),
                             levels);
      // Values beneath nulls are compared as well: the mini-block path keeps what was written in a
      // null's slot.
      EXPECT_EQ(joined<int32_t>(page.values), values) << n;
      EXPECT_EQ(page.def, def);
      EXPECT_FALSE(page.rep);
    }
  }
}

// Levels and values differ in number here, because an empty list adds a level but no string. The
// chunk cuts must therefore keep two separate positions in step.
TEST(MiniBlockPage, ListLevelsAndStrings) {
  // Lists of 0-6 strings: rep 1 starts a row; empty lists carry def 1 and no value.
  std::mt19937 rng(4);
  std::vector<uint16_t> rep, def;
  std::vector<int32_t> offsets{0};
  std::string data;
  for (int row = 0; row < 3000; ++row) {
    const int items = static_cast<int>(rng() % 7);
    if (items == 0) {
      rep.push_back(1);
      def.push_back(1);
      continue;
    }
    for (int i = 0; i < items; ++i) {
      rep.push_back(i == 0 ? 1 : 0);
      def.push_back(0);
      data += "peak" + std::to_string(rng() % 50);
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
  }
  // The highest visible level is 0, so a definition level of 1 marks an empty list and takes no
  // slot in the string block.
  PageLevels levels{rep, def, {DefinitionMeaning::kAllValidItem, DefinitionMeaning::kEmptyableList},
                    0};
  auto page = round_trip(field_of(arrow::DataType::utf8()), TorvoFileVersion::kV2_2,
                         testing::variable_width(offsets, data), levels);
  EXPECT_EQ(page.rep, rep);
  EXPECT_EQ(page.def, def);
  std::string back;
  for (const auto& b : page.values) {
    const auto* vw = b.as_variable_width();
    auto offs = values_of<int32_t>(vw->offsets);
    // A chunk's offsets need not begin at 0, so the first one is subtracted to get the length. For
    // n strings there are n + 1 offsets, and offs[n] is the end of the last.
    back.append(reinterpret_cast<const char*>(vw->data.data()) + offs.front(),
                offs[b.num_values()] - offs.front());
  }
  EXPECT_EQ(back, data);
}

TEST(MiniBlockPage, DictionaryPageBuffersInOrder) {
  std::vector<uint8_t> indices(5000);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(i % 3);
  DataBlock dictionary = testing::variable_width({0, 3, 6, 9}, "m/zintrt.");
  ASSERT_TRUE(dictionary.compute_stat());
  std::vector<uint16_t> rep(5000, 0);
  // A row starts at every tenth value, so 5,000 values make the 500 rows passed to the encoder.
  for (size_t i = 0; i < rep.size(); i += 10) rep[i] = 1;
  PageLevels levels{rep, std::nullopt,
                    {DefinitionMeaning::kAllValidItem, DefinitionMeaning::kAllValidList}, {}};
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  DataBlock idx = fixed_width(indices);
  ASSERT_TRUE(idx.compute_stat());
  auto page = encode_mini_block_page(0, field_of(arrow::DataType::utf8()), strategy, std::move(idx),
                                     levels, 0, std::move(dictionary), 500, false);
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->buffers.size(), 4u);  // table, chunks, dictionary, repetition index
  const auto& layout = page->layout.mini_block_layout();
  EXPECT_EQ(layout.num_dictionary_items(), 3u);
  // The chunk table takes 2 bytes per chunk without large chunks, so size / 2 is the chunk count;
  // the index has two words for each.
  EXPECT_EQ(index_words(*page).size(), 2 * page->buffers[0].size() / 2);
  DefaultDecompressionStrategy reader;
  auto decoded = decode_mini_block_page(page->buffers, layout, reader);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(joined<uint8_t>(decoded->values), indices);
  ASSERT_TRUE(decoded->dictionary);
  EXPECT_EQ(decoded->dictionary->as_variable_width()->data.size(), 9u);
}

// The dictionary's general compression comes from the field, else from the environment, else
// lz4; an environment value that is not valid UTF-8 counts as unset.
TEST(MiniBlockPage, DictionaryValuesCompressionSetting) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    arrow::Metadata meta;
    pb21::CompressionScheme want;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, {}, pb21::CompressionAlgorithmLz4},
      {"environment", "zstd", {}, pb21::CompressionAlgorithmZstd},
      {"field over environment", "zstd", {{"torvo-encoding:dict-values-compression", "lz4"}},
       pb21::CompressionAlgorithmLz4},
      {"environment not UTF-8", std::string("\xff\xfe"), {}, pb21::CompressionAlgorithmLz4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case sets its own environment value. It must be in
    // place before the strategy is built and the page encoded.
    io::testing::ScopedEnv env("TORVO_ENCODING_DICT_VALUES_COMPRESSION", c.env);
    DataBlock dictionary = testing::variable_width({0, 3, 6, 9}, "m/zintrt.");
    ASSERT_TRUE(dictionary.compute_stat());
    DataBlock idx = fixed_width(std::vector<uint8_t>{0, 1, 2, 1});
    ASSERT_TRUE(idx.compute_stat());
    DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_2);
    auto page = encode_mini_block_page(0, field_of(arrow::DataType::utf8(), c.meta), strategy,
                                       std::move(idx), no_levels(), 0, std::move(dictionary), 4,
                                       true);
    ASSERT_TRUE(page) << page.error().to_string();
    const auto& dict = page->layout.mini_block_layout().dictionary();
    ASSERT_TRUE(dict.has_general());
    EXPECT_EQ(dict.general().compression().scheme(), c.want);
  }
}

TEST(MiniBlockPage, DamagedChunksAreErrors) {
  std::vector<int32_t> values(3000);
  std::vector<uint16_t> def(3000);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<int32_t>(i % 100);
    def[i] = i % 7 == 0;
  }
  DataBlock block = fixed_width(values);
  ASSERT_TRUE(block.compute_stat());
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  auto page = encode_mini_block_page(0, field_of(arrow::DataType::int32()), strategy,
                                     std::move(block),
                                     {std::nullopt, def, {DefinitionMeaning::kNullableItem}, 1}, 0,
                                     std::nullopt, 3000, false);
  ASSERT_TRUE(page);
  const auto& layout = page->layout.mini_block_layout();
  DefaultDecompressionStrategy reader;
  std::mt19937 rng(8);
  int errors = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // A fresh copy of the buffer list per trial, so damage does not pile up: each trial has
    // exactly one cut or one flipped bit.
    auto buffers = page->buffers;
    // Even trials damage the chunk table, odd ones the chunk data; without a dictionary or lists
    // the page has just these two buffers.
    const size_t which = trial % 2;
    auto raw = bytes(buffers[which]);
    if (trial % 5 == 0) {
      // The remainder is below the old size, so at least one byte is lost and the buffer may end
      // up empty.
      raw.resize(rng() % raw.size());
    } else {
      raw[rng() % raw.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    buffers[which] = TorvoBuffer::from_vec(std::move(raw));
    auto decoded = decode_mini_block_page(buffers, layout, reader);
    if (!decoded) {
      ++errors;
      continue;
    }
    // Whatever decodes must still hold the page's values and levels.
    uint64_t total = 0;
    // A flipped bit inside a value can decode without an error to a different number, so the
    // contents are not compared, only the counts of values and levels.
    for (const auto& b : decoded->values) total += b.num_values();
    EXPECT_EQ(total, 3000u);
    EXPECT_EQ(decoded->def->size(), 3000u);
  }
  EXPECT_GT(errors, 0);
  auto fewer = page->buffers;
  // Drops the chunk data and leaves the table alone, so the buffer count no longer fits the
  // layout.
  fewer.pop_back();
  EXPECT_FALSE(decode_mini_block_page(fewer, layout, reader));
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// The expected result is cut from the input vectors, independently of the chunk table and
// repetition index that the reader uses to find its chunks.
TEST(MiniBlockPage, AnyRowRangeEqualsSlicing) {
  // Lists of 0-5 nullable int32 items, some lists null or empty, across many chunks.
  std::mt19937 rng(21);
  std::vector<uint16_t> rep, def;
  std::vector<int32_t> values;
  std::vector<size_t> row_level_start;
  for (int row = 0; row < 2500; ++row) {
    // Where each row's levels begin. One more entry after the loop marks the end, so that row 2500
    // can serve as the end of a range.
    row_level_start.push_back(rep.size());
    const int kind = static_cast<int>(rng() % 8);
    if (kind == 0) {
      rep.push_back(1);
      def.push_back(2);  // empty list
      continue;
    }
    if (kind == 1) {
      rep.push_back(1);
      def.push_back(3);  // null list
      continue;
    }
    const int items = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < items; ++i) {
      rep.push_back(i == 0 ? 1 : 0);
      const bool null_item = rng() % 6 == 0;
      def.push_back(null_item ? 1 : 0);
      // A null item still stores a 0, since level 1 is visible and has a slot; the empty and null
      // lists above store nothing.
      values.push_back(null_item ? 0 : static_cast<int32_t>(rng() % 100000));
    }
  }
  row_level_start.push_back(rep.size());
  PageLevels levels{rep, def,
                    {DefinitionMeaning::kNullableItem, DefinitionMeaning::kNullableAndEmptyableList},
                    1};
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_2);
  DataBlock block = fixed_width(values);
  ASSERT_TRUE(block.compute_stat());
  auto page = encode_mini_block_page(0, field_of(arrow::DataType::int32()), strategy,
                                     std::move(block), levels, 0, std::nullopt, 2500, true);
  ASSERT_TRUE(page) << page.error().to_string();
  DefaultDecompressionStrategy reader;
  for (uint64_t a : {0, 1, 37, 1024, 2499, 2500}) {
    for (uint64_t len : {0, 1, 5, 700, 2500}) {
      // Ranges are clipped at the last row, so the pairs include empty ranges, the whole page and
      // a start at the very end.
      const uint64_t b = std::min<uint64_t>(2500, a + len);
      auto got = decode_mini_block_rows(page->buffers, page->layout.mini_block_layout(), a, b, reader);
      ASSERT_TRUE(got) << got.error().to_string();
      const size_t l0 = row_level_start[a], l1 = row_level_start[b];
      EXPECT_EQ(*got->rep, std::vector<uint16_t>(rep.begin() + l0, rep.begin() + l1));
      EXPECT_EQ(*got->def, std::vector<uint16_t>(def.begin() + l0, def.begin() + l1));
      size_t v0 = 0;
      // Levels 0 and 1 have a value slot, 2 and 3 do not. Counting them before the first row gives
      // the index of its first value; the loop below goes on counting to the end of the range.
      for (size_t i = 0; i < l0; ++i) v0 += def[i] <= 1;
      size_t v1 = v0;
      for (size_t i = l0; i < l1; ++i) v1 += def[i] <= 1;
      EXPECT_EQ(joined<int32_t>(got->values),
                std::vector<int32_t>(values.begin() + static_cast<ptrdiff_t>(v0),
                                     values.begin() + static_cast<ptrdiff_t>(v1)))
          << a << ".." << b;
    }
  }
  // A range that ends one row past the page is an error and is not clipped.
  EXPECT_FALSE(decode_mini_block_rows(page->buffers, page->layout.mini_block_layout(), 0, 2501,
                                      reader));
}

// A decoded block whose count (a damaged page's word) claims more values than its bytes hold:
// a slice where the count times the width passes 2^64 is refused, never cut from the block's
// first bytes, for values, offsets and the items of fixed-size lists alike.
TEST(MiniBlockPage, SlicesWhoseByteOffsetsWrapAreRefused) {
  constexpr uint64_t kWrap64 = uint64_t{1} << 61;  // times 8 bytes: 2^64
  constexpr uint64_t kWrap32 = uint64_t{1} << 62;  // times 4 bytes: 2^64
  // Changes only the claimed count and leaves the buffers as they are. With a count of 2^64 - 1,
  // the starts and counts below lie within the claimed values, so the refusal has to come from the
  // byte arithmetic.
  const auto overstated = [](DataBlock block, uint64_t count) {
    if (auto* fw = block.as_fixed_width()) fw->num_values = count;
    if (auto* vw = block.as_variable_width()) vw->num_values = count;
    return block;
  };
  const auto longs = overstated(fixed_width<uint64_t>({11, 12, 13, 14}), ~uint64_t{0});
  const auto strings = overstated(testing::variable_width({0, 2, 3, 6}, "abcdef"), ~uint64_t{0});
  DataBlock pairs(FixedSizeListBlock{
      std::make_unique<DataBlock>(overstated(fixed_width<uint32_t>({1, 2, 3, 4}), ~uint64_t{0})),
      2});
  struct Case {
    const char* what;
    const DataBlock* block;
    uint64_t start, count;
  };
  // At 2^61 + 1 the wrapped offset is 8, and two longs from there would fit in the 32 bytes. A
  // block of 2^62 - 1 strings needs 2^62 offsets, whose 4 bytes each make 2^64. For pairs the item
  // index itself wraps: 2^63 * 2 is 2^64, before any byte width comes in.
  const Case cases[] = {
      {"longs at 2^61", &longs, kWrap64, 1},
      {"longs at 2^61 + 1", &longs, kWrap64 + 1, 2},
      {"longs, 2^61 of them", &longs, 0, kWrap64},
      {"offsets at 2^62", &strings, kWrap32, 1},
      {"offsets, 2^62 - 1 of them", &strings, 0, kWrap32 - 1},
      {"pairs at 2^63", &pairs, uint64_t{1} << 63, 1},
  };
  for (const Case& c : cases) {
    auto got = slice_values(*c.block, c.start, c.count);
    EXPECT_FALSE(got.has_value()) << c.what;
  }
  // Slices within the bytes still cut them.
  auto two = slice_values(longs, 1, 2);
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  // Bytes 8 to 23 of the 32, taken from the block with the overstated count: such a count alone
  // does not make a slice fail.
  EXPECT_EQ(bytes(two->as_fixed_width()->data), bytes(buffer_of<uint64_t>({12, 13})));
}

}  // namespace
}  // namespace torvo::encoding
