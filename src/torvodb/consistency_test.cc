#include "torvodb/consistency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"

namespace torvodb {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000);
  SteadyClock::time_point now() const {
    return SteadyClock::time_point(std::chrono::nanoseconds(*ns));
  }
  void set(std::chrono::nanoseconds t) { *ns = 1'000'000 + t.count(); }
  std::function<SteadyClock::time_point()> fn() const {
    auto n = ns;
    return [n] { return SteadyClock::time_point(std::chrono::nanoseconds(*n)); };
  }
};

// A load that waits until the test opens the gate.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using IntCache = BackgroundCache<int, Error>;

class BackgroundCacheTest : public ::testing::Test {
 protected:
  // One worker: a task queued behind a load runs once the load has stored (or dropped) its
  // outcome.
  std::unique_ptr<runtime::ThreadPool> pool = runtime::ThreadPool::make_fixed("bg-test", 1);
  FakeClock clock;
  IntCache cache{5s, 1250ms, pool.get(), clock.fn()};
  std::atomic<int> fetches{0};
  std::mutex fetches_mu;
  std::condition_variable fetch_started;

  // Joins the pool first: running loads touch the fixture.
  void TearDown() override { pool.reset(); }

  IntCache::Fetch loader(int value, std::shared_ptr<Gate> gate = nullptr, bool fail = false) {
    return [this, value, gate, fail]() -> Result<int> {
      {
        std::lock_guard lock(fetches_mu);
        ++fetches;
        fetch_started.notify_all();
      }
      if (gate) gate->wait();
      if (fail) return torvodb::fail(Error::invalid_input("load failed"));
      return value;
    };
  }
  // Loads run on the pool: waits until `n` have started.
  void wait_fetches(int n) {
    std::unique_lock lock(fetches_mu);
    ASSERT_TRUE(fetch_started.wait_for(lock, 60s, [&] { return fetches >= n; }))
        << fetches << " loads started, " << n << " awaited";
  }
  // Waits until every load queued so far has finished, its outcome stored or dropped.
  void drain() { ASSERT_TRUE(pool->submit([] {}).get().has_value()); }
};

TEST_F(BackgroundCacheTest, ServesFreshRefreshesInWindowWaitsWhenExpired) {
  cache.seed(1);
  clock.set(3s);
  EXPECT_EQ(*cache.get(loader(2)), 1);
  EXPECT_EQ(fetches, 0);

  auto gate = std::make_shared<Gate>();
  clock.set(4s);  // in the refresh window: served at once, one background load
  EXPECT_EQ(*cache.get(loader(2, gate)), 1);
  wait_fetches(1);
  clock.set(4100ms);
  EXPECT_EQ(*cache.get(loader(3, gate)), 1);
  EXPECT_EQ(fetches, 1);
  clock.set(5200ms);  // previous value expired while the load runs: wait for it
  std::thread opener([&] {
    while (cache.waiting_readers() < 1) std::this_thread::yield();  // the read below waits
    gate->open();
  });
  EXPECT_EQ(*cache.get(loader(4)), 2);
  opener.join();
  EXPECT_EQ(fetches, 1);
}

// Uses the cache cannot serve stop the process with their text: a window not shorter than the
// time to live, and a read that must load but has nothing to load with. In the refresh window a
// read without a load function is served the value.
TEST_F(BackgroundCacheTest, UsesWithoutAWayToServeStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(IntCache(2s, 2s, pool.get()),
               "refresh_window \\(2000000000ns\\) must be less than ttl \\(2000000000ns\\)");
  EXPECT_DEATH((void)cache.get(nullptr), "fetch closure required for empty cache");
  cache.seed(1);
  clock.set(4s);
  EXPECT_EQ(*cache.get(nullptr), 1);
  clock.set(6s);
  EXPECT_DEATH((void)cache.get(nullptr), "fetch closure required for expired cache");
}

TEST_F(BackgroundCacheTest, FailedLoadKeepsThePreviousValue) {
  cache.seed(1);
  clock.set(4s);
  auto gate = std::make_shared<Gate>();
  EXPECT_EQ(*cache.get(loader(0, gate, /*fail=*/true)), 1);
  wait_fetches(1);
  // While the failed load runs, reads serve the previous value without a new load.
  clock.set(4500ms);
  EXPECT_EQ(*cache.get(loader(8)), 1);
  EXPECT_EQ(fetches, 1);
  gate->open();
  drain();
  // Once it has finished the failure is forgotten: the next read starts a new load, still
  // serving the previous value.
  auto gate2 = std::make_shared<Gate>();
  EXPECT_EQ(*cache.get(loader(7, gate2)), 1);
  wait_fetches(2);
  EXPECT_EQ(fetches, 2);
  gate2->open();
}

TEST_F(BackgroundCacheTest, WaitersShareOneFailureAndOnlyOneOwnsIt) {
  auto gate = std::make_shared<Gate>();
  std::vector<IntCache::Outcome> outcomes(3, IntCache::Outcome(0));
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] { outcomes[i] = cache.get(loader(0, gate, true)); });
  }
  // A reader that comes after the failed load has finished starts a load of its own, so the
  // gate opens only once every reader waits for the one load.
  while (cache.waiting_readers() < 3) std::this_thread::yield();
  wait_fetches(1);
  gate->open();
  for (auto& t : readers) t.join();
  EXPECT_EQ(fetches, 1);
  int owners = 0;
  for (auto& o : outcomes) {
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error()->error.to_string(), "Invalid input, load failed");
    owners += o.error()->claim() ? 1 : 0;
  }
  EXPECT_EQ(owners, 1);
}

TEST_F(BackgroundCacheTest, InvalidateWinsOverARunningLoad) {
  auto gate = std::make_shared<Gate>();
  IntCache::Outcome first(0);
  std::thread reader([&] { first = cache.get(loader(5, gate)); });
  wait_fetches(1);  // the load has started
  cache.invalidate();
  gate->open();
  reader.join();
  EXPECT_EQ(*first, 5);  // the waiting reader still receives the load's value
  drain();
  EXPECT_FALSE(cache.try_get());  // ...but it was not stored
  EXPECT_EQ(*cache.get(loader(6)), 6);
  EXPECT_EQ(fetches, 2);
}

arrow::RecordBatch batch_of(std::vector<int64_t> values) {
  return torvo::testing::mixed_batch(values.front(), static_cast<int64_t>(values.size()));
}

class ConsistencyTest : public ::testing::Test {
 protected:
  torvo::testing::TestTable table = torvo::testing::memory_table();
  DatasetPtr open() {
    auto ds = table.open();
    EXPECT_TRUE(ds) << ds.error().to_string();
    return *ds;
  }
};

TEST_F(ConsistencyTest, ModesSeeOtherWritersAsPromised) {
  ASSERT_TRUE(table.append({batch_of({1, 2})}));
  DatasetConsistencyWrapper lazy(open(), std::nullopt);
  DatasetConsistencyWrapper strong(open(), 0ns);
  FakeClock clock;
  DatasetConsistencyWrapper eventual(open(), 5s, nullptr, clock.fn());
  EXPECT_EQ(eventual.cache()->refresh_window(), 1250ms);
  ASSERT_TRUE(table.append({batch_of({3})}));  // another writer: version 2

  EXPECT_EQ((*lazy.get())->version(), 1u);
  EXPECT_EQ((*strong.get())->version(), 2u);
  clock.set(3700ms);
  EXPECT_EQ((*eventual.get())->version(), 1u);
  clock.set(6s);  // expired: waits for a load
  EXPECT_EQ((*eventual.get())->version(), 2u);

  // Lazy sees the new version only through its own write or an explicit reload.
  EXPECT_EQ((*lazy.reload())->version(), 2u);
  EXPECT_EQ((*lazy.get())->version(), 2u);
}

TEST_F(ConsistencyTest, PinnedAndOlderDatasetsNeverMoveTheTableBack) {
  ASSERT_TRUE(table.append({batch_of({1})}));
  auto v1 = open();
  ASSERT_TRUE(table.append({batch_of({2})}));
  auto v2 = open();
  DatasetConsistencyWrapper w(v2, 0ns);
  w.set_latest(v1);  // older: not installed
  EXPECT_EQ((*w.get())->version(), 2u);
  w.publish_pin(v1);
  ASSERT_TRUE(table.append({batch_of({3})}));
  EXPECT_EQ((*w.get())->version(), 1u);     // pinned in every mode
  EXPECT_EQ((*w.reload())->version(), 3u);  // the load is returned but not installed
  EXPECT_EQ((*w.get())->version(), 1u);
  w.publish_unpin(v2);
  EXPECT_EQ((*w.get())->version(), 3u);
  EXPECT_FALSE(w.pinned_version());
}

// A write empties the background cache so that no older load is served after it; a pinned
// table takes no write's dataset, and its cache is emptied all the same.
TEST_F(ConsistencyTest, WritesEmptyTheBackgroundCachePinnedOrNot) {
  ASSERT_TRUE(table.append({batch_of({1})}));
  auto v1 = open();
  ASSERT_TRUE(table.append({batch_of({2})}));
  auto v2 = open();
  auto v2_again = open();
  FakeClock clock;
  DatasetConsistencyWrapper w(v1, 5s, nullptr, clock.fn());
  ASSERT_TRUE(w.cache()->try_get());

  w.set_latest(v2);
  EXPECT_FALSE(w.cache()->try_get());
  w.set_latest(v2_again);  // the same version: the newer handle is held
  EXPECT_EQ(w.snapshot().first.get(), v2_again.get());

  // Pinned, the table keeps its dataset, but the cache's version is no longer the latest.
  w.publish_pin(v1);
  w.cache()->seed(v2);
  w.set_latest(v2_again);
  EXPECT_EQ(w.snapshot().first.get(), v1.get());
  EXPECT_FALSE(w.cache()->try_get());
}

TEST_F(ConsistencyTest, LoadFailureReachesTheReader) {
  ASSERT_TRUE(table.append({batch_of({1})}));
  DatasetConsistencyWrapper w(open(), 0ns);
  ASSERT_TRUE(table.store->remove_dir_all(table.base));
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTorvo);
}

}  // namespace
}  // namespace torvodb
