// Reading a synthetic mzML file with MzmlReader, next to a floor measured on the same file: read
// the file and decode every base64 (+ zlib) array found by byte search, with no XML work.
//
//   KEV_MZML_BENCH_FILE=path   use this file (else one is generated with scripts/gen_mzml.py)
//   KEV_MZML_BENCH_MB=200      size of the generated file
//   KEV_MZML_BENCH_ZLIB=1      zlib arrays in the generated file (0: uncompressed)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kevrilon/ms/binary_array.h"
#include "kevrilon/ms/reader.h"
#include "kevrilon/ms/xml_scan.h"

namespace {

using namespace kevrilon::ms;

// Measures reading an mzML file into spectra and chromatograms, next to a pass that only finds and
// decodes the arrays in the same file. Both benchmarks get their path from bench_file, which
// settles it once, from the environment or by running the generator. Each iteration starts again
// from the path, so opening and reading the file is part of the time, and both report throughput
// in bytes of the file. A setting that is present but empty counts as unset and takes its
// fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The benchmark file, generated once per size and compression.
const std::string& bench_file() {
  static const std::string path = [] {
    const std::string given = env_or("KEV_MZML_BENCH_FILE", "");
    // A given file is used as it is; the size and zlib settings then have no effect.
    if (!given.empty()) return given;
    const std::string mb = env_or("KEV_MZML_BENCH_MB", "200");
    const bool zlib = env_or("KEV_MZML_BENCH_ZLIB", "1") != "0";
    // The name carries both settings, so changing either one makes a new file: 200 with zlib gives
    // kev_bench_200mb_zlib.mzML.
    const std::string out = (std::filesystem::temp_directory_path() /
                             fmt::format("kev_bench_{}mb_{}.mzML", mb, zlib ? "zlib" : "raw"))
                                .string();
    if (!std::filesystem::exists(out)) {
      const std::string src = env_or("KEVRILON_SOURCE_DIR", KEVRILON_SOURCE_DIR_DEFAULT);
      // The generator writes to a .tmp name that is moved into place only if it succeeds. The
      // exists() test above takes a file under the final name as complete, so a half-written one
      // must not appear there.
      const std::string cmd = fmt::format(
          "python3 '{}/scripts/gen_mzml.py' '{}.tmp' --size-mb {} {} && mv '{}.tmp' '{}'", src, out,
          mb, zlib ? "--zlib" : "--no-zlib", out, out);
      if (std::system(cmd.c_str()) != 0) {
        fmt::print(stderr, "generating {} failed\n", out);
        std::exit(1);
      }
    }
    return out;
  }();
  return path;
}

std::string read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  std::string out;
  // Skips zeroing a buffer that is about to be overwritten. The lambda's return value becomes the
  // string's length, so a read that ends early leaves just the bytes that arrived.
  out.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* p, size_t n) {
    size_t got = 0;
    // One read may return less than was asked for, and Linux caps a single call at about 2 GiB,
    // hence the loop.
    while (got < n) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  ::close(fd);
  return out;
}

void BM_MzmlReader(benchmark::State& state) {
  const std::string& path = bench_file();
  int64_t bytes = 0;
  int64_t spectra = 0;
  int64_t peaks = 0;
  for (auto _ : state) {
    auto reader = MzmlReader::open(path);
    if (!reader) {
      state.SkipWithError(reader.error().to_string().c_str());
      return;
    }
    while (true) {
      auto row = reader->next_spectrum();
      // Two layers: the result fails on a read error, while a good result holding an empty
      // optional is the end of the spectra.
      if (!row) {
        state.SkipWithError(row.error().to_string().c_str());
        return;
      }
      if (!*row) break;
      ++spectra;
      peaks += static_cast<int64_t>((*row)->mz.size());
      benchmark::DoNotOptimize(**row);
    }
    auto chroms = reader->chromatograms();
    benchmark::DoNotOptimize(chroms);
    bytes += static_cast<int64_t>(reader->file_size());
  }
  state.SetBytesProcessed(bytes);
  state.counters["spectra/s"] =
      benchmark::Counter(static_cast<double>(spectra), benchmark::Counter::kIsRate);
  state.counters["peaks/s"] =
      benchmark::Counter(static_cast<double>(peaks), benchmark::Counter::kIsRate);
}

// The floor: the file read and every array decoded as the reader decodes it, arrays found by
// byte search alone.
void BM_Floor(benchmark::State& state) {
  const std::string& path = bench_file();
  int64_t bytes = 0;
  int64_t arrays = 0;
  // Kept outside the loops so that its buffers are reused from one array to the next.
  DecodeScratch scratch;
  for (auto _ : state) {
    const std::string doc = read_whole(path);
    const std::string_view b(doc);
    size_t pos = 0;
    // The space at the end of the pattern keeps `<binaryDataArrayList` from matching.
    while (auto start = find_bytes(b, "<binaryDataArray ", pos)) {
      auto open = find_bytes(b, "<binary>", *start);
      auto close = open ? find_bytes(b, "</binary>", *open) : std::nullopt;
      if (!close) break;
      // Only the text between this array's start tag and its `<binary>` is searched, so the
      // compression term of a neighbouring array does not count.
      const bool zlib = find_bytes(b.substr(*start, *open - *start), "MS:1000574").has_value();
      // 8 is the length of `<binary>`: with the tag at 100 and `</binary>` at 140, the text is the
      // 32 characters from 108.
      const std::string_view text = b.substr(*open + 8, *close - *open - 8);
      if (!decode_base64(text, scratch.decoded)) {
        state.SkipWithError("bad base64");
        return;
      }
      if (zlib && !inflate_zlib(scratch.decoded, scratch.inflated)) {
        state.SkipWithError("bad zlib");
        return;
      }
      benchmark::DoNotOptimize(scratch.inflated.data());
      ++arrays;
      pos = *close;
    }
    bytes += static_cast<int64_t>(doc.size());
  }
  state.SetBytesProcessed(bytes);
  state.counters["arrays/s"] =
      benchmark::Counter(static_cast<double>(arrays), benchmark::Counter::kIsRate);
}

// Both run three iterations on wall time, which also counts time spent waiting for the file.
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MzmlReader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
