// Fuzz target: zlib streams through the inflate in pieces, cut small so that a short stream is
// cut several times, and through the same decoder on one thread over the whole stream. Whenever
// either gives an output, libdeflate inflating the same bytes must give exactly that output, and
// an undamaged stream zlib wrote must inflate whole on one thread where its output fits; anything
// else aborts.
//
// Input: a mode byte and a sizes byte (the pieces' size and how far each looks for its start).
// Mode 0: the rest is the stream, as it comes. Otherwise a level byte (level and strategy), a
// shape byte (how much output room there is, and deflate's memory level: at the lowest its
// blocks are a few hundred bytes, so that short streams have many), a recipe length byte and that
// many recipe bytes (what to compress: runs of sorted doubles as an instrument writes them,
// repeated short texts, copies of what came before, noise), then pairs of bytes (where, as a share
// of the stream, and what to xor there) that damage the compressed stream.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kevrilon/ms/parallel_inflate.h"
#include "platform/base/intended_wrap.h"
#include "platform/runtime/thread_pool.h"

namespace {

using kevrilon::ms::InflatePieceSizes;

// Bytes the recipe may make: enough for many blocks, small enough for many runs a second.
constexpr size_t kMostPlain = size_t{256} << 10;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::span<const uint8_t> rest() const {
    return at_ < size_ ? std::span<const uint8_t>(data_ + at_, size_ - at_)
                       : std::span<const uint8_t>();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void put_double(std::string& out, double v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

// What the recipe's bytes say to compress; each step takes three of them.
std::string plain_of(std::span<const uint8_t> recipe) {
  std::string out;
  uint32_t noise = 0x9E3779B9u;
  // A linear congruential generator: its step is meant to wrap modulo 2^32.
  const auto next_noise = [&noise]() KEV_INTENDED_WRAP {
    noise = noise * 1664525u + 1013904223u;
    return noise;
  };
  for (size_t i = 0; i + 3 <= recipe.size() && out.size() < kMostPlain; i += 3) {
    const uint8_t kind = recipe[i] % 4;
    const unsigned a = recipe[i + 1];
    const unsigned b = recipe[i + 2];
    switch (kind) {
      case 0: {  // sorted m/z-like doubles: a start, steps with noisy low digits
        double x = 100.0 + a;
        for (unsigned k = 0; k < (b + 1) * 64; ++k) {
          x += 1e-4 * static_cast<double>((next_noise() >> 8) % (a * 8 + 1));
          put_double(out, x);
        }
        break;
      }
      case 1: {  // a short text repeated
        const std::string unit = "peak " + std::to_string(a) + ";";
        for (unsigned k = 0; k < (b + 1) * 32; ++k) out += unit;
        break;
      }
      case 2: {  // a copy of what came a long way back: distances up to the window and past it
        if (out.empty()) break;
        const size_t back = std::min(out.size(), (size_t{a} + 1) << 8);
        const size_t len = (size_t{b} + 1) << 6;
        const size_t from = out.size() - back;
        for (size_t k = 0; k < len; ++k) out.push_back(out[from + k % back]);
        break;
      }
      default: {  // noise, which deflate stores or codes as literals
        for (unsigned k = 0; k < (size_t{a} + 1) * (b + 1); ++k) {
          out.push_back(static_cast<char>(next_noise() >> 24));
        }
        break;
      }
    }
  }
  if (out.size() > kMostPlain) out.resize(kMostPlain);
  return out;
}

std::vector<uint8_t> deflate_at(const std::string& plain, int level, int strategy, int memory) {
  z_stream zs{};
  int rc = deflateInit2(&zs, level, Z_DEFLATED, 15, memory, strategy);
  if (rc != Z_OK) {
    std::fprintf(stderr, "deflateInit2(%d, %d, %d): %d\n", level, memory, strategy, rc);
    std::abort();
  }
  std::vector<uint8_t> out(deflateBound(&zs, plain.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    std::fprintf(stderr, "deflate(%d, %d, %d) of %zu bytes: %d\n", level, memory, strategy,
                 plain.size(), rc);
    std::abort();
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The stream is only cut when enough of the pool's threads are free: waits a moment for those
// of the last run to come back (one of them may be watching for work, which does not count).
runtime::ThreadPool& pool() {
  static const std::unique_ptr<runtime::ThreadPool> p =
      runtime::ThreadPool::make_fixed("inflate-fuzz", 4);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  while (p->idle_count() + 1 < p->max_threads() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return *p;
}

// The same output as libdeflate's for the same bytes and room, or abort.
void same_as_libdeflate(const char* what, std::span<const uint8_t> z, size_t room,
                        const std::vector<uint8_t>& got, size_t n) {
  std::vector<uint8_t> want(room);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t used_in = 0;
  size_t produced = 0;
  const libdeflate_result rc = libdeflate_zlib_decompress_ex(d, z.data(), z.size(), want.data(),
                                                             want.size(), &used_in, &produced);
  libdeflate_free_decompressor(d);
  if (rc != LIBDEFLATE_SUCCESS) {
    std::fprintf(stderr, "%s gave %zu bytes of a stream libdeflate refuses (%d)\n", what, n,
                 static_cast<int>(rc));
    std::abort();
  }
  if (n != produced || (produced > 0 && std::memcmp(got.data(), want.data(), produced) != 0)) {
    std::fprintf(stderr, "%s gave %zu bytes, libdeflate %zu, or other bytes\n", what, n, produced);
    std::abort();
  }
}

// `whole`: the stream is one zlib wrote, undamaged, and its output fits the room.
void check(std::span<const uint8_t> z, size_t room, const InflatePieceSizes& sizes,
           bool whole = false) {
  std::vector<uint8_t> got(room);
  if (const auto n = kevrilon::ms::inflate_zlib_in_pieces(z, got, pool(), sizes)) {
    same_as_libdeflate("pieces", z, room, got, *n);
  }
  std::fill(got.begin(), got.end(), 0);
  const auto n = kevrilon::ms::inflate_zlib_on_this_thread(z, got);
  if (n) {
    same_as_libdeflate("one thread", z, room, got, *n);
  } else if (whole) {
    std::fprintf(stderr, "one thread refused an undamaged stream of zlib's\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t mode = in.byte();
  const uint8_t sizes_byte = in.byte();
  // Pieces of at least 64 bytes to 8 KiB of stream, each looking for its start over 256 bytes
  // to 8 KiB.
  InflatePieceSizes sizes;
  sizes.fewest_bytes = 0;
  sizes.piece_bytes = size_t{64} << (sizes_byte % 8);
  sizes.search_bytes = size_t{256} << ((sizes_byte >> 3) % 6);
  if (mode % 4 == 0) {
    // The bytes as they come, with room for as much output as a highly compressed array gives.
    const std::span<const uint8_t> z = in.rest();
    check(z, std::min<size_t>(z.size() * 64 + 64, size_t{1} << 20), sizes);
    return 0;
  }
  static constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE,
                                        Z_FIXED};
  const uint8_t level_byte = in.byte();
  const int level = level_byte % 10;
  const int strategy = kStrategies[(level_byte / 10) % 5];
  const uint8_t shape = in.byte();
  const int memory = 1 + (shape >> 2) % 9;
  const size_t recipe_size = in.byte();
  std::vector<uint8_t> recipe;
  for (size_t i = 0; i < recipe_size && !in.empty(); ++i) recipe.push_back(in.byte());
  const std::string plain = plain_of(recipe);
  std::vector<uint8_t> z = deflate_at(plain, level, strategy, memory);
  // Damage: each pair a place (a share of the stream) and a byte to xor there.
  bool damaged = false;
  while (!in.empty()) {
    const size_t at = z.size() * in.byte() / 256;
    const uint8_t flip = in.byte();
    if (at < z.size()) z[at] ^= flip;
    damaged = damaged || flip != 0;
  }
  // Room for the output exactly, a byte short, a little over, or far over.
  size_t room = plain.size();
  switch (shape % 4) {
    case 0:
      break;
    case 1:
      room = room > 0 ? room - 1 : 0;
      break;
    case 2:
      room += 64;
      break;
    default:
      room = room * 2 + 4096;
      break;
  }
  const bool whole = !damaged && room >= plain.size();
  check(z, room, sizes, whole);
  // Bytes after the stream are left alone.
  if (mode % 4 == 3) {
    z.insert(z.end(), {0x78, 0x9C, 0x00});
    check(z, room, sizes, whole);
  }
  return 0;
}
