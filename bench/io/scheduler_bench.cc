// 4 KiB random reads from a 1 GiB local file: through the scan scheduler (one request per read,
// as a decoder issues them) versus plain pread, from the same number of threads. The file is
// made once in the temp directory and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "torvo/io/scheduler.h"

namespace {

namespace fs = std::filesystem;
using namespace torvo::io;

constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;
constexpr std::uint64_t kReadSize = 4096;

class BenchFile {
 public:
  BenchFile() {
    path_ = fs::temp_directory_path() / ("torvo-io-bench-" + std::to_string(::getpid()) + ".bin");
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> chunk(8 << 20);
    std::mt19937_64 rng(42);
    for (auto& c : chunk) c = static_cast<char>(rng());
    for (std::uint64_t done = 0; done < kFileSize; done += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
        std::abort();
    }
    ::close(fd);
  }
  ~BenchFile() { fs::remove(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

std::uint64_t random_offset(std::mt19937_64& rng) {
  return (rng() % (kFileSize / kReadSize)) * kReadSize;
}

void BM_Pread4K(benchmark::State& state) {
  int fd = ::open(bench_file().path().c_str(), O_RDONLY);
  std::mt19937_64 rng(state.thread_index() + 1);
  std::vector<char> buf(kReadSize);
  for (auto _ : state) {
    if (::pread(fd, buf.data(), kReadSize, static_cast<off_t>(random_offset(rng))) !=
        static_cast<ssize_t>(kReadSize))
      state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
}

struct Shared {
  std::shared_ptr<ScanScheduler> scheduler;
  std::optional<FileScheduler> file;
};

Shared& shared_scheduler() {
  static Shared shared = [] {
    Shared s;
    auto store = ObjectStore::local();
    auto config = SchedulerConfig::for_io_parallelism(*store);
    s.scheduler = *ScanScheduler::make(store, *config);
    CachedFileSize size;
    s.file = *s.scheduler->open_file(*ObjectPath::parse(bench_file().path().string()), size);
    return s;
  }();
  return shared;
}

void BM_Scheduler4K(benchmark::State& state) {
  const FileScheduler& file = *shared_scheduler().file;
  std::mt19937_64 rng(state.thread_index() + 1);
  for (auto _ : state) {
    const std::uint64_t offset = random_offset(rng);
    auto bytes = file.read_one({offset, offset + kReadSize}, 0);
    if (!bytes || bytes->size() != kReadSize) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
}

BENCHMARK(BM_Pread4K)->ThreadRange(1, 32)->UseRealTime();
BENCHMARK(BM_Scheduler4K)->ThreadRange(1, 32)->UseRealTime();

}  // namespace
