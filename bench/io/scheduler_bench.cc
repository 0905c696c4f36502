// Reads of a 1 GiB local file through the scan scheduler against plain pread, the floor on this
// machine. 4 KiB random reads from 1 to 32 threads (one request per read, as a decoder issues
// them): pread, the store's reader alone, the scheduler over that reader, and the scheduler over
// a reader that does no I/O (its own cost). Then a full scan in 1 MiB ranges. The file is made
// once in the temp directory and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "bench_file.h"
#include "torvo/io/scheduler.h"

namespace {

namespace fs = std::filesystem;
using namespace torvo::io;

constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;
constexpr std::uint64_t kReadSize = 4096;

bench::BenchFile& bench_file() {
  static bench::BenchFile file("torvo-io-bench", kFileSize);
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

// 4 KiB reads at random offsets through `read` (ByteRange -> result holding Bytes).
template <class Read>
void random_reads(benchmark::State& state, Read&& read) {
  std::mt19937_64 rng(state.thread_index() + 1);
  for (auto _ : state) {
    const std::uint64_t offset = random_offset(rng);
    auto bytes = read(ByteRange{offset, offset + kReadSize});
    if (!bytes || bytes->size() != kReadSize) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
}

// The store's reader alone: pread into a buffer allocated per read, which every read that hands
// out its bytes pays.
void BM_Reader4K(benchmark::State& state) {
  const std::shared_ptr<RangeReader>& reader = shared_scheduler().file->reader();
  random_reads(state, [&](ByteRange r) { return reader->read_range(r); });
}

void BM_Scheduler4K(benchmark::State& state) {
  const FileScheduler& file = *shared_scheduler().file;
  random_reads(state, [&](ByteRange r) { return file.read_one(r, 0); });
}

// A reader that answers slices of a buffer (one per thread, so that threads share no reference
// count): what remains is the scheduler's own cost.
class SliceReader final : public RangeReader {
 public:
  std::string debug_string() const override { return "SliceReader"; }
  const ObjectPath& path() const override { return path_; }
  std::uint64_t block_size() const override { return 4096; }
  std::uint64_t io_parallelism() const override { return 8; }
  ClientResult<std::uint64_t> size() override { return kFileSize; }
  ClientResult<Bytes> read_range(ByteRange range) override {
    const Bytes& data = thread_data();
    return data.slice(range.start % (data.size() - kReadSize), range.length());
  }
  ClientResult<Bytes> read_all() override { return thread_data(); }

 protected:
  std::size_t record_size() const override { return sizeof(*this); }

 private:
  static const Bytes& thread_data() {
    thread_local const Bytes data = Bytes::from_vector(std::vector<std::uint8_t>(1 << 20, 7));
    return data;
  }
  ObjectPath path_ = *ObjectPath::parse("slices");
};

void BM_SchedulerOnly4K(benchmark::State& state) {
  static const FileScheduler file =
      shared_scheduler().scheduler->file_for_reader(std::make_shared<SliceReader>(), 0);
  random_reads(state, [&](ByteRange r) { return file.read_one(r, 0); });
}

// A full scan: consecutive 1 MiB ranges. Plain pread into one buffer, against the scheduler with
// `depth` requests submitted ahead of the one being taken, as a decoder keeps them.
constexpr std::uint64_t kScanChunk = std::uint64_t{1} << 20;

void BM_ScanPread(benchmark::State& state) {
  int fd = ::open(bench_file().path().c_str(), O_RDONLY);
  std::vector<char> buf(kScanChunk);
  std::uint64_t offset = 0;
  for (auto _ : state) {
    if (::pread(fd, buf.data(), kScanChunk, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(kScanChunk))
      state.SkipWithError("short read");
    offset = (offset + kScanChunk) % kFileSize;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScanChunk));
}

void BM_ScanScheduler(benchmark::State& state) {
  const FileScheduler& file = *shared_scheduler().file;
  const auto depth = static_cast<std::size_t>(state.range(0));
  std::deque<ReadFuture> ahead;
  std::uint64_t offset = 0;
  auto take = [&] {
    auto got = ahead.front().get();
    if (!got || got->front().size() != kScanChunk) state.SkipWithError("read failed");
    ahead.pop_front();
  };
  for (auto _ : state) {
    ahead.push_back(file.submit_request({{offset, offset + kScanChunk}}, offset));
    offset = (offset + kScanChunk) % kFileSize;
    if (ahead.size() > depth) take();
  }
  while (!ahead.empty()) take();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScanChunk));
}

BENCHMARK(BM_Pread4K)->ThreadRange(1, 32)->UseRealTime();
BENCHMARK(BM_Reader4K)->ThreadRange(1, 32)->UseRealTime();
BENCHMARK(BM_Scheduler4K)->ThreadRange(1, 32)->UseRealTime();
BENCHMARK(BM_SchedulerOnly4K)->ThreadRange(1, 32)->UseRealTime();
BENCHMARK(BM_ScanPread)->UseRealTime();
BENCHMARK(BM_ScanScheduler)->Arg(0)->Arg(4)->UseRealTime();

}  // namespace
