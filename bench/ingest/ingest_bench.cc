// Ingest throughput and peak memory: one synthetic mzML file (KEVRILON_BENCH_MZML, else a
// 200 MB file made by scripts/gen_mzml.py) into a fresh store per iteration. Reports MB/s of
// the file and the process's peak resident size; beyond the file, read whole, the peak should
// not grow with the file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kevrilon/core/ingest.h"

namespace {

namespace fs = std::filesystem;

fs::path input_file() {
  if (const char* given = std::getenv("KEVRILON_BENCH_MZML")) return given;
  const fs::path made = fs::temp_directory_path() / "kevrilon-ingest-bench.mzML";
  if (!fs::exists(made)) {
    const std::string command = std::string("python3 ") + KEVRILON_SOURCE_DIR +
                                "/scripts/gen_mzml.py --size-mb 200 --seed 7 " + made.string();
    if (std::system(command.c_str()) != 0) return {};
  }
  return made;
}

void BM_IngestMzml(benchmark::State& state) {
  const fs::path file = input_file();
  if (file.empty() || !fs::exists(file)) {
    state.SkipWithError("no input file");
    return;
  }
  const auto bytes = static_cast<int64_t>(fs::file_size(file));
  const fs::path store =
      fs::temp_directory_path() / ("kevrilon-ingest-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(store);
    auto core = kevrilon::StoreCore::open(store.string());
    state.ResumeTiming();
    if (!core) {
      state.SkipWithError(core.error().to_string().c_str());
      break;
    }
    auto run_id = kevrilon::ingest_mzml(*core, file.string());
    if (!run_id) {
      state.SkipWithError(run_id.error().to_string().c_str());
      break;
    }
  }
  fs::remove_all(store);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}
BENCHMARK(BM_IngestMzml)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
