// Sequential 1 MiB reads of a 1 GiB local file (cached after the first pass): plain pread into
// one reused buffer, the store's local reader (a buffer handed out per read; dropped at once, or
// held a while), and the scan scheduler over that reader. Each of N threads scans its own 1/N of
// the file. Then the same reads of an in-memory object, whose reads should cost no copy at all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "bench_file.h"
#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"

namespace {

using namespace torvo::io;

constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;
constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;

bench::BenchFile& bench_file() {
  static bench::BenchFile file("torvo-reader-bench", kFileSize);
  return file;
}

// The next chunk offset of this thread's share of the file, wrapping inside the share.
class Cursor {
 public:
  explicit Cursor(const benchmark::State& state)
      : begin_(kFileSize / state.threads() * state.thread_index() / kChunk * kChunk),
        end_(begin_ + kFileSize / state.threads() / kChunk * kChunk),
        at_(begin_) {}
  std::uint64_t next() {
    const std::uint64_t here = at_;
    at_ = at_ + kChunk >= end_ ? begin_ : at_ + kChunk;
    return here;
  }

 private:
  std::uint64_t begin_, end_, at_;
};

void BM_SeqPread1M(benchmark::State& state) {
  int fd = ::open(bench_file().path().c_str(), O_RDONLY);
  std::vector<char> buf(kChunk);
  Cursor cursor(state);
  for (auto _ : state) {
    if (::pread(fd, buf.data(), kChunk, static_cast<off_t>(cursor.next())) !=
        static_cast<ssize_t>(kChunk))
      state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// One object opened for reading: its reader, and a scan scheduler's front for it.
struct Opened {
  std::shared_ptr<ObjectStore> store;
  std::shared_ptr<RangeReader> reader;
  std::shared_ptr<ScanScheduler> scheduler;
  std::optional<FileScheduler> file;

  Opened(std::shared_ptr<ObjectStore> s, const ObjectPath& path) : store(std::move(s)) {
    reader = *store->open_reader_with_size(path, kFileSize);
    auto config = SchedulerConfig::for_io_parallelism(*store);
    scheduler = *ScanScheduler::make(store, *config);
    CachedFileSize size(kFileSize);
    file = *scheduler->open_file(path, size);
  }
};

Opened& local() {
  static Opened l(ObjectStore::local(), *ObjectPath::parse(bench_file().path().string()));
  return l;
}

Opened& memory() {
  static Opened m = [] {
    auto store = ObjectStore::memory();
    const ObjectPath path = *ObjectPath::parse("bench/object");
    std::vector<std::uint8_t> data(kFileSize);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < data.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    if (!store->put(path, data)) std::abort();
    return Opened(store, path);
  }();
  return m;
}

// Each buffer is kept until `held` later reads have been made (0: dropped at once), as a
// decoder holds the pages it is working on.
void read_through(benchmark::State& state, RangeReader& reader, std::size_t held) {
  Cursor cursor(state);
  std::deque<Bytes> kept;
  for (auto _ : state) {
    const std::uint64_t at = cursor.next();
    auto bytes = reader.read_range({at, at + kChunk});
    if (!bytes || bytes->size() != kChunk) state.SkipWithError("read failed");
    kept.push_back(std::move(*bytes));
    if (kept.size() > held) kept.pop_front();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void BM_SeqReader1M(benchmark::State& state) { read_through(state, *local().reader, 0); }
void BM_SeqReaderHeld1M(benchmark::State& state) { read_through(state, *local().reader, 16); }

// `depth` requests kept in flight ahead of the one being taken, as a decoder keeps them.
void scan_through(benchmark::State& state, const FileScheduler& file) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  std::deque<ReadFuture> ahead;
  Cursor cursor(state);
  auto take = [&] {
    auto got = ahead.front().get();
    if (!got || got->front().size() != kChunk) state.SkipWithError("read failed");
    ahead.pop_front();
  };
  for (auto _ : state) {
    const std::uint64_t at = cursor.next();
    ahead.push_back(file.submit_request({{at, at + kChunk}}, at));
    if (ahead.size() > depth) take();
  }
  while (!ahead.empty()) take();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void BM_SeqScheduler1M(benchmark::State& state) { scan_through(state, *local().file); }
void BM_SeqMemoryReader1M(benchmark::State& state) { read_through(state, *memory().reader, 0); }
void BM_SeqMemoryScheduler1M(benchmark::State& state) { scan_through(state, *memory().file); }

BENCHMARK(BM_SeqPread1M)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SeqReader1M)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SeqReaderHeld1M)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SeqScheduler1M)->Arg(0)->Arg(4)->UseRealTime();
BENCHMARK(BM_SeqMemoryReader1M)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SeqMemoryScheduler1M)->Arg(4)->UseRealTime();

}  // namespace
