// Random round trips of data files over a range of seeds: every type, every file version, page
// sizes and encoding settings drawn at random. Each failing seed is printed with its case shrunk.
//
//   torvo_round_trip_stress FIRST LAST [--rows N] [--long-every K] [--long-rows N]
//                           [--version legacy|2.0|2.1|2.2|2.3] [--no-shrink]
//                           [--case-columns 0,2] [--case-rows N] [--case-batch N] [--plain]
// The --case- options cut each drawn case by hand (its columns, rows, batch size; --plain drops
// the page sizes and cache), for cases too slow to shrink.
// Prints one line per failing seed, the refusals met (by text) and a summary:
//   cases 2000 read 1800 refused 190 failed 10
// and exits 1 when any case failed. A case that runs longer than --hang-seconds (default 120) is
// printed as "HANG seed N: ..." and the program exits 3 at once (stress.sh then goes on with the
// next seed).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "torvo/file/testing/round_trip.h"

using namespace torvo::file::testing;

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: {} FIRST LAST [--rows N] [--long-every K] [--long-rows N] "
               "[--version V] [--no-shrink]\n", argv[0]);
    return 2;
  }
  const uint64_t first = std::strtoull(argv[1], nullptr, 10);
  const uint64_t last = std::strtoull(argv[2], nullptr, 10);
  DrawOptions options;
  options.most_rows = 3000;
  options.long_every = 25;
  bool shrink_failures = true, plain = false;
  double hang_seconds = 120;
  std::vector<size_t> keep_columns;
  std::optional<uint64_t> case_rows, case_batch;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--rows") {
      options.most_rows = std::strtoull(next().c_str(), nullptr, 10);
    } else if (arg == "--long-every") {
      options.long_every = std::strtoull(next().c_str(), nullptr, 10);
    } else if (arg == "--long-rows") {
      options.most_long_rows = std::strtoull(next().c_str(), nullptr, 10);
    } else if (arg == "--version") {
      const std::string v = next();
      if (v == "legacy") {
        options.version = TorvoFileVersion::kLegacy;
      } else if (auto parsed = torvo::encoding::parse_file_version(v)) {
        options.version = *parsed;
      } else {
        fmt::print(stderr, "{}\n", parsed.error().to_string());
        return 2;
      }
    } else if (arg == "--case-columns") {
      const std::string list = next();
      for (size_t at = 0; at < list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        keep_columns.push_back(std::strtoull(list.substr(at, comma - at).c_str(), nullptr, 10));
        at = comma + 1;
      }
    } else if (arg == "--case-rows") {
      case_rows = std::strtoull(next().c_str(), nullptr, 10);
    } else if (arg == "--case-batch") {
      case_batch = std::strtoull(next().c_str(), nullptr, 10);
    } else if (arg == "--hang-seconds") {
      hang_seconds = std::strtod(next().c_str(), nullptr);
    } else if (arg == "--plain") {
      plain = true;
    } else if (arg == "--no-shrink") {
      shrink_failures = false;
    } else {
      fmt::print(stderr, "unknown argument {}\n", arg);
      return 2;
    }
  }
  uint64_t read = 0, refused = 0, failed = 0;
  std::map<std::string, uint64_t> refusals;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t seed = first; seed <= last; ++seed) {
    RoundTripCase c = draw_case(seed, options);
    if (!keep_columns.empty()) {
      std::vector<ColumnCase> kept;
      for (size_t k : keep_columns) {
        if (k < c.columns.size()) kept.push_back(c.columns[k]);
      }
      c.columns = std::move(kept);
    }
    if (case_rows) c.rows = *case_rows;
    if (case_batch) c.batch_rows = *case_batch;
    if (plain) {
      c.cache_bytes.reset();
      c.max_page_bytes.reset();
      c.end_pages = false;
      c.retain_input_arrays = false;
    }
    const auto case_start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - case_start).count();
        if (!done.load() && s > hang_seconds) {
          fmt::print("HANG seed {}: no end after {:.0f} s: {}\n", seed, s, c.describe());
          std::fflush(stdout);
          std::_Exit(3);
        }
      }
    });
    const RoundTripResult r = run_case(c);
    done = true;
    watchdog.join();
    if ((seed - first + 1) % 250 == 0) {
      fmt::print("progress: seeds {}..{}: read {} refused {} failed {}\n", first, seed, read,
                 refused, failed);
      std::fflush(stdout);
    }
    const double case_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - case_start).count();
    if (case_seconds > 5) {
      fmt::print("SLOW seed {}: {:.1f} s: {}\n", seed, case_seconds, c.describe().substr(0, 400));
      std::fflush(stdout);
    }
    switch (r.outcome) {
      case Outcome::kReadBack:
        ++read;
        break;
      case Outcome::kRefused:
        ++refused;
        ++refusals[r.text.substr(0, 160)];
        break;
      case Outcome::kFailed: {
        ++failed;
        fmt::print("FAIL seed {}: {}\n  case: {}\n", seed, r.text.substr(0, 600), c.describe());
        if (shrink_failures) {
          const RoundTripCase small = shrink(c);
          fmt::print("  shrunk: {}\n  shrunk fails with: {}\n", small.describe(),
                     run_case(small).text.substr(0, 600));
        }
        std::fflush(stdout);
        break;
      }
    }
  }
  for (const auto& [text, n] : refusals) fmt::print("refused {}x: {}\n", n, text);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("cases {} read {} refused {} failed {} in {:.1f} s\n", read + refused + failed, read,
             refused, failed, seconds);
  return failed ? 1 : 0;
}
