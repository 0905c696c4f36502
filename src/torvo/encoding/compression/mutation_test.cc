// Damaged pages: every codec's output, cut short, grown, or with single bytes changed, must
// decode to an error or to a block that really holds the values it claims (run under ASan).
#include <gtest/gtest.h>

#include <random>

#include "torvo/encoding/compression/strategy.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

// Attaches the metadata to the field as well as the type, because the "torvo-encoding" keys that
// pages() sets travel with the field into the strategy.
Field field_of(arrow::DataType type, arrow::Metadata meta = {}) {
  auto f = Field::from_data_type(std::move(type));
  f->metadata = std::move(meta);
  return *f;
}

// A block that decoded "successfully" must hold what its header says.
void expect_consistent(const DataBlock& block, uint64_t num_values) {
  if (const auto* fw = block.as_fixed_width()) {
    EXPECT_EQ(fw->num_values, num_values);
    // The comparison is in bits, so widths below a byte count too: 3000 values of 7 bits need
    // 21000 bits, or 2625 bytes.
    EXPECT_GE(fw->data.size() * 8, fw->num_values * fw->bits_per_value);
  } else if (const auto* vw = block.as_variable_width()) {
    EXPECT_EQ(vw->num_values, num_values);
    // n values need n + 1 offsets, as value k lies between offsets k and k + 1.
    EXPECT_GE(vw->offsets.size(), (vw->num_values + 1) * (vw->bits_per_offset / 8));
    const auto offsets = testing::values_of<uint8_t>(vw->offsets);
    const uint64_t w = vw->bits_per_offset / 8;
    // Copying w bytes into a zeroed 64-bit integer lets one path read both 4-byte and 8-byte
    // offsets on a little-endian machine. The last offset is the end of the final value, so it
    // must not pass the data.
    uint64_t last = 0;
    std::memcpy(&last, offsets.data() + vw->num_values * w, w);
    EXPECT_LE(last, vw->data.size());
  } else if (const auto* st = block.as_struct()) {
    for (const auto& c : st->children) expect_consistent(c, num_values);
  }
}

// Returns shortened prefixes, one lengthened copy and up to 60 copies with one byte overwritten.
// Empty input yields only the lengthened copy, since both loops are then skipped.
std::vector<std::vector<uint8_t>> mutations(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> out;
  // The step gives about 40 prefixes whatever the size: 400 bytes are cut at 0, 10, 20 up to 390,
  // while a 30-byte buffer is cut at each length from 0 to 29. The first prefix is the empty
  // buffer.
  for (size_t cut = 0; cut < bytes.size(); cut += std::max<size_t>(1, bytes.size() / 40)) {
    out.emplace_back(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
  }
  auto grown = bytes;
  grown.insert(grown.end(), 9, 0xFF);
  out.push_back(grown);
  // Seeding from the length keeps the mutations the same from run to run, so a failure can be
  // reproduced.
  std::mt19937 rng(static_cast<uint32_t>(bytes.size()));
  for (int i = 0; i < 60 && !bytes.empty(); ++i) {
    auto m = bytes;
    // The first 16 rounds walk bytes 0 to 15 in order, wrapping in shorter buffers, so the start
    // of the buffer is covered every time. Later rounds pick a random position.
    const size_t at = i < 16 ? static_cast<size_t>(i) % bytes.size() : rng() % bytes.size();
    // Rounds cycle through three changes: round 0 writes 0xFF, round 1 writes 0, round 2 flips one
    // random bit, and round 3 writes 0xFF again.
    m[at] = static_cast<uint8_t>(i % 3 == 0 ? 0xFF : i % 3 == 1 ? 0 : m[at] ^ (1u << (rng() % 8)));
    out.push_back(std::move(m));
  }
  return out;
}

TorvoBuffer buf(std::vector<uint8_t> v) { return TorvoBuffer::from_vec(std::move(v)); }
std::vector<uint8_t> vec(const TorvoBuffer& b) { return {b.bytes().begin(), b.bytes().end()}; }

struct Page {
  std::string name;
  DataBlock block;
  Field field;
  TorvoFileVersion version = TorvoFileVersion::kV2_2;
};

// Each page has data shaped for the codec in its name. The runs repeat each value 50 times, giving
// 0 to 59; the small values stay below 77 and so fit in 7 bits, with neighbours that differ; the
// strings cycle through 97 endings.
std::vector<Page> pages() {
  std::vector<Page> out;
  std::vector<uint32_t> runs(3000), small(3000);
  std::vector<double> floats(1500);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint32_t>(i / 50);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint32_t>(i * 31 % 77);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = 1.0 + static_cast<double>(i % 17) / 8;
  std::string text;
  std::vector<int32_t> offsets{0};
  for (int i = 0; i < 3000; ++i) {
    text += "spectrum_" + std::to_string(i % 97);
    offsets.push_back(static_cast<int32_t>(text.size()));
  }
  auto u32 = field_of(arrow::DataType::uint32());
  out.push_back({"rle", testing::fixed_width(runs), u32});
  out.push_back({"bitpacked", testing::fixed_width(small), u32});
  out.push_back({"bss+zstd", testing::fixed_width(floats),
                 field_of(arrow::DataType::float64(),
                          {{"torvo-encoding:compression", "zstd"}, {"torvo-encoding:bss", "on"}})});
  out.push_back({"fsst", testing::variable_width(offsets, text), field_of(arrow::DataType::utf8())});
  out.push_back({"binary+lz4", testing::variable_width(offsets, text),
                 field_of(arrow::DataType::utf8(), {{"torvo-encoding:compression", "lz4"}})});
  // The statistics are filled in here, before any block is handed to a strategy.
  for (auto& p : out) EXPECT_TRUE(p.block.compute_stat());
  return out;
}

TEST(DamagedPages, MiniBlockChunks) {
  DefaultDecompressionStrategy reader;
  for (auto& page : pages()) {
    SCOPED_TRACE(page.name);
    DefaultCompressionStrategy strategy(page.version);
    auto compressor = strategy.make_mini_block_compressor(page.field, page.block);
    ASSERT_TRUE(compressor);
    auto result = (*compressor)->compress(page.block.clone());
    ASSERT_TRUE(result);
    auto dec = reader.make_mini_block_decompressor(result->second, reader);
    ASSERT_TRUE(dec);
    const auto& c = result->first;
    // The first chunk of each buffer, mutated one buffer at a time.
    std::vector<TorvoBuffer> first;
    // The first chunk starts at offset 0 in every buffer, so its recorded sizes are enough to
    // slice it out.
    for (size_t b = 0; b < c.data.size(); ++b) {
      first.push_back(*c.data[b].slice_bytes(0, c.chunks[0].buffer_sizes[b]));
    }
    // A sole chunk holds the whole page, so its count is the page total. Otherwise the chunk
    // stores a power of two: a log of 10 means 1024 values.
    const uint64_t count = c.chunks.size() == 1 ? c.num_values : 1u << c.chunks[0].log_num_values;
    for (size_t b = 0; b < first.size(); ++b) {
      for (auto& m : mutations(vec(first[b]))) {
        // Starting from a fresh copy of the intact buffers confines the damage to buffer b.
        auto parts = first;
        parts[b] = buf(std::move(m));
        auto out = (*dec)->decompress(std::move(parts), count);
        if (out) expect_consistent(*out, count);
      }
    }
    // Wrong counts and buffer lists.
    for (uint64_t n : {count + 1, count * 2, uint64_t{1} << 20}) {
      // The buffers are undamaged here and only the count is wrong, from one value too many up to
      // 2^20.
      auto out = (*dec)->decompress(first, n);
      if (out) expect_consistent(*out, n);
    }
    // Unlike a mutated buffer, which may still decode, an empty buffer list has to be an error for
    // every page.
    EXPECT_FALSE((*dec)->decompress({}, count));
  }
}

TEST(DamagedPages, BlockBuffers) {
  DefaultDecompressionStrategy reader;
  for (auto& page : pages()) {
    SCOPED_TRACE(page.name);
    DefaultCompressionStrategy strategy(page.version);
    auto chosen = strategy.make_block_compressor(page.field, page.block);
    ASSERT_TRUE(chosen);
    auto buffer = chosen->first->compress(page.block.clone());
    ASSERT_TRUE(buffer);
    auto dec = reader.make_block_decompressor(chosen->second);
    ASSERT_TRUE(dec);
    // The count stays that of the original page, so only the bytes disagree with the description.
    const uint64_t n = page.block.num_values();
    for (auto& m : mutations(vec(*buffer))) {
      auto out = (*dec)->decompress(buf(std::move(m)), n);
      if (out) expect_consistent(*out, n);
    }
  }
}

// Here the bytes stay fixed and the description varies: five widths in four kinds of description,
// each tried with four counts through both the block and the mini-block path.
TEST(DamagedPages, DescriptionsWithWildNumbers) {
  DefaultDecompressionStrategy reader;
  auto data = buf(std::vector<uint8_t>(64, 0x5A));
  std::vector<pb21::CompressiveEncoding> descs;
  // The widths include zero, partial bytes, one bit more than a 64-bit word, and 2^40. That last
  // one times the count 2^50 is 2^90 bits, far beyond 64-bit arithmetic.
  for (uint64_t w : {0ull, 1ull, 7ull, 65ull, 1ull << 40}) {
    descs.push_back(flat_encoding(w));
    pb21::CompressiveEncoding e;
    e.mutable_inline_bitpacking()->set_uncompressed_bits_per_value(w);
    descs.push_back(e);
    pb21::CompressiveEncoding o;
    // The unpacked width stays at 32 while the packed width varies, so 65 claims packed values
    // wider than the unpacked ones.
    o.mutable_out_of_line_bitpacking()->set_uncompressed_bits_per_value(32);
    *o.mutable_out_of_line_bitpacking()->mutable_values() = flat_encoding(w);
    descs.push_back(o);
    pb21::CompressiveEncoding f;
    f.mutable_fixed_size_list()->set_items_per_value(w);
    *f.mutable_fixed_size_list()->mutable_values() = flat_encoding(8);
    descs.push_back(f);
  }
  for (const auto& d : descs) {
    for (uint64_t n : {0ull, 3ull, 1000ull, 1ull << 50}) {
      // Refusing the description outright is as acceptable as failing later in decompress, so
      // neither result is asserted.
      if (auto b = reader.make_block_decompressor(d)) {
        auto out = (*b)->decompress(data, n);
        if (out) expect_consistent(*out, n);
      }
      if (auto m = reader.make_mini_block_decompressor(d, reader)) {
        auto out = (*m)->decompress({data}, n);
        if (out) expect_consistent(*out, n);
      }
    }
  }
}

}  // namespace
}  // namespace torvo::encoding
