// The read path's sharing and counting: in-memory reads hand out the stored bytes themselves,
// reads past the end fail alike on every store, and I/O totals stay exact under concurrent
// readers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"
#include "torvo/io/test_util.h"

namespace torvo::io {
namespace {

using testing::P;
using testing::TempDir;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

bool same_bytes(const Bytes& b, const std::vector<std::uint8_t>& all, std::size_t offset) {
  return offset + b.size() <= all.size() &&
         std::memcmp(b.data(), all.data() + offset, b.size()) == 0;
}

// `content` as the object "obj" of a new in-memory store (returned; null if the put failed) and
// as the file "obj" in `dir`, for a local store to read.
std::shared_ptr<ObjectStore> stored_twice(const std::vector<std::uint8_t>& content,
                                          const TempDir& dir) {
  auto store = ObjectStore::memory();
  if (!store->put(P("obj"), content).has_value()) return nullptr;
  std::ofstream out(dir.path() / "obj", std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return nullptr;
  return store;
}

// Both reader kinds of an in-memory store (the small-object one and the ranged one) answer
// slices of the one stored buffer, and a slice stays valid after the object is deleted and the
// reader and store are gone.
TEST(MemoryReadTest, ReadsShareTheStoredObjectAndOutliveIt) {
  struct Case {
    const char* name;
    std::size_t size;  // the store's block size is 4096: up to it the small reader serves
  };
  for (const Case c : {Case{"small", 3000}, Case{"ranged", 100000}}) {
    SCOPED_TRACE(c.name);
    const auto content = pattern(c.size);
    Bytes first, second;
    {
      auto store = ObjectStore::memory();
      ASSERT_TRUE(store->put(P("obj"), content).has_value());
      auto reader = store->open_reader_with_size(P("obj"), c.size);
      ASSERT_TRUE(reader.has_value());
      auto a = (*reader)->read_range({100, 1100});
      auto b = (*reader)->read_range({1000, 2000});
      ASSERT_TRUE(a.has_value() && b.has_value());
      // Overlapping reads point into one buffer: nothing was copied for either.
      EXPECT_EQ(b->data(), a->data() + 900);
      first = std::move(*a);
      second = std::move(*b);
      ASSERT_TRUE(store->delete_object(P("obj")).has_value());
      EXPECT_FALSE(store->exists(P("obj")).value());
    }
    // Under ASan a freed buffer would fail here.
    EXPECT_TRUE(same_bytes(first, content, 100));
    EXPECT_TRUE(same_bytes(second, content, 1000));
  }
}

// A read past the end of an in-memory object fails as the same read of a local file does, both
// from the reader and through the scan scheduler (not as a short buffer).
TEST(MemoryReadTest, ReadPastTheEndIsAShortReadError) {
  const auto content = pattern(10000);
  TempDir dir;
  auto store = stored_twice(content, dir);
  ASSERT_NE(store, nullptr);
  auto local = ObjectStore::local();

  struct Case {
    ByteRange range;
    const char* text;
  };
  const Case cases[] = {
      {{9990, 10010}, "failed to fill whole buffer. Expected 20 bytes, got 10"},
      {{10000, 10020}, "failed to fill whole buffer. Expected 20 bytes, got 0"},
      {{20000, 20020}, "failed to fill whole buffer. Expected 20 bytes, got 0"},
  };
  auto memory_reader = store->open_reader(P("obj"));
  auto local_reader = local->open_reader(dir.store_path("obj"));
  ASSERT_TRUE(memory_reader.has_value() && local_reader.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_memory = (*memory_reader)->read_range(c.range);
    auto from_file = (*local_reader)->read_range(c.range);
    ASSERT_FALSE(from_memory.has_value());
    ASSERT_FALSE(from_file.has_value());
    EXPECT_EQ(from_memory.error().kind, from_file.error().kind);
    EXPECT_EQ(from_memory.error().source, c.text);
    EXPECT_EQ(from_file.error().source, c.text);
  }

  auto config = SchedulerConfig::for_io_parallelism(*store);
  ASSERT_TRUE(config.has_value());
  auto scheduler = ScanScheduler::make(store, *config);
  ASSERT_TRUE(scheduler.has_value());
  CachedFileSize size(content.size() + 100);  // a stale size, as a caller might hold
  auto file = (*scheduler)->open_file(P("obj"), size);
  ASSERT_TRUE(file.has_value());
  auto got = file->submit_request({{9900, 10050}}, 0).get();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_NE(got.error().to_string().find("Expected 150 bytes, got 100"), std::string::npos)
      << got.error().to_string();
  EXPECT_TRUE(same_bytes(*file->read_one({9900, 10000}, 0), content, 9900));
}

// A read into caller buffers fills them with the range's bytes in order, from a local file
// (vectored reads, more parts than one system call takes) as from memory; a local read counts once;
// a read past the end fails as read_range does, and buffers that do not add up to the range are
// refused.
TEST(ReadIntoTest, PartsGetTheRangesBytesInOrder) {
  const auto content = pattern(1 << 20);
  TempDir dir;
  auto memory = stored_twice(content, dir);
  ASSERT_NE(memory, nullptr);
  auto local = ObjectStore::local();
  struct Case {
    const char* name;
    std::uint64_t start;
    std::vector<std::size_t> sizes;
  };
  std::vector<std::size_t> tiny;  // 3000 parts of 0 to 4 bytes: past any iovec limit
  for (std::size_t i = 0; i < 3000; ++i) tiny.push_back(i % 5);
  const std::vector<Case> cases = {
      {"one part", 4096, {16000}},
      {"two columns' pages", 1000, {8000, 8000}},
      {"empty parts between", 7, {0, 3, 0, 0, 1, 200000, 0}},
      {"more parts than one call takes", 12345, tiny},
      {"to the last byte", (1 << 20) - 300, {100, 200}},
  };
  for (const auto& [label, store] :
       {std::pair{"memory", memory}, std::pair{"local", local}}) {
    auto reader = label == std::string("memory") ? store->open_reader(P("obj"))
                                                 : store->open_reader(dir.store_path("obj"));
    ASSERT_TRUE(reader.has_value());
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", label, c.name));
      std::size_t total = 0;
      for (std::size_t s : c.sizes) total += s;
      // One buffer cut into the parts, with a guard byte after each part.
      std::vector<std::uint8_t> space(total + c.sizes.size(), 0xEE);
      std::vector<std::span<std::uint8_t>> parts;
      std::size_t at = 0;
      for (std::size_t s : c.sizes) {
        parts.emplace_back(space.data() + at, s);
        at += s + 1;
      }
      const IoStats before = store->io_stats();
      ASSERT_TRUE((*reader)->read_range_into({c.start, c.start + total}, parts).has_value());
      if (label == std::string("local")) {  // the memory store keeps no counts
        EXPECT_EQ(store->io_stats().read_iops, before.read_iops + 1);
        EXPECT_EQ(store->io_stats().read_bytes, before.read_bytes + total);
      }
      std::size_t from = c.start;
      at = 0;
      for (std::size_t s : c.sizes) {
        EXPECT_EQ(std::memcmp(space.data() + at, content.data() + from, s), 0) << at;
        EXPECT_EQ(space[at + s], 0xEE) << "written past a part at " << at;
        at += s + 1;
        from += s;
      }
    }
    std::vector<std::uint8_t> out(20);
    const std::vector<std::span<std::uint8_t>> twenty{{out.data(), 20}};
    auto past = (*reader)->read_range_into({content.size() - 10, content.size() + 10}, twenty);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().source, "failed to fill whole buffer. Expected 20 bytes, got 10");
    EXPECT_FALSE((*reader)->read_range_into({0, 19}, twenty).has_value());
    EXPECT_FALSE((*reader)->read_range_into({0, 21}, twenty).has_value());
  }
}

// Counts from many threads at once are all kept, and each operation's count and bytes move
// together for an observer reading meanwhile.
TEST(IOTrackerTest, ConcurrentCountsAreExact) {
  IOTracker tracker;
  IOTracker copy = tracker;  // copies count into the same record
  constexpr int kThreads = 8;
  constexpr std::uint64_t kPerThread = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread observer([&] {
    while (!done.load()) {
      const IoStats s = tracker.stats();
      // Every read is of 3 bytes and every write of 5.
      if (s.read_bytes != 3 * s.read_iops || s.written_bytes != 5 * s.write_iops) ++torn;
      (void)tracker.debug_string();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IOTracker& mine = t % 2 ? copy : tracker;
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        mine.record_read(3);
        if (i % 4 == 0) mine.record_write(5);
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  observer.join();
  EXPECT_EQ(torn.load(), 0);
  const std::uint64_t reads = kThreads * kPerThread;
  const std::uint64_t writes = kThreads * (kPerThread / 4);
  EXPECT_EQ(copy.stats(), (IoStats{reads, 3 * reads, writes, 5 * writes}));
  EXPECT_EQ(tracker.debug_string(),
            fmt::format("IOTracker(Mutex {{ data: IoStats {{ read_iops: {}, read_bytes: {}, "
                        "write_iops: {}, written_bytes: {} }} }})",
                        reads, 3 * reads, writes, 5 * writes));
}

// Local readers counting from many threads into their store's totals, with failed reads left
// out.
TEST(IOTrackerTest, LocalReadsFromManyThreadsAreAllCounted) {
  TempDir dir;
  const auto content = pattern(1 << 20);
  {
    std::ofstream out(dir.path() / "f", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  auto store = ObjectStore::local();
  auto reader = store->open_reader(dir.store_path("f"));
  ASSERT_TRUE(reader.has_value());
  constexpr int kThreads = 8;
  constexpr int kReads = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReads; ++i) {
        // Sizes from 1 byte to 300 KiB.
        const std::uint64_t len = 1 + static_cast<std::uint64_t>((t * kReads + i) % 7) * 50000;
        const std::uint64_t start = static_cast<std::uint64_t>(i * 4099) % (content.size() - len);
        auto got = (*reader)->read_range({start, start + len});
        if (!got || got->size() != len || !same_bytes(*got, content, start)) ++wrong;
        if (i % 50 == 0 && (*reader)->read_range({content.size() - 1, content.size() + 1}))
          ++wrong;  // a failed read, not counted
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::uint64_t bytes = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kReads; ++i)
      bytes += 1 + static_cast<std::uint64_t>((t * kReads + i) % 7) * 50000;
  EXPECT_EQ(store->io_stats(), (IoStats{kThreads * kReads, bytes, 0, 0}));
}

}  // namespace
}  // namespace torvo::io
