/*
 * Checks that shared work runs once and that its value or failure reaches each waiter, whichever
 * thread ends up running it. Promises used as gates hold the work or the pool's only thread at a
 * chosen point, so the order of events under test does not hang on timing. A run counter shows
 * that the pool task and the waiters did not both execute the work.
 */
#include "torvo/core/shared_prerequisite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace torvo {
namespace {

// Repeats the message built in get(), so the two have to change together.
constexpr const char* kEarlyGet =
    "SharedPrerequisite cached value accessed without call to wait_ready";

TEST(SharedPrerequisiteTest, FinishedWorkIsReadByEveryWaiterAndRanOnce) {
  auto pool = runtime::ThreadPool::make_fixed("prereq", 2);
  std::atomic<int> runs{0};
  auto done = SharedPrerequisite<std::vector<int>>::spawn(*pool, [&]() -> Result<std::vector<int>> {
    ++runs;
    return std::vector<int>{1, 2, 3};
  });
  ASSERT_TRUE(done.wait_ready());
  auto copy = done;  // another handle on the same state
  ASSERT_TRUE(copy.wait_ready());
  auto first = done.get();
  auto second = copy.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(*first, *second);
  first->push_back(4);  // a copy: the stored value stays as it was
  EXPECT_EQ(done.get()->size(), 3u);
  // Whoever claims the work first leaves it empty for the others, so the pool thread and the
  // waiter cannot both run it.
  EXPECT_EQ(runs.load(), 1);
}

TEST(SharedPrerequisiteTest, WaitersThatCameBeforeTheEndAreAllWoken) {
  auto pool = runtime::ThreadPool::make_fixed("prereq", 1);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> runs{0};
  auto pending = SharedPrerequisite<int>::spawn(*pool, [&, opened]() -> Result<int> {
    opened.wait();
    ++runs;
    return 42;
  });
  // Asked too early, the value is not there: the caller's fault, reported and not waited on.
  auto early = pending.get();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_NE(early.error().to_string().find(kEarlyGet), std::string::npos);

  // The latch shows that the three threads have started, not that they already sleep. One of them
  // may even claim the work and block on the gate itself, which is why this thread has to open it.
  std::latch waiting(3);
  std::vector<int> seen(3, 0);
  {
    // The threads join when this scope ends, so the gate must open inside it, and seen is read
    // only after the last write. Each thread writes its own element.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&, i, handle = pending] {
        waiting.count_down();
        auto ready = handle.wait_ready();
        if (ready) seen[i] = handle.get().value_or(-1);
      });
    }
    waiting.wait();
    gate.set_value();
  }
  EXPECT_EQ(seen, (std::vector<int>{42, 42, 42}));
  EXPECT_EQ(runs.load(), 1);
}

TEST(SharedPrerequisiteTest, FailureReachesEveryWaiterAsTheSameText) {
  auto pool = runtime::ThreadPool::make_fixed("prereq", 1);
  const TorvoError cause = TorvoError::io("disk unplugged");
  auto failing =
      SharedPrerequisite<int>::spawn(*pool, [cause]() -> Result<int> { return fail(cause); });
  auto a = failing.wait_ready();
  auto b = failing.wait_ready();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().kind(), TorvoErrorKind::kPrerequisiteFailed);
  // The message is the full text of the cause, including its kind, so the prefix added by the
  // outer error comes on top of it.
  EXPECT_EQ(a.error().message(), cause.to_string());
  // rfind with position 0 matches only at the start, so more text may follow the prefix.
  EXPECT_EQ(
      a.error().to_string().rfind("A prerequisite task failed: TorvoError(IO): disk unplugged", 0),
      0u)
      << a.error().to_string();
  EXPECT_EQ(a.error().message(), b.error().message());
  auto value = failing.get();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_NE(value.error().to_string().find(std::string(kEarlyGet) + ": " + cause.to_string()),
            std::string::npos);
}

TEST(SharedPrerequisiteTest, WorkRunsOnWhenEveryHandleIsGone) {
  auto pool = runtime::ThreadPool::make_fixed("prereq", 1);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> finished;
  auto sentinel = std::make_shared<int>(7);
  std::weak_ptr<int> watch = sentinel;
  {
    auto dropped = SharedPrerequisite<int>::spawn(
        *pool, [opened, &finished, sentinel = std::move(sentinel)]() -> Result<int> {
          opened.wait();
          finished.set_value();
          return *sentinel;
        });
  }
  gate.set_value();
  // The promise is fulfilled from inside the work, while the closure is still alive, so the
  // sentinel is checked only after the shutdown.
  finished.get_future().wait();
  pool->shutdown();  // runs nothing more; the finished task has released what it held
  EXPECT_TRUE(watch.expired());
}

TEST(SharedPrerequisiteTest, WorkThatNeverRunsFailsItsWaiters) {
  auto pool = runtime::ThreadPool::make_fixed("prereq", 1);
  pool->shutdown();
  auto never = SharedPrerequisite<int>::spawn(*pool, []() -> Result<int> { return 1; });
  // Dropping the queued task destroys its guard, which claims the work and stores a failure. The
  // waiter then finds that outcome instead of running the work itself.
  auto ready = never.wait_ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().kind(), TorvoErrorKind::kPrerequisiteFailed);
}

TEST(SharedPrerequisiteTest, AWaiterRunsWorkThePoolHasNotTaken) {
  // The pool's only thread is busy until the waiter is done: waiting from a thread the work
  // needs must not hang.
  auto pool = runtime::ThreadPool::make_fixed("prereq", 1);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  pool->spawn_detached([opened] { opened.wait(); });
  std::atomic<int> runs{0};
  auto queued = SharedPrerequisite<int>::spawn(*pool, [&]() -> Result<int> {
    ++runs;
    return 5;
  });
  ASSERT_TRUE(queued.wait_ready());
  EXPECT_EQ(queued.get().value_or(-1), 5);
  // The gate must open before the shutdown so that the busy thread can end. Whether the queued
  // task then runs or is dropped, it finds the work already claimed and the count stays 1.
  gate.set_value();
  pool->shutdown();
  EXPECT_EQ(runs.load(), 1);
}

TEST(SharedPrerequisiteTest, OnTheCpuPoolEveryConsumerSeesTheOneResult) {
  std::atomic<int> runs{0};
  auto ready = SharedPrerequisite<int>::spawn([&]() -> Result<int> {
    ++runs;
    // The sleep makes it likely that waiters arrive while the work is still running; the expected
    // results do not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 42;
  });
  std::atomic<int> seen{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&, handle = ready] {
        if (handle.wait_ready() && handle.get().value_or(-1) == 42) ++seen;
      });
    }
  }
  EXPECT_EQ(seen.load(), 4);
  ASSERT_TRUE(ready.wait_ready());  // one arriving after the result
  EXPECT_EQ(ready.get().value_or(-1), 42);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace torvo
