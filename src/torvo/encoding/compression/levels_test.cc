#include <gtest/gtest.h>

#include "torvo/encoding/compression/levels.h"
#include "torvo/encoding/compression/strategy.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

LevelSet set_of(std::vector<uint16_t> levels, std::optional<uint16_t> max_visible_def = {}) {
  auto buffer = testing::buffer_of(levels);
  return {buffer, 0, max_visible_def, buffer};
}

std::vector<uint64_t> index_of(const CompressedLevelChunks& c) {
  return c.repetition_index ? testing::values_of<uint64_t>(*c.repetition_index)
                            : std::vector<uint64_t>{};
}

// Decodes every compressed chunk back with the stored description.
std::vector<uint16_t> decode_all(const CompressedLevelChunks& c) {
  DefaultDecompressionStrategy s;
  auto dec = s.make_block_decompressor(c.compression);
  EXPECT_TRUE(dec);
  std::vector<uint16_t> out;
  for (const auto& ch : c.chunks) {
    auto block = (*dec)->decompress(ch.data, ch.num_levels);
    EXPECT_TRUE(block) << block.error().to_string();
    auto v = testing::values_of<uint16_t>(block->as_fixed_width()->data);
    out.insert(out.end(), v.begin(), v.begin() + ch.num_levels);
  }
  return out;
}

TEST(LevelCompression, RepetitionIndexAcrossChunks) {
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  std::vector<uint16_t> rep = {1, 0, 0, 1, 0, 0, 1, 0, 1, 0};
  std::vector<MiniBlockChunk> chunks = {{{0}, 2}, {{0}, 2}, {{0}, 0}};  // 4, 4, then 2 values
  auto c = compress_level_chunks(set_of(rep), 10, strategy, chunks, 1);
  ASSERT_TRUE(c) << c.error().to_string();
  // 1 0 0 1 | 0 0 1 0 | 1 0: chunk 0 has one row finished (position 3 starts one), leftovers 1;
  // chunk 1 does not start with 1, one row start at position 2, leftovers 2; chunk 2 starts
  // with 1 while chunk 1 has leftovers: chunk 1 becomes (2, 0); the last chunk adds (1, 0).
  EXPECT_EQ(index_of(*c), (std::vector<uint64_t>{1, 1, 2, 0, 1, 0}));
  EXPECT_EQ(decode_all(*c), rep);
  for (const auto& ch : c->chunks) EXPECT_GT(ch.num_levels, 0);

  auto single = compress_level_chunks(set_of({1, 0, 1, 0}), 4, strategy,
                                      std::vector<MiniBlockChunk>{{{0}, 0}}, 1);
  ASSERT_TRUE(single);
  EXPECT_EQ(index_of(*single), (std::vector<uint64_t>{2, 0}));

  // A row spanning a whole chunk: no rows, every entry left over.
  auto span = compress_level_chunks(set_of({1, 0, 0, 0, 0, 1}), 6, strategy,
                                    std::vector<MiniBlockChunk>{{{0}, 1}, {{0}, 1}, {{0}, 0}}, 1);
  ASSERT_TRUE(span);
  EXPECT_EQ(index_of(*span), (std::vector<uint64_t>{0, 2, 0, 2, 2, 0}));
}

// The compressor is chosen once from all of a page's levels. Before 2.2 the block shape has
// neither run-length nor general compression, and one 1,024-level stretch without a row start
// (a long row, or a short last stretch) has bit width 0, which rules bit packing out: such
// repetition levels stay plain, two bytes per value.
TEST(LevelCompression, ChosenFromAllLevelsOfThePage) {
  using C = pb21::CompressiveEncoding;
  auto rows_of = [](size_t n, size_t row) {
    std::vector<uint16_t> rep(n, 0);
    for (size_t i = 0; i < n; i += row) rep[i] = 1;
    return rep;
  };
  struct Case {
    std::string name;
    TorvoFileVersion version;
    std::vector<uint16_t> rep;
    C::CompressionCase want;
  };
  std::vector<Case> cases = {
      {"2.1 a row start in every stretch: bit packed", TorvoFileVersion::kV2_1, rows_of(4096, 300),
       C::kOutOfLineBitpacking},
      {"2.1 last stretch without a start: plain", TorvoFileVersion::kV2_1, rows_of(4096 + 30, 300),
       C::kFlat},
      {"2.1 rows longer than a stretch: plain", TorvoFileVersion::kV2_1, rows_of(4096, 2000),
       C::kFlat},
      {"2.2 the same levels: run-length", TorvoFileVersion::kV2_2, rows_of(4096 + 30, 300), C::kRle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultCompressionStrategy strategy(c.version);
    std::vector<MiniBlockChunk> chunks((c.rep.size() - 1) / 1024, MiniBlockChunk{{0}, 10});
    chunks.push_back(MiniBlockChunk{{0}, 0});
    auto out = compress_level_chunks(set_of(c.rep), c.rep.size(), strategy, chunks, 1);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->compression.compression_case(), c.want);
    EXPECT_EQ(decode_all(*out), c.rep);
  }
}

TEST(LevelCompression, DefinitionLevelsSkipInvisibleEntries) {
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  // Chunk of 2 values then the rest; with max visible 1, level 2 carries no value.
  auto c = compress_level_chunks(set_of({0, 2, 0, 1, 0}, 1), 4, strategy,
                                 std::vector<MiniBlockChunk>{{{0}, 1}, {{0}, 0}}, 0);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->chunks.size(), 2u);
  EXPECT_EQ(c->chunks[0].num_levels, 3);
  EXPECT_EQ(c->chunks[1].num_levels, 2);
  EXPECT_FALSE(c->repetition_index);
  EXPECT_EQ(decode_all(*c), (std::vector<uint16_t>{0, 2, 0, 1, 0}));
  // Repetition levels are cut where the definition levels say the values are.
  LevelSet rep{testing::buffer_of<uint16_t>({1, 1, 0, 1, 0}), 0, 1,
               testing::buffer_of<uint16_t>({0, 2, 0, 1, 0})};
  auto cut = compress_level_chunks(rep, 4, strategy,
                                   std::vector<MiniBlockChunk>{{{0}, 1}, {{0}, 0}}, 1);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->chunks[0].num_levels, 3);
  // Levels that run out while counting a chunk's values are an error, not a read past the end.
  EXPECT_FALSE(compress_level_chunks(set_of({2, 2, 0}, 1), 3, strategy,
                                     std::vector<MiniBlockChunk>{{{0}, 1}, {{0}, 0}}, 0));
}

TEST(LevelCompression, WholeLevelsAndLayout) {
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_2);
  auto levels = std::make_shared<const std::vector<uint16_t>>(5000, 1);
  auto r = compress_levels_whole(levels, strategy);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second.has_rle());
  DefaultDecompressionStrategy s;
  auto back = (*s.make_block_decompressor(r->second))->decompress(r->first, 5000);
  ASSERT_TRUE(back);
  EXPECT_EQ(testing::values_of<uint16_t>(back->as_fixed_width()->data), *levels);

  std::vector<DefinitionMeaning> meaning = {DefinitionMeaning::kNullableItem,
                                            DefinitionMeaning::kAllValidList};
  auto layout = mini_block_layout(std::nullopt, flat_encoding(16), flat_encoding(32), 1, 1,
                                  std::nullopt, meaning, 10, false);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->layers_size(), 2);
  EXPECT_EQ(layout->layers(0), pb21::RepdefNullableItem);
  EXPECT_EQ(layout->layers(1), pb21::RepdefAllValidList);
  EXPECT_FALSE(layout->has_rep_compression());
  EXPECT_EQ(layout->num_dictionary_items(), 0u);
  EXPECT_FALSE(mini_block_layout(std::nullopt, std::nullopt, flat_encoding(32), 0, 1,
                                 std::nullopt, {}, 0, false));
}

}  // namespace
}  // namespace torvo::encoding
