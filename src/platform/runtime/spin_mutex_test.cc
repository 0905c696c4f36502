#include "platform/runtime/spin_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/time.h"

namespace runtime {
namespace {

TEST(SpinMutexTest, ExcludesUnderHeavyContention) {
  SpinMutex mu;
  long counter = 0;  // deliberately not atomic: the mutex alone must keep every increment
  constexpr int kThreads = 8, kEach = 50'000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          std::lock_guard lock(mu);
          ++counter;
        }
      });
    }
  }
  EXPECT_EQ(counter, long{kThreads} * kEach);
}

TEST(SpinMutexTest, SleepingWaitersAreWokenOneAfterAnother) {
  SpinMutex mu;
  std::atomic<int> entered{0};
  mu.lock();
  std::vector<std::jthread> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      std::lock_guard lock(mu);
      entered.fetch_add(1);
    });
  }
  // Long enough for the waiters to give up spinning and sleep on the lock.
  sleep(std::chrono::milliseconds(20));
  EXPECT_EQ(entered.load(), 0);
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  waiters.clear();  // joins: each unlock must wake the next sleeper
  EXPECT_EQ(entered.load(), 4);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace runtime
