/*
 * Runs parallel_for and parallel_map_chunks on fixed pools of two to four threads. Loop bodies
 * record into atomics because ranges may run concurrently, and each test reads the totals once the
 * outer call has returned, so a call that returned before its ranges finished could fail the
 * checks.
 */
#include "platform/runtime/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "platform/runtime/test_support.h"

namespace runtime {
namespace {

using testing::raise_to;

TEST(ParallelForTest, CoversEveryIndexExactlyOnce) {
  auto pool = ThreadPool::make_fixed("par", 4);
  const struct {
    size_t n, grain;
  } cases[] = {{0, 1}, {1, 1}, {7, 1}, {1000, 0}, {1000, 3}, {1001, 1000}, {5, 100}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> hits(c.n);
    std::atomic<size_t> longest{0};
    auto r = parallel_for(
        *pool, c.n,
        [&](size_t begin, size_t end) {
          raise_to(longest, end - begin);
          for (size_t i = begin; i < end; ++i) ++hits[i];
        },
        c.grain);
    ASSERT_TRUE(r.has_value());
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << c.n << " i=" << i;
    // A grain of 0 gives no limit to compare with. For {1001, 1000} no range may exceed 1000, so
    // at least two are needed.
    if (c.grain > 0) {
      EXPECT_LE(longest.load(), c.grain);
    }
  }
}

// Both pool threads can be inside an outer body, waiting for an inner loop on the same pool, so
// inner loops must progress without a free thread.
TEST(ParallelForTest, NestedLoopsOnASmallPoolDoNotDeadlock) {
  auto pool = ThreadPool::make_fixed("par", 2);
  std::atomic<long> sum{0};
  auto r = parallel_for(
      *pool, 8,
      [&](size_t begin, size_t end) {
        for (size_t outer = begin; outer < end; ++outer) {
          auto inner = parallel_for(
              *pool, 100,
              [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) sum += static_cast<long>(i);
              },
              1);
          EXPECT_TRUE(inner.has_value());
        }
      },
      1);
  ASSERT_TRUE(r.has_value());
  // Each inner loop adds 0 + 1 + ... + 99 = 4950, once per outer index.
  EXPECT_EQ(sum.load(), 8 * 4950);
}

TEST(ParallelForTest, ExceptionBecomesAFailureAfterAllRangesRan) {
  auto pool = ThreadPool::make_fixed("par", 3);
  std::atomic<int> ranges{0};
  auto r = parallel_for(
      *pool, 64,
      [&](size_t begin, size_t) {
        ++ranges;
        if (begin == 10) throw std::runtime_error("bad row 10");
      },
      1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bad row 10");
  // With grain 1 each index is its own range, so the throw at 10 must not stop the other 63.
  EXPECT_EQ(ranges.load(), 64);
}

TEST(ParallelForTest, StillRunsAfterThePoolShutDown) {
  auto pool = ThreadPool::make_fixed("par", 2);
  pool->shutdown();
  std::atomic<int> count{0};
  ASSERT_TRUE(parallel_for(
      *pool, 10, [&](size_t b, size_t e) { count += int(e - b); }, 1));
  EXPECT_EQ(count.load(), 10);
}

TEST(ParallelMapChunksTest, ResultsInChunkOrder) {
  auto pool = ThreadPool::make_fixed("par", 4);
  auto r = parallel_map_chunks(*pool, 10, 3, [](size_t begin, size_t end) {
    return std::vector<size_t>{begin, end};
  });
  ASSERT_TRUE(r.has_value());
  // The last chunk is short: 10 items in threes leave one.
  const std::vector<std::vector<size_t>> expected = {{0, 3}, {3, 6}, {6, 9}, {9, 10}};
  EXPECT_EQ(*r, expected);
  EXPECT_TRUE(parallel_map_chunks(*pool, 0, 3, [](size_t, size_t) { return 1; })->empty());
}

}  // namespace
}  // namespace runtime
