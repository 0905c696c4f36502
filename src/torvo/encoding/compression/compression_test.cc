/*
 * Exercises the scheme names, the whole-buffer compressors, the FSST string coder and the
 * narrowing of its offsets. Round trips feed the output of one call into its inverse and compare
 * bytes and offsets with the input. Damaged input is made by altering one part of a good table,
 * offset list or stream, so each refusal can be tied to one check. Random text comes from
 * generators with fixed seeds.
 */
#include "torvo/encoding/compression/compression.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "torvo/encoding/compression/fsst_codecs.h"

namespace torvo::encoding {
namespace {

TEST(CompressionScheme, NamesRoundTripAndUnknownIsRefused) {
  for (auto scheme : {CompressionScheme::kNone, CompressionScheme::kFsst, CompressionScheme::kZstd,
                      CompressionScheme::kLz4}) {
    EXPECT_EQ(parse_compression_scheme(compression_scheme_name(scheme)), scheme);
  }
  // Names are compared byte for byte, so upper case, an unlisted name and empty text all end in
  // the same invalid-input error.
  for (const char* bad : {"ZSTD", "gzip", ""}) {
    auto parsed = parse_compression_scheme(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().kind(), TorvoErrorKind::kInvalidInput);
  }
}

TEST(BufferCompressor, RoundTripsAppendingToOutput) {
  std::string text;
  // The numbers 0 to 96 repeat every 281 bytes, about twenty times over, so a real compressor has
  // plenty to match.
  for (int i = 0; i < 2000; ++i) text += fmt::format("{} ", i % 97);
  std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (auto scheme :
       {CompressionScheme::kNone, CompressionScheme::kZstd, CompressionScheme::kLz4}) {
    SCOPED_TRACE(compression_scheme_name(scheme));
    auto compressor = buffer_compressor_for(CompressionConfig{scheme, std::nullopt});
    ASSERT_TRUE(compressor.has_value());
    // Each output starts with a byte of its own: a compressor that cleared or overwrote the vector
    // would lose it.
    std::vector<uint8_t> packed{0xAA};
    ASSERT_TRUE((*compressor)->compress(input, &packed).has_value());
    EXPECT_EQ(packed[0], 0xAA);
    if (scheme != CompressionScheme::kNone) {
      EXPECT_LT(packed.size(), text.size() / 2);
    }
    std::vector<uint8_t> unpacked{0xBB};
    // The leading 0xAA is not part of the compressed form, so it is skipped here; the result then
    // holds 0xBB plus the text.
    ASSERT_TRUE((*compressor)->decompress(std::span(packed).subspan(1), &unpacked).has_value());
    ASSERT_EQ(unpacked.size(), text.size() + 1);
    EXPECT_EQ(std::string(unpacked.begin() + 1, unpacked.end()), text);
  }
  EXPECT_FALSE(
      buffer_compressor_for(CompressionConfig{CompressionScheme::kFsst, std::nullopt}).has_value());
}

TEST(Fsst, RoundTripAndDamagedInput) {
  std::string text;
  std::vector<int64_t> offsets{0};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 5000; ++i) {
    // A row has at least 14 bytes, so 5000 rows give at least 70,000, well past the 32,767 up to
    // which input is merely kept.
    text += fmt::format("scan={} mz={}.{} ", rng() % 100, rng() % 2000, rng() % 100);
    offsets.push_back(static_cast<int64_t>(text.size()));
  }
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto c = fsst_compress(bytes, offsets);
  EXPECT_LT(c.bytes.size(), text.size() / 2);
  auto d = fsst_decompress(c.symbol_table, c.bytes, c.offsets);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::string(d->bytes.begin(), d->bytes.end()), text);
  EXPECT_EQ(d->offsets, offsets);

  auto bad_table = c.symbol_table;
  // The header is stored little-endian, so byte 7 is its highest byte and holds 0x46 of the
  // marker.
  bad_table[7] = 0;  // marker
  EXPECT_FALSE(fsst_decompress(bad_table, c.bytes, c.offsets).has_value());
  // The marker is still cleared in this 100-byte view, so it is refused for the marker before its
  // length is looked at.
  EXPECT_FALSE(fsst_decompress({bad_table.data(), 100}, c.bytes, c.offsets).has_value());
  auto bad_offsets = c.offsets;
  // The last string now ends 10 bytes past the data, which the check over all offsets catches
  // before anything is decoded.
  bad_offsets.back() += 10;
  EXPECT_FALSE(fsst_decompress(c.symbol_table, c.bytes, bad_offsets).has_value());
  // These offsets are valid for one byte, so the refusal comes from the decoding loop: after the
  // escape no byte of the string is left to copy.
  std::vector<uint8_t> escape_at_end{255};
  EXPECT_FALSE(
      fsst_decompress(c.symbol_table, escape_at_end, std::vector<int64_t>{0, 1}).has_value());
}

// Up to 32,767 bytes are kept as they are under a table of no symbols; from 32,768 bytes on the
// strings are coded, an empty string adds no byte, and no input grows past twice its size.
TEST(Fsst, SmallInputsAreKeptAndLargerOnesCoded) {
  const uint8_t kept_header[8] = {0, 0, 0, 0, 0x54, 0x53, 0x53, 0x46};
  // Size 0 leaves a single offset and no strings; 32767 and 32768 sit on either side of the switch
  // to coding.
  for (const size_t size : {size_t{0}, size_t{32767}, size_t{32768}, size_t{100000}}) {
    SCOPED_TRACE(size);
    std::mt19937_64 rng(size);
    std::string text;
    std::vector<int64_t> offsets{0};
    while (text.size() < size) {
      // Random bytes (all 256 values, so escapes are needed), with empty strings between.
      const size_t n = std::min<size_t>(size - text.size(), 1 + rng() % 700);
      for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(rng() & 0xFF));
      offsets.push_back(static_cast<int64_t>(text.size()));
      // Repeating the end offset adds an empty string after each random one.
      offsets.push_back(static_cast<int64_t>(text.size()));
    }
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto c = fsst_compress(bytes, offsets);
    ASSERT_EQ(c.symbol_table.size(), kFsstSymbolTableSize);
    ASSERT_EQ(c.offsets.size(), offsets.size());
    const bool kept = size <= 32767;
    // A coded table differs in byte 0, the symbol count, and in byte 3, which holds the compressed
    // flag (bit 24 of the header).
    EXPECT_EQ(std::equal(kept_header, kept_header + 8, c.symbol_table.begin()), kept);
    if (kept) {
      EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.end()), text);
      EXPECT_EQ(c.offsets, offsets);
    } else {
      EXPECT_EQ(c.symbol_table[3], 1);
      EXPECT_LE(c.bytes.size(), 2 * text.size());
    }
    // Offsets run 0, e1, e1, e2, e2 and so on, so each even index from 2 closes an empty string
    // and must equal the one before it.
    for (size_t k = 2; k < c.offsets.size(); k += 2) EXPECT_EQ(c.offsets[k], c.offsets[k - 1]);
    auto d = fsst_decompress(c.symbol_table, c.bytes, c.offsets);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(std::string(d->bytes.begin(), d->bytes.end()), text);
    EXPECT_EQ(d->offsets, offsets);
  }
}
// Blocks with 32-bit offsets are read as string arrays, whose offsets are signed: an offset past
// 2^31 - 1 cannot be stored in that width, while the 64-bit width takes any length there is.
TEST(Fsst, ThirtyTwoBitOffsetsStayWithinSignedIntegers) {
  const int64_t last = INT32_MAX;
  auto fits = narrow_fsst_offsets(std::vector<int64_t>{0, 7, last}, 32);
  ASSERT_TRUE(fits.has_value()) << fits.error().to_string();
  ASSERT_EQ(fits->size(), 12u);
  int32_t stored[3];
  std::memcpy(stored, fits->bytes().data(), sizeof stored);
  EXPECT_EQ(stored[2], INT32_MAX);
  // UINT32_MAX would fit 32 unsigned bits, so its refusal shows that the signed limit is the one
  // applied.
  for (const int64_t past : {last + 1, int64_t{UINT32_MAX}}) {
    auto refused = narrow_fsst_offsets(std::vector<int64_t>{0, past}, 32);
    ASSERT_FALSE(refused.has_value()) << past;
    EXPECT_NE(refused.error().to_string().find("Strings exceed what 32-bit offsets address"),
              std::string::npos);
  }
  // The low 32 bits of 2^32 are all zero, so a value cut to 32 bits on the way would read back as
  // 0.
  auto wide = narrow_fsst_offsets(std::vector<int64_t>{0, int64_t{1} << 32}, 64);
  ASSERT_TRUE(wide.has_value());
  int64_t stored_wide[2];
  std::memcpy(stored_wide, wide->bytes().data(), sizeof stored_wide);
  EXPECT_EQ(stored_wide[1], int64_t{1} << 32);
}

// The header is judged first: a foreign buffer of any length is named as not FSST, a table with
// the marker but the wrong length by its size; bits beyond the marker's do not make it foreign.
TEST(Fsst, SymbolTableHeaderIsJudgedBeforeItsLength) {
  std::vector<uint8_t> table(kFsstSymbolTableSize, 0);
  const uint8_t header[8] = {1, 0, 0, 1, 0x54, 0x53, 0x53, 0x46};  // one symbol, compressed
  std::copy(header, header + 8, table.begin());
  table[8] = 'q';    // the symbol's byte
  // Lengths follow the symbols, so with one symbol the first length is at 8 + 8 * 1 = 16.
  table[8 + 8] = 1;  // its length
  // Code 0 gives 'q', the escape 255 passes 'z' through, and code 0 gives 'q' again: "qzq".
  const std::vector<uint8_t> stream{0, 255, 'z', 0};
  const std::vector<int64_t> offsets{0, 4};
  const std::string size_text = "the symbol table buffer for FSST decoder must have size 2312";
  const std::string magic_text = "the input buffer is not a valid FSST compressed data";
  // Resizes a copy of the good table, then sets one byte if it lies inside. Position 99 is past
  // the only length, at 16, so a 0 there changes nothing and leaves the table length as the only
  // variable.
  auto with = [&](size_t length, size_t at, uint8_t byte) {
    std::vector<uint8_t> t = table;
    t.resize(length, 0);
    if (at < t.size()) t[at] = byte;
    return t;
  };
  // Where both marker and length are wrong, the marker's message must win. The 4-byte table gets
  // the size message because it is too short to hold the 8-byte header.
  const struct {
    std::vector<uint8_t> table;
    std::string error;  // empty: decodes
  } cases[] = {
      {with(2312, 99, 0), ""},
      {with(2312, 7, 0x47), ""},  // a set bit the marker does not need
      {with(2312, 7, 0x00), magic_text},
      {with(2311, 7, 0x00), magic_text},
      {with(10, 7, 0x00), magic_text},
      {with(2311, 99, 0), size_text},
      {with(4, 99, 0), size_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("table of {} bytes, byte 7 {:#x}", c.table.size(),
                             c.table.size() > 7 ? c.table[7] : 0));
    auto d = fsst_decompress(c.table, stream, offsets);
    if (c.error.empty()) {
      EXPECT_TRUE(d.has_value()) << d.error().to_string();
      if (d) {
        EXPECT_EQ(std::string(d->bytes.begin(), d->bytes.end()), "qzq");
      }
    } else if (d.has_value()) {
      ADD_FAILURE() << "decoded";
    } else {
      EXPECT_EQ(d.error().kind(), TorvoErrorKind::kIO);
      EXPECT_NE(d.error().to_string().find(c.error), std::string::npos) << d.error().to_string();
    }
  }
}

}  // namespace
}  // namespace torvo::encoding
