#include "kevrilon/ms/parallel_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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

// Waits until every thread of the pool would take a task at once. A stream is cut into as many
// pieces as threads are free, and the cases compare inflates cut alike: a pool just made, or a
// thread still coming back from the last job (on a loaded machine), would cut it into fewer.
void wait_until_free(const runtime::ThreadPool& pool) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.free_count() < pool.max_threads() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::unique_ptr<runtime::ThreadPool> free_pool(size_t threads) {
  auto pool = runtime::ThreadPool::make_fixed("inflate-test", threads);
  wait_until_free(*pool);
  return pool;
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

// The stream `z` of `plain` cut into three pieces at `shifts` places (bytes after the stream,
// `step` more each time, move the cuts and are ignored): how many times the pieces were taken,
// each of which must have given the whole stream.
size_t whole_streams_from_three_pieces(runtime::ThreadPool& pool, const std::string& z,
                                       const std::string& plain, size_t shifts, size_t step) {
  size_t taken = 0;
  for (size_t shift = 0; shift < shifts; ++shift) {
    SCOPED_TRACE(shift);
    const std::string in = z + std::string(shift * step, 'x');
    InflatePieceSizes sizes;
    sizes.fewest_bytes = 0;
    sizes.piece_bytes = in.size() / 3;
    std::vector<uint8_t> out(plain.size() + 64);
    wait_until_free(pool);
    const auto got = inflate_zlib_in_pieces(bytes_of(in), out, pool, sizes);
    if (!got) continue;
    ++taken;
    EXPECT_EQ(*got, plain.size());
    EXPECT_EQ(std::memcmp(plain.data(), out.data(), std::min(*got, plain.size())), 0);
  }
  return taken;
}

// Deflate blocks written symbol by symbol, so that copies of any distance (zlib's own deflate
// never reaches back the whole window) and blocks of either kind of code sit where a test puts
// them.
struct Symbol {
  uint16_t length;    // 0: a literal
  uint16_t distance;  // or the literal
};

class BlockWriter {
 public:
  // A block of `symbols` with the fixed codes or with dynamic ones (literals 0-7 in 4 bits, so
  // that two fit one lookup; others in 9 and 10 bits; distances in 4 and 5).
  void block(const std::vector<Symbol>& symbols, bool dynamic, bool final) {
    std::vector<uint8_t> lit(dynamic ? 286 : 288);
    std::vector<uint8_t> dist(30, 5);
    if (dynamic) {
      for (size_t s = 0; s < lit.size(); ++s) lit[s] = s < 8 ? 4 : s < 242 ? 9 : 10;
      dist[0] = dist[1] = 4;
    } else {
      for (size_t s = 0; s < lit.size(); ++s) lit[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    }
    put(final ? 1 : 0, 1);
    put(dynamic ? 2 : 1, 2);
    if (dynamic) {
      // The lengths' own code: 4, 5, 9 and 10 in two bits each.
      put(286 - 257, 5);
      put(30 - 1, 5);
      static constexpr uint8_t kOrder[] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
      put(12 - 4, 4);
      for (size_t i = 0; i < 12; ++i) {
        const uint8_t s = kOrder[i];
        put(s == 4 || s == 5 || s == 9 || s == 10 ? 2 : 0, 3);
      }
      const auto length_code = [&](uint8_t len) {
        put_code(len == 4 ? 0 : len == 5 ? 1 : len == 9 ? 2 : 3, 2);
      };
      for (uint8_t len : lit) length_code(len);
      for (uint8_t len : dist) length_code(len);
    }
    const auto lit_codes = canonical(lit);
    const auto dist_codes = canonical(dist);
    for (const Symbol& sym : symbols) {
      if (sym.length == 0) {
        put_code(lit_codes[sym.distance], lit[sym.distance]);
        plain_.push_back(static_cast<char>(sym.distance));
        continue;
      }
      size_t l = 28;
      while (kLengthBase[l] > sym.length) --l;
      put_code(lit_codes[257 + l], lit[257 + l]);
      put(sym.length - kLengthBase[l], kLengthExtra[l]);
      size_t d = 29;
      while (kDistanceBase[d] > sym.distance) --d;
      put_code(dist_codes[d], dist[d]);
      put(sym.distance - kDistanceBase[d], kDistanceExtra[d]);
      for (size_t i = 0; i < sym.length; ++i)
        plain_.push_back(plain_[plain_.size() - sym.distance]);
    }
    put_code(lit_codes[256], lit[256]);
    block_ends_.push_back(bits());
  }

  // The zlib stream of the blocks so far, and what it inflates to.
  std::string zlib() const {
    std::string out = "\x78\x01" + bytes_;
    if (used_ > 0) out.push_back(static_cast<char>(acc_));
    const uLong adler =
        adler32(1, reinterpret_cast<const Bytef*>(plain_.data()), static_cast<uInt>(plain_.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(adler >> shift));
    return out;
  }
  const std::string& plain() const { return plain_; }
  // Where each block ends, in bits of the zlib stream.
  const std::vector<size_t>& block_ends() const { return block_ends_; }

 private:
  static constexpr uint16_t kLengthBase[] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                             15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr uint8_t kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static constexpr uint16_t kDistanceBase[] = {
      1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static constexpr uint8_t kDistanceExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

  static std::vector<uint32_t> canonical(const std::vector<uint8_t>& lengths) {
    std::vector<uint32_t> codes(lengths.size());
    uint32_t code = 0;
    for (unsigned len = 1; len <= 15; ++len, code <<= 1) {
      for (size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] == len) codes[s] = code++;
      }
    }
    return codes;
  }
  void put(uint32_t v, unsigned n) {
    acc_ |= uint64_t{v} << used_;
    used_ += n;
    while (used_ >= 8) {
      bytes_.push_back(static_cast<char>(acc_ & 0xFF));
      acc_ >>= 8;
      used_ -= 8;
    }
  }
  // A prefix code goes out from its first bit.
  void put_code(uint32_t code, unsigned n) {
    for (unsigned i = n; i > 0; --i) put((code >> (i - 1)) & 1, 1);
  }
  size_t bits() const { return 16 + bytes_.size() * 8 + used_; }

  std::string bytes_;
  uint64_t acc_ = 0;
  unsigned used_ = 0;
  std::string plain_;
  std::vector<size_t> block_ends_;
};

// Copies of every distance from 1 to the whole window and lengths from 3 to 258, overlapping
// and not, between noise literals, in dynamic and fixed blocks: the one-thread decoder against
// zlib, and pieces cut at the dynamic blocks, whose copies reach back into their windows.
TEST(InflateOneThreadTest, CopiesOfEveryDistanceAndLength) {
  std::mt19937 rng(3);
  BlockWriter w;
  std::vector<Symbol> noise;
  for (size_t i = 0; i < 40'000; ++i) {
    noise.push_back({0, static_cast<uint16_t>(rng() % 4 == 0 ? rng() % 256 : rng() % 8)});
  }
  w.block(noise, true, false);
  const uint16_t distances[] = {1,    2,    3,    4,     5,     6,     7,    8,   9,
                                15,   16,   17,   31,    32,    33,    255,  256, 257,
                                1000, 4096, 8193, 16384, 24577, 32767, 32768};
  const uint16_t lengths[] = {3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 257, 258};
  for (int round = 0; round < 6; ++round) {
    std::vector<Symbol> symbols;
    for (uint16_t d : distances) {
      for (uint16_t l : lengths) {
        symbols.push_back({l, d});
        for (int i = 0; i < 5; ++i) symbols.push_back({0, static_cast<uint16_t>(rng() % 256)});
      }
    }
    w.block(symbols, round % 2 == 0, round == 5);
  }
  const std::string z = w.zlib();
  const std::string& plain = w.plain();
  std::vector<uint8_t> want(plain.size());
  uLongf want_size = want.size();
  ASSERT_EQ(uncompress(want.data(), &want_size, reinterpret_cast<const Bytef*>(z.data()), z.size()),
            Z_OK);
  ASSERT_EQ(std::memcmp(want.data(), plain.data(), plain.size()), 0);

  std::vector<uint8_t> out(plain.size());
  ASSERT_EQ(inflate_zlib_on_this_thread(bytes_of(z), out), plain.size());
  EXPECT_EQ(std::memcmp(out.data(), plain.data(), plain.size()), 0);
  // One value short of room: refused.
  std::vector<uint8_t> short_room(plain.size() - 1);
  EXPECT_FALSE(inflate_zlib_on_this_thread(bytes_of(z), short_room));

  // Pieces of a seventh of the stream each: some cuts land where a dynamic block follows.
  const auto pool = free_pool(4);
  EXPECT_GT(whole_streams_from_three_pieces(*pool, z, plain, 24, 700), 0u);
}

// A stream cut at any block's end, or just after it, or anywhere in its last bytes, is refused
// by the one-thread decoder and by the pieces, as by zlib.
TEST(InflateOneThreadTest, StreamsCutAtEveryBlockEdgeAreRefused) {
  std::mt19937 rng(8);
  BlockWriter w;
  for (int b = 0; b < 12; ++b) {
    std::vector<Symbol> symbols;
    for (int i = 0; i < 3000; ++i) {
      symbols.push_back(i % 7 == 6 && i > 300 ? Symbol{static_cast<uint16_t>(3 + rng() % 256),
                                                       static_cast<uint16_t>(1 + rng() % 300)}
                                              : Symbol{0, static_cast<uint16_t>(rng() % 16)});
    }
    w.block(symbols, b % 3 != 2, b == 11);
  }
  const std::string z = w.zlib();
  std::vector<size_t> cuts;
  for (size_t end : w.block_ends()) {
    for (size_t c : {end / 8, end / 8 + 1, end / 8 + 2}) cuts.push_back(c);
  }
  for (size_t c = z.size() - 12; c < z.size(); ++c) cuts.push_back(c);
  const auto pool = free_pool(4);
  std::vector<uint8_t> out(w.plain().size() + 64);
  ASSERT_EQ(inflate_zlib_on_this_thread(bytes_of(z), out), w.plain().size());
  for (size_t c : cuts) {
    SCOPED_TRACE(c);
    if (c >= z.size()) continue;
    const std::string cut = z.substr(0, c);
    EXPECT_FALSE(inflate_zlib_on_this_thread(bytes_of(cut), out));
    InflatePieceSizes sizes;
    sizes.fewest_bytes = 0;
    sizes.piece_bytes = cut.size() / 4;
    wait_until_free(*pool);
    EXPECT_FALSE(inflate_zlib_in_pieces(bytes_of(cut), out, *pool, sizes));
  }
}

// Bytes of a skewed spread (some codes 15 bits long, looked up through subtables) and the
// streams zlib writes at every strategy: the one-thread decoder gives zlib's output, and refuses
// each of them damaged unless zlib inflates the damaged stream to the same bytes.
TEST(InflateOneThreadTest, InflatesWhatZlibWritesAndRefusesWhatItRefuses) {
  std::mt19937 rng(4);
  std::string skewed;
  for (int i = 0; i < 400'000; ++i) {
    unsigned b = 0;
    while (b < 255 && rng() % 4 != 0) ++b;
    skewed.push_back(static_cast<char>(b * 37));
  }
  std::string text;
  for (int i = 0; i < 50'000; ++i) text += "peak " + std::to_string(rng() % 3000) + ";";
  struct Case {
    std::string name;
    std::string plain;
    int level;
    int strategy;
  };
  const Case cases[] = {
      {"skewed bytes", skewed, 9, Z_DEFAULT_STRATEGY},
      {"m/z-like, stored", mz_like(20'000, 1), 0, Z_DEFAULT_STRATEGY},
      {"m/z-like, fixed codes", mz_like(20'000, 2), 6, Z_FIXED},
      {"m/z-like, fastest", mz_like(100'000, 3), 1, Z_DEFAULT_STRATEGY},
      {"text, default", text, 6, Z_DEFAULT_STRATEGY},
      {"text, huffman only", text, 6, Z_HUFFMAN_ONLY},
      {"runs, rle", std::string(100'000, 'a') + std::string(70'000, 'b'), 6, Z_RLE},
      {"nothing", "", 6, Z_DEFAULT_STRATEGY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string z = deflate_at(c.plain, c.level, c.strategy);
    std::vector<uint8_t> out(c.plain.size() + 64);
    ASSERT_EQ(inflate_zlib_on_this_thread(bytes_of(z), out), c.plain.size());
    EXPECT_EQ(std::memcmp(out.data(), c.plain.data(), c.plain.size()), 0);
    for (int k = 0; k < 60 && z.size() > 6; ++k) {
      std::string damaged = z;
      const size_t at = 2 + rng() % (z.size() - 2);
      damaged[at] = static_cast<char>(static_cast<unsigned char>(damaged[at]) ^ (1 + rng() % 255));
      std::vector<uint8_t> got(c.plain.size() + 64);
      const auto n = inflate_zlib_on_this_thread(bytes_of(damaged), got);
      if (!n) continue;
      std::vector<uint8_t> want(c.plain.size() + 64);
      uLongf want_size = want.size();
      ASSERT_EQ(uncompress(want.data(), &want_size, reinterpret_cast<const Bytef*>(damaged.data()),
                           damaged.size()),
                Z_OK)
          << at;
      ASSERT_EQ(*n, want_size);
      EXPECT_EQ(std::memcmp(want.data(), got.data(), want_size), 0);
    }
  }
}

// Every zlib array of the real files: the one-thread decoder gives what libdeflate gives, and
// so do pieces of a few KB where they are taken.
TEST(InflateOneThreadTest, TheRealFilesArraysInflateAsLibdeflateInflatesThem) {
  KEV_REQUIRE_MZML_DATA(dir);
  const auto pool = free_pool(4);
  size_t arrays = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".mzML") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string doc = ss.str();
    for (size_t at = doc.find("<binary>"); at != std::string::npos;
         at = doc.find("<binary>", at + 1)) {
      const size_t close = doc.find("</binary>", at);
      ByteBuffer z;
      if (close == std::string::npos ||
          !decode_base64(std::string_view(doc).substr(at + 8, close - at - 8), z) || z.size() < 2 ||
          z[0] != 0x78) {
        continue;
      }
      ByteBuffer want;
      if (!inflate_zlib(z, want)) continue;
      ++arrays;
      std::vector<uint8_t> out(want.size() + 64);
      ASSERT_EQ(inflate_zlib_on_this_thread(z, out), want.size());
      ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
      if (z.size() < 4096) continue;
      InflatePieceSizes sizes;
      sizes.fewest_bytes = 0;
      sizes.piece_bytes = 1024;
      sizes.search_bytes = 2048;
      wait_until_free(*pool);
      if (const auto n = inflate_zlib_in_pieces(z, out, *pool, sizes)) {
        ASSERT_EQ(*n, want.size());
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
      }
    }
  }
  EXPECT_GT(arrays, 0u);
}

// What it gives is the stream's whole output, or nothing: for streams of every kind zlib writes.
TEST(InflateInPiecesTest, GivesTheWholeStreamOrNothing) {
  const auto pool = free_pool(4);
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
    wait_until_free(*pool);
    const auto got = inflate_zlib_in_pieces(bytes_of(z), out, *pool);
    ASSERT_EQ(got.has_value(), c.pieces) << z.size() << " compressed bytes";
    if (!got) continue;
    ASSERT_EQ(*got, c.plain.size());
    EXPECT_EQ(std::memcmp(c.plain.data(), out.data(), c.plain.size()), 0);
    // Bytes after the stream are ignored, as by the one-thread inflate.
    wait_until_free(*pool);
    const auto trailing = inflate_zlib_in_pieces(bytes_of(z + "trailing"), out, *pool);
    ASSERT_TRUE(trailing.has_value());
    EXPECT_EQ(*trailing, c.plain.size());
  }
}

// Pieces cross blocks of every kind: m/z-like values deflated with the level and strategy
// switched as they go (48 KB with dynamic codes, 8 KB with fixed codes, 8 KB stored), so that
// pieces start at dynamic blocks and run through the others, copies reaching back across them.
TEST(InflateInPiecesTest, PiecesThroughFixedAndStoredBlocksGiveTheWholeStream) {
  const auto pool = free_pool(4);
  const std::string plain = mz_like(150'000, 21) + mz_like(50'000, 21);
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string z(plain.size() * 2 + (1 << 20), '\0');
  zs.next_out = reinterpret_cast<Bytef*>(z.data());
  zs.avail_out = static_cast<uInt>(z.size());
  const size_t chunk = 8 << 10;
  for (size_t at = 0; at < plain.size(); at += chunk) {
    const size_t step = at / chunk % 8;
    ASSERT_EQ(deflateParams(&zs, step == 7 ? 0 : 6, step == 6 ? Z_FIXED : Z_DEFAULT_STRATEGY),
              Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data() + at));
    zs.avail_in = static_cast<uInt>(std::min(chunk, plain.size() - at));
    ASSERT_EQ(deflate(&zs, Z_NO_FLUSH), Z_OK);
  }
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  z.resize(zs.total_out);
  deflateEnd(&zs);
  // Three pieces whatever the number of free threads beyond two, cut at many places (bytes after
  // the stream move the cuts and are ignored): a cut is only taken where the first block after
  // it has dynamic codes, and every one taken must give the whole stream.
  EXPECT_GT(whole_streams_from_three_pieces(*pool, z, plain, 32, 3000), 0u);
}

// A damaged stream, one that would not fit, or one cut short is never taken: the one-thread
// inflate reports it.
TEST(InflateInPiecesTest, DamagedOrOversizedStreamsAreLeftToTheOneThreadInflate) {
  const auto pool = free_pool(4);
  const std::string plain = mz_like(300'000, 7);
  const std::string z = deflate_at(plain, 6);
  std::vector<uint8_t> out(plain.size() + 64);
  wait_until_free(*pool);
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
    damaged[at] = static_cast<char>(static_cast<unsigned char>(damaged[at]) ^ (1 + rng() % 255));
    std::vector<uint8_t> got_out(plain.size() + 64);
    const auto got = inflate_zlib_in_pieces(bytes_of(damaged), got_out, *pool);
    std::vector<uint8_t> want(plain.size() + 64);
    uLongf n = want.size();
    const int rc =
        uncompress(want.data(), &n, reinterpret_cast<const Bytef*>(damaged.data()), damaged.size());
    if (!got) continue;
    ASSERT_EQ(rc, Z_OK) << at;
    ASSERT_EQ(*got, n) << at;
    EXPECT_TRUE(
        std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n), got_out.begin()))
        << at;
  }
}

// The memory the process holds now and the most it has held since reset_peak_memory(), in bytes.
size_t memory_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A damaged stream that holds, where each piece looks for its start, blocks of zeros that inflate
// to more than the whole output: the pieces together hold at most a few times the output, not
// each as much as all of it (eight pieces once took some 15 times the output's memory).
TEST(InflateInPiecesDeathTest, PiecesThatInflateFarTooMuchHoldLittleMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t room = size_t{16} << 20;
  EXPECT_EXIT(
      {
        const auto pool = free_pool(8);
        // Non-final blocks of 32 MB of zeros, a few KB of stream; 0xFF between them reads as
        // no block header anywhere, and the stream's first block is no block at all.
        z_stream zs{};
        deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        const std::string zeros(room * 2, '\0');
        std::string blocks(deflateBound(&zs, zeros.size()), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        zs.avail_in = static_cast<uInt>(zeros.size());
        zs.next_out = reinterpret_cast<Bytef*>(blocks.data());
        zs.avail_out = static_cast<uInt>(blocks.size());
        deflate(&zs, Z_SYNC_FLUSH);
        blocks.resize(zs.total_out);
        deflateEnd(&zs);
        const size_t pieces = 8;
        const size_t total = 1'400'000;
        std::string stream(total, '\xFF');
        stream[0] = 0x78;
        stream[1] = static_cast<char>(0x9C);
        const size_t share = (total * 8 - 16) / pieces;
        for (size_t k = 1; k < pieces; ++k) {
          stream.replace((16 + k * share) / 8 + 1, blocks.size(), blocks);
        }
        std::vector<uint8_t> out(room + 64);
        wait_until_free(*pool);
        const size_t before = memory_kb("VmRSS");
        reset_peak_memory();
        const auto got = inflate_zlib_in_pieces(bytes_of(stream), out, *pool);
        const size_t grew = (memory_kb("VmHWM") - before) << 10;
        std::fprintf(stderr, "%zu compressed bytes a piece; peak grew by %zu MB\n", blocks.size(),
                     grew >> 20);
        std::exit(!got && grew < 10 * room ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// close_array_into with a pool, where a long m/z stream is inflated in pieces, against the same
// without one: the same values, or the same failure, for good, damaged, cut and misdeclared
// streams.
TEST(InflateInPiecesTest, ArraysClosedOnAPoolGiveWhatOneThreadGives) {
  const auto pool = free_pool(6);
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
  const auto pool = free_pool(4);
  std::vector<uint8_t> out(want.size() + 64);
  const auto got = inflate_zlib_in_pieces(z, out, *pool);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(*got, want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
}

}  // namespace
}  // namespace kevrilon::ms
