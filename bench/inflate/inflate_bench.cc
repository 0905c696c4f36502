// The zlib arrays of the real mzML files inflated three ways, in ns per output byte: libdeflate
// on one thread, the pieces' decoder on one thread, and (streams long enough to be cut) in
// pieces on a pool of 8 threads.
//
//   KEVRILON_MZML_DIR=dir   the folder of real files (required)
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kevrilon/ms/binary_array.h"
#include "kevrilon/ms/parallel_inflate.h"
#include "platform/runtime/thread_pool.h"

namespace {

using namespace kevrilon::ms;

// Measures how fast zlib streams taken from mzML files inflate under different decoders. During
// static initialization the files are read, each stream is inflated once to learn its plain size,
// and benchmarks are registered per file with pointers to the stream lists. Each iteration of a
// run then inflates a whole list into one reused buffer and stops at a stream that fails. Streams
// long enough to be cut also go into a second list, on which all three ways are timed.
struct Stream {
  ByteBuffer z;
  // Inflated length as libdeflate reported it; it sizes the output buffer and is the length the
  // other two decoders must return.
  size_t plain = 0;
};

// Every zlib array of the file, base64 decoded.
std::vector<Stream> streams_of(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string doc = ss.str();
  std::vector<Stream> out;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::vector<uint8_t> room;
  for (size_t at = doc.find("<binary>"); at != std::string::npos;
       at = doc.find("<binary>", at + 1)) {
    const size_t close = doc.find("</binary>", at);
    if (close == std::string::npos) break;
    Stream s;
    // The 8 is the length of "<binary>": with the tag at 100 and its close at 112, the text starts
    // at 108 and is 4 characters long. 0x78 is the usual first byte of a zlib header, so arrays
    // stored without zlib are passed over; the size test comes first to keep z[0] in range.
    if (!decode_base64(std::string_view(doc).substr(at + 8, close - at - 8), s.z) ||
        s.z.size() < 2 || s.z[0] != 0x78) {
      continue;
    }
    // A 1,000-byte stream gets 68,096 bytes of room. One that inflates to more than its room fails
    // below and is left out of the benchmark.
    room.resize(s.z.size() * 64 + 4096);
    size_t in_used = 0;
    // Asking for the output length lets the stream end before the room is full; with a null there,
    // libdeflate would demand an exact fill.
    if (libdeflate_zlib_decompress_ex(d, s.z.data(), s.z.size(), room.data(), room.size(), &in_used,
                                      &s.plain) != LIBDEFLATE_SUCCESS) {
      continue;
    }
    out.push_back(std::move(s));
  }
  libdeflate_free_decompressor(d);
  return out;
}

runtime::ThreadPool& pool() {
  static const std::unique_ptr<runtime::ThreadPool> p =
      runtime::ThreadPool::make_fixed("inflate-bench", 8);
  return *p;
}

// Waits until at most one worker is busy: with 8 threads, until 7 are idle. It gives up after a
// second, so callers get no guarantee that the pool is free.
void wait_until_free(const runtime::ThreadPool& p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (p.idle_count() + 1 < p.max_threads() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

enum class Way { kLibdeflate, kDecoder, kPieces };

void run(benchmark::State& state, const std::vector<Stream>* streams, Way way) {
  size_t plain = 0;
  for (const Stream& s : *streams) plain = std::max(plain, s.plain);
  // Sized for the longest stream plus 64 spare bytes, so every stream's room below fits inside it.
  std::vector<uint8_t> out(plain + 64);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t bytes = 0;
  for (auto _ : state) {
    if (way == Way::kPieces) {
      // Keeps the wait for workers still busy from the previous iteration out of the measured
      // time; the first call also starts the pool here.
      state.PauseTiming();
      wait_until_free(pool());
      state.ResumeTiming();
    }
    for (const Stream& s : *streams) {
      const std::span<uint8_t> room(out.data(), s.plain + 64);
      bool ok = false;
      if (way == Way::kLibdeflate) {
        size_t used = 0;
        size_t n = 0;
        ok = libdeflate_zlib_decompress_ex(d, s.z.data(), s.z.size(), room.data(), room.size(),
                                           &used, &n) == LIBDEFLATE_SUCCESS;
      } else if (way == Way::kDecoder) {
        ok = inflate_zlib_on_this_thread(s.z, room) == s.plain;
      } else {
        ok = inflate_zlib_in_pieces(s.z, room, pool()) == s.plain;
      }
      if (!ok) {
        state.SkipWithError("stream not inflated");
        break;
      }
      bytes += s.plain;
    }
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  // Billions of bytes per second, inverted, is nanoseconds per byte: 2e9 bytes in 4 s is a rate of
  // 0.5, shown as 2.
  state.counters["ns/B"] = benchmark::Counter(
      static_cast<double>(bytes) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["MB"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / 1e6;
}

// Initializing this constant registers the benchmarks; without a valid folder it registers none.
const bool registered = [] {
  const char* dir = std::getenv("KEVRILON_MZML_DIR");
  if (dir == nullptr || !std::filesystem::is_directory(dir)) return false;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".mzML") files.push_back(e.path());
  }
  // Directory order is unspecified, so sorting keeps the benchmark order stable.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    auto* streams = new std::vector<Stream>(streams_of(path));  // lives as long as the process
    if (streams->empty()) continue;
    auto* long_ones = new std::vector<Stream>();
    for (const Stream& s : *streams) {
      if (s.z.size() >= kParallelInflateBytes) long_ones->push_back(s);
    }
    const std::string name = path.stem().string().substr(0, 24);
    benchmark::RegisterBenchmark(("libdeflate/" + name).c_str(), run, streams, Way::kLibdeflate);
    benchmark::RegisterBenchmark(("decoder/" + name).c_str(), run, streams, Way::kDecoder);
    if (!long_ones->empty()) {
      benchmark::RegisterBenchmark(("libdeflate_long/" + name).c_str(), run, long_ones,
                                   Way::kLibdeflate);
      benchmark::RegisterBenchmark(("decoder_long/" + name).c_str(), run, long_ones, Way::kDecoder);
      // Wall time is needed here because the work runs on pool threads, which the calling thread's
      // CPU time would miss.
      benchmark::RegisterBenchmark(("pieces_long/" + name).c_str(), run, long_ones, Way::kPieces)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
