// Reads one mzML file into the store's spectra record batches, writes them as a data file, opens
// it again and answers a retention-time window query from it with only the columns it needs:
// what a table ingest and a filtered scan do underneath.
//
//   kevrilon_mzml_window [--data-file PATH] FILE [RT_MIN RT_MAX [MS_LEVEL]]
// The data file goes to build/demo/<mzML name>.torvo unless --data-file says otherwise.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kevrilon/core/version.h"
#include "platform/arrow/array.h"
#include "window_query.h"

namespace {

using Clock = std::chrono::steady_clock;

// Hands back 1 so that main can print and leave in one statement, `return fail(...)`; usage() does
// the same with 2, which lets a caller tell a bad command line shape from a failed run.
int fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return 1;
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--data-file PATH] FILE [RT_MIN RT_MAX [MS_LEVEL]]\n", self);
  return 2;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A whole argument as a number; false on trailing text or an empty argument.
bool parse_double(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  // `end == text` means strtod consumed nothing, and a character left at `*end` means trailing
  // text, so "12.5s" fails. NaN is refused because every ordered comparison with it is false;
  // "inf" and "-inf" pass. `out` has been overwritten even when the result is false.
  return end != text && *end == '\0' && !std::isnan(out);
}

bool parse_level(const char* text, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // The upper bound matches the 8-bit ms_level column read in main. Input too large for a long is
  // clamped by strtol to LONG_MAX and so fails here too; `out` stays untouched on failure.
  if (end == text || *end != '\0' || v < 0 || v > 255) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_file;
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--data-file") {
      // The increment steps onto the option's value, so the loop doesn't also take it as a
      // positional argument.
      if (++i == argc) return usage(argv[0]);
      data_file = argv[i];
    } else if (a.rfind("--data-file=", 0) == 0) {
      // 12 is the length of "--data-file="; an empty remainder leaves `data_file` empty and so
      // selects the default path below.
      data_file = a.substr(12);
    } else {
      // Unrecognised options land here too, which lets a negative number such as -5 through as a
      // positional argument.
      args.push_back(argv[i]);
    }
  }
  // Two arguments would be an RT_MIN without its RT_MAX.
  if (args.size() != 1 && args.size() != 3 && args.size() != 4) return usage(argv[0]);
  kevrilon::demo::Window window;
  if (args.size() >= 3 &&
      (!parse_double(args[1], window.rt_min) || !parse_double(args[2], window.rt_max))) {
    return fail("RT_MIN and RT_MAX must be numbers (seconds)");
  }
  if (args.size() == 4 && !parse_level(args[3], window.ms_level)) {
    return fail("MS_LEVEL must be a whole number from 0 (any) to 255");
  }
  const std::string mzml = args[0];
  if (data_file.empty()) {
    // stem() drops the directory and the last extension: "in/a.mzML" gives "build/demo/a.torvo",
    // relative to the working directory. Inputs with the same stem share one path.
    data_file = "build/demo/" + std::filesystem::path(mzml).stem().string() + ".torvo";
  }

  auto start = Clock::now();
  auto run = kevrilon::demo::read_mzml_batches(mzml);
  if (!run) return fail(run.error());
  const double ingest_ms = ms_since(start);

  std::printf("kevrilon %s\n", kevrilon::kVersion);
  std::printf("run %s\n", run->run_id.c_str());
  std::printf("spectra %llu (", static_cast<unsigned long long>(run->spectra));
  for (const auto& [level, n] : run->per_level) {
    std::printf(" MS%d:%llu", level, static_cast<unsigned long long>(n));
  }
  std::printf(" ), peaks %llu, chromatograms %zu, batches %zu\n",
              static_cast<unsigned long long>(run->peaks), run->chromatograms, run->batches.size());

  start = Clock::now();
  auto bytes = kevrilon::demo::write_spectra_file(run->batches, data_file);
  if (!bytes) return fail(bytes.error());
  const double write_ms = ms_since(start);
  std::printf("data file %s: %.2f MB\n", data_file.c_str(), static_cast<double>(*bytes) / 1e6);

  const torvo::TorvoCache cache = torvo::TorvoCache::with_capacity(64 << 20);
  // Restarted after the cache is built, so that its construction isn't counted as query time.
  start = Clock::now();
  auto answer = kevrilon::demo::query_window(data_file, window, cache);
  if (!answer) return fail(answer.error());
  const double query_ms = ms_since(start);

  std::printf("filter: %s\n", kevrilon::demo::window_filter_text(window).c_str());
  // Counts across batches, so five rows are printed in total: with batches of 3 and 4 rows, three
  // come from the first and two from the second.
  int shown = 0;
  for (const auto& batch : answer->batches) {
    const auto& schema = *batch.schema();
    // Columns are found by name in each batch, so their order in the answer doesn't matter.
    auto scan_idx = schema.index_of("scan_num");
    auto lvl_idx = schema.index_of("ms_level");
    auto rt_idx = schema.index_of("rt");
    if (!scan_idx || !lvl_idx || !rt_idx) return fail("answer lacks scan_num/ms_level/rt");
    const auto& scan = batch.column(*scan_idx)->as<arrow::UInt32Array>();
    const auto& lvl = batch.column(*lvl_idx)->as<arrow::UInt8Array>();
    const auto& rt = batch.column(*rt_idx)->as<arrow::Float64Array>();
    for (int64_t i = 0; i < batch.num_rows() && shown < 5; ++i, ++shown) {
      std::printf("  scan %u  ms_level %u  rt %.3f s\n", scan.value(i),
                  static_cast<unsigned>(lvl.value(i)), rt.value(i));
    }
  }
  // Level 0 means any and prints no level. The temporary string behind c_str() lives until the end
  // of the full expression, so it outlasts the printf call.
  std::printf("window rt [%g, %g]%s: %llu spectra\n", window.rt_min, window.rt_max,
              window.ms_level ? (" ms_level " + std::to_string(window.ms_level)).c_str() : "",
              static_cast<unsigned long long>(answer->hits));
  std::printf("timings: ingest %.1f ms, write %.1f ms, query %.1f ms\n", ingest_ms, write_ms,
              query_ms);
  return 0;
}
