#include "kevrilon/ms/binary_array.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "kevrilon/ms/test_util.h"
#include "kevrilon/ms/xml_scan.h"
#include "platform/runtime/thread_pool.h"

namespace kevrilon::ms {
namespace {

using testing::base64;
using testing::pack;

std::string decode_text(std::string_view text) {
  ByteBuffer out;
  auto r = decode_base64(text, out);
  if (!r) return "ERR " + r.error().to_string();
  return std::string(out.begin(), out.end());
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(decode_text(base64(bytes)), bytes) << n;
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

TEST(Base64Test, StrictRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QUJDRA==", "ABCD"},
      {"QQ", "ERR base64 error: Invalid padding"},
      {"QUI", "ERR base64 error: Invalid padding"},
      {"QQ=", "ERR base64 error: Invalid padding"},
      {"QUJD=", "ERR base64 error: Invalid symbol 61, offset 4."},
      {"Q===", "ERR base64 error: Invalid symbol 61, offset 1."},
      {"QQ==QUJD", "ERR base64 error: Invalid symbol 61, offset 2."},
      {"QR==", "ERR base64 error: Invalid last symbol 82, offset 1."},  // unused bits set
      {"QUJ=", "ERR base64 error: Invalid last symbol 74, offset 2."},
      {"QU\nJD", "ERR base64 error: Invalid symbol 10, offset 2."},
      {"QUJD QUJD", "ERR base64 error: Invalid symbol 32, offset 4."},
      {"QUJDQUJD-UJD", "ERR base64 error: Invalid symbol 45, offset 8."},
      {"QUJDQUJDQUJ*", "ERR base64 error: Invalid symbol 42, offset 11."},
      {"Q=QQ", "ERR base64 error: Invalid symbol 61, offset 1."},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.text), c.want) << c.text;
}

// Random arrays of random lengths, whole and with one symbol spoiled: the wide loop over pairs
// of quads must give the bytes back, and leave a bad symbol anywhere (in a pair, its first or
// second quad, the single quad after the pairs, the tail) to the exact error of that symbol.
TEST(Base64Test, RandomArraysRoundTripAndABadSymbolIsFoundWhereverItIs) {
  std::mt19937 rng(38);
  const std::string not_symbols = "=*-. \n\t\x80\xff@[`{";
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(std::uniform_int_distribution<size_t>(0, 300)(rng), '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    const std::string text = base64(bytes);
    ASSERT_EQ(decode_text(text), bytes) << round;
    if (text.size() <= 4) continue;
    // Within the symbols before the last quad, every rule but the alphabet's is met.
    const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 5)(rng);
    std::string spoiled = text;
    spoiled[at] = not_symbols[rng() % not_symbols.size()];
    EXPECT_EQ(decode_text(spoiled), fmt::format("ERR base64 error: Invalid symbol {}, offset {}.",
                                                static_cast<uint8_t>(spoiled[at]), at))
        << round << " " << at;
  }
}

// A text long enough to be decoded piece by piece on a pool gives what one thread gives: the
// same bytes (no piece writes into the next one's), and the same first failure wherever it lies
// (the first piece, either side of a boundary between pieces, the tail), the earliest of two in
// different pieces winning whichever piece finishes first.
TEST(Base64Test, LongTextsDecodedOnAPoolGiveWhatOneThreadGives) {
  const auto pool = runtime::ThreadPool::make_fixed("base64-test", 4);
  const auto decoded = [](std::string_view text, runtime::ThreadPool* on) {
    ByteBuffer out;
    auto r = decode_base64(text, out, on);
    if (!r) return "ERR " + r.error().to_string();
    return std::string(out.begin(), out.end());
  };
  std::mt19937 rng(15);
  constexpr size_t kPiece = size_t{128} << 10;  // symbols per piece
  for (const size_t symbols : {2 * kPiece, 2 * kPiece + 4, 3 * kPiece - 4, 5 * kPiece + 400}) {
    for (const size_t short_by : {0, 1, 2}) {
      std::string bytes(symbols / 4 * 3 - short_by, '\0');
      for (char& b : bytes) b = static_cast<char>(rng());
      const std::string text = base64(bytes);
      SCOPED_TRACE(fmt::format("{} symbols, {} bytes", text.size(), bytes.size()));
      ASSERT_EQ(decoded(text, pool.get()), bytes);
      struct Spoil {
        size_t at;
        char with;
      };
      const size_t n = text.size();
      const std::vector<std::vector<Spoil>> spoils = {
          {{0, '*'}},
          {{kPiece - 1, '-'}},
          {{kPiece, '\n'}},
          {{kPiece + 1, '='}},
          {{2 * kPiece - 5, '.'}},
          {{n - 5, '@'}},
          {{n - 1, '*'}},
          {{n - 3, '='}},
          {{n - 2 * kPiece / 3, '*'}, {kPiece + 7, '*'}},
          {{kPiece + 3, '*'}, {kPiece - 3, '*'}},
      };
      for (const auto& spoil : spoils) {
        std::string spoiled = text;
        for (const Spoil& s : spoil) spoiled[s.at] = s.with;
        SCOPED_TRACE(spoil.front().at);
        const std::string want = decoded(spoiled, nullptr);
        EXPECT_TRUE(want.starts_with("ERR base64 error: Invalid")) << want;
        EXPECT_EQ(decoded(spoiled, pool.get()), want);
      }
      // A last symbol with unused bits set, when there are any.
      if (short_by > 0) {
        std::string spoiled = text;
        spoiled[n - short_by - 1] = spoiled[n - short_by - 1] == 'B' ? 'C' : 'B';
        EXPECT_EQ(decoded(spoiled, pool.get()), decoded(spoiled, nullptr));
      }
    }
  }
}

TEST(ByteBufferTest, LargeBlocksHoldEveryByteThroughGrowthAndShrinking) {
  // Blocks about the large-block size and huge-page multiples, each byte written and read back
  // as the buffer grows into a larger block (copied there) and shrinks again.
  for (const size_t n : {kLargeBlockBytes - 1, kLargeBlockBytes, (size_t{2} << 20) - 1,
                         size_t{2} << 20, (size_t{5} << 20) + 3}) {
    SCOPED_TRACE(n);
    ByteBuffer b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
    b.resize(n + (size_t{3} << 20));
    for (size_t i = n; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
    b.resize(n / 2);
    b.shrink_to_fit();
    b.push_back(1);
    size_t wrong = 0;
    for (size_t i = 0; i < n / 2; ++i) wrong += b[i] != static_cast<uint8_t>(i * 131 + 7);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(b.back(), 1);
  }
}

TEST(FaultInTest, LeavesEveryByteOfAndAroundTheRangeAsItWas) {
  // Ranges within one page, across pages at odd offsets, page-aligned, and empty: whatever the
  // range holds (and what lies beside it) reads back the same, and stays writable.
  std::vector<uint8_t> heap(size_t{3} << 20);
  for (size_t i = 0; i < heap.size(); ++i) heap[i] = static_cast<uint8_t>(i * 131 + 7);
  const size_t page = 4096;
  const auto base = reinterpret_cast<uintptr_t>(heap.data());
  const size_t aligned = ((base + page - 1) & ~(page - 1)) - base;
  const struct {
    size_t at, bytes;
  } cases[] = {{0, 0},
               {5, 100},
               {aligned, page},
               {aligned + 1, page - 2},
               {3, 3 * page},
               {aligned, kFaultedInBytes},
               {17, (size_t{2} << 20) + 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    SCOPED_TRACE(c.bytes);
    fault_in(heap.data() + c.at, c.bytes);
    fault_in_absent(heap.data() + c.at, c.bytes);
    size_t wrong = 0;
    for (size_t i = 0; i < heap.size(); ++i) wrong += heap[i] != static_cast<uint8_t>(i * 131 + 7);
    EXPECT_EQ(wrong, 0u);
  }
}

#if defined(MADV_POPULATE_WRITE)
TEST(FaultInTest, AbsentPagesArePopulatedAndWrittenOnesKept) {
  // A fresh mapping of 6 MiB, some of its pages written (resident, holding a pattern) and the
  // others never touched, in patterns of single absent pages, resident gaps shorter and longer
  // than the ones joined to their neighbours, and absent runs across the 4 MiB steps residency is
  // asked in. fault_in_absent over all but the first 100 and last 50 bytes: every whole page is
  // resident after, the written pages hold their bytes, the others read as zero, and the pages
  // only partly in the range (never written) are left absent.
  constexpr size_t kPage = 4096;
  constexpr size_t kPages = 1536;
  {
    // A kernel without the populate advice leaves pages to fault as they are written.
    void* probe =
        ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const int advised = ::madvise(probe, kPage, MADV_POPULATE_WRITE);
    ::munmap(probe, kPage);
    if (advised != 0) GTEST_SKIP() << "no MADV_POPULATE_WRITE here";
  }
  const struct {
    const char* name;
    std::function<bool(size_t)> written;
  } cases[] = {
      {"none", [](size_t) { return false; }},
      {"all", [](size_t) { return true; }},
      {"every other", [](size_t i) { return i % 2 == 0; }},
      {"gaps of 5", [](size_t i) { return i % 8 < 5; }},
      {"gaps of 9", [](size_t i) { return i % 12 < 9; }},
      {"gaps of 40", [](size_t i) { return i % 41 != 0; }},
      {"absent across the step", [](size_t i) { return i < 1000 || i > 1100; }},
      {"absent at the ends", [](size_t i) { return i > 7 && i < kPages - 9; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* mapped =
        ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(mapped);
    const auto ends = [&](size_t i) { return i < 2 || i == kPages - 1; };
    const auto written = [&](size_t i) { return !ends(i) && c.written(i); };
    for (size_t i = 0; i < kPages; ++i) {
      if (written(i)) std::memset(bytes + i * kPage, static_cast<int>(i % 251 + 1), kPage);
    }
    fault_in_absent(bytes + kPage + 100, (kPages - 2) * kPage - 50);
    std::vector<unsigned char> resident(kPages);
    ASSERT_EQ(::mincore(mapped, kPages * kPage, resident.data()), 0);
    size_t absent = 0;
    size_t populated_ends = 0;
    size_t wrong = 0;
    for (size_t i = 0; i < kPages; ++i) {
      const bool in = (resident[i] & 1) != 0;
      if (ends(i)) {
        populated_ends += in;
        continue;
      }
      absent += !in;
      const uint8_t want = written(i) ? static_cast<uint8_t>(i % 251 + 1) : 0;
      wrong += std::count_if(bytes + i * kPage, bytes + (i + 1) * kPage,
                             [&](uint8_t b) { return b != want; });
    }
    EXPECT_EQ(absent, 0u);
    EXPECT_EQ(populated_ends, 0u);
    EXPECT_EQ(wrong, 0u);
    ::munmap(mapped, kPages * kPage);
  }
}
#endif

TEST(ZlibTest, InflatesAndRejectsCorruptStreams) {
  const std::string plain(100000, 'x');
  ByteBuffer out;
  const std::string z = testing::zlib(plain);
  std::vector<uint8_t> in(z.begin(), z.end());
  ASSERT_TRUE(inflate_zlib(in, out).has_value());
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  // Bytes after the end of the stream are ignored.
  std::vector<uint8_t> trailing = in;
  trailing.push_back(0xAB);
  ASSERT_TRUE(inflate_zlib(trailing, out).has_value());
  EXPECT_EQ(out.size(), plain.size());
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {1, 2, 3, 4}, std::vector<uint8_t>(in.begin(), in.begin() + in.size() / 2)};
  for (const auto& b : bad) {
    auto r = inflate_zlib(b, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "io error: corrupt deflate stream");
  }
}

// Random arrays of doubles, as an instrument writes them, inflate back whole, whatever the size
// expected; every cut of such a stream, and a wrong checksum, is a corrupt stream.
TEST(ZlibTest, RandomArraysInflateWholeAndEveryCutIsCorrupt) {
  std::mt19937 rng(38);
  for (int round = 0; round < 40; ++round) {
    std::vector<double> values(std::uniform_int_distribution<size_t>(0, 3000)(rng));
    double mz = 100;
    for (double& v : values) v = mz += std::uniform_real_distribution<double>(0, 0.5)(rng);
    const std::string plain = pack(values);
    const std::string z = testing::zlib(plain);
    const std::vector<uint8_t> in(z.begin(), z.end());
    ByteBuffer out;
    for (const size_t expected : {size_t{0}, plain.size(), plain.size() / 3 + 1}) {
      ASSERT_TRUE(inflate_zlib(in, out, SIZE_MAX, expected).has_value()) << round;
      ASSERT_EQ(std::string(out.begin(), out.end()), plain) << round << " " << expected;
    }
    std::vector<uint8_t> checksum = in;
    checksum.back() ^= 1;
    auto wrong = inflate_zlib(checksum, out);
    ASSERT_FALSE(wrong.has_value()) << round;
    EXPECT_EQ(wrong.error().to_string(), "io error: corrupt deflate stream");
    for (size_t cut = 0; cut < in.size(); cut += 1 + in.size() / 50) {
      auto r = inflate_zlib(std::span(in).first(cut), out, SIZE_MAX, plain.size());
      ASSERT_FALSE(r.has_value()) << round << " " << cut;
      EXPECT_EQ(r.error().to_string(), "io error: corrupt deflate stream") << cut;
    }
  }
}

TEST(ZlibTest, OutputBeyondTheLimitIsMalformed) {
  const std::string z = testing::zlib(std::string(1000, 'x'));
  const std::vector<uint8_t> in(z.begin(), z.end());
  ByteBuffer out;
  ASSERT_TRUE(inflate_zlib(in, out, 1000).has_value());
  EXPECT_EQ(out.size(), 1000u);
  auto r = inflate_zlib(in, out, 999);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "malformed mzML: zlib array inflates past 999 bytes, more than its declared length "
            "allows");
  EXPECT_EQ(inflate_limit(10, 64), 10u * 8 * 2 + 65536);
  EXPECT_EQ(inflate_limit(10, 32), 10u * 4 * 2 + 65536);
  EXPECT_EQ(inflate_limit(std::nullopt, 64), size_t{64} << 20);
  EXPECT_EQ(inflate_limit(UINT64_MAX, 64), SIZE_MAX);
}

TEST(ZlibTest, TheExpectedSizeIsOnlyAGuess) {
  std::string plain;
  for (int i = 0; i < 50'000; ++i) plain += static_cast<char>((i * 7919) % 251);
  const std::string z = testing::zlib(plain);
  const std::vector<uint8_t> in(z.begin(), z.end());
  // Too small, exact, a little and far too large, beyond what is trusted, and none: the same
  // bytes every time, into a buffer that held a longer array before.
  for (const size_t expected : {size_t{1}, plain.size() - 1, plain.size(), plain.size() + 1,
                                plain.size() * 3, in.size() * 1000, size_t{0}}) {
    ByteBuffer out(plain.size() * 2, 0xAA);
    ASSERT_TRUE(inflate_zlib(in, out, SIZE_MAX, expected).has_value()) << expected;
    EXPECT_EQ(std::string(out.begin(), out.end()), plain) << expected;
  }
  // The limit holds whatever size is expected.
  ByteBuffer out;
  for (const size_t expected : {plain.size() - 1, plain.size(), plain.size() * 3}) {
    auto r = inflate_zlib(in, out, plain.size() - 1, expected);
    ASSERT_FALSE(r.has_value()) << expected;
    EXPECT_EQ(r.error().to_string(),
              fmt::format("malformed mzML: zlib array inflates past {} bytes, more than its "
                          "declared length allows",
                          plain.size() - 1));
  }
  ASSERT_TRUE(inflate_zlib(in, out, plain.size(), plain.size() * 3).has_value());
  EXPECT_EQ(out.size(), plain.size());
}

TEST(ZlibTest, TheLimitIsBoundedByWhatTheStreamCanHold) {
  constexpr size_t kSlack = 65536;
  struct Case {
    std::optional<uint64_t> declared;
    size_t compressed;
    size_t want;
  };
  const Case cases[] = {
      // A declared length far beyond what the stream can inflate to counts for nothing.
      {uint64_t{1'000'000'000'000}, 1000, 1000 * 1033 + kSlack},
      {UINT64_MAX, 10, 10 * 1033 + kSlack},
      {std::nullopt, 100, 100 * 1033 + kSlack},
      // Below the stream's bound the declared length decides.
      {10, 1000, 10 * 8 * 2 + kSlack},
      {std::nullopt, size_t{1} << 20, size_t{64} << 20},
      {uint64_t{1} << 40, SIZE_MAX / 2, (size_t{1} << 40) * 16 + kSlack},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inflate_limit(c.declared, 64, c.compressed), c.want) << c.compressed;
  }
  // The densest stream there is stays within its bound.
  const std::string z = testing::zlib(std::string(size_t{8} << 20, '\0'));
  ByteBuffer out;
  const std::vector<uint8_t> in(z.begin(), z.end());
  ASSERT_TRUE(inflate_zlib(in, out, inflate_limit(uint64_t{1} << 50, 64, in.size())).has_value());
  EXPECT_EQ(out.size(), size_t{8} << 20);
}

MzmlResult<std::optional<DecodedArray>> close_with(BinaryArrayState s, DecodeScratch& scratch) {
  return close_array(s, scratch);
}

TEST(CloseArrayTest, WidthsAndConversions) {
  DecodeScratch scratch;
  // 64-bit intensities are rounded to float; precision 64 is reported.
  BinaryArrayState s;
  s.kind = ArrayKind::kIntensity;
  s.precision = 64;
  s.text = base64(pack(std::vector<double>{0.1, 1e300}));
  auto d = close_with(s, scratch);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->precision, 64);
  std::vector<float> f;
  ASSERT_TRUE(to_float32_values(**d, f).has_value());
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], 0.1f);
  EXPECT_TRUE(std::isinf(f[1]));
  // 32-bit m/z widens exactly.
  s.kind = ArrayKind::kFirst;
  s.precision = 32;
  s.text = base64(pack(std::vector<float>{0.1f, 3.5f}));
  d = close_with(s, scratch);
  ASSERT_TRUE(d.has_value() && d->has_value());
  std::vector<double> m;
  ASSERT_TRUE(to_float64_values(**d, m).has_value());
  EXPECT_EQ(m, (std::vector<double>{double(0.1f), 3.5}));
  // No precision parameter: read as 64-bit.
  s.precision = 0;
  s.text = base64(pack(std::vector<double>{2.25}));
  d = close_with(s, scratch);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->precision, 64);
  // Integer arrays convert to the row's floats.
  s.precision = 64;
  s.integer = true;
  s.text = base64(pack(std::vector<int64_t>{-3, 1LL << 40}));
  d = close_with(s, scratch);
  ASSERT_TRUE(d.has_value() && d->has_value());
  ASSERT_TRUE(to_float64_values(**d, m).has_value());
  EXPECT_EQ(m, (std::vector<double>{-3.0, 1099511627776.0}));
  // Empty binary: an empty array, precision still recorded.
  s.integer = false;
  s.precision = 32;
  s.text = "";
  d = close_with(s, scratch);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->precision, 32);
  EXPECT_TRUE((*d)->bytes.empty());
}

TEST(CloseArrayTest, NarrowingRoundsToNearest) {
  DecodedArray a;
  a.precision = 64;
  const double max = std::numeric_limits<float>::max();
  const std::string bytes = pack(std::vector<double>{max * (1 + 0x1p-25), -max * 2, 1e-50});
  a.bytes = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<float> f;
  ASSERT_TRUE(to_float32_values(a, f).has_value());
  EXPECT_EQ(f[0], std::numeric_limits<float>::max());
  EXPECT_EQ(f[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f[2], 0.0f);
}

// Floats and doubles converted several at a time give each value what it gives alone: doubles
// narrowed to the nearest float, ties to even, the largest float or infinity past it, signed
// zeros, subnormals and NaNs; floats widened, scaled in double precision and narrowed again; for
// every length around the pairs converted at once and the chunks they are appended in, scaled
// or not, into floats and into doubles, from unaligned bytes too.
TEST(CloseArrayTest, ConvertingManyAtOnceIsConvertingEachAlone) {
  const double max = std::numeric_limits<float>::max();
  const std::vector<double> values = {
      max * (1 + 0x1p-25), max + 0x1p103, max + 0x1p102, -max * 2, 1e-50, -0.0, 0.1,
      1.0 + 0x1p-24, 1.0 + 0x1p-24 + 0x1p-50, 1.0 + 3 * 0x1p-24, 0x1p-149, 0x1p-150,
      0x1.8p-150, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::denorm_min(), 123456.789, -3e38, 3.5e38};
  const auto bits32 = [](const std::vector<float>& f) {
    std::vector<uint32_t> out;
    for (float v : f) out.push_back(std::bit_cast<uint32_t>(v));
    return out;
  };
  const auto bits64 = [](const std::vector<double>& d) {
    std::vector<uint64_t> out;
    for (double v : d) out.push_back(std::bit_cast<uint64_t>(v));
    return out;
  };
  std::vector<size_t> sizes = {1023, 1024, 1025, 2051};
  for (size_t n = 1; n <= values.size(); ++n) sizes.push_back(n);
  for (uint8_t precision : {64, 32}) {
    for (double scale : {1.0, 0.5, 3.0, 60.0}) {
      for (size_t n : sizes) {
        for (size_t offset : {size_t{0}, size_t{3}}) {
          std::string bytes(offset, '\0');
          for (size_t i = 0; i < n; ++i) {
            const double v = values[(i * 7) % values.size()];
            bytes += precision == 64 ? pack(std::vector<double>{v})
                                     : pack(std::vector<float>{static_cast<float>(v)});
          }
          const size_t width = precision / 8;
          DecodedArray a;
          a.precision = precision;
          a.scale = scale;
          a.bytes = std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, n * width);
          std::vector<float> many;
          std::vector<double> many_wide;
          ASSERT_TRUE(to_float32_values(a, many).has_value());
          ASSERT_TRUE(to_float64_values(a, many_wide).has_value());
          std::vector<float> alone;
          std::vector<double> alone_wide;
          for (size_t i = 0; i < n; ++i) {
            DecodedArray one = a;
            one.bytes = a.bytes.subspan(i * width, width);
            std::vector<float> f;
            std::vector<double> d;
            ASSERT_TRUE(to_float32_values(one, f).has_value());
            ASSERT_TRUE(to_float64_values(one, d).has_value());
            alone.push_back(f.at(0));
            alone_wide.push_back(d.at(0));
          }
          const std::string at = fmt::format("f{} scale {} n {}", precision, scale, n);
          EXPECT_EQ(bits32(many), bits32(alone)) << at;
          EXPECT_EQ(bits64(many_wide), bits64(alone_wide)) << at;
        }
      }
    }
  }
}

// Each number type and scale into a vector that held other values before: the stored values
// alone, whatever the vector held and whether it had the room, never a value left from before.
TEST(CloseArrayTest, ValuesReplaceWhatTheVectorHeld) {
  struct Case {
    const char* name;
    uint8_t precision;
    bool integer;
    double scale;
    std::string bytes;
    std::vector<double> want;  // as doubles; narrowed for the float vector
  };
  const std::vector<Case> cases = {
      {"f64", 64, false, 1.0, pack(std::vector<double>{0.1, -2.5, 1e30}), {0.1, -2.5, 1e30}},
      {"f32", 32, false, 1.0, pack(std::vector<float>{0.1f, 3.5f}), {double(0.1f), 3.5}},
      {"f64 scaled", 64, false, 0.5, pack(std::vector<double>{3.0, -1.0}), {1.5, -0.5}},
      {"f32 scaled", 32, false, 2.0, pack(std::vector<float>{0.25f}), {0.5}},
      {"i32", 32, true, 1.0, pack(std::vector<int32_t>{-7, 1 << 30}), {-7.0, double(1 << 30)}},
      {"i64 scaled", 64, true, 0.25, pack(std::vector<int64_t>{-8, 1LL << 40}),
       {-2.0, 274877906944.0}},
      {"empty", 64, false, 1.0, "", {}},
  };
  for (const Case& c : cases) {
    DecodedArray a;
    a.precision = c.precision;
    a.integer = c.integer;
    a.scale = c.scale;
    a.bytes = std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    std::vector<float> want_f;
    for (double v : c.want) want_f.push_back(static_cast<float>(v));
    // Before: nothing, fewer values, more values, more room than values.
    for (size_t before : {size_t{0}, size_t{1}, size_t{9}}) {
      for (bool roomy : {false, true}) {
        std::vector<double> d(before, 7.0);
        std::vector<float> f(before, 7.0f);
        if (roomy) {
          d.reserve(64);
          f.reserve(64);
        }
        const std::string at = fmt::format("{} before={} roomy={}", c.name, before, roomy);
        ASSERT_TRUE(to_float64_values(a, d).has_value()) << at;
        ASSERT_TRUE(to_float32_values(a, f).has_value()) << at;
        EXPECT_EQ(d, c.want) << at;
        EXPECT_EQ(f, want_f) << at;
      }
    }
  }
}

// Arrays long enough that the values' memory is faulted in before they are written (from 256 KiB
// of values on), either side of that size: every value as stored (narrowed, scaled), replacing
// whatever the vector held, whatever room it had.
TEST(CloseArrayTest, LongArraysReplaceWhatTheVectorHeld) {
  constexpr size_t kFloatsAtThreshold = (size_t{256} << 10) / sizeof(float);
  for (size_t n : {kFloatsAtThreshold / 2 - 1, kFloatsAtThreshold / 2, kFloatsAtThreshold - 1,
                   kFloatsAtThreshold, kFloatsAtThreshold + 1, size_t{300'001}}) {
    std::vector<double> stored(n);
    for (size_t i = 0; i < n; ++i) {
      stored[i] = 50.0 + 0.003 * static_cast<double>(i) + 1e-11 * static_cast<double>(i % 13);
    }
    const std::string bytes = pack(stored);
    for (double scale : {1.0, 0.5}) {
      DecodedArray a;
      a.precision = 64;
      a.scale = scale;
      a.bytes = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      std::vector<double> want_d(n);
      std::vector<float> want_f(n);
      for (size_t i = 0; i < n; ++i) {
        want_d[i] = scale == 1.0 ? stored[i] : stored[i] * scale;
        want_f[i] = static_cast<float>(want_d[i]);
      }
      // Before: nothing, fewer values, more values, more room than values.
      for (size_t before : {size_t{0}, size_t{9}, n + 5}) {
        for (bool roomy : {false, true}) {
          std::vector<double> d(before, 7.0);
          std::vector<float> f(before, 7.0f);
          if (roomy) {
            d.reserve(2 * n + 11);
            f.reserve(2 * n + 11);
          }
          const std::string at = fmt::format("{} values, scale {}, before={} roomy={}", n, scale,
                                             before, roomy);
          ASSERT_TRUE(to_float64_values(a, d).has_value()) << at;
          ASSERT_TRUE(to_float32_values(a, f).has_value()) << at;
          EXPECT_TRUE(d == want_d) << at;
          EXPECT_TRUE(f == want_f) << at;
        }
      }
    }
  }
}

TEST(CloseArrayTest, Failures) {
  struct Case {
    BinaryArrayState state;
    std::string error;
  };
  auto make = [](ArrayKind kind, uint8_t precision, std::string text, bool zlib = false,
                 std::optional<std::string> codec = std::nullopt) {
    BinaryArrayState s;
    s.kind = kind;
    s.precision = precision;
    s.text = std::move(text);
    s.zlib = zlib;
    s.codec = std::move(codec);
    return s;
  };
  const Case cases[] = {
      {make(ArrayKind::kFirst, 64, base64(std::string(12, 'a'))),
       "malformed mzML: f64 array length not multiple of 8"},
      {make(ArrayKind::kIntensity, 32, base64(std::string(6, 'a'))),
       "malformed mzML: f32 array length not multiple of 4"},
      {make(ArrayKind::kFirst, 64, base64("not zlib at all"), true),
       "io error: corrupt deflate stream"},
      {make(ArrayKind::kFirst, 64, "@@@@"), "base64 error: Invalid symbol 64, offset 0."},
      // The refused compression is checked before the kind, so even a skipped array fails.
      {make(ArrayKind::kNone, 64, "", false, "MS:1002312"),
       "unsupported: compression codec MS:1002312 not yet supported"},
  };
  DecodeScratch scratch;
  for (const Case& c : cases) {
    auto r = close_with(c.state, scratch);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A kind the row does not keep is never decoded.
  auto skipped = close_with(make(ArrayKind::kNone, 64, "!!not base64!!"), scratch);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());
}

// The one-step decode of long arrays against close_array then to_float32_values: the same floats,
// or the same failure, for arrays of many inflate windows, every number type, a scale, and each
// way a stream can be bad (past its limit, cut short, of a width it cannot hold).
// close_array_as_floats on `s` must give what close_array then to_float32_values give: the same
// values in `got`, or the same error, whose text goes to `error` (empty on success).
::testing::AssertionResult as_floats_gives_the_two_steps(const BinaryArrayState& s,
                                                         std::vector<float>& got,
                                                         std::string& error) {
  BinaryArrayState copy = s;
  DecodeScratch scratch;
  std::vector<float> expected;
  error.clear();
  if (auto d = close_array(copy, scratch); !d) {
    error = d.error().to_string();
  } else if (auto v = to_float32_values(**d, expected); !v) {
    error = v.error().to_string();
  }
  copy = s;
  got.assign(1, 1.0f);
  auto kept = close_array_as_floats(copy, got);
  if (!error.empty()) {
    if (kept.has_value()) return ::testing::AssertionFailure() << "no error, expected " << error;
    if (kept.error().to_string() != error) {
      return ::testing::AssertionFailure() << kept.error().to_string() << ", expected " << error;
    }
    return ::testing::AssertionSuccess();
  }
  if (!kept.has_value()) return ::testing::AssertionFailure() << kept.error().to_string();
  if (!*kept) return ::testing::AssertionFailure() << "not kept";
  if (got != expected) {
    return ::testing::AssertionFailure() << got.size() << " values, expected " << expected.size();
  }
  // The text held in the caller's own bytes, decoded there: the same values.
  copy = s;
  std::string own = " \n" + s.text + "\n ";
  copy.text.clear();
  collect_text(copy, own, true);
  std::vector<float> in_place(2, 3.0f);
  auto held = close_array_as_floats(copy, in_place, true);
  if (!held.has_value() || !*held || in_place != expected) {
    return ::testing::AssertionFailure()
           << "decoded where the held text lies: "
           << (held.has_value() ? "other values" : held.error().to_string());
  }
  return ::testing::AssertionSuccess();
}

TEST(CloseArrayAsFloatsTest, GivesWhatTheTwoStepsGive) {
  constexpr size_t kPoints = 300'000;  // about 2.4 MB of doubles, many windows
  std::vector<double> times(kPoints);
  std::vector<float> floats(kPoints);
  std::vector<int64_t> longs(kPoints);
  std::vector<int32_t> ints(kPoints);
  for (size_t i = 0; i < kPoints; ++i) {
    times[i] = 0.05 * static_cast<double>(i) + 1e-7 * static_cast<double>(i % 97);
    floats[i] = static_cast<float>((i * 7919) % 100'003) * 0.25f;
    longs[i] = static_cast<int64_t>(i * 31) - 1000;
    ints[i] = static_cast<int32_t>(i % 5000) - 17;
  }
  struct Case {
    std::string name;
    bool fails;
    uint8_t precision;
    bool integer;
    bool zlib;
    std::string bytes;  // before zlib and base64
    std::optional<uint64_t> declared = std::nullopt;
    double scale = 1.0;
    std::string text_suffix = "";  // appended to the base64
    bool cut = false;              // the compressed stream loses its last bytes
  };
  const std::string f64 = pack(times);
  const Case cases[] = {
      {"zlib f64 in minutes", false, 64, false, true, f64, kPoints, 60.0},
      {"zlib f64 undeclared", false, 0, false, true, f64},
      {"zlib f32", false, 32, false, true, pack(floats), kPoints},
      {"zlib i64", false, 64, true, true, pack(longs), kPoints},
      {"zlib i32 scaled", false, 32, true, true, pack(ints), kPoints, 0.5},
      {"plain f64", false, 64, false, false, f64, kPoints},
      {"plain f32", false, 32, false, false, pack(floats)},
      {"zlib without text", true, 32, false, true, ""},
      {"zlib f32 of a width it cannot hold", true, 32, false, true, pack(floats) + "ab", kPoints},
      {"zlib past its declared length", true, 64, false, true, f64, kPoints / 4},
      {"zlib past its declared length and cut short", true, 64, false, true, f64, kPoints / 4, 1.0,
       "", true},
      {"zlib cut short", true, 64, false, true, f64, kPoints, 1.0, "", true},
      {"not zlib", true, 64, false, true, "", std::nullopt, 1.0, "bm90IHpsaWI="},
      {"bad base64", true, 64, false, true, f64, kPoints, 1.0, "@@@@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored = c.zlib && !c.bytes.empty() ? testing::zlib(c.bytes) : c.bytes;
    if (c.cut) stored.resize(stored.size() - 7);
    BinaryArrayState s;
    s.kind = ArrayKind::kFirst;
    s.precision = c.precision;
    s.integer = c.integer;
    s.zlib = c.zlib;
    s.declared_length = c.declared;
    s.scale = c.scale;
    s.text = base64(stored) + c.text_suffix;
    std::vector<float> got;
    std::string error;
    ASSERT_TRUE(as_floats_gives_the_two_steps(s, got, error));
    ASSERT_EQ(!error.empty(), c.fails) << error;
    // Sized once for the declared values, never grown past them.
    if (error.empty() && c.declared == kPoints) {
      EXPECT_EQ(got.capacity(), kPoints);
    }
  }
  // A kind the row does not keep stays undecoded; a refused compression fails before the kind is
  // looked at.
  BinaryArrayState skipped;
  skipped.text = "!!not base64!!";
  std::vector<float> none;
  auto kept = close_array_as_floats(skipped, none);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(*kept);
  skipped.codec = "MS:1002312";
  kept = close_array_as_floats(skipped, none);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().to_string(),
            "unsupported: compression codec MS:1002312 not yet supported");
}

// close_array_into against close_array then to_float64_values / to_float32_values: the same
// values or the same error, for streams inflated straight into the values (numbers of the values'
// width, a trusted declared length) and for every case that must go through the buffer instead:
// a declared length too short, too long, absent or beyond what the stream could hold, numbers of
// another width, a scale, integers, a stream cut short, trailing bytes.
TEST(CloseArrayIntoTest, GivesWhatTheTwoStepsGive) {
  constexpr size_t kPoints = 50'000;
  std::vector<double> doubles(kPoints);
  std::vector<float> floats(kPoints);
  std::vector<int32_t> ints(kPoints);
  for (size_t i = 0; i < kPoints; ++i) {
    doubles[i] = 100.0 + 0.001 * static_cast<double>(i) + 1e-9 * static_cast<double>(i % 89);
    floats[i] = static_cast<float>((i * 7919) % 100'003) * 0.5f;
    ints[i] = static_cast<int32_t>(i % 3000) - 5;
  }
  struct Case {
    std::string name;
    ArrayKind kind;
    uint8_t precision;
    bool integer;
    std::string bytes;  // before zlib and base64
    std::optional<uint64_t> declared;
    double scale = 1.0;
    bool cut = false;  // the compressed stream loses its last bytes
  };
  const std::string f64 = pack(doubles);
  const std::string f32 = pack(floats);
  const Case cases[] = {
      {"m/z f64 declared", ArrayKind::kFirst, 64, false, f64, kPoints},
      {"intensity f32 declared", ArrayKind::kIntensity, 32, false, f32, kPoints},
      {"m/z f64 declared a few short", ArrayKind::kFirst, 64, false, f64, kPoints - 3},
      {"m/z f64 declared far short", ArrayKind::kFirst, 64, false, f64, kPoints / 4},
      {"m/z f64 declared long", ArrayKind::kFirst, 64, false, f64, kPoints + 1000},
      {"m/z f64 declared beyond the stream", ArrayKind::kFirst, 64, false, f64, uint64_t{1} << 40},
      {"m/z f64 undeclared", ArrayKind::kFirst, 0, false, f64, std::nullopt},
      {"m/z f32", ArrayKind::kFirst, 32, false, f32, kPoints},
      {"intensity f64", ArrayKind::kIntensity, 64, false, f64, kPoints},
      {"intensity f32 scaled", ArrayKind::kIntensity, 32, false, f32, kPoints, 0.5},
      {"intensity i32", ArrayKind::kIntensity, 32, true, pack(ints), kPoints},
      {"m/z of a width it cannot hold", ArrayKind::kFirst, 64, false, f64 + "abc", kPoints},
      {"intensity of a width it cannot hold", ArrayKind::kIntensity, 32, false, f32 + "ab",
       kPoints},
      {"m/z cut short", ArrayKind::kFirst, 64, false, f64, kPoints, 1.0, true},
      {"empty", ArrayKind::kFirst, 64, false, "", 0},
  };
  for (const Case& c : cases) {
    for (const std::string suffix : {"", "@"}) {
      SCOPED_TRACE(c.name + (suffix.empty() ? "" : ", bad base64"));
      std::string stored = testing::zlib(c.bytes);
      if (c.cut) stored.resize(stored.size() - 7);
      BinaryArrayState s;
      s.kind = c.kind;
      s.precision = c.precision;
      s.integer = c.integer;
      s.zlib = true;
      s.declared_length = c.declared;
      s.scale = c.scale;
      s.text = base64(stored) + suffix;
      // The two steps.
      BinaryArrayState copy = s;
      DecodeScratch scratch;
      std::vector<double> want_mz;
      std::vector<float> want_intensity;
      std::string want_error;
      std::optional<DecodedArray> want;
      if (auto d = close_array(copy, scratch); !d) {
        want_error = d.error().to_string();
      } else if (auto v = c.kind == ArrayKind::kFirst ? to_float64_values(**d, want_mz)
                                                      : to_float32_values(**d, want_intensity);
                 !v) {
        want_error = v.error().to_string();
      } else {
        want = *d;
      }
      // In one, into vectors that held values before.
      copy = s;
      std::vector<double> mz(3, 7.0);
      std::vector<float> intensity(5, 9.0f);
      auto got = close_array_into(copy, scratch, mz, intensity);
      if (!want_error.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().to_string(), want_error);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->kind, want->kind);
      EXPECT_EQ((*got)->precision, want->precision);
      if (c.kind == ArrayKind::kFirst) {
        EXPECT_TRUE(mz == want_mz) << mz.size() << " values, expected " << want_mz.size();
        EXPECT_EQ(intensity.size(), 5u);  // the other kind is left alone
      } else {
        EXPECT_TRUE(intensity == want_intensity)
            << intensity.size() << " values, expected " << want_intensity.size();
        EXPECT_EQ(mz.size(), 3u);
      }
    }
  }
}

// close_array_into decodes a text where it lies when it may write there (the state's own copy,
// a held text in writable bytes) and through the scratch otherwise: every road gives what
// close_array then to_float64_values / to_float32_values give, values or exact error, and a held
// text that may not be written is left as it was. Plain and zlib arrays, converted and scaled
// ones, integers, a width that cannot hold whole values, damaged symbols and padding at the start,
// the middle and the end, and an empty text.
TEST(CloseArrayIntoTest, TextsDecodedWhereTheyLieGiveWhatTheScratchGives) {
  constexpr size_t kPoints = 3'001;
  std::vector<double> doubles(kPoints);
  std::vector<float> floats(kPoints);
  std::vector<int64_t> longs(kPoints);
  for (size_t i = 0; i < kPoints; ++i) {
    doubles[i] = 150.0 + 0.0137 * static_cast<double>(i) + 1e-10 * static_cast<double>(i % 97);
    floats[i] = static_cast<float>((i * 104'729) % 65'537) * 0.25f;
    longs[i] = static_cast<int64_t>(i % 501) - 250;
  }
  const std::string f64 = base64(pack(doubles));
  const std::string f32 = base64(pack(floats));
  const std::string z64 = base64(testing::zlib(pack(doubles)));
  std::string middle = f64;
  middle[middle.size() / 2] = '*';
  struct Case {
    std::string name;
    ArrayKind kind;
    uint8_t precision;
    std::string text;
    bool zlib = false;
    bool integer = false;
    double scale = 1.0;
    std::optional<uint64_t> declared = std::nullopt;
  };
  const Case cases[] = {
      {"m/z f64", ArrayKind::kFirst, 64, f64},
      {"intensity f32", ArrayKind::kIntensity, 32, f32},
      {"m/z f32", ArrayKind::kFirst, 32, f32},
      {"intensity f64", ArrayKind::kIntensity, 64, f64},
      {"intensity f32 scaled", ArrayKind::kIntensity, 32, f32, false, false, 60.0},
      {"m/z i64", ArrayKind::kFirst, 64, base64(pack(longs)), false, true},
      {"m/z of a width it cannot hold", ArrayKind::kFirst, 64, base64(pack(doubles) + "abcd")},
      {"bad first symbol", ArrayKind::kFirst, 64, "!" + f64.substr(1)},
      {"bad symbol in the middle", ArrayKind::kFirst, 64, middle},
      {"bad last symbol", ArrayKind::kIntensity, 32, f32.substr(0, f32.size() - 1) + "@"},
      {"bad padding", ArrayKind::kIntensity, 32, f32 + "=="},
      {"cut to a lone symbol", ArrayKind::kFirst, 64, f64.substr(0, f64.size() - 3)},
      {"empty", ArrayKind::kFirst, 64, ""},
      {"m/z zlib declared", ArrayKind::kFirst, 64, z64, true, false, 1.0, kPoints},
      {"m/z zlib undeclared", ArrayKind::kFirst, 64, z64, true},
      {"intensity zlib of doubles", ArrayKind::kIntensity, 64, z64, true, false, 1.0, kPoints},
  };
  const auto values = [](const auto& got, const std::vector<double>& mz,
                         const std::vector<float>& intensity) -> std::string {
    if (!got) return got.error().to_string();
    if (!*got) return "not kept";
    std::string out = fmt::format("{} bits, {} m/z, {} intensities:", (*got)->precision, mz.size(),
                                  intensity.size());
    out.append(reinterpret_cast<const char*>(mz.data()), mz.size() * sizeof(double));
    out.append(reinterpret_cast<const char*>(intensity.data()), intensity.size() * sizeof(float));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryArrayState s;
    s.kind = c.kind;
    s.precision = c.precision;
    s.zlib = c.zlib;
    s.integer = c.integer;
    s.scale = c.scale;
    s.declared_length = c.declared;
    // The two steps, through the scratch.
    BinaryArrayState copy = s;
    copy.text = c.text;
    DecodeScratch scratch;
    std::vector<double> want_mz;
    std::vector<float> want_intensity;
    std::string want;
    if (auto d = close_array(copy, scratch); !d) {
      want = d.error().to_string();
    } else if (auto v = c.kind == ArrayKind::kFirst ? to_float64_values(**d, want_mz)
                                                    : to_float32_values(**d, want_intensity);
               !v) {
      want = v.error().to_string();
    } else {
      want = values(d, want_mz, want_intensity);
    }
    // The state's own copy, then a held text that may be written, then one that may not.
    for (int road = 0; road < 3; ++road) {
      SCOPED_TRACE(road);
      BinaryArrayState st = s;
      std::string caller = " \n" + c.text + "\r\n";
      const std::string before = caller;
      if (road == 0) {
        collect_text(st, caller);
      } else {
        collect_text(st, caller, true);
        st.held_is_writable = road == 1;
      }
      DecodeScratch own;
      std::vector<double> mz;
      std::vector<float> intensity;
      const auto got = close_array_into(st, own, mz, intensity);
      EXPECT_EQ(values(got, mz, intensity), want);
      if (road != 1) {
        EXPECT_EQ(caller, before);
      }
    }
  }
}

// A zlib stream of 32-bit floats for the m/z row is inflated into the row's own memory and
// widened there, last value first, when its declared length sizes it. Whatever the stream and its
// declared length, the row and the error must be exactly what close_array then to_float64_values
// give: counts around the widening's halves, special values bit for bit (a signalling NaN
// included), declared lengths short, long and absent, trailing bytes that make no whole value, a
// damaged stream, and the arrays the widening leaves to the scratch (scaled, integers).
TEST(CloseArrayIntoTest, ZlibFloatsWidenedIntoTheRowGiveWhatTheScratchGives) {
  const auto floats_of = [](size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = 100.0f + static_cast<float>((i * 7'919) % 10'007) / 7.0f;
    return v;
  };
  std::vector<float> special = floats_of(9);
  const uint32_t bits[] = {0x7fa00001u, 0xffc00000u, 0x7f800000u, 0xff800000u, 0x00000001u,
                           0x80000000u, 0x7f7fffffu, 0x00800000u, 0x3f800000u};
  for (size_t i = 0; i < special.size(); ++i) std::memcpy(&special[i], &bits[i], 4);
  const std::string z4097 = testing::zlib(pack(floats_of(4'097)));
  std::string damaged = z4097;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  struct Case {
    std::string name;
    std::string stream;
    std::optional<uint64_t> declared;
    bool integer = false;
    double scale = 1.0;
  };
  const Case cases[] = {
      {"one value", testing::zlib(pack(floats_of(1))), 1},
      {"two values", testing::zlib(pack(floats_of(2))), 2},
      {"three values", testing::zlib(pack(floats_of(3))), 3},
      {"odd count", z4097, 4'097},
      {"long", testing::zlib(pack(floats_of(70'001))), 70'001},
      {"special values", testing::zlib(pack(special)), special.size()},
      {"declared short by one", z4097, 4'096},
      {"declared far short", z4097, 100},
      {"declared long", z4097, 5'000},
      {"undeclared", z4097, std::nullopt},
      {"declared zero", z4097, 0},
      {"a trailing part value", testing::zlib(pack(floats_of(64)) + "xy"), 64},
      {"no values", testing::zlib(""), 0},
      {"damaged stream", damaged, 4'097},
      {"cut stream", z4097.substr(0, z4097.size() - 9), 4'097},
      {"scaled", z4097, 4'097, false, 2.5},
      {"i32", testing::zlib(pack(std::vector<int32_t>{-7, 0, 1 << 30, 12})), 4, true},
  };
  const auto row = [](const auto& got, const std::vector<double>& mz) -> std::string {
    if (!got) return got.error().to_string();
    if (!*got) return "not kept";
    std::string out = fmt::format("{} bits, {} values:", (*got)->precision, mz.size());
    out.append(reinterpret_cast<const char*>(mz.data()), mz.size() * sizeof(double));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryArrayState s;
    s.kind = ArrayKind::kFirst;
    s.precision = 32;
    s.zlib = true;
    s.integer = c.integer;
    s.scale = c.scale;
    s.declared_length = c.declared;
    const std::string text = base64(c.stream);
    // A row holding an earlier array's values, as a spectrum with two m/z arrays has.
    const std::vector<double> earlier = {1.5, -2.0, 3.25};
    BinaryArrayState copy = s;
    copy.text = text;
    DecodeScratch scratch;
    std::vector<double> want_mz = earlier;
    std::string want;
    if (auto d = close_array(copy, scratch); !d) {
      want = d.error().to_string();
    } else if (auto v = to_float64_values(**d, want_mz); !v) {
      want = v.error().to_string();
    } else {
      want = row(d, want_mz);
    }
    BinaryArrayState st = s;
    st.text = text;
    DecodeScratch own;
    std::vector<double> mz = earlier;
    std::vector<float> intensity;
    const auto got = close_array_into(st, own, mz, intensity);
    EXPECT_EQ(row(got, mz), want);
    EXPECT_TRUE(intensity.empty());
  }
}

// Arrays whose declared bytes fit one window are inflated whole first; a wrong declared length, a
// spoiled or cut stream, trailing bytes and a stream past its limit must still give what the two
// steps give (their values, or their exact error).
TEST(CloseArrayAsFloatsTest, ShortArraysGiveWhatTheTwoStepsGiveWhateverTheirDeclaredLength) {
  std::mt19937 rng(3814);
  int fast_sized = 0;
  for (int round = 0; round < 60; ++round) {
    const bool f32 = round % 3 == 0;
    const size_t width = f32 ? 4 : 8;
    // Up to a little past the 256 KiB window, most of them well inside it.
    const size_t most = round % 5 == 0 ? (size_t{256} << 10) / width + 40 : 4000;
    const size_t n = std::uniform_int_distribution<size_t>(0, most)(rng);
    std::string plain;
    if (f32) {
      std::vector<float> v(n);
      for (float& x : v) x = std::uniform_real_distribution<float>(0, 1e6f)(rng);
      plain = pack(v);
    } else {
      std::vector<double> v(n);
      double t = 0;
      for (double& x : v) x = t += std::uniform_real_distribution<double>(0, 0.5)(rng);
      plain = pack(v);
    }
    const std::string z = testing::zlib(plain);
    std::vector<std::string> streams = {z, z + "trailing bytes", z.substr(0, z.size() / 2),
                                        z.substr(0, z.size() - 1)};
    std::string checksum = z;
    checksum.back() = static_cast<char>(checksum.back() ^ 1);
    streams.push_back(checksum);
    std::string body = z;
    if (body.size() > 8) body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x55);
    streams.push_back(body);
    const std::optional<uint64_t> declared[] = {n, n + 1, n == 0 ? 0 : n - 1, n / 2, n * 2,
                                                0, 3,     std::nullopt};
    for (size_t k = 0; k < streams.size(); ++k) {
      for (const std::optional<uint64_t>& d : declared) {
        SCOPED_TRACE(fmt::format("round {} n {} stream {} declared {}", round, n, k,
                                 d ? std::to_string(*d) : "none"));
        if (d && *d * width + 64 <= (size_t{256} << 10)) ++fast_sized;
        BinaryArrayState s;
        s.kind = ArrayKind::kIntensity;
        s.precision = f32 ? 32 : 64;
        s.zlib = true;
        s.declared_length = d;
        s.text = base64(streams[k]);
        std::vector<float> got;
        std::string error;
        ASSERT_TRUE(as_floats_gives_the_two_steps(s, got, error));
      }
    }
    // The whole stream is the only one of them that inflates, whatever it declares.
    BinaryArrayState whole;
    whole.kind = ArrayKind::kFirst;
    whole.precision = f32 ? 32 : 64;
    whole.zlib = true;
    whole.declared_length = n;
    whole.text = base64(z);
    std::vector<float> values;
    ASSERT_TRUE(close_array_as_floats(whole, values).has_value());
    ASSERT_EQ(values.size(), n);
  }
  EXPECT_GT(fast_sized, 300);
}

TEST(CollectTextTest, TrimsEachPiece) {
  BinaryArrayState s;
  collect_text(s, "\r\n  QUJD");
  collect_text(s, "QUJD \n");
  EXPECT_EQ(s.text, "QUJDQUJD");
}

// A first piece in lasting memory is pointed to; any second piece makes the text the state's own
// copy of both. Either way both closes decode what the copied pieces decode, failures included,
// and the held memory is never written.
TEST(CollectTextTest, APieceThatOutlivesTheCloseIsHeldUntilAnotherComes) {
  const std::string eight = base64(pack(std::vector<double>{2.5}));
  const std::string four = base64(pack(std::vector<float>{0.5f}));
  struct Piece {
    std::string text;
    bool lasting;
  };
  struct Case {
    std::vector<Piece> pieces;
    bool held;  // the collected text is the first lasting piece itself
  };
  const Case cases[] = {
      {{{" \r\n" + eight + "\n ", true}}, true},
      {{{" ", true}, {eight, true}}, true},  // a piece of white space only holds nothing
      {{{eight.substr(0, 4), true}, {eight.substr(4), true}}, false},
      {{{eight.substr(0, 4), true}, {eight.substr(4), false}}, false},
      {{{eight.substr(0, 4), false}, {eight.substr(4), true}}, false},
      {{{eight, true}, {"", true}}, false},
      {{{four, true}}, true},    // f64 array of 4 bytes: malformed width
      {{{"QUJ!", true}}, true},  // bad symbol at offset 3
      {{{"QU", true}, {"J!", true}}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> buffers;
    for (const Piece& p : c.pieces) buffers.push_back(p.text);
    const std::vector<std::string> before = buffers;
    BinaryArrayState held;
    BinaryArrayState copied;
    std::string want;
    for (size_t i = 0; i < buffers.size(); ++i) {
      collect_text(held, buffers[i], c.pieces[i].lasting);
      collect_text(copied, buffers[i]);
      want += std::string(trim_unicode_ws(buffers[i]));
    }
    SCOPED_TRACE(want);
    EXPECT_EQ(held.held.empty() ? held.text : std::string(held.held), want);
    EXPECT_EQ(!held.held.empty(), c.held && !want.empty());
    if (!held.held.empty()) {
      EXPECT_TRUE(held.text.empty());
      const std::string& first = *std::find_if(buffers.begin(), buffers.end(),
                                               [](auto& b) { return !trim_unicode_ws(b).empty(); });
      EXPECT_EQ(held.held.data(), trim_unicode_ws(first).data());  // not a copy
    }
    for (BinaryArrayState* st : {&held, &copied}) {
      st->kind = ArrayKind::kFirst;
      st->precision = 64;
    }
    const auto describe = [](const auto& r) {
      if (!r) return r.error().to_string();
      return fmt::format("{} bytes", (*r)->bytes.size());
    };
    DecodeScratch s1;
    DecodeScratch s2;
    const std::string got = describe(close_array(held, s1));
    EXPECT_EQ(got, describe(close_array(copied, s2)));
    if (c.pieces.size() == 1 && c.pieces[0].text == "QUJ!") {
      EXPECT_EQ(got, "base64 error: Invalid symbol 33, offset 3.");
    }
    std::vector<float> v1;
    std::vector<float> v2;
    const auto f1 = close_array_as_floats(held, v1);
    const auto f2 = close_array_as_floats(copied, v2);
    ASSERT_EQ(f1.has_value(), f2.has_value());
    if (!f1) {
      EXPECT_EQ(f1.error().to_string(), f2.error().to_string());
    }
    EXPECT_TRUE(v1 == v2);
    EXPECT_EQ(buffers, before);
    reset_array(held);
    EXPECT_TRUE(held.held.empty() && held.text.empty());
  }
}

}  // namespace
}  // namespace kevrilon::ms
