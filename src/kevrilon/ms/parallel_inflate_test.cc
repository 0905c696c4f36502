#include "kevrilon/ms/parallel_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kevrilon/ms/binary_array.h"
#include "kevrilon/ms/test_util.h"
#include "kevrilon/testing/mzml_data.h"
#include "platform/runtime/thread_pool.h"

namespace kevrilon::ms {
namespace {

std::string deflate_at(const std::string& bytes, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
  std::string out(deflateBound(&zs, bytes.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sorted doubles with noisy low bits, as an instrument's m/z arrays are: mostly literals.
std::string mz_like(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> v(n);
  double x = 100.0;
  for (double& d : v) {
    x += 1e-4 * static_cast<double>(rng() % 1000);
    d = x;
  }
  return testing::pack(v);
}

// What it gives is the stream's whole output, or nothing: for streams of every kind zlib writes.
TEST(InflateInPiecesTest, GivesTheWholeStreamOrNothing) {
  const auto pool = runtime::ThreadPool::make_fixed("inflate-test", 4);
  std::string text;
  std::mt19937 words(5);
  for (int i = 0; i < 200'000; ++i) text += "peak " + std::to_string(words() % 100'000) + ";";
  struct Case {
    std::string name;
    std::string plain;
    int level;
    int strategy = Z_DEFAULT_STRATEGY;
    bool pieces;  // long and ordinary enough to be inflated in pieces
  };
  const Case cases[] = {
      {"m/z-like, default level", mz_like(300'000, 1), 6, Z_DEFAULT_STRATEGY, true},
      {"m/z-like, fastest", mz_like(300'000, 2), 1, Z_DEFAULT_STRATEGY, true},
      {"m/z-like, best", mz_like(300'000, 3), 9, Z_DEFAULT_STRATEGY, true},
      {"text, long copies", text, 6, Z_DEFAULT_STRATEGY, true},
      {"fixed codes only", mz_like(200'000, 4), 6, Z_FIXED, false},
      {"stored only", mz_like(200'000, 5), 0, Z_DEFAULT_STRATEGY, false},
      {"too short", mz_like(20'000, 6), 6, Z_DEFAULT_STRATEGY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string z = deflate_at(c.plain, c.level, c.strategy);
    std::vector<uint8_t> out(c.plain.size() + 64, 0xEE);
    const auto got = inflate_zlib_in_pieces(bytes_of(z), out, *pool);
    ASSERT_EQ(got.has_value(), c.pieces) << z.size() << " compressed bytes";
    if (!got) continue;
    ASSERT_EQ(*got, c.plain.size());
    EXPECT_EQ(std::memcmp(c.plain.data(), out.data(), c.plain.size()), 0);
    // Bytes after the stream are ignored, as by the one-thread inflate.
    const auto trailing = inflate_zlib_in_pieces(bytes_of(z + "trailing"), out, *pool);
    ASSERT_TRUE(trailing.has_value());
    EXPECT_EQ(*trailing, c.plain.size());
  }
}

// A damaged stream, one that would not fit, or one cut short is never taken: the one-thread
// inflate reports it.
TEST(InflateInPiecesTest, DamagedOrOversizedStreamsAreLeftToTheOneThreadInflate) {
  const auto pool = runtime::ThreadPool::make_fixed("inflate-test", 4);
  const std::string plain = mz_like(300'000, 7);
  const std::string z = deflate_at(plain, 6);
  std::vector<uint8_t> out(plain.size() + 64);
  ASSERT_TRUE(inflate_zlib_in_pieces(bytes_of(z), out, *pool).has_value());
  // Too little room, by one byte.
  std::vector<uint8_t> small(plain.size() - 1);
  EXPECT_FALSE(inflate_zlib_in_pieces(bytes_of(z), small, *pool).has_value());
  // Cut short, or its checksum lost.
  EXPECT_FALSE(inflate_zlib_in_pieces(bytes_of(z.substr(0, z.size() - 2)), out, *pool));
  EXPECT_FALSE(inflate_zlib_in_pieces(bytes_of(z.substr(0, z.size() / 2)), out, *pool));
  // A header that is not zlib's.
  std::string bad_header = z;
  bad_header[0] = 0x79;
  EXPECT_FALSE(inflate_zlib_in_pieces(bytes_of(bad_header), out, *pool));
  // Any one byte changed, all along the stream: whatever the pieces make of it, they give no
  // output unless zlib, inflating it as one, gives that same output.
  std::mt19937 rng(11);
  for (size_t at = 2; at + 4 < z.size(); at += z.size() / 40 + rng() % 1000) {
    std::string damaged = z;
    damaged[at] = static_cast<char>(damaged[at] ^ (1 + rng() % 255));
    std::vector<uint8_t> got_out(plain.size() + 64);
    const auto got = inflate_zlib_in_pieces(bytes_of(damaged), got_out, *pool);
    std::vector<uint8_t> want(plain.size() + 64);
    uLongf n = want.size();
    const int rc = uncompress(want.data(), &n, reinterpret_cast<const Bytef*>(damaged.data()),
                              damaged.size());
    if (!got) continue;
    ASSERT_EQ(rc, Z_OK) << at;
    ASSERT_EQ(*got, n) << at;
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n),
                           got_out.begin()))
        << at;
  }
}

// close_array_into with a pool, where a long m/z stream is inflated in pieces, against the same
// without one: the same values, or the same failure, for good, damaged, cut and misdeclared
// streams.
TEST(InflateInPiecesTest, ArraysClosedOnAPoolGiveWhatOneThreadGives) {
  const auto pool = runtime::ThreadPool::make_fixed("inflate-test", 6);
  const size_t points = 300'000;
  const std::string plain = mz_like(points, 9);
  const std::string z = deflate_at(plain, 6);
  std::string damaged = z;
  damaged[z.size() / 2] = static_cast<char>(damaged[z.size() / 2] ^ 0x40);
  std::string bad_checksum = z;
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
  struct Case {
    std::string name;
    std::string stream;
    std::optional<uint64_t> declared;
  };
  const Case cases[] = {
      {"whole", z, points},
      {"declared a few long", z, points + 5},
      {"declared short", z, points - 1},
      {"damaged in the middle", damaged, points},
      {"checksum wrong", bad_checksum, points},
      {"cut short", z.substr(0, z.size() - 100), points},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryArrayState s;
    s.kind = ArrayKind::kFirst;
    s.precision = 64;
    s.zlib = true;
    s.declared_length = c.declared;
    s.text = testing::base64(c.stream);
    BinaryArrayState copy = s;
    DecodeScratch scratch;
    std::vector<double> want_mz;
    std::vector<float> want_intensity;
    const auto want = close_array_into(copy, scratch, want_mz, want_intensity);
    copy = s;
    DecodeScratch pool_scratch;
    std::vector<double> mz(3, 7.0);
    std::vector<float> intensity;
    const auto got = close_array_into(copy, pool_scratch, mz, intensity, pool.get());
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().to_string(), want.error().to_string());
      continue;
    }
    EXPECT_TRUE(mz == want_mz) << mz.size() << " values, expected " << want_mz.size();
    if (c.name == "whole") {
      EXPECT_EQ(std::memcmp(mz.data(), plain.data(), plain.size()), 0);
    }
  }
}

// The first spectrum of the diaPASEF file, 1.36 MB of zlib m/z: the same bytes as one thread
// gives.
TEST(InflateInPiecesTest, ARealSpectrumsArrayInflatesAsOneThreadInflatesIt) {
  KEV_REQUIRE_MZML_DATA(dir);
  std::ifstream f(dir / "diaPASEF.mzML", std::ios::binary);
  if (!f) GTEST_SKIP() << "diaPASEF.mzML not found";
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string doc = ss.str();
  const size_t open = doc.find("<binary>");
  ASSERT_NE(open, std::string::npos);
  const size_t close = doc.find("</binary>", open);
  ByteBuffer z;
  ASSERT_TRUE(decode_base64(std::string_view(doc).substr(open + 8, close - open - 8), z));
  ByteBuffer want;
  ASSERT_TRUE(inflate_zlib(z, want));
  const auto pool = runtime::ThreadPool::make_fixed("inflate-test", 4);
  std::vector<uint8_t> out(want.size() + 64);
  const auto got = inflate_zlib_in_pieces(z, out, *pool);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(*got, want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
}

}  // namespace
}  // namespace kevrilon::ms
