#include "platform/runtime/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/runtime/test_support.h"
#include "platform/runtime/thread_pool.h"

namespace runtime {
namespace {

using testing::eventually;
using testing::raise_to;

using std::chrono::milliseconds;

TEST(SemaphoreTest, PermitsOutliveTheAcquiringCallAndTheSemaphore) {
  std::optional<SemaphorePermit> kept;
  {
    Semaphore sem(2);
    SemaphorePermit p = sem.acquire();
    EXPECT_EQ(sem.available_permits(), 1u);
    kept.emplace(std::move(p));  // moved out: nothing released
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_EQ(kept->count(), 1u);
    std::vector<SemaphorePermit> stored;
    stored.push_back(*sem.try_acquire());
    EXPECT_FALSE(sem.try_acquire().has_value());
    stored.clear();
    EXPECT_EQ(sem.available_permits(), 1u);
  }
  kept.reset();  // the semaphore object is gone; its state lives on in the permit
}

TEST(SemaphoreTest, ReleaseForgetMergeAndAddPermits) {
  Semaphore sem(4);
  SemaphorePermit a = sem.acquire_many(2);
  SemaphorePermit b = sem.acquire();
  a.merge(std::move(b));
  EXPECT_EQ(a.count(), 3u);
  EXPECT_EQ(b.count(), 0u);
  a.release();
  EXPECT_EQ(sem.available_permits(), 4u);
  sem.acquire_many(3).forget();
  EXPECT_EQ(sem.available_permits(), 1u);
  sem.add_permits(2);
  EXPECT_EQ(sem.available_permits(), 3u);
  EXPECT_FALSE(sem.acquire_for(4, milliseconds(1)).has_value());
  EXPECT_EQ(sem.acquire_for(3, milliseconds(1))->count(), 3u);
}

TEST(SemaphoreTest, LargeWaiterIsNotOvertakenBySmallOnes) {
  Semaphore sem(2);
  std::optional<SemaphorePermit> held = sem.acquire();
  std::atomic<bool> big_done{false};
  std::jthread big([&] {
    SemaphorePermit p = sem.acquire_many(2);
    big_done = true;
  });
  // Once the big waiter queues, a free permit is not handed to a newcomer.
  EXPECT_TRUE(eventually([&] { return !sem.try_acquire().has_value(); }));
  EXPECT_FALSE(sem.try_acquire().has_value());
  EXPECT_FALSE(big_done.load());
  held.reset();
  big.join();
  EXPECT_TRUE(big_done.load());
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(SemaphoreTest, BoundsConcurrency) {
  auto pool = ThreadPool::make_blocking("sem", 16);
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<Future<void>> tasks;
  for (int i = 0; i < 64; ++i) {
    SemaphorePermit permit = sem.acquire();  // taken here, released by the task
    tasks.push_back(pool->submit([&, p = std::move(permit)] {
      int now = ++inside;
      raise_to(peak, now);
      std::this_thread::yield();
      --inside;
    }));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.get().has_value());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(WakeSignalTest, NotifyBeforeWaitIsStoredOnce) {
  WakeSignal wake;
  wake.notify_one();
  wake.notify_one();  // still one stored wake-up
  EXPECT_TRUE(wake.wait_for(milliseconds(0)));
  EXPECT_FALSE(wake.wait_for(milliseconds(1)));
}

TEST(WakeSignalTest, NotifyOneWakesAWaiter) {
  WakeSignal wake;
  std::jthread waiter([&] { wake.wait(); });
  wake.notify_one();  // wakes the waiter, or is stored for it
  waiter.join();
  EXPECT_FALSE(wake.wait_for(milliseconds(1)));  // the wake-up was consumed exactly once
}

TEST(WakeSignalTest, NotifyWaitersWakesAllAndStoresNothing) {
  WakeSignal wake;
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      wake.wait();
      ++woken;
    });
  // notify_waiters only reaches threads already waiting; repeat until all three are out.
  EXPECT_TRUE(eventually([&] {
    wake.notify_waiters();
    return woken.load() == 3;
  }));
  waiters.clear();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_FALSE(wake.wait_for(milliseconds(1)));
}

}  // namespace
}  // namespace runtime
