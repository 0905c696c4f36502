/*
 * Runs Buffered<int> and buffered_map on real thread pools and checks the order of results, how
 * far work may run ahead of the consumer, where a failure shows up, and what an early drop leaves
 * running. A source lambda hands out jobs until it returns nullopt, and the test thread pulls
 * results with next() until that comes back empty. What the jobs capture by reference is declared
 * before the runner, so it outlives them. The launch counters are plain ints, so the source must
 * not be called while another thread touches them.
 */
#include "platform/runtime/buffered.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/test_support.h"

namespace runtime {
namespace {

using testing::eventually;
using testing::raise_to;

constexpr BufferedOrder kBothOrders[] = {BufferedOrder::kOrdered, BufferedOrder::kUnordered};

// Five jobs, each held until its gate opens; a helper thread opens them last to first.
TEST(BufferedTest, OrderedYieldsInputOrderUnorderedYieldsCompletionOrder) {
  constexpr int kJobs = 5;
  for (BufferedOrder order : kBothOrders) {
    // Reaches zero only when all five jobs are running at once, so both the pool size and the
    // limit must be kJobs: with fewer, the opener would wait here for ever.
    std::latch started(kJobs);
    std::vector<std::unique_ptr<std::latch>> gates;
    for (int i = 0; i < kJobs; ++i) gates.push_back(std::make_unique<std::latch>(1));
    std::atomic<int> done[kJobs] = {};
    std::atomic<int> received{0};
    auto pool = ThreadPool::make_fixed("buffered", kJobs);
    int next_job = 0;
    Buffered<int> runner(
        *pool, kJobs,
        [&]() -> std::optional<Buffered<int>::Job> {
          if (next_job == kJobs) return std::nullopt;
          // The index is taken when the job is made, not when it runs, so each job keeps its own
          // gate however the pool schedules it.
          return [&, i = next_job++] {
            started.count_down();
            gates[i]->wait();
            done[i] = 1;
            return i;
          };
        },
        order);
    std::jthread opener([&] {
      started.wait();
      // Unordered trace: gate 4 opens and the opener waits for received == 1, then gate 3 and
      // received == 2, down to gate 0 and 5. Completion order is thereby forced to 4, 3, 2, 1, 0
      // instead of being left to the scheduler.
      for (int i = kJobs - 1; i >= 0; --i) {
        gates[i]->count_down();
        if (order == BufferedOrder::kOrdered) {
          // Job 0, the one the consumer waits for, is let go only after all the others ended.
          EXPECT_TRUE(eventually([&] { return done[i].load() == 1; }));
        } else {
          // Let the consumer take this one before the next can finish.
          EXPECT_TRUE(eventually([&] { return received.load() == kJobs - i; }));
        }
      }
    });
    std::vector<int> got;
    while (auto r = runner.next()) {
      got.push_back(r->value());
      ++received;
    }
    opener.join();
    const std::vector<int> expected = order == BufferedOrder::kOrdered
                                          ? std::vector<int>{0, 1, 2, 3, 4}
                                          : std::vector<int>{4, 3, 2, 1, 0};
    EXPECT_EQ(got, expected);
    pool->shutdown();
  }
}

TEST(BufferedTest, NeverMoreThanLimitAheadOfTheConsumer) {
  constexpr int kJobs = 200;
  constexpr size_t kLimit = 3;
  for (BufferedOrder order : kBothOrders) {
    // More threads than the limit, so the pool size alone would not keep the peak at three.
    auto pool = ThreadPool::make_fixed("buffered", 8);
    std::atomic<int> running{0}, peak{0};
    int launched = 0, consumed = 0, too_far_ahead = 0;
    Buffered<int> runner(
        *pool, kLimit,
        [&]() -> std::optional<Buffered<int>::Job> {
          if (launched == kJobs) return std::nullopt;
          // Counts a launch made while three are already outstanding. Since consumed rises only
          // after next() has returned, a runner that refilled its slot just before returning a
          // result would be counted too: launched 3, consumed 0 gives 3 >= 3.
          if (launched - consumed >= static_cast<int>(kLimit)) ++too_far_ahead;
          const int i = launched++;
          return [&, i] {
            int now = ++running;
            raise_to(peak, now);
            // Gives other jobs a chance to overlap with this one, so that the peak means
            // something.
            std::this_thread::yield();
            --running;
            return i;
          };
        },
        order);
    long sum = 0;
    while (auto r = runner.next()) {
      ++consumed;
      EXPECT_LE(runner.in_flight(), kLimit);
      sum += r->value();
    }
    EXPECT_EQ(consumed, kJobs);
    // 0 + 1 + ... + 199 = 19900 in whatever order the results come, so one check serves both
    // orders.
    EXPECT_EQ(sum, kJobs * (kJobs - 1) / 2);
    EXPECT_EQ(too_far_ahead, 0);
    EXPECT_LE(peak.load(), static_cast<int>(kLimit));
  }
}

TEST(BufferedTest, FailedJobKeepsItsPlace) {
  auto pool = ThreadPool::make_fixed("buffered", 2);
  std::vector<int> inputs = {1, 2, 3};
  auto runner = buffered_map(
      pool.operator*(), 2, inputs,
      [](int v) {
        if (v == 2) throw std::runtime_error("bad input 2");
        return v;
      },
      BufferedOrder::kOrdered);
  // Declarators in one declaration are initialised left to right, so a, b and c are the first,
  // second and third results.
  auto a = runner.next(), b = runner.next(), c = runner.next();
  EXPECT_EQ(a->value(), 1);
  // The exception is carried as this result's error instead of leaving next(), and the job after
  // it still delivers.
  EXPECT_EQ(b->error().message(), "bad input 2");
  EXPECT_EQ(c->value(), 3);
  EXPECT_FALSE(runner.next().has_value());
}

TEST(BufferedTest, EarlyDropStopsLaunchingAndWaitsForRunning) {
  constexpr size_t kLimit = 4;
  for (BufferedOrder order : kBothOrders) {
    // Two threads for up to four launched jobs, so some may still be queued when the runner is
    // dropped.
    auto pool = ThreadPool::make_fixed("buffered", 2);
    std::atomic<int> started{0}, finished{0};
    int launched = 0;
    {
      Buffered<int> runner(
          *pool, kLimit,
          [&]() -> std::optional<Buffered<int>::Job> {
            const int i = launched++;
            return [&, i] {
              ++started;
              std::this_thread::yield();
              ++finished;
              return i;
            };
          },
          order);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(runner.next().has_value());
    }
    // Three handed out plus at most `kLimit` launched ahead; the endless source was not drained.
    EXPECT_LE(launched, 3 + static_cast<int>(kLimit));
    // Holds only if the destructor waited for the jobs that had begun; a job that never began
    // counts on neither side.
    EXPECT_EQ(started.load(), finished.load());
  }
}

TEST(BufferedTest, MapOverMoveOnlyInputs) {
  auto pool = ThreadPool::make_fixed("buffered", 3);
  std::vector<std::unique_ptr<int>> inputs;
  for (int i = 0; i < 10; ++i) inputs.push_back(std::make_unique<int>(i));
  // The function takes its pointer by value, so each element has to be moved out of the vector; a
  // copy would not compile.
  auto runner = buffered_map(
      *pool, 3, std::move(inputs), [](std::unique_ptr<int> p) { return *p * 2; },
      BufferedOrder::kOrdered);
  std::vector<int> got;
  while (auto r = runner.next()) got.push_back(r->value());
  EXPECT_EQ(got, (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18}));
}

TEST(BufferedTest, EmptySource) {
  auto pool = ThreadPool::make_fixed("buffered", 1);
  for (BufferedOrder order : kBothOrders) {
    Buffered<int> runner(
        *pool, 2, [] { return std::optional<Buffered<int>::Job>(); }, order);
    EXPECT_FALSE(runner.next().has_value());
    // The end is repeatable: asking again after it neither blocks nor yields a value.
    EXPECT_FALSE(runner.next().has_value());
  }
}

}  // namespace
}  // namespace runtime
