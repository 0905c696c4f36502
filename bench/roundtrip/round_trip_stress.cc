// Random round trips of data files over a range of seeds: every type, every file version, page
// sizes and encoding settings drawn at random. Each failing seed is printed with its case shrunk.
//
//   torvo_round_trip_stress FIRST LAST [--rows N] [--long-every K] [--long-rows N]
//                           [--version legacy|2.0|2.1|2.2|2.3] [--no-shrink]
// Prints one line per failing seed, the refusals met (by text) and a summary:
//   cases 2000 read 1800 refused 190 failed 10
// and exits 1 when any case failed.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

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
  bool shrink_failures = true;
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
    const RoundTripCase c = draw_case(seed, options);
    const RoundTripResult r = run_case(c);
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
