#include "platform/runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/sanitizers.h"
#include "platform/runtime/test_support.h"

namespace runtime {
namespace {

using testing::eventually;
using testing::raise_to;

using std::chrono::milliseconds;

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(ThreadPoolTest, ThreadsCarryThePoolName) {
  const struct {
    const char* name;
    const char* seen;
  } cases[] = {{"torvo-cpu", "torvo-cpu"}, {"a-very-long-pool-name", "a-very-long-poo"}};
  for (const auto& c : cases) {
    auto pool = ThreadPool::make_fixed(c.name, 2);
    EXPECT_EQ(pool->submit(current_thread_name).get().value(), c.seen);
  }
}

TEST(ThreadPoolTest, FixedPoolStartsAllThreads) {
  auto pool = ThreadPool::make_fixed("fixed", 3);
  EXPECT_EQ(pool->thread_count(), 3u);
  EXPECT_EQ(ThreadPool::make_fixed("zero", 0)->thread_count(), 1u);
}

TEST(ThreadPoolTest, BlockingPoolGrowsToItsBoundAndNoFurther) {
  constexpr size_t kMax = 4;
  auto pool = ThreadPool::make_blocking("grow", kMax);
  EXPECT_EQ(pool->thread_count(), 0u);
  std::atomic<int> running{0}, peak{0};
  std::latch all_max_running(kMax);
  std::latch release(1);
  std::vector<Future<void>> futures;
  for (int i = 0; i < 16; ++i) {
    futures.push_back(pool->submit([&] {
      int now = ++running;
      raise_to(peak, now);
      if (now <= static_cast<int>(kMax)) all_max_running.count_down();
      release.wait();
      --running;
    }));
  }
  all_max_running.wait();  // four tasks really ran side by side
  EXPECT_EQ(pool->thread_count(), kMax);
  release.count_down();
  for (auto& f : futures) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(peak.load(), static_cast<int>(kMax));
}

TEST(ThreadPoolTest, IdleBlockingThreadsRetire) {
  auto pool = ThreadPool::make_blocking("retire", 8, milliseconds(5));
  std::latch both(2);
  auto a = pool->submit([&] { both.arrive_and_wait(); });
  auto b = pool->submit([&] { both.arrive_and_wait(); });
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  EXPECT_TRUE(eventually([&] { return pool->thread_count() == 0; }));
  // And it grows again afterwards.
  EXPECT_EQ(pool->submit([] { return 1; }).get().value(), 1);
}

// A thread the system refuses (here: no address space left for its stack) fails the submit that
// needed it, leaves nothing queued that could run later, and the pool works again once threads
// can start. It runs in a fresh process of this binary: its address-space limit cannot disturb
// other tests, and no stack of an earlier thread is cached there for the new thread to reuse.
#if !KEV_ADDRESS_SANITIZER
int refused_thread_child() {
  alarm(30);  // a hang fails the test instead of stalling it
  auto pool = ThreadPool::make_blocking("refused", 4);
  std::atomic<int> ran{0};
  if (!testing::limit_address_space(1 << 20)) return 10;
  bool refused = false;
  try {
    auto f = pool->submit([&] {
      ++ran;
      return 1;
    });
    (void)f;
  } catch (const std::system_error&) {
    refused = true;
  }
  testing::unlimit_address_space();
  if (!refused) return 11;
  if (pool->queued_count() != 0 || pool->thread_count() != 0) return 12;
  auto again = pool->submit([&] {
    ++ran;
    return 42;
  });
  auto value = again.get();
  if (!value || *value != 42 || ran != 1) return 13;
  pool.reset();  // joins: no handle of a thread that never started is left to wait for
  return 0;
}
#endif

TEST(ThreadPoolTest, ARefusedThreadFailsTheSubmitAndLeavesThePoolUsable) {
#if KEV_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer reserves more address space than any limit leaves";
#else
  if (std::getenv("RUNTIME_REFUSED_THREAD_CHILD")) std::_Exit(refused_thread_child());
  EXPECT_EQ(testing::rerun_in_child(
                "RUNTIME_REFUSED_THREAD_CHILD",
                "ThreadPoolTest.ARefusedThreadFailsTheSubmitAndLeavesThePoolUsable"),
            0);
#endif
}

TEST(ThreadPoolTest, ThrowingTaskIsReportedAndThreadSurvives) {
  auto pool = ThreadPool::make_fixed("panics", 1);
  auto thrown = pool->submit([]() -> int { throw std::runtime_error("disk on fire"); });
  JoinResult<int> r = thrown.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_panic());
  EXPECT_EQ(r.error().message(), "disk on fire");
  auto odd = pool->spawn([] { throw 42; });
  EXPECT_EQ(odd.join().error().message(), "unknown exception");
  EXPECT_EQ(pool->submit([] { return 5; }).get().value(), 5);
  EXPECT_EQ(pool->thread_count(), 1u);
}

// A one-thread pool whose thread is held until release() so queued work stays unstarted.
struct BlockedPool {
  std::unique_ptr<ThreadPool> pool = ThreadPool::make_fixed("blocked", 1);
  std::latch started{1};
  std::latch gate{1};
  Future<void> blocker = pool->submit([this] {
    started.count_down();
    gate.wait();
  });
  bool released = false;
  BlockedPool() { started.wait(); }
  ~BlockedPool() {
    release();
    pool->shutdown();  // before the latches go
  }
  void release() {
    if (!std::exchange(released, true)) gate.count_down();
  }
};

TEST(ThreadPoolTest, AbortOnDropCancelsTaskNotYetStarted) {
  BlockedPool blocked;
  std::atomic<bool> ran{false};
  auto captured = std::make_shared<int>(0);
  {
    auto handle = blocked.pool->spawn_abort_on_drop([&ran, captured] { ran = true; });
  }
  EXPECT_EQ(captured.use_count(), 1);  // cancelling released the body at once
  blocked.release();
  EXPECT_TRUE(blocked.pool->submit([] {}).get().has_value());  // queue drained past it
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPoolTest, AbortOnDropLetsRunningTaskFinish) {
  auto pool = ThreadPool::make_fixed("running", 1);
  std::latch started(1), gate(1);
  std::atomic<bool> finished{false};
  {
    auto handle = pool->spawn_abort_on_drop([&] {
      started.count_down();
      gate.wait();
      finished = true;
    });
    started.wait();
  }
  gate.count_down();
  pool->shutdown();
  EXPECT_TRUE(finished.load());
}

TEST(ThreadPoolTest, AbortedJoinHandleReportsCancelled) {
  BlockedPool blocked;
  auto handle = blocked.pool->spawn([] { return 1; });
  EXPECT_TRUE(handle.abort());
  EXPECT_FALSE(handle.abort());
  JoinResult<int> r = handle.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  blocked.release();
}

TEST(ThreadPoolTest, DroppedJoinHandleDetaches) {
  std::latch done(2);
  auto pool = ThreadPool::make_fixed("detach", 2);
  {
    auto handle = pool->spawn([&] { done.count_down(); });
  }
  pool->spawn_detached([&] {
    done.count_down();
    throw std::runtime_error("ignored");
  });
  done.wait();
}

TEST(ThreadPoolTest, ShutdownRunsQueuedWorkButShutdownNowCancelsIt) {
  for (bool now : {false, true}) {
    BlockedPool blocked;
    std::atomic<int> ran{0};
    std::vector<Future<void>> queued;
    for (int i = 0; i < 5; ++i) queued.push_back(blocked.pool->submit([&] { ++ran; }));
    std::jthread stopper([&] { now ? blocked.pool->shutdown_now() : blocked.pool->shutdown(); });
    if (now) {
      for (auto& f : queued) EXPECT_TRUE(f.get().error().is_cancelled());  // before release
    }
    blocked.release();
    stopper.join();
    EXPECT_EQ(ran.load(), now ? 0 : 5);
    if (!now) {
      for (auto& f : queued) EXPECT_TRUE(f.get().has_value());
    }
    // Work offered after shutdown is cancelled, not lost in a queue nobody serves.
    EXPECT_TRUE(blocked.pool->submit([] {}).get().error().is_cancelled());
    EXPECT_EQ(blocked.pool->thread_count(), 0u);
  }
}

TEST(ThreadPoolTest, CurrentPoolIsKnownOnItsThreads) {
  auto pool = ThreadPool::make_fixed("current", 1);
  EXPECT_EQ(ThreadPool::current(), nullptr);
  EXPECT_FALSE(pool->is_worker_thread());
  EXPECT_EQ(pool->submit([] { return ThreadPool::current(); }).get().value(), pool.get());
  EXPECT_TRUE(pool->submit([&] { return pool->is_worker_thread(); }).get().value());
}

TEST(ThreadPoolTest, TaskCanSpawnOnItsOwnPool) {
  auto pool = ThreadPool::make_blocking("nested", 4);
  auto outer = pool->submit([&] { return pool->submit([] { return 2; }).get().value() * 3; });
  EXPECT_EQ(outer.get().value(), 6);
}

TEST(ThreadPoolTest, SpawnOrRunUsesAFreeWorker) {
  auto pool = ThreadPool::make_blocking("free", 2);
  std::latch done{1};
  std::atomic<bool> on_worker{false};
  const bool here = pool->spawn_or_run(
      [&] {
        on_worker = pool->is_worker_thread();
        done.count_down();
      },
      [](JoinError) { ADD_FAILURE(); });
  done.wait();
  EXPECT_FALSE(here);
  EXPECT_TRUE(on_worker.load());
}

TEST(ThreadPoolTest, SpawnOrRunRunsHereWhenNoWorkerIsFree) {
  BlockedPool blocked;  // its one thread is busy and it may not grow
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  EXPECT_TRUE(blocked.pool->spawn_or_run([&] { ran_on = std::this_thread::get_id(); },
                                         [](JoinError) { ADD_FAILURE(); }));
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(blocked.pool->queued_count(), 0u);
}

TEST(ThreadPoolTest, SpawnOrRunOnAStoppedPoolCancels) {
  auto pool = ThreadPool::make_fixed("stopped", 1);
  pool->shutdown();
  bool ran = false;
  std::optional<JoinError> error;
  EXPECT_FALSE(pool->spawn_or_run([&] { ran = true; }, [&](JoinError e) { error = std::move(e); }));
  EXPECT_FALSE(ran);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->is_cancelled());
}

TEST(ThreadPoolTest, SpawnOrRunInsideAnInlineRunQueuesInstead) {
  // A chain of work that keeps handing on more work must not recurse on the caller's stack.
  BlockedPool blocked;
  std::atomic<int> depth{0}, deepest{0}, ran{0};
  std::function<void(int)> step = [&](int remaining) {
    raise_to(deepest, ++depth);
    ++ran;
    if (remaining > 0) {
      blocked.pool->spawn_or_run([&, remaining] { step(remaining - 1); },
                                 [](JoinError) { ADD_FAILURE(); });
    }
    --depth;
  };
  EXPECT_TRUE(blocked.pool->spawn_or_run([&] { step(3); }, [](JoinError) { ADD_FAILURE(); }));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(blocked.pool->queued_count(), 1u);
  blocked.release();
  EXPECT_TRUE(eventually([&] { return ran.load() == 4; }));
  // The worker may run one step inline below its own (the pool is saturated by itself), but
  // never a third.
  EXPECT_LE(deepest.load(), 2);
}

TEST(ThreadPoolTest, SpawnOrRunReportsThrowsAndCancellation) {
  for (bool inline_run : {false, true}) {
    BlockedPool blocked;
    auto pool = inline_run ? nullptr : ThreadPool::make_fixed("throws", 1);
    ThreadPool& target = inline_run ? *blocked.pool : *pool;
    std::latch reported{1};
    std::optional<JoinError> error;
    target.spawn_or_run([]() -> void { throw std::runtime_error("boom"); },
                        [&](JoinError e) {
                          error = std::move(e);
                          reported.count_down();
                        });
    reported.wait();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is_panic());
    EXPECT_EQ(error->message(), "boom");
  }
  // Work queued from an inline run and then cancelled by shutdown_now still hears about it.
  BlockedPool blocked;
  std::optional<JoinError> cancelled;
  bool ran = false;
  blocked.pool->spawn_or_run(
      [&] {
        blocked.pool->spawn_or_run([&] { ran = true; },
                                   [&](JoinError e) { cancelled = std::move(e); });
      },
      [](JoinError) { ADD_FAILURE(); });
  std::jthread stopper([&] { blocked.pool->shutdown_now(); });
  EXPECT_TRUE(eventually([&] { return blocked.pool->queued_count() == 0; }));
  blocked.release();
  stopper.join();
  EXPECT_FALSE(ran);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_cancelled());
}

// On-demand pools: no thread before work needs one, then never more than the bound, and each
// kept once started.
TEST(ThreadPoolTest, OnDemandPoolStartsThreadsOnlyAsWorkNeedsThem) {
  constexpr size_t kMax = 4;
  auto pool = ThreadPool::make_on_demand("on-demand", kMax);
  EXPECT_EQ(pool->thread_count(), 0u);
  EXPECT_EQ(pool->started_thread_count(), 0u);
  EXPECT_EQ(pool->free_count(), kMax);
  // One task needs one thread, however many are allowed.
  EXPECT_EQ(pool->submit([] { return 7; }).get().value(), 7);
  EXPECT_EQ(pool->started_thread_count(), 1u);
  // Tasks that can only finish side by side make it grow to its bound.
  std::latch all(kMax);
  std::vector<Future<void>> together;
  for (size_t i = 0; i < kMax; ++i) together.push_back(pool->submit([&] { all.arrive_and_wait(); }));
  for (auto& f : together) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(pool->thread_count(), kMax);
  // And no further, keeping the threads it has.
  std::atomic<int> running{0}, peak{0};
  std::vector<Future<void>> futures;
  for (int i = 0; i < 64; ++i) {
    futures.push_back(pool->submit([&] {
      raise_to(peak, ++running);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --running;
    }));
  }
  for (auto& f : futures) EXPECT_TRUE(f.get().has_value());
  EXPECT_LE(peak.load(), static_cast<int>(kMax));
  EXPECT_EQ(pool->started_thread_count(), kMax);
  EXPECT_EQ(pool->thread_count(), kMax);
  EXPECT_TRUE(eventually([&] { return pool->free_count() == kMax; }));
}

// A burst queued faster than threads start: every task runs, and tasks that need every thread at
// once get them all, whichever pool thread or caller starts them.
TEST(ThreadPoolTest, BurstsQueuedWhileThreadsStartAllRun) {
  for (size_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    for (int round = 0; round < 20; ++round) {
      auto pool = ThreadPool::make_on_demand("burst", threads);
      std::atomic<int> ran{0};
      std::vector<Future<void>> futures;
      for (int i = 0; i < 500; ++i) futures.push_back(pool->submit([&ran] { ++ran; }));
      std::latch all(static_cast<std::ptrdiff_t>(threads));
      for (size_t i = 0; i < threads; ++i) {
        futures.push_back(pool->submit([&all] { all.arrive_and_wait(); }));
      }
      for (auto& f : futures) ASSERT_TRUE(f.wait_for(std::chrono::seconds(60)));
      EXPECT_EQ(ran.load(), 500);
      EXPECT_EQ(pool->started_thread_count(), threads);
    }
  }
}

// A task that waits for another task of the same pool gets it run while the pool is below its
// bound: here a chain as deep as the pool, each link waiting for the next, and parallel loops
// nested in tasks of the pool.
TEST(ThreadPoolTest, OnDemandTasksCanWaitForTasksOfTheirPool) {
  constexpr int kThreads = 5;
  for (int round = 0; round < 50; ++round) {
    auto pool = ThreadPool::make_on_demand("nested", kThreads);
    std::function<int(int)> link = [&](int depth) -> int {
      if (depth == 1) return 1;
      return 1 + pool->submit([&link, depth] { return link(depth - 1); }).get().value();
    };
    auto chain = pool->submit([&] { return link(kThreads); });
    ASSERT_TRUE(chain.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(chain.get().value(), kThreads);
  }
}

// Many threads queueing at once into a pool still starting: nothing is lost or run twice, and
// the pool never passes its bound.
TEST(ThreadPoolTest, OnDemandPoolFedFromManyThreads) {
  constexpr size_t kThreads = 6;
  constexpr int kPushers = 8;
  constexpr int kPerPusher = 2000;
  for (int round = 0; round < 5; ++round) {
    auto pool = ThreadPool::make_on_demand("fed", kThreads);
    std::atomic<int64_t> sum{0};
    std::atomic<bool> stranded{false};
    {
      // The latch outlives the pushers: they are joined as `pushers` goes, and a pusher may still
      // be leaving arrive_and_wait() then.
      std::latch go(kPushers);
      std::vector<std::jthread> pushers;
      for (int p = 0; p < kPushers; ++p) {
        pushers.emplace_back([&, p] {
          go.arrive_and_wait();
          std::vector<Future<void>> mine;
          for (int i = 0; i < kPerPusher; ++i) {
            const int64_t v = int64_t{p} * kPerPusher + i;
            mine.push_back(pool->submit([&sum, v] { sum += v; }));
          }
          for (auto& f : mine) {
            if (!f.wait_for(std::chrono::seconds(60))) stranded = true;
          }
        });
      }
    }
    const int64_t n = int64_t{kPushers} * kPerPusher;
    EXPECT_FALSE(stranded);
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
    EXPECT_LE(pool->started_thread_count(), kThreads);
  }
}

// Shutting down while threads are still being started by the pool's own threads: shutdown()
// runs everything queued, shutdown_now() cancels what had not started, and either ends with
// every thread joined (no thread left to a starter that has gone).
TEST(ThreadPoolTest, ShutdownWhileThreadsAreStarting) {
  for (bool now : {false, true}) {
    SCOPED_TRACE(now ? "shutdown_now" : "shutdown");
    for (int round = 0; round < 100; ++round) {
      auto pool = ThreadPool::make_on_demand("stopping", 8);
      std::atomic<int> ran{0};
      std::vector<Future<void>> futures;
      for (int i = 0; i < 64; ++i) {
        futures.push_back(pool->submit([&ran] {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          ++ran;
        }));
      }
      now ? pool->shutdown_now() : pool->shutdown();
      EXPECT_EQ(pool->thread_count(), 0u);
      int cancelled = 0;
      for (auto& f : futures) {
        ASSERT_TRUE(f.wait_for(std::chrono::seconds(60)));
        auto r = f.get();
        if (!r) {
          EXPECT_TRUE(r.error().is_cancelled());
          ++cancelled;
        }
      }
      EXPECT_EQ(ran.load() + cancelled, 64);
      if (!now) {
        EXPECT_EQ(cancelled, 0);
      }
      EXPECT_TRUE(pool->submit([] {}).get().error().is_cancelled());
    }
  }
}

// free_count: what a caller may count on without waiting for a busy thread.
TEST(ThreadPoolTest, FreeCountCountsThreadsThePoolMayStillStart) {
  auto pool = ThreadPool::make_on_demand("free", 3);
  EXPECT_EQ(pool->free_count(), 3u);
  std::latch started(1), gate(1);
  auto busy = pool->submit([&] {
    started.count_down();
    gate.wait();
  });
  started.wait();
  EXPECT_EQ(pool->free_count(), 2u);
  auto one = ThreadPool::make_on_demand("one", 1);
  std::latch one_started(1), one_gate(1);
  auto held = one->submit([&] {
    one_started.count_down();
    one_gate.wait();
  });
  one_started.wait();
  auto queued = one->submit([] {});
  EXPECT_EQ(one->free_count(), 0u);  // its one thread is busy and a task already waits for it
  one_gate.count_down();
  gate.count_down();
  EXPECT_TRUE(queued.get().has_value());
  EXPECT_TRUE(busy.get().has_value());
  one->shutdown();
  EXPECT_EQ(one->free_count(), 0u);  // a stopped pool takes nothing
}

// A forked child has none of the pools' threads; every kind of pool, used before the fork and
// busy at it (its threads mid-task, work queued), runs the child's own work, and the parent's
// pools go on as before.
TEST(ThreadPoolForkTest, PoolsUsedBeforeAForkRunTheChildsWork) {
  // The sanitizer runtime of this compiler does not hold its own allocator lock across fork: a child
  // forked while another thread allocates can wait on that lock forever inside the runtime (seen in
  // gdb), whatever the pools do. The plain build runs it.
#if KEV_ADDRESS_SANITIZER
  GTEST_SKIP() << "fork with allocating threads can hang inside the address sanitizer's allocator";
#endif
  std::vector<std::unique_ptr<ThreadPool>> pools;
  pools.push_back(ThreadPool::make_fixed("fixed", 2));
  pools.push_back(ThreadPool::make_on_demand("on-demand", 2));
  pools.push_back(ThreadPool::make_blocking("blocking", 4));
  std::atomic<bool> release = false;
  std::vector<Future<int>> busy;
  for (auto& pool : pools) {
    ASSERT_EQ(pool->submit([] { return 1; }).get().value(), 1);
    for (int i = 0; i < 4; ++i) {
      busy.push_back(pool->submit([&release] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 2;
      }));
    }
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int sum = 0;
    for (auto& pool : pools) {
      for (int i = 0; i < 8; ++i) sum += pool->submit([i] { return i; }).get().value_or(-100);
    }
    std::_Exit(sum == 3 * 28 ? 0 : 1);
  }
  int status = 0;
  const bool ended = testing::eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the child hangs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  release = true;
  for (auto& f : busy) EXPECT_EQ(f.get().value(), 2);
}

}  // namespace
}  // namespace runtime
