/*
 * Checks the weighted cache as its callers see it: what is stored, what is evicted and how
 * concurrent loads of one key are shared. Stored values double as their own weights, so an
 * expected total can be added up from the inserts. Where callers must overlap, the running init
 * blocks in await_waiters until a known number of callers wait on it, and then returns a value,
 * returns null or throws, so the outcome does not hang on timing. Worker threads are joined before
 * the final checks, which therefore see a cache at rest.
 */
#include "platform/cache/weighted_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cache {
namespace {

// Values in these tests are uint32_t weights: the weigher reads the value itself.
std::uint32_t weight_of(KeyView, const Value& v) {
  // The cast trusts that the value was made as a uint32_t, whatever type the key names, and the
  // pointer must not be null.
  return *static_cast<const std::uint32_t*>(v.get());
}

// Each call allocates a new object, so comparing two values as pointers tells whether they came
// from the same load, even when their weights are equal.
Value weighing(std::uint32_t w) { return std::make_shared<const std::uint32_t>(w); }

Key key(std::string text) { return Key{std::move(text), TypeId::of<std::uint32_t>()}; }

// Waits (yielding) until `n` callers are blocked on the in-flight init of `k`.
void await_waiters(const WeightedCache& c, const Key& k, std::size_t n) {
  while (c.TEST_waiter_count(k) < n) std::this_thread::yield();
}

// The result is sorted by text, so ElementsAre can list the entries without depending on the order
// of the walk. The type is dropped: two keys with the same text and different types would end up
// as one element.
std::map<std::string, std::uint32_t> contents(const WeightedCache& c) {
  std::map<std::string, std::uint32_t> out;
  c.for_each([&](const Key& k, const Value& v) { out[k.text] = weight_of(k, v); });
  return out;
}

TEST(WeightedCacheTest, KeyIsTextAndType) {
  WeightedCache c(1000, weight_of);
  c.insert(key("k"), weighing(5));
  // The value stays a uint32_t although the key says double, because weight_of reads it as one.
  // The total is then 5 + 7 = 12.
  c.insert(Key{"k", TypeId::of<double>()}, std::make_shared<const std::uint32_t>(7));
  EXPECT_EQ(c.entry_count(), 2u);
  EXPECT_EQ(c.total_weight(), 12u);
  EXPECT_EQ(weight_of(key("k"), c.get(key("k"))), 5u);
  EXPECT_EQ(weight_of(key("k"), c.get(KeyView("k", TypeId::of<double>()))), 7u);
  EXPECT_EQ(c.get(KeyView("k", TypeId::of<int>())), nullptr);
  EXPECT_EQ(c.get(key("other")), nullptr);
}

TEST(WeightedCacheTest, InsertReplacesAndHoldersKeepOldValue) {
  WeightedCache c(1000, weight_of);
  c.insert(key("k"), weighing(10));
  // This handle shares ownership, so the object must outlive its replacement in the cache.
  Value first = c.get(key("k"));
  c.insert(key("k"), weighing(20));
  EXPECT_EQ(c.entry_count(), 1u);
  // Replacing takes the old weight out before the new one counts: 20, not 10 + 20 = 30.
  EXPECT_EQ(c.total_weight(), 20u);
  EXPECT_EQ(weight_of(key("k"), c.get(key("k"))), 20u);
  EXPECT_EQ(weight_of(key("k"), first), 10u);
}

TEST(WeightedCacheTest, CapacityZeroStoresNothing) {
  WeightedCache c(0);
  c.insert(key("k"), weighing(1));
  EXPECT_EQ(c.get(key("k")), nullptr);
  int runs = 0;
  // The calls run one after the other, so there is no load to share, and the second finds nothing
  // stored: init runs twice.
  for (int i = 0; i < 2; ++i) {
    auto got = c.get_or_init(key("k"), [&] {
      ++runs;
      return weighing(1);
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(*got, nullptr);  // the caller still gets its value
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(c.entry_count(), 0u);
  EXPECT_EQ(c.total_weight(), 0u);
}

// A cache of no capacity keeps only the loads under way: callers of one key share its load,
// and every caller gets its own key's value, however many keys are loaded at once.
TEST(WeightedCacheTest, CapacityZeroSharesALoadUnderWayAndGivesEachKeyItsOwn) {
  WeightedCache c(0);
  constexpr std::size_t kWaiters = 5;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  // The bound is inclusive: six threads, one that runs init and five that wait. If a second caller
  // ran its own init, fewer than five could ever wait, and the test would hang instead of reaching
  // the count below.
  for (std::size_t i = 0; i <= kWaiters; ++i) {
    threads.emplace_back([&] {
      auto got = c.get_or_init(key("shared"), [&] {
        runs.fetch_add(1);
        await_waiters(c, key("shared"), kWaiters);
        return weighing(7);
      });
      // A failed ASSERT returns from the enclosing function only, so here it ends this thread's
      // lambda and not the test.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*static_cast<const std::uint32_t*>(got->get()), 7u);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs.load(), 1);

  constexpr int kThreads = 8;
  constexpr std::uint32_t kKeys = 200;
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint32_t> order(kKeys);
      for (std::uint32_t i = 0; i < kKeys; ++i) order[i] = i;
      // Seeding with the thread number gives the threads different orders that repeat from run to
      // run, so loads of different keys overlap.
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      for (std::uint32_t k : order) {
        auto got = c.get_or_init(key(std::to_string(k)), [&] { return weighing(k); });
        ASSERT_TRUE(got.has_value());
        // The weight equals the key's number, so a value handed over from another key's load would
        // show up here.
        EXPECT_EQ(*static_cast<const std::uint32_t*>(got->get()), k);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.entry_count(), 0u);
  EXPECT_TRUE(contents(c).empty());
}

TEST(WeightedCacheTest, ValueHeavierThanCapacityIsNotKeptAndDropsTheOldOne) {
  WeightedCache c(100, weight_of);
  c.insert(key("k"), weighing(40));
  // The new value cannot fit, 101 against 100, but the old one must go as well: keeping it would
  // let later reads return a value that has been overwritten.
  c.insert(key("k"), weighing(101));
  EXPECT_EQ(c.get(key("k")), nullptr);
  EXPECT_EQ(c.entry_count(), 0u);
  EXPECT_EQ(c.total_weight(), 0u);
  c.insert(key("exact"), weighing(100));  // exactly the capacity fits
  EXPECT_NE(c.get(key("exact")), nullptr);
}

TEST(WeightedCacheTest, EvictsLeastRecentlyWrittenFirst) {
  WeightedCache c(30, weight_of);
  for (const char* k : {"a", "b", "c"}) c.insert(key(k), weighing(10));
  // A fourth entry would make 40 against a capacity of 30, so one entry of 10 has to leave, and
  // "a" was written first.
  c.insert(key("d"), weighing(10));
  EXPECT_THAT(contents(c),
              ::testing::ElementsAre(::testing::Pair("b", 10), ::testing::Pair("c", 10),
                                     ::testing::Pair("d", 10)));
  // Keeping even one of the old entries would give 25 + 10 = 35, above 30.
  c.insert(key("e"), weighing(25));  // needs room for 25: b, c and d all go
  EXPECT_THAT(contents(c), ::testing::ElementsAre(::testing::Pair("e", 25)));
}

TEST(WeightedCacheTest, EntriesReadAgainSurviveAScanOfOneOffEntries) {
  WeightedCache c(100, weight_of);
  c.insert(key("hot"), weighing(10));
  c.insert(key("warm"), weighing(10));
  ASSERT_NE(c.get(key("hot")), nullptr);  // a hit: "hot" is now protected
  // The scan writes 10,000 of weight through a cache of 100, so an entry without protection is
  // pushed out many times over. "warm" was inserted just like "hot" but not read before the scan.
  for (int i = 0; i < 1000; ++i) c.insert(key("scan-" + std::to_string(i)), weighing(10));
  EXPECT_NE(c.get(key("hot")), nullptr);
  EXPECT_EQ(c.get(key("warm")), nullptr);
  EXPECT_LE(c.total_weight(), 100u);
}

TEST(WeightedCacheTest, ConcurrentWritesKeepTotalWeightWithinCapacity) {
  constexpr std::uint64_t kCapacity = 10'000;
  WeightedCache c(kCapacity, weight_of);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      std::mt19937 rng(t);
      // With 500 keys averaging 450, the full set would weigh about 225,000 against a capacity of
      // 10,000, so evictions go on throughout. Zero is in the range, so weightless entries are
      // covered too.
      std::uniform_int_distribution<std::uint32_t> weight(0, 900);
      std::uniform_int_distribution<int> key_no(0, 499);
      for (int i = 0; i < 5000; ++i) {
        const std::string k = "k" + std::to_string(key_no(rng));
        const std::uint32_t w = weight(rng);
        switch (i % 3) {
          case 0:
            c.get(key(k));
            break;
          case 1:
            c.insert(key(k), weighing(w));
            break;
          default:
            ASSERT_TRUE(c.get_or_init(key(k), [&] { return weighing(w); }).has_value());
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Adds up the entries afresh to compare with the cache's own counters, which would drift apart
  // if a racing replacement or eviction were counted twice or missed.
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
  c.for_each([&](const Key& k, const Value& v) {
    sum += weight_of(k, v);
    ++count;
  });
  EXPECT_LE(c.total_weight(), kCapacity);
  EXPECT_EQ(sum, c.total_weight());
  EXPECT_EQ(count, c.entry_count());
}

// Lives at namespace scope so that the releaser, a lambda without captures, can reach it.
std::atomic<int> memory_releases{0};

// Evictions hand the allocator's free memory back every 64 MiB of weight they take out; inserts
// that evict nothing never do, and neither do replacements.
TEST(WeightedCacheTest, EvictionsReleaseFreeMemoryEverySixtyFourMebibytes) {
  constexpr std::uint32_t kMiB = 1 << 20;
  WeightedCache::TEST_set_memory_releaser([] { memory_releases.fetch_add(1); });
  memory_releases = 0;
  WeightedCache c(std::uint64_t{100} * kMiB, weight_of);
  // A hundred entries of 1 MiB fill the cache exactly, so nothing is evicted yet. The 200
  // replacements that follow displace 200 MiB in all, which must not count.
  for (int i = 0; i < 100; ++i) c.insert(key("fill-" + std::to_string(i)), weighing(kMiB));
  for (int i = 0; i < 200; ++i) c.insert(key("fill-0"), weighing(kMiB));  // replaced in place
  EXPECT_EQ(memory_releases, 0);
  for (int i = 0; i < 63; ++i) c.insert(key("next-" + std::to_string(i)), weighing(kMiB));
  EXPECT_EQ(memory_releases, 0);  // 63 MiB evicted
  c.insert(key("next-63"), weighing(kMiB));
  EXPECT_EQ(memory_releases, 1);
  // One entry of 64 MiB evicts 64 entries at once: one release for them.
  c.insert(key("large"), weighing(64 * kMiB));
  EXPECT_EQ(memory_releases, 2);
  // The cache is full at 36 + 64 MiB, so even a weight of 1 forces an eviction, but the weight
  // taken out since the last release is still short of 64 MiB.
  c.insert(key("other"), weighing(1));
  EXPECT_EQ(memory_releases, 2);
  EXPECT_LE(c.total_weight(), std::uint64_t{100} * kMiB);
  // The releaser is set on the class and not on this cache, so it would otherwise stay in place
  // for later tests.
  WeightedCache::TEST_set_memory_releaser(nullptr);
}

TEST(WeightedCacheTest, ForEachCallbackMayUseTheCache) {
  WeightedCache c(1000, weight_of);
  for (int i = 0; i < 50; ++i) c.insert(key(std::to_string(i)), weighing(1));
  int seen = 0;
  c.for_each([&](const Key& k, const Value&) {
    // Whether the walk meets entries added while it runs is left open; skipping them keeps `seen`
    // at 50 either way.
    if (k.type == TypeId::of<double>()) return;  // written by this very walk
    // Writing and reading from inside the callback works only if for_each holds no lock that these
    // calls need.
    c.insert(Key{k.text, TypeId::of<double>()}, weighing(1));
    seen += c.get(k) != nullptr;
  });
  EXPECT_EQ(seen, 50);
  EXPECT_EQ(c.entry_count(), 100u);
}

TEST(WeightedCacheTest, GetOrInitReturnsStoredValueWithoutRunningInit) {
  WeightedCache c(1000, weight_of);
  c.insert(key("k"), weighing(3));
  Value stored = c.get(key("k"));
  // The return type is spelled out because a lambda returning plain nullptr would be deduced as
  // std::nullptr_t.
  auto got = c.get_or_init(key("k"), [&]() -> Value {
    ADD_FAILURE() << "init ran for a present key";
    return nullptr;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, stored);
}

TEST(WeightedCacheTest, ConcurrentGetOrInitLoadsEachKeyOnce) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  // The capacity is far above the 200 units stored, so no eviction can cause a second load of a
  // key.
  WeightedCache c(1 << 20, weight_of);
  std::vector<std::atomic<int>> loads(kKeys);
  std::vector<std::vector<Value>> seen(kThreads, std::vector<Value>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> order(kKeys);
      for (int i = 0; i < kKeys; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      for (int k : order) {
        auto got = c.get_or_init(key(std::to_string(k)), [&] {
          loads[k].fetch_add(1);
          return weighing(1);
        });
        ASSERT_TRUE(got.has_value());
        // Each thread writes its own row, so the table needs no lock; the main thread reads it
        // after the joins.
        seen[t][k] = *got;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(loads[k].load(), 1) << "key " << k;
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][k], seen[0][k]) << "key " << k;
  }
}

TEST(WeightedCacheTest, WaitersShareTheOneInit) {
  constexpr std::size_t kWaiters = 9;
  WeightedCache c(1000, weight_of);
  std::atomic<int> runs{0};
  std::vector<Value> got(kWaiters + 1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i <= kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto r = c.get_or_init(key("k"), [&] {
        runs.fetch_add(1);
        await_waiters(c, key("k"), kWaiters);  // everyone else is waiting on this init
        return weighing(4);
      });
      got[i] = r.value();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs.load(), 1);
  for (const Value& v : got) EXPECT_EQ(v, got[0]);
  EXPECT_EQ(c.get(key("k")), got[0]);
}

TEST(WeightedCacheTest, NoValueGoesToEveryWaiterAndIsNotStored) {
  constexpr std::size_t kWaiters = 3;
  WeightedCache c(1000, weight_of);
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  std::atomic<int> nulls{0};
  for (std::size_t i = 0; i <= kWaiters; ++i) {
    threads.emplace_back([&] {
      auto r = c.get_or_init(key("k"), [&]() -> Value {
        runs.fetch_add(1);
        await_waiters(c, key("k"), kWaiters);
        return nullptr;
      });
      // A load that yields no value is still a success holding a null pointer, which is distinct
      // from the error case of the result.
      if (r.has_value() && *r == nullptr) nulls.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs.load(), 1);
  // Three waiters and the caller that ran init.
  EXPECT_EQ(nulls.load(), 4);
  EXPECT_EQ(c.entry_count(), 0u);
  auto again = c.get_or_init(key("k"), [&] {
    runs.fetch_add(1);
    return weighing(1);
  });
  EXPECT_EQ(runs.load(), 2);  // nothing was cached for the failed load
  EXPECT_NE(again.value(), nullptr);
}

TEST(WeightedCacheTest, AbandonedInitLetsAWaiterLoad) {
  WeightedCache c(1000, weight_of);
  std::atomic<bool> loser_loading{false};
  std::thread loser([&] {
    EXPECT_THROW((void)c.get_or_init(key("k"),
                                     [&]() -> Value {
                                       loser_loading = true;
                                       // The throw is held back until the main thread waits on
                                       // this init, so that thread is sure to see it abandoned.
                                       await_waiters(c, key("k"), 1);
                                       throw std::runtime_error("abandoned");
                                     }),
                 std::runtime_error);
  });
  while (!loser_loading) std::this_thread::yield();
  // The loser owns the init, so this call waits first and then loads itself.
  int runs = 0;
  auto r = c.get_or_init(key("k"), [&] {
    ++runs;
    return weighing(8);
  });
  loser.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(weight_of(key("k"), *r), 8u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(c.get(key("k")), *r);
}

TEST(WeightedCacheTest, GivesUpAfterTwoHundredAbandonedInits) {
  // 201 callers; each init waits until every caller that has not loaded yet is waiting, then
  // throws. The caller that never gets to load has seen 200 abandoned inits.
  constexpr int kCallers = 201;
  WeightedCache c(1000, weight_of);
  std::atomic<int> started{0};
  std::atomic<int> thrown{0};
  std::vector<std::string> errors;
  std::mutex errors_mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      try {
        auto r = c.get_or_init(key("k"), [&]() -> Value {
          // Inits are numbered from 1. The first waits for 200 blocked callers, the second for 199
          // and the 200th for the last one, so no caller can arrive late and miss an abandoned
          // init.
          const int n = started.fetch_add(1) + 1;
          await_waiters(c, key("k"), kCallers - n);
          throw std::runtime_error("abandoned");
        });
        std::lock_guard lock(errors_mu);
        errors.push_back(r.has_value() ? "a value" : r.error().message);
      } catch (const std::runtime_error&) {
        thrown.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The 200 callers that ran init get their own exception back; the remaining one gets an error
  // result, not an exception.
  EXPECT_EQ(thrown.load(), kCallers - 1);
  EXPECT_THAT(errors, ::testing::ElementsAre(
                          "Too many retries. Tried to read the return value from the `init` "
                          "future but failed 200 times. Maybe the `init` kept panicking?"));
  EXPECT_EQ(c.entry_count(), 0u);
}

}  // namespace
}  // namespace cache
