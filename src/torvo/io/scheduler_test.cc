#include "torvo/io/scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/runtime/context.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/io/kept_reads.h"
#include "torvo/io/test_util.h"

namespace torvo::io {
namespace {

using testing::P;
using testing::ScopedEnv;
using testing::TempDir;

std::uint8_t byte_at(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 7 + 3); }

// A reader over synthetic content that records the reads it starts, can hold reads that start at
// chosen offsets until released, and fails reads that start at chosen offsets.
class ScriptedReader final : public RangeReader {
 public:
  std::string debug_string() const override { return "ScriptedReader"; }
  const ObjectPath& path() const override { return path_; }
  std::uint64_t block_size() const override { return 4096; }
  std::uint64_t io_parallelism() const override { return 8; }
  ClientResult<std::uint64_t> size() override { return size_; }
  ClientResult<Bytes> read_all() override {
    return std::unexpected(ClientError::not_implemented());
  }

  ClientResult<Bytes> read_range(ByteRange range) override {
    std::unique_lock lock(mu_);
    started_.push_back(range.start);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_.contains(range.start); });
    if (failing_.contains(range.start))
      return std::unexpected(ClientError::generic("Scripted", fmt_failure(range.start)));
    if (throwing_.contains(range.start)) throw std::runtime_error(fmt_failure(range.start));
    lock.unlock();
    std::vector<std::uint8_t> data(range.length());
    for (std::uint64_t i = 0; i < data.size(); ++i) data[i] = byte_at(range.start + i);
    return Bytes::from_vector(std::move(data));
  }

  static std::string fmt_failure(std::uint64_t start) {
    return "disk on fire at " + std::to_string(start);
  }
  void hold(std::uint64_t start) {
    std::lock_guard lock(mu_);
    held_.insert(start);
  }
  void release(std::uint64_t start) {
    std::lock_guard lock(mu_);
    held_.erase(start);
    cv_.notify_all();
  }
  void fail_at(std::uint64_t start) {
    std::lock_guard lock(mu_);
    failing_.insert(start);
  }
  void set_size(std::uint64_t size) { size_ = size; }
  void throw_at(std::uint64_t start) {
    std::lock_guard lock(mu_);
    throwing_.insert(start);
  }
  // Waits until `n` reads have started; answers their start offsets in order.
  std::vector<std::uint64_t> wait_started(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_.size() >= n; });
    return started_;
  }

 protected:
  std::size_t record_size() const override { return sizeof(*this); }

 private:
  ObjectPath path_ = P("scripted");
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> started_;  // guarded by mu_
  std::set<std::uint64_t> held_;        // guarded by mu_
  std::set<std::uint64_t> failing_;     // guarded by mu_
  std::set<std::uint64_t> throwing_;    // guarded by mu_
  std::uint64_t size_ = 1u << 30;
};

void expect_content(const Bytes& b, ByteRange r) {
  ASSERT_EQ(b.size(), r.length());
  for (std::uint64_t i = 0; i < b.size(); ++i) ASSERT_EQ(b.data()[i], byte_at(r.start + i)) << i;
}

std::shared_ptr<ObjectStore> memory_store(std::uint64_t parallelism) {
  auto store = std::make_shared<ObjectStore>(*ObjectStore::memory());
  store->io_parallelism_default = parallelism;
  store->block_size = 4096;
  return store;
}

std::shared_ptr<ScanScheduler> make_scheduler(std::shared_ptr<ObjectStore> store,
                                              std::uint64_t budget, bool lite = false) {
  auto s = ScanScheduler::make(std::move(store), SchedulerConfig{budget, lite});
  EXPECT_TRUE(s.has_value());
  return *s;
}

TEST(RangeCoalescingTest, MergeAndSplit) {
  using V = std::vector<ByteRange>;
  const struct {
    V ranges;
    std::uint64_t block, max_iop;
    V reads;
  } kCases[] = {
      {{{0, 100}, {4196, 4300}}, 4096, 1 << 20, {{0, 4300}}},               // within one block
      {{{0, 100}, {4197, 4300}}, 4096, 1 << 20, {{0, 100}, {4197, 4300}}},  // one byte further
      {{{0, 10}, {10, 20}, {15, 18}}, 0, 100, {{0, 20}}},                   // touching, contained
      {{{0, 40}}, 4096, 16, {{0, 13}, {13, 26}, {26, 40}}},                 // 13, 13 and 14 bytes
      {{{0, 16}}, 4096, 16, {{0, 16}}},                                     // exactly one read
      {{{0, 17}}, 4096, 16, {{0, 8}, {8, 17}}},                             // half and the rest
      {{{5, 5}}, 4096, 16, {{5, 5}}},                                       // empty stays one read
      {{}, 4096, 16, {}},
  };
  for (const auto& c : kCases) {
    auto merged = internal::merge_ranges(c.ranges, c.block);
    EXPECT_EQ(internal::split_ranges(merged, c.max_iop), c.reads);
  }
  const std::uint64_t mib = 1 << 20;
  auto forty = internal::split_ranges(V{{0, 40 * mib}}, 16 * mib);
  ASSERT_EQ(forty.size(), 3u);
  EXPECT_EQ(forty[0].length(), 40 * mib / 3);
  EXPECT_EQ(forty[2].length(), 40 * mib / 3 + 1);
}

// A range split over several reads takes from each read exactly the bytes of its own range: a
// read answered short fails the request rather than lend the range bytes of the next read, and
// one answered long lends none of its extra bytes.
TEST(RangeCoalescingTest, ARangeSplitOverReadsTakesEachReadsOwnBytes) {
  using V = std::vector<ByteRange>;
  const auto content = [](const ByteRange& r, std::uint64_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::uint64_t i = 0; i < size; ++i) data[i] = byte_at(r.start + i);
    return Bytes::from_vector(std::move(data));
  };
  const struct {
    const char* name;
    V requested, reads;
    std::vector<std::uint64_t> answered;  // bytes each read answered with
    bool fails;
  } kCases[] = {
      {"whole", {{0, 100}, {5000, 5100}}, {{0, 50}, {50, 100}, {5000, 5100}}, {50, 50, 100}, false},
      {"short", {{0, 100}, {5000, 5100}}, {{0, 50}, {50, 100}, {5000, 5100}}, {50, 30, 100}, true},
      {"long", {{0, 100}}, {{0, 33}, {33, 66}, {66, 100}}, {33, 40, 34}, false},
      // Overlapping ranges: a later range may start inside a read an earlier one used.
      {"overlap", {{0, 100}, {10, 40}, {60, 70}}, {{0, 50}, {50, 100}}, {50, 50}, false},
      {"overlap past a gap", {{0, 60}, {20, 5100}}, {{0, 50}, {50, 100}, {5000, 5100}},
       {50, 50, 100}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> buffers;
    for (std::size_t k = 0; k < c.reads.size(); ++k)
      buffers.push_back(content(c.reads[k], c.answered[k]));
    auto out = internal::assemble(c.requested, c.reads, std::move(buffers));
    if (c.fails) {
      EXPECT_FALSE(out.has_value());
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(out->size(), c.requested.size());
    for (std::size_t j = 0; j < c.requested.size(); ++j) expect_content((*out)[j], c.requested[j]);
  }
  // Fewer buffers than reads is refused, never read past.
  std::vector<Bytes> one;
  one.push_back(content({0, 50}, 50));
  auto short_answer = internal::assemble(V{{0, 100}}, V{{0, 50}, {50, 100}}, std::move(one));
  ASSERT_FALSE(short_answer.has_value());
  EXPECT_NE(short_answer.error().to_string().find("2 reads answered with 1 buffers"),
            std::string::npos);
}

// Reads that leave part of a requested range unread, as a faulty reader's answer can, end the
// request with an error, wherever the hole lies; none may leave the walk turning on one read.
TEST(RangeCoalescingTest, ReadsThatLeaveARangeUncoveredAreRefused) {
  using V = std::vector<ByteRange>;
  const struct {
    const char* name;
    V requested, reads;
  } kCases[] = {
      {"the first read starts after the range", {{0, 10}}, {{5, 10}}},
      {"a later range starts before its read", {{0, 10}, {20, 30}}, {{0, 10}, {25, 30}}},
      {"an overlapping range starts in a hole", {{0, 10}, {12, 30}}, {{0, 10}, {20, 30}}},
      {"a hole inside a split range", {{0, 100}}, {{0, 40}, {60, 100}}},
      {"the last read ends short", {{0, 100}}, {{0, 40}, {40, 90}}},
      {"a range past the last read", {{0, 10}, {50, 60}}, {{0, 10}}},
      {"no reads at all", {{0, 10}}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // On a thread of its own, so that a walk that never ends fails the case instead of the run.
    auto state = std::make_shared<std::pair<V, V>>(c.requested, c.reads);
    std::promise<Result<std::vector<Bytes>>> done;
    auto answer = done.get_future();
    std::thread([state, done = std::move(done)]() mutable {
      std::vector<Bytes> buffers;
      for (const ByteRange& r : state->second) {
        std::vector<std::uint8_t> data(r.length());
        for (std::uint64_t i = 0; i < r.length(); ++i) data[i] = byte_at(r.start + i);
        buffers.push_back(Bytes::from_vector(std::move(data)));
      }
      done.set_value(internal::assemble(state->first, state->second, std::move(buffers)));
    }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "no answer";
    auto out = answer.get();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), TorvoErrorKind::kInternal);
    EXPECT_NE(out.error().to_string().find("reads do not cover the request"), std::string::npos)
        << out.error().to_string();
  }
}

TEST(ScanSchedulerTest, NearbyRangesAreReadOnceAndSharedWithoutCopying) {
  for (bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "full");
    auto scheduler = make_scheduler(memory_store(8), 1 << 30, lite);
    auto reader = std::make_shared<ScriptedReader>();
    FileScheduler file = scheduler->file_for_reader(reader, 0);
    const std::vector<ByteRange> ranges = {{0, 100}, {100, 100}, {4196, 4300}};
    auto buffers = file.submit_request(ranges, 0).get();
    ASSERT_TRUE(buffers.has_value()) << buffers.error().to_string();
    ASSERT_EQ(buffers->size(), 3u);
    expect_content((*buffers)[0], ranges[0]);
    EXPECT_TRUE((*buffers)[1].empty());
    expect_content((*buffers)[2], ranges[2]);
    EXPECT_EQ((*buffers)[2].data() - (*buffers)[0].data(), 4196);  // slices of one read
    EXPECT_EQ(reader->wait_started(1), std::vector<std::uint64_t>{0});
    auto stats = scheduler->statistics();
    EXPECT_EQ(stats.requests, 1u);
    EXPECT_EQ(stats.iops, 1u);
    EXPECT_EQ(stats.bytes_read, 4300u);

    // Waiting at once gives the same answer; the read then runs on this thread.
    auto now = file.read_now(ranges, 0);
    ASSERT_TRUE(now.has_value());
    expect_content((*now)[2], ranges[2]);
    EXPECT_EQ((*now)[2].data() - (*now)[0].data(), 4196);
    auto one = file.read_one({7, 9}, 0);
    ASSERT_TRUE(one.has_value());
    expect_content(*one, {7, 9});
    EXPECT_EQ(scheduler->statistics().requests, 3u);

    auto none = file.submit_request({}, 0).get();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(scheduler->statistics().requests, 4u);
    EXPECT_EQ(scheduler->statistics().iops, 3u);
  }
}

TEST(ScanSchedulerTest, RangesSplitOverSeveralReadsAreJoined) {
  auto store = memory_store(8);
  store->max_iop_size = 16;
  auto scheduler = make_scheduler(store, 1 << 30);
  auto reader = std::make_shared<ScriptedReader>();
  FileScheduler file = scheduler->file_for_reader(reader, 0);
  const std::vector<ByteRange> ranges = {{3, 30}, {40, 43}};
  auto buffers = file.submit_request(ranges, 0).get();
  ASSERT_TRUE(buffers.has_value());
  expect_content((*buffers)[0], ranges[0]);
  expect_content((*buffers)[1], ranges[1]);
  EXPECT_EQ(scheduler->statistics().iops, 3u);  // 40 bytes in reads of 13, 13 and 14
}

TEST(ScanSchedulerTest, ByteBudgetHoldsBackLessUrgentReads) {
  // Budget 0: a read starts only when nothing is in flight or it is at least as urgent as every
  // read whose bytes the requesters have not taken yet.
  auto scheduler = make_scheduler(memory_store(8), 0);
  auto reader = std::make_shared<ScriptedReader>();
  FileScheduler file = scheduler->file_for_reader(reader, 0);
  ReadFuture a = file.submit_request({{0, 10}}, 5);
  EXPECT_EQ(reader->wait_started(1), std::vector<std::uint64_t>{0});
  ReadFuture b = file.submit_request({{100000, 100010}}, 9);  // less urgent: must wait
  reader->hold(200000);
  ReadFuture c = file.submit_request({{200000, 200010}}, 5);  // as urgent: starts at once
  EXPECT_EQ(reader->wait_started(2), (std::vector<std::uint64_t>{0, 200000}));
  ASSERT_TRUE(a.get().has_value());  // a's bytes are given back; c is still in flight
  reader->release(200000);
  ASSERT_TRUE(c.get().has_value());  // now nothing is in flight
  auto got = b.get();
  ASSERT_TRUE(got.has_value());
  expect_content((*got)[0], {100000, 100010});
  EXPECT_EQ(reader->wait_started(3), (std::vector<std::uint64_t>{0, 200000, 100000}));
}

TEST(ScanSchedulerTest, DroppedRequestGivesItsBudgetBack) {
  auto scheduler = make_scheduler(memory_store(8), 0);
  auto reader = std::make_shared<ScriptedReader>();
  FileScheduler file = scheduler->file_for_reader(reader, 0);
  {
    ReadFuture dropped = file.submit_request({{0, 10}}, 1);
    reader->wait_started(1);
  }                                                             // never taken
  auto later = file.submit_request({{50000, 50010}}, 9).get();  // would wait for ever otherwise
  ASSERT_TRUE(later.has_value());
}

TEST(ScanSchedulerTest, ReadsStartInPriorityOrder) {
  // One read at a time: while a blocker runs, queue reads of two files and several priorities.
  auto scheduler = make_scheduler(memory_store(1), 1 << 30);
  auto reader = std::make_shared<ScriptedReader>();
  FileScheduler first = scheduler->file_for_reader(reader, 0);
  FileScheduler second = scheduler->file_for_reader(reader, 1);
  reader->hold(0);
  ReadFuture blocker = first.submit_request({{0, 1}}, 0);
  reader->wait_started(1);
  std::vector<ReadFuture> futures;
  futures.push_back(second.submit_request({{1000000, 1000001}}, 0));  // file base priority 1
  futures.push_back(first.submit_request({{500000, 500001}}, 50));
  futures.push_back(first.submit_request({{300000, 300001}}, 30));
  futures.push_back(first.submit_request({{900000, 900001}}, 90));
  futures.push_back(first.submit_request({{100000, 100001}}, 10));
  // Equal priorities leave in the order they came, so no requester is passed over for ever.
  for (std::uint64_t start : {700000, 600000, 800000})
    futures.push_back(first.submit_request({{start, start + 1}}, 70));
  reader->release(0);
  ASSERT_TRUE(blocker.get().has_value());
  for (auto& f : futures) ASSERT_TRUE(f.get().has_value());
  EXPECT_EQ(reader->wait_started(9), (std::vector<std::uint64_t>{0, 100000, 300000, 500000, 700000,
                                                                 600000, 800000, 900000, 1000000}));
}

TEST(ScanSchedulerTest, ACopyAtAnotherBasePriorityQueuesThere) {
  auto scheduler = make_scheduler(memory_store(1), 1 << 30);
  auto reader = std::make_shared<ScriptedReader>();
  FileScheduler first = scheduler->file_for_reader(reader, 0);
  FileScheduler second = scheduler->file_for_reader(reader, 1);
  FileScheduler late = first.with_base_priority(2);
  EXPECT_EQ(late.base_priority(), 2u);
  EXPECT_EQ(late.reader(), first.reader());
  EXPECT_EQ(late.root(), first.root());
  EXPECT_EQ(first.base_priority(), 0u);
  reader->hold(0);
  ReadFuture blocker = first.submit_request({{0, 1}}, 0);
  reader->wait_started(1);
  std::vector<ReadFuture> futures;
  futures.push_back(late.submit_request({{300000, 300001}}, 0));
  futures.push_back(second.submit_request({{200000, 200001}}, 90));
  futures.push_back(first.submit_request({{100000, 100001}}, 50));
  reader->release(0);
  ASSERT_TRUE(blocker.get().has_value());
  for (auto& f : futures) ASSERT_TRUE(f.get().has_value());
  // The copy's reads wait behind both files' own, whatever their request priorities.
  EXPECT_EQ(reader->wait_started(4), (std::vector<std::uint64_t>{0, 100000, 200000, 300000}));
}

TEST(ScanSchedulerTest, ManyThreadsShareFewReadSlotsAndASmallBudget) {
  // Two read slots, a budget smaller than a few requests and eight requesters: reads queue, are
  // started by other requesters' releases, run on whichever thread claims them first, and some
  // requesters walk away before their answer. Every answer must hold the requested bytes.
  for (bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "full");
    auto store = memory_store(2);
    store->max_iop_size = 6000;  // long ranges are split and joined again
    auto scheduler = make_scheduler(store, 48 * 1024, lite);
    auto reader = std::make_shared<ScriptedReader>();
    const FileScheduler files[] = {scheduler->file_for_reader(reader, 0),
                                   scheduler->file_for_reader(reader, 1)};
    std::atomic<int> wrong{0};
    auto check = [&](const Result<std::vector<Bytes>>& got, const std::vector<ByteRange>& ranges) {
      if (!got || got->size() != ranges.size()) return void(++wrong);
      for (std::size_t k = 0; k < ranges.size(); ++k) {
        const Bytes& b = (*got)[k];
        if (b.size() != ranges[k].length()) return void(++wrong);
        for (std::uint64_t i = 0; i < b.size(); ++i)
          if (b.data()[i] != byte_at(ranges[k].start + i)) return void(++wrong);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(t);
        for (int n = 0; n < 200; ++n) {
          std::vector<ByteRange> ranges;
          std::uint64_t at = rng() % 1000000;
          for (std::uint64_t k = 0, count = 1 + rng() % 3; k < count; ++k) {
            const std::uint64_t length = rng() % 16000;
            ranges.push_back({at, at + length});
            at += length + rng() % 8000;  // near ones merge, far ones do not
          }
          const FileScheduler& file = files[rng() % 2];
          const std::uint64_t priority = rng() % 4;
          switch (rng() % 3) {
            case 0:
              check(file.read_now(ranges, priority), ranges);
              break;
            case 1:
              check(file.submit_request(ranges, priority).get(), ranges);
              break;
            default:
              file.submit_request(ranges, priority);  // dropped at once
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Slots, budget and in-flight priorities all came back: the least urgent read still starts.
    auto last = files[1].submit_request({{0, 10}}, ~std::uint64_t{0}).get();
    ASSERT_TRUE(last.has_value());
    // Each thread counts in a shard of its own; the statistics add up every request.
    EXPECT_EQ(scheduler->statistics().requests, 8u * 200u + 1u);
  }
}

TEST(ScanSchedulerTest, ReadErrorReachesTheRequester) {
  for (bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "full");
    auto scheduler = make_scheduler(memory_store(8), 1 << 30, lite);
    auto reader = std::make_shared<ScriptedReader>();
    FileScheduler file = scheduler->file_for_reader(reader, 0);
    reader->fail_at(20000);
    auto got =
        file.submit_request({{0, 10}, {10000, 10010}, {20000, 20010}, {30000, 30010}}, 0).get();
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().to_string();
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kIO);
    EXPECT_NE(text.find(ScriptedReader::fmt_failure(20000)), std::string::npos) << text;
    // The budget is whole again: a request as large as the budget allows still runs.
    auto after = file.submit_request({{40000, 40010}}, 0).get();
    ASSERT_TRUE(after.has_value());
  }
}

TEST(ScanSchedulerTest, AReadThatThrowsFailsItsRequest) {
  for (bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "full");
    auto scheduler = make_scheduler(memory_store(8), 1 << 30, lite);
    auto reader = std::make_shared<ScriptedReader>();
    FileScheduler file = scheduler->file_for_reader(reader, 0);
    reader->throw_at(20000);
    auto pending = file.submit_request({{0, 10}, {20000, 20010}, {30000, 30010}}, 0);
    // In full mode the pool starts the reads before the requester waits, so the throw happens
    // on a pool thread; in lite mode the reads run when the requester asks.
    if (!lite) reader->wait_started(3);
    auto got = pending.get();
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().to_string();
    EXPECT_NE(text.find("read of 20000..20010 threw: " + ScriptedReader::fmt_failure(20000)),
              std::string::npos)
        << text;
    auto after = file.submit_request({{40000, 40010}}, 0).get();
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    expect_content((*after)[0], {40000, 40010});
  }
}

TEST(ScanSchedulerTest, ClosingFailsQueuedReadsAndFinishesStartedOnes) {
  auto store = memory_store(1);
  auto reader = std::make_shared<ScriptedReader>();
  ReadFuture running, queued;
  {
    auto scheduler = make_scheduler(store, 1 << 30);
    FileScheduler file = scheduler->file_for_reader(reader, 0);
    reader->hold(0);
    running = file.submit_request({{0, 10}}, 0);
    reader->wait_started(1);
    queued = file.submit_request({{5000, 5010}}, 0);
  }  // the last holder lets go: the scheduler closes
  auto failed = queued.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_NE(failed.error().to_string().find("Scheduler closed before I/O was completed"),
            std::string::npos);
  reader->release(0);
  auto delivered = running.get();
  ASSERT_TRUE(delivered.has_value());
  expect_content((*delivered)[0], {0, 10});
}

TEST(ScanSchedulerTest, LiteModeRefusesOversizedBudgetAndLosesTasksOnClose) {
  auto refused = ScanScheduler::make(memory_store(8), SchedulerConfig{(1ULL << 63), true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("Max bytes must be less than 9223372036854775807"),
            std::string::npos);
  EXPECT_TRUE(
      ScanScheduler::make(memory_store(8), SchedulerConfig{(1ULL << 63) - 1, true}).has_value());

  auto reader = std::make_shared<ScriptedReader>();
  ReadFuture orphan;
  {
    auto scheduler = make_scheduler(memory_store(8), 1 << 20, true);
    orphan = scheduler->file_for_reader(reader, 0).submit_request({{0, 10}}, 0);
  }
  auto lost = orphan.get();
  ASSERT_FALSE(lost.has_value());
  EXPECT_NE(lost.error().to_string().find("Task with id 0 was lost"), std::string::npos);
}

// Lite mode with a budget of 10 bytes and reads of 8: a read waits only while a more urgent one
// (lower number) holds the budget; the most urgent waiting read is offered the budget first.
TEST(ScanSchedulerTest, LiteModeGrantsTheBudgetByPriority) {
  using namespace std::chrono_literals;
  // Whether the read answers while no other is collected: waits long for an answer that should
  // come, briefly for one that should not.
  auto finishes_alone = [](ReadFuture& f, bool expected) {
    auto pending = std::async(std::launch::async, [&f] { return f.get(); });
    const bool done = pending.wait_for(expected ? 20s : 300ms) == std::future_status::ready;
    return std::make_pair(done, std::move(pending));
  };
  for (const std::uint64_t b_priority : {7u, 5u, 2u}) {
    SCOPED_TRACE(b_priority);
    auto scheduler = make_scheduler(memory_store(8), 10, true);
    auto reader = std::make_shared<ScriptedReader>();
    FileScheduler file = scheduler->file_for_reader(reader, 0);
    ReadFuture a = file.submit_request({{0, 8}}, 5);
    ReadFuture b = file.submit_request({{100000, 100008}}, b_priority);
    auto [done, pending] = finishes_alone(b, b_priority <= 5);
    // Less urgent than the read in force: waits for its bytes; as urgent or more: goes over.
    EXPECT_EQ(done, b_priority <= 5);
    ASSERT_TRUE(a.get().has_value());
    auto got = pending.get();
    ASSERT_TRUE(got.has_value());
    expect_content((*got)[0], {100000, 100008});
  }
  // Two waiting reads of priorities 9 and 8: when the budget comes back, 8 takes it and 9, less
  // urgent than 8 and not fitting, waits for 8 to be collected.
  auto scheduler = make_scheduler(memory_store(8), 10, true);
  auto reader = std::make_shared<ScriptedReader>();
  FileScheduler file = scheduler->file_for_reader(reader, 0);
  ReadFuture a = file.submit_request({{0, 8}}, 5);
  ReadFuture nine = file.submit_request({{200000, 200008}}, 9);
  ReadFuture eight = file.submit_request({{300000, 300008}}, 8);
  ASSERT_TRUE(a.get().has_value());
  auto [nine_done, nine_pending] = finishes_alone(nine, false);
  EXPECT_FALSE(nine_done);
  ASSERT_TRUE(eight.get().has_value());
  ASSERT_TRUE(nine_pending.get().has_value());
  EXPECT_EQ(reader->wait_started(3), (std::vector<std::uint64_t>{0, 300000, 200000}));
}

TEST(ScanSchedulerTest, LiteModeFromTheEnvironment) {
  auto store = memory_store(8);
  // Any text selects the lite scheduler, "0" and "false" too; a value that is not UTF-8 text
  // counts as unset.
  const struct {
    std::string value;
    bool lite;
  } kValues[] = {{"", true}, {"0", true}, {"false", true}, {"1", true}, {"\xff", false},
                 {"lite\xc0\x80", false}};
  for (const auto& c : kValues) {
    ScopedEnv mode("TORVO_USE_LITE_SCHEDULER", c.value);
    EXPECT_EQ(SchedulerConfig::for_io_parallelism(*store)->use_lite, c.lite) << c.value;
  }
  ScopedEnv full("TORVO_USE_LITE_SCHEDULER", std::nullopt);
  auto config = SchedulerConfig::for_io_parallelism(*store);
  EXPECT_FALSE(config->use_lite);
  EXPECT_EQ(config->io_buffer_bytes, 8u * 32 * 1024 * 1024);
}

// A scheduler for the store takes its settings at its first read that the kept reads do not
// answer: held reads are answered and counted with the settings unreadable, and every read that
// needs the queue fails with the settings' error, in both modes.
TEST(ScanSchedulerTest, AStoreSchedulerIsConfiguredAtItsFirstRead) {
  for (bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "full");
    ScopedEnv mode("TORVO_USE_LITE_SCHEDULER",
                   lite ? std::optional<std::string>("") : std::nullopt);
    KeptReads kept(1 << 20);
    auto reader = keeping_reads(std::make_shared<ScriptedReader>(), "scripted", 1u << 30, kept);
    auto store = memory_store(8);
    {
      ScopedEnv threads("TORVO_IO_THREADS", std::nullopt);
      auto warm = ScanScheduler::for_store(store)->file_for_reader(reader, 0).read_one({0, 100}, 0);
      ASSERT_TRUE(warm.has_value()) << warm.error().to_string();
    }
    ScopedEnv threads("TORVO_IO_THREADS", "many");
    auto scheduler = ScanScheduler::for_store(store);
    FileScheduler file = scheduler->file_for_reader(reader, 0);
    auto held = file.read_one({10, 60}, 0);
    ASSERT_TRUE(held.has_value()) << held.error().to_string();
    expect_content(*held, {10, 60});
    ASSERT_TRUE(file.held_one({60, 70}).has_value());
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto missed = file.read_one({1 << 20, (1 << 20) + 10}, 0);
      ASSERT_FALSE(missed.has_value());
      EXPECT_NE(missed.error().to_string().find("TORVO_IO_THREADS must be an unsigned integer"),
                std::string::npos)
          << missed.error().to_string();
    }
    EXPECT_EQ(scheduler->statistics().requests, 4u);
    ScopedEnv valid("TORVO_IO_THREADS", "2");
    auto fresh = ScanScheduler::for_store(store);
    auto read = fresh->file_for_reader(reader, 0).read_one({1 << 20, (1 << 20) + 10}, 0);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    expect_content(*read, {1 << 20, (1 << 20) + 10});
    EXPECT_EQ(fresh->statistics().requests, 1u);
    EXPECT_EQ(fresh->statistics().bytes_read, 10u);
  }
}

TEST(ScanSchedulerTest, ZeroConcurrentReadsMeansOne) {
  // From the variable and from the store's own setting: reads must still complete.
  const struct {
    std::optional<std::string> env;
    std::uint64_t store_setting;
  } cases[] = {{"0", 8}, {"+0", 8}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    ScopedEnv threads("TORVO_IO_THREADS", c.env);
    auto store = memory_store(c.store_setting);
    ASSERT_EQ(*store->io_parallelism(), 1u);
    auto config = SchedulerConfig::for_io_parallelism(*store);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->io_buffer_bytes, SchedulerConfig::kBufferBytesPerRead);
    for (bool lite : {false, true}) {
      SCOPED_TRACE(lite ? "lite" : "full");
      auto scheduler = make_scheduler(store, config->io_buffer_bytes, lite);
      FileScheduler file = scheduler->file_for_reader(std::make_shared<ScriptedReader>(), 0);
      // More reads than the one slot, so the second can only start once the first is done.
      const std::vector<ByteRange> ranges = {{0, 10}, {1 << 20, (1 << 20) + 10}};
      auto buffers = file.submit_request(ranges, 0).get();
      ASSERT_TRUE(buffers.has_value()) << buffers.error().to_string();
      expect_content((*buffers)[1], ranges[1]);
    }
  }
}

TEST(ScanSchedulerTest, AnOverflowingByteBudgetMeansNoLimit) {
  ScopedEnv threads("TORVO_IO_THREADS", std::nullopt);
  const struct {
    std::uint64_t parallelism, budget;
  } cases[] = {
      {8, 8 * SchedulerConfig::kBufferBytesPerRead},
      {std::uint64_t{1} << 38, SchedulerConfig::kNoByteLimit},  // fits 64 bits, not the budget
      {std::uint64_t{1} << 39, SchedulerConfig::kNoByteLimit},  // wraps to 0 unchecked
      {std::numeric_limits<std::uint64_t>::max(), SchedulerConfig::kNoByteLimit},
  };
  for (const auto& c : cases) {
    auto store = memory_store(c.parallelism);
    auto config = SchedulerConfig::for_io_parallelism(*store);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->io_buffer_bytes, c.budget) << c.parallelism;
    for (bool lite : {false, true}) {
      config->use_lite = lite;
      auto scheduler = ScanScheduler::make(store, *config);
      ASSERT_TRUE(scheduler.has_value()) << scheduler.error().to_string();
      FileScheduler file = (*scheduler)->file_for_reader(std::make_shared<ScriptedReader>(), 0);
      auto buffers = file.submit_request({{0, 100}}, 0).get();
      ASSERT_TRUE(buffers.has_value()) << buffers.error().to_string();
      expect_content((*buffers)[0], {0, 100});
    }
  }
}

TEST(ScanSchedulerTest, ReadsALocalFileThroughTheStore) {
  TempDir dir;
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::ofstream(dir.path() / "data.bin", std::ios::binary) << content;
  for (bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "full");
    auto store = ObjectStore::local();
    auto scheduler = make_scheduler(store, 1 << 20, lite);
    CachedFileSize size;
    auto file = scheduler->open_file(dir.store_path("data.bin"), size);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    EXPECT_EQ(size.get(), content.size());
    auto buffers = file->submit_request({{10, 20}, {50000, 90000}, {99990, 100000}}, 3).get();
    ASSERT_TRUE(buffers.has_value());
    EXPECT_EQ((*buffers)[0].to_string(), content.substr(10, 10));
    EXPECT_EQ((*buffers)[1].to_string(), content.substr(50000, 40000));
    EXPECT_EQ((*buffers)[2].to_string(), content.substr(99990, 10));
    EXPECT_EQ(store->io_stats().read_iops, 3u);
    auto missing = scheduler->open_file(dir.store_path("nope"), size);
    ASSERT_FALSE(missing.has_value());
  }
}

TEST(ScanSchedulerTest, ASmallLocalReadRunsOnTheSubmittingThread) {
  TempDir dir;
  std::ofstream(dir.path() / "data.bin", std::ios::binary) << std::string(100000, 'x');
  auto store = ObjectStore::local();
  auto scheduler = make_scheduler(store, 1 << 20);
  CachedFileSize size;
  size.set(200000);  // stale: the file has shrunk since its size was taken
  auto file = scheduler->open_file(dir.store_path("data.bin"), size);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  auto good = file->submit_request({{99990, 100000}}, 0);
  EXPECT_EQ(store->io_stats().read_iops, 1u);  // done before the requester asks for it
  auto bad = file->submit_request({{150000, 150100}}, 0);
  auto buffers = good.get();
  ASSERT_TRUE(buffers.has_value()) << buffers.error().to_string();
  EXPECT_EQ((*buffers)[0].to_string(), std::string(10, 'x'));
  EXPECT_FALSE(bad.get().has_value());  // the failed read still reaches its requester
}

TEST(ScanSchedulerTest, LargerLocalReadsRunHereWhileThePoolHasNoThread) {
  TempDir dir;
  constexpr std::uint64_t kPiece = 256 * 1024;
  std::string content(6 * kPiece, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  std::ofstream(dir.path() / "data.bin", std::ios::binary) << content;
  std::ofstream(dir.path() / "small.bin", std::ios::binary) << content.substr(0, 3000);
  // A pool of its own, so that no other test's reads have started threads in it.
  auto pool = std::shared_ptr<runtime::ThreadPool>(runtime::ThreadPool::make_blocking("cold-io"));
  runtime::ContextScope scope(std::make_shared<const runtime::RuntimeContext>(pool));
  auto store = ObjectStore::local();
  auto scheduler = make_scheduler(store, 64 << 20);
  CachedFileSize size;
  auto file = scheduler->open_file(dir.store_path("data.bin"), size);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  auto expect_piece = [&](ReadFuture read, std::uint64_t at) {
    auto buffers = read.get();
    ASSERT_TRUE(buffers.has_value()) << buffers.error().to_string();
    EXPECT_EQ((*buffers)[0].to_string(), content.substr(at, kPiece));
  };
  // A small file whose size is known is read whole once, here too.
  CachedFileSize small_size;
  small_size.set(3000);
  auto small = scheduler->open_file(dir.store_path("small.bin"), small_size);
  ASSERT_TRUE(small.has_value()) << small.error().to_string();
  auto small_read = small->submit_request({{100, 200}, {2900, 3000}}, 0);
  EXPECT_EQ(pool->started_thread_count(), 0u);
  auto small_buffers = small_read.get();
  ASSERT_TRUE(small_buffers.has_value()) << small_buffers.error().to_string();
  EXPECT_EQ((*small_buffers)[0].to_string(), content.substr(100, 100));
  EXPECT_EQ((*small_buffers)[1].to_string(), content.substr(2900, 100));
  // Four pieces make the queue's first megabyte: each is read before its requester asks.
  for (std::uint64_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ReadFuture read = file->submit_request({{k * kPiece, (k + 1) * kPiece}}, 0);
    EXPECT_EQ(store->io_stats().read_iops, k + 1);
    expect_piece(std::move(read), k * kPiece);
  }
  EXPECT_EQ(pool->started_thread_count(), 0u);
  // Past it the pool takes larger reads, as for any long scan.
  ReadFuture past = file->submit_request({{4 * kPiece, 5 * kPiece}}, 0);
  EXPECT_EQ(pool->started_thread_count(), 1u);
  expect_piece(std::move(past), 4 * kPiece);
  pool->shutdown();  // its threads let go of the context here, not after the test
}

// An empty range answers one empty buffer in both modes, also at the very end of a small object
// (read whole by one reader that refuses a range starting at its end) and of an empty one.
TEST(ScanSchedulerTest, AnEmptyRangeAnswersAnEmptyBufferAnywhere) {
  TempDir dir;
  const std::uint64_t sizes[] = {0, 100, 4096, 100000};
  for (std::uint64_t n : sizes) {
    const std::string content(n, 'k');
    const std::string name = "f" + std::to_string(n);
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    const std::vector<std::vector<ByteRange>> requests = {
        {{n, n}}, {{0, 0}}, {{0, n}, {n, n}}, {{n / 2, n / 2}, {n, n}}};
    for (bool lite : {false, true}) {
      for (const auto& request : requests) {
        SCOPED_TRACE(fmt::format("{} bytes, {}, first {}..{}", n, lite ? "lite" : "full",
                                 request[0].start, request[0].end));
        auto scheduler = make_scheduler(ObjectStore::local(), 1 << 20, lite);
        CachedFileSize size;
        auto file = scheduler->open_file(dir.store_path(name), size);
        ASSERT_TRUE(file.has_value()) << file.error().to_string();
        auto buffers = file->submit_request(request, 0).get();
        ASSERT_TRUE(buffers.has_value()) << buffers.error().to_string();
        ASSERT_EQ(buffers->size(), request.size());
        for (std::size_t i = 0; i < request.size(); ++i)
          EXPECT_EQ((*buffers)[i].to_string(), content.substr(request[i].start, request[i].length()));
      }
    }
  }
}

// A range far past the object's end is refused as an error before it is planned, in both
// modes: split into pieces of the largest read, its plan alone would not fit in memory.
TEST(ScanSchedulerTest, ARangeFarPastTheEndIsRefusedBeforeItIsPlanned) {
  TempDir dir;
  std::ofstream(dir.path() / "f", std::ios::binary) << std::string(100, 'k');
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::vector<ByteRange> ranges;
    TorvoErrorKind kind;
    const char* text;
  } kCases[] = {
      {{{0, kMax}}, TorvoErrorKind::kIO, "Read of 0..18446744073709551615 runs past the end"},
      {{{0, 10}, {50, kMax}}, TorvoErrorKind::kIO, "Read of 50..18446744073709551615 runs past"},
      {{{0, std::uint64_t{1} << 62}}, TorvoErrorKind::kIO, "runs past the end"},
      {{{0, (std::uint64_t{1} << 63) + 1}}, TorvoErrorKind::kIO, "runs past the end"},
  };
  for (bool lite : {false, true}) {
    auto scheduler = make_scheduler(ObjectStore::local(), 1 << 20, lite);
    CachedFileSize size;
    auto file = scheduler->open_file(dir.store_path("f"), size);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    for (const auto& c : kCases) {
      SCOPED_TRACE(fmt::format("{}, {} ranges", lite ? "lite" : "full", c.ranges.size()));
      auto buffers = file->submit_request(c.ranges, 0).get();
      ASSERT_FALSE(buffers.has_value());
      EXPECT_EQ(buffers.error().kind(), c.kind);
      EXPECT_NE(buffers.error().to_string().find(c.text), std::string::npos)
          << buffers.error().to_string();
      EXPECT_FALSE(file->held(c.ranges).has_value());
    }
    // Whole reads within the object are untouched by the check.
    auto whole = file->submit_request({{0, 100}}, 0).get();
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_EQ((*whole)[0].to_string(), std::string(100, 'k'));
  }
  // An object large enough for the range still cannot be planned as 2^40 reads.
  auto scheduler = make_scheduler(memory_store(8), 1 << 20);
  auto huge = std::make_shared<ScriptedReader>();  // as large as offsets go
  huge->set_size(kMax);
  FileScheduler big = scheduler->file_for_reader(huge, 0);
  auto refused = big.submit_request({{0, kMax}}, 0).get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(refused.error().to_string().find("would take 1099511627776 reads"),
            std::string::npos)
      << refused.error().to_string();
}

TEST(ScanSchedulerTest, UnsortedRangesAreRefused) {
  auto scheduler = make_scheduler(memory_store(8), 1 << 20);
  auto file = scheduler->file_for_reader(std::make_shared<ScriptedReader>(), 0);
  auto bad = file.submit_request({{10, 20}, {0, 5}}, 0).get();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_FALSE(file.submit_request({{10, 5}}, 0).get().has_value());
  EXPECT_FALSE(file.submit_request({{10, 20}, {12, 30}, {11, 13}}, 0).get().has_value());
}

// Ranges in ascending order of their starts may overlap: each is answered with its own bytes,
// sliced from the one read that covers them, or joined where a range spans several reads.
TEST(ScanSchedulerTest, OverlappingRangesAreAnsweredFromSharedReads) {
  for (bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "full");
    auto store = memory_store(8);
    store->max_iop_size = 16;
    auto scheduler = make_scheduler(store, 1 << 30, lite);
    FileScheduler file = scheduler->file_for_reader(std::make_shared<ScriptedReader>(), 0);
    const std::vector<ByteRange> two = {{0, 10}, {5, 15}};
    auto buffers = file.submit_request(two, 0).get();
    ASSERT_TRUE(buffers.has_value()) << buffers.error().to_string();
    ASSERT_EQ(buffers->size(), 2u);
    expect_content((*buffers)[0], two[0]);
    expect_content((*buffers)[1], two[1]);
    EXPECT_EQ((*buffers)[1].data() - (*buffers)[0].data(), 5);  // slices of one read
    EXPECT_EQ(scheduler->statistics().iops, 1u);
    // The first range is read in three pieces; the next ones start inside the first and second.
    const std::vector<ByteRange> spread = {{3, 40}, {4, 10}, {5, 30}, {39, 41}, {41, 41}};
    auto joined = file.read_now(spread, 0);
    ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
    ASSERT_EQ(joined->size(), spread.size());
    for (std::size_t j = 0; j < spread.size(); ++j) expect_content((*joined)[j], spread[j]);
  }
}

}  // namespace
}  // namespace torvo::io
