// Many threads on each primitive at once: the counts must add up, nothing may hang, and the
// sanitizer build checks for leaks and races.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime/buffered.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/mpmc_queue.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/test_support.h"
#include "platform/runtime/watch.h"

namespace runtime {
namespace {

constexpr int kProducers = 8;
constexpr int kConsumers = 4;
constexpr int kPerProducer = 5000;
constexpr int kSends = 20000;
constexpr long kExpectedSum = long{kProducers} * kPerProducer * (kPerProducer - 1) / 2;

TEST(StressTest, UnboundedChannelManyProducersManyConsumers) {
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&rx = rx, &sum, &count] {
        while (auto v = rx.recv()) {
          sum += **v;
          ++count;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([sender = tx] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(sender.send(std::make_unique<int>(i)));
      });
    }
    tx = {};  // consumers stop once every producer's copy is gone and the queue is empty
  }
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  EXPECT_EQ(sum.load(), kExpectedSum);
}

TEST(StressTest, MpmcQueueManyProducersManyConsumers) {
  MpmcQueue<std::unique_ptr<int>> queue(64);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::atomic<int> producers_left{kProducers};
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&] {
        for (;;) {
          if (auto v = queue.try_pop()) {
            sum += **v;
            ++count;
          } else if (producers_left.load() == 0 && queue.size_approx() == 0) {
            if (auto last = queue.try_pop()) {  // one pushed between the two checks
              sum += **last;
              ++count;
              continue;
            }
            return;
          } else {
            std::this_thread::yield();
          }
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) {
          auto item = std::make_unique<int>(i);
          while (!queue.try_push(std::move(item))) std::this_thread::yield();
        }
        --producers_left;
      });
    }
  }
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  EXPECT_EQ(sum.load(), kExpectedSum);
}

TEST(StressTest, EveryIdleThreadOfAFixedPoolCanBeWoken) {
  constexpr int kThreads = 4;
  auto pool = ThreadPool::make_fixed("stress", kThreads);
  for (int round = 0; round < 300; ++round) {
    // A burst of short tasks: busy threads take work that wake-ups were sent for.
    std::vector<Future<int>> burst;
    for (int i = 0; i < 16; ++i) burst.push_back(pool->submit([i] { return i; }));
    for (auto& f : burst) ASSERT_TRUE(f.get().has_value());
    // Then every thread is needed at once; a lost wake-up leaves this waiting forever.
    std::latch all(kThreads);
    std::vector<Future<void>> together;
    for (int i = 0; i < kThreads; ++i)
      together.push_back(pool->submit([&all] { all.arrive_and_wait(); }));
    for (auto& f : together) ASSERT_TRUE(f.get().has_value());
  }
}

// Busy-waits, so that a push lands at a chosen moment of a worker's way from polling to sleep.
void busy_wait(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Each round's tasks are the last ones for a while, pushed by many threads at once: some rounds
// into a pool whose threads are all asleep, the others at a spread of moments while its threads
// poll and go to sleep. A task queued with no thread woken for it stays unrun, and the bounded
// wait reports that instead of hanging.
TEST(StressTest, WorkQueuedAsThreadsGoToSleepIsNeverStranded) {
  const std::pair<const char*, std::function<std::unique_ptr<ThreadPool>()>> pools[] = {
      {"one fixed thread", [] { return ThreadPool::make_fixed("stress", 1); }},
      {"four fixed threads", [] { return ThreadPool::make_fixed("stress", 4); }},
      {"blocking, retiring after 1 ms",
       [] { return ThreadPool::make_blocking("stress", 3, std::chrono::milliseconds(1)); }},
  };
  constexpr int kPushers = 6;
  constexpr int kRounds = 300;
  for (const auto& [name, make] : pools) {
    SCOPED_TRACE(name);
    auto pool = make();
    std::atomic<int> ran{0};
    std::atomic<bool> stranded{false};
    std::atomic<bool> never_idle{false};
    std::barrier sync(kPushers);
    {
      std::vector<std::jthread> pushers;
      for (int p = 0; p < kPushers; ++p) {
        pushers.emplace_back([&, p] {
          for (int round = 0; round < kRounds; ++round) {
            if (p == 0 && round % 4 == 0 &&
                !testing::eventually([&] { return pool->idle_count() == pool->thread_count(); })) {
              never_idle = true;
            }
            sync.arrive_and_wait();
            busy_wait(std::chrono::microseconds((round * 7 + p * 3) % 24));
            Future<void> done = pool->submit([&ran] { ++ran; });
            if (!stranded && !done.wait_for(std::chrono::seconds(30))) stranded = true;
            sync.arrive_and_wait();  // nothing more is pushed until every task of the round ran
          }
        });
      }
    }
    EXPECT_FALSE(stranded) << "a queued task waited 30 s with no thread woken for it";
    EXPECT_FALSE(never_idle) << "the pool's threads never all went to sleep";
    pool->shutdown();
    EXPECT_EQ(ran.load(), kPushers * kRounds);
  }
}

TEST(StressTest, TaskSetsJoinedPartlyThenDropped) {
  auto pool = ThreadPool::make_blocking("stress", 16);
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0}, joined{0}, cancelled{0};
  {
    std::vector<std::jthread> owners;
    for (int t = 0; t < 6; ++t) {
      owners.emplace_back([&, token] {
        for (int round = 0; round < 20; ++round) {
          TaskSet<int> set(*pool);
          for (int i = 0; i < 50; ++i) {
            set.spawn([&ran, token, i] {
              ++ran;
              return i;
            });
          }
          for (int i = 0; i < 25; ++i) {
            auto r = set.join_next();
            ASSERT_TRUE(r.has_value());
            if (r->has_value()) {
              ++joined;
            } else {
              ++cancelled;
            }
          }
          if (round % 2 == 0) set.abort_all();
        }  // dropped with up to 25 outcomes uncollected
      });
    }
  }
  pool->shutdown();
  EXPECT_EQ(token.use_count(), 1);  // every task body was released
  EXPECT_EQ(joined.load() + cancelled.load(), 6 * 20 * 25);
  EXPECT_EQ(cancelled.load(), 0);  // nothing was aborted before its outcome was joined
  EXPECT_GE(ran.load(), joined.load());
}

TEST(StressTest, BufferedRunnersSharingOnePool) {
  auto pool = ThreadPool::make_fixed("stress", 6);
  std::atomic<long> total{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 8; ++c) {
      consumers.emplace_back([&, c] {
        const BufferedOrder order = c % 2 ? BufferedOrder::kOrdered : BufferedOrder::kUnordered;
        std::vector<int> inputs(300);
        for (int i = 0; i < 300; ++i) inputs[i] = i;
        auto runner = buffered_map(
            *pool, 1 + c % 5, inputs, [](int v) { return v; }, order);
        const int take = c < 4 ? 300 : 40;  // half of them drop their runner early
        int expected = 0;
        for (int i = 0; i < take; ++i) {
          auto r = runner.next();
          ASSERT_TRUE(r.has_value());
          if (order == BufferedOrder::kOrdered) {
            EXPECT_EQ(r->value(), expected++);
          }
          total += r->value();
        }
        if (take == 300) {
          EXPECT_FALSE(runner.next().has_value());
        }
      });
    }
  }
  // The four full runs each sum 0..299.
  EXPECT_GE(total.load(), 4L * 299 * 300 / 2);
}

TEST(StressTest, AbortOnDropRacingWithWorkers) {
  auto pool = ThreadPool::make_fixed("stress", 4);
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    std::vector<std::jthread> spawners;
    for (int t = 0; t < 4; ++t) {
      spawners.emplace_back([&, token] {
        for (int i = 0; i < 2000; ++i) {
          auto handle = pool->spawn_abort_on_drop([&ran, token] { ++ran; });
          if (i % 3 == 0) {
            EXPECT_TRUE(handle.join().has_value());  // joined before any abort
          }
        }
      });
    }
  }
  pool->shutdown();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_LE(ran.load(), 8000);
}

TEST(StressTest, WatchReceiversFollowAFastSender) {
  auto [tx, rx] = watch_channel<int>(0);
  {
    std::vector<std::jthread> receivers;
    for (int r = 0; r < kConsumers; ++r) {
      receivers.emplace_back([copy = rx]() mutable {
        int last = 0;
        uint64_t last_version = 0;
        while (copy.wait_for_change().has_value()) {
          const int v = copy.borrow();
          EXPECT_GE(v, last);  // values only move forward
          EXPECT_GT(copy.seen_version(), last_version);
          last = v;
          last_version = copy.seen_version();
        }
        EXPECT_EQ(copy.borrow(), kSends);  // the final value is never missed
      });
    }
    std::jthread sender([s = std::move(tx)] {
      for (int i = 1; i <= kSends; ++i) s.send(i);
    });
  }
}

TEST(StressTest, SemaphoreAcquireManyUnderContention) {
  Semaphore sem(8);
  std::atomic<int> held{0};
  std::atomic<bool> over{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          const size_t n = 1 + (t + i) % 8;
          SemaphorePermit p = sem.acquire_many(n);
          if (held.fetch_add(static_cast<int>(n)) + static_cast<int>(n) > 8) over = true;
          held.fetch_sub(static_cast<int>(n));
        }
      });
    }
  }
  EXPECT_FALSE(over.load());
  EXPECT_EQ(sem.available_permits(), 8u);
}

}  // namespace
}  // namespace runtime
