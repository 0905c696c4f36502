/*
 * Tests that OnceCell runs one successful initialiser and stays empty after a failed one, and that
 * Lazy runs its step once and shares the outcome, even a failure, among copies. Latches force the
 * interleavings that matter, and jthread scopes or explicit joins end the threads before results
 * are checked.
 */
#include "platform/runtime/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

TEST(OnceCellTest, ConcurrentCallersShareOneInitialisation) {
  OnceCell<std::string> cell;
  std::atomic<int> calls{0};
  // Holds all eight threads until the last arrives, so their calls are likely to overlap.
  std::latch go(8);
  std::vector<const std::string*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        seen[i] = &cell.get_or_init([&] {
          ++calls;
          return std::string("index");
        });
      });
    }
  }
  EXPECT_EQ(calls.load(), 1);
  // Equal addresses show that callers got the cell's own value, not copies.
  for (const std::string* s : seen) EXPECT_EQ(s, cell.get());
  EXPECT_EQ(*cell.get(), "index");
  EXPECT_FALSE(cell.set("other"));
}

TEST(OnceCellTest, FailedInitialiserLeavesTheCellForALaterCaller) {
  OnceCell<int> cell;
  auto failed = cell.get_or_try_init(
      []() -> base::Result<int, std::string> { return std::unexpected("not yet"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "not yet");
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(cell.initialized());
  auto ok = cell.get_or_try_init([]() -> base::Result<int, std::string> { return 5; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, 5);
  // Set: later initialisers are not run.
  EXPECT_EQ(cell.get_or_init([]() -> int { throw std::runtime_error("not called"); }), 5);
}

TEST(OnceCellTest, WaiterRetriesAfterTheInitialiserFails) {
  OnceCell<int> cell;
  std::latch initialising(1), fail(1);
  std::jthread first([&] {
    auto r = cell.get_or_try_init([&]() -> base::Result<int, int> {
      initialising.count_down();
      fail.wait();
      return std::unexpected(1);
    });
    EXPECT_FALSE(r.has_value());
  });
  // Ensures the first thread already holds the initialisation right before the second starts.
  initialising.wait();
  std::jthread second([&] {
    auto r = cell.get_or_try_init([]() -> base::Result<int, int> { return 2; });
    EXPECT_EQ(**r, 2);
  });
  // The second thread may already be waiting or may arrive after the failure; either way it finds
  // the cell empty and runs its own initialiser.
  fail.count_down();
  first.join();
  second.join();
  EXPECT_EQ(*cell.get(), 2);
}

TEST(OnceCellTest, FilledAtConstruction) {
  OnceCell<int> cell(3);
  EXPECT_EQ(*cell.get(), 3);
  EXPECT_FALSE(cell.set(4));
}

TEST(LazyTest, StepRunsOnceForAllHoldersAndLater) {
  std::atomic<int> runs{0};
  // A second run would return 20, so every holder reading 10 confirms a single run.
  Lazy<int> lazy([&] { return ++runs * 10; });
  EXPECT_FALSE(lazy.ready());
  EXPECT_EQ(runs.load(), 0);  // lazily started
  std::vector<int> got(6);
  {
    std::vector<std::jthread> holders;
    for (int i = 0; i < 6; ++i)
      holders.emplace_back([&got, i, copy = lazy] { got[i] = copy.get().value(); });
  }
  EXPECT_EQ(runs.load(), 1);
  for (int v : got) EXPECT_EQ(v, 10);
  EXPECT_TRUE(lazy.ready());
}

TEST(LazyTest, ThrowingStepIsSharedAsAFailure) {
  // The exception is caught inside the call_once callback and stored as a result, so call_once
  // counts as done and the step is not retried.
  Lazy<int> lazy([]() -> int { throw std::runtime_error("cannot open"); });
  Lazy<int> copy = lazy;
  EXPECT_EQ(lazy.get().error().message(), "cannot open");
  EXPECT_EQ(copy.get().error().message(), "cannot open");
}

}  // namespace
}  // namespace runtime
