/*
 * Exercises the weak cache handle, which works on the store of a strong handle without keeping
 * that store alive. While the store exists, both kinds of handle see the same entries and counters
 * and join each other's loads. Once the last strong handle is reset, lookups return null, inserts
 * return false, and get_or_insert just runs the caller's loader. The tests keep the strong handle
 * in a std::optional where they need to end the store at a chosen moment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "torvo/cache/test_values.h"
#include "torvo/cache/torvo_cache.h"

namespace torvo {
namespace {

using testing::await_waiters;
using testing::Label;

Result<Label> load_label() { return Label{"loaded"}; }

TEST(WeakTorvoCacheTest, SharesEntriesAndCountersWithTheStrongHandle) {
  const TorvoCache root = TorvoCache::with_capacity(1 << 20);
  const TorvoCache strong = root.with_key_prefix("a");
  const WeakTorvoCache weak = WeakTorvoCache::from_cache(strong);
  // The weak handle takes over the prefix of the handle it was made from, so its "k" is the root's
  // "a//k".
  EXPECT_EQ(weak.prefix(), "a/");

  EXPECT_TRUE(weak.insert("k", std::make_shared<const Label>(Label{"v"})));
  EXPECT_EQ(root.get<Label>("a//k")->text, "v");
  EXPECT_EQ(strong.get<Label>("k")->text, "v");
  EXPECT_EQ(weak.get<Label>("k")->text, "v");
  EXPECT_EQ(weak.get<Label>("other"), nullptr);
  // One hit through each of the three handles; the miss came through the weak one.
  EXPECT_EQ(strong.hits(), 3u);
  EXPECT_EQ(strong.misses(), 1u);
  EXPECT_EQ(weak.hits(), 3u);
}

TEST(WeakTorvoCacheTest, DegradesCleanlyOnceTheStoreIsGone) {
  std::optional<TorvoCache> strong = TorvoCache::with_capacity(1 << 20);
  const WeakTorvoCache weak = WeakTorvoCache::from_cache(*strong);
  ASSERT_TRUE(weak.insert("k", std::make_shared<const Label>(Label{"v"})));
  // This lookup is the single hit that the counters still show at the end of the test.
  ASSERT_NE(weak.get<Label>("k"), nullptr);
  strong.reset();  // the last strong holder

  EXPECT_EQ(weak.get<Label>("k"), nullptr);
  // The return value is how a caller learns that the value was not stored.
  EXPECT_FALSE(weak.insert("k", std::make_shared<const Label>(Label{"v"})));
  int loads = 0;
  auto loader = [&]() -> Result<Label> {
    ++loads;
    return Label{"fresh"};
  };
  auto first = weak.get_or_insert("k", loader);
  auto second = weak.get_or_insert("k", loader);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(loads, 2);
  EXPECT_NE(*first, *second);  // nothing cached: each call has its own value
  const TorvoError error = TorvoError::invalid_input("bad token");
  auto failed = weak.get_or_insert("k", [&]() -> Result<Label> { return fail(error); });
  ASSERT_FALSE(failed.has_value());
  // With no store there is no shared load, so the loader's error comes back unchanged.
  EXPECT_EQ(failed.error(), error);
  // The counters keep the values they had when the store went.
  EXPECT_EQ(weak.hits(), 1u);
  // Still 0 although a lookup found nothing and three loaders ran: calls made after the store went
  // are not counted.
  EXPECT_EQ(weak.misses(), 0u);
  EXPECT_EQ(weak.debug_string(),
            "WeakTorvoCache { inner: (Weak), prefix: \"\", hits: 1, misses: 0 }");
}

TEST(WeakTorvoCacheTest, ConcurrentCallsShareOneLoadOrOneFailure) {
  constexpr std::size_t kCallers = 10;
  // Both cases run the same ten callers against a new store, so the counters start from zero each
  // time.
  const struct {
    const char* name;
    bool fails;
  } kCases[] = {{"value", false}, {"error", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TorvoCache strong = TorvoCache::with_capacity(1 << 20);
    const WeakTorvoCache weak = WeakTorvoCache::from_cache(strong);
    const TorvoError error = TorvoError::io("posting file unreadable");
    std::atomic<int> loads{0};
    std::mutex mu;
    std::vector<Result<std::shared_ptr<const Label>>> results;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kCallers; ++i) {
      threads.emplace_back([&] {
        auto r = weak.get_or_insert("postings-1", [&]() -> Result<Label> {
          loads.fetch_add(1);
          // Counts waiters through the strong handle, although they all come in through the weak
          // one; both name the same load.
          await_waiters<Label>(strong, "postings-1", kCallers - 1);
          if (c.fails) return fail(error);
          return Label{"list"};
        });
        std::lock_guard lock(mu);
        results.push_back(std::move(r));
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(strong.misses(), 1u);
    if (c.fails) {
      EXPECT_EQ(strong.hits(), 0u);
      // One caller receives the loader's own error and the other nine an internal one, whose
      // message differs from the one the strong handle gives its waiters.
      int originals = 0;
      for (const auto& r : results) {
        ASSERT_FALSE(r.has_value());
        if (r.error() == error) {
          ++originals;
        } else {
          EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInternal);
          EXPECT_EQ(r.error().message(), "Failed to receive error from cache init function");
        }
      }
      EXPECT_EQ(originals, 1);
      EXPECT_EQ(strong.entry_count(), 0u);
    } else {
      EXPECT_EQ(strong.hits(), kCallers - 1);
      // Compares pointers: the callers share one label, not equal copies.
      for (const auto& r : results) EXPECT_EQ(r.value(), results[0].value());
    }
  }
}

TEST(WeakTorvoCacheTest, CallsAfterTheStoreIsGoneEachLoad) {
  constexpr int kCallers = 10;
  std::optional<TorvoCache> strong = TorvoCache::with_capacity(1 << 20);
  const WeakTorvoCache weak = WeakTorvoCache::from_cache(*strong);
  strong.reset();
  std::atomic<int> loads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      auto r = weak.get_or_insert("k", [&]() -> Result<Label> {
        loads.fetch_add(1);
        return Label{"own"};
      });
      EXPECT_TRUE(r.has_value());
    });
  }
  for (auto& t : threads) t.join();
  // Without a store there is nowhere to join a load, so even simultaneous calls for one key run
  // ten loaders.
  EXPECT_EQ(loads.load(), kCallers);
  EXPECT_EQ(weak.hits() + weak.misses(), 0u);
}

TEST(WeakTorvoCacheTest, LoadFinishesWhenTheStoreGoesMidway) {
  std::optional<TorvoCache> strong = TorvoCache::with_capacity(1 << 20);
  const WeakTorvoCache weak = WeakTorvoCache::from_cache(*strong);
  auto got = weak.get_or_insert("k", [&]() -> Result<Label> {
    // Drops the test's strong handle from inside the call that is using the store. The call must
    // still complete and return the loaded value.
    strong.reset();  // the session is released while this load runs
    return Label{"late"};
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->text, "late");
  EXPECT_EQ(weak.get<Label>("k"), nullptr);  // gone with the store
}

TEST(WeakTorvoCacheTest, WeakAndStrongCallsShareOneLoad) {
  const TorvoCache strong = TorvoCache::with_capacity(1 << 20);
  const WeakTorvoCache weak = WeakTorvoCache::from_cache(strong);
  std::atomic<bool> loading{false};
  std::thread loader([&] {
    auto r = strong.get_or_insert("k", [&]() -> Result<Label> {
      // Set before waiting, so the weak call below starts while the strong handle's load is
      // running and joins it.
      loading = true;
      await_waiters<Label>(strong, "k", 1);
      return load_label();
    });
    EXPECT_TRUE(r.has_value());
  });
  while (!loading) std::this_thread::yield();
  auto got = weak.get_or_insert("k", []() -> Result<Label> {
    ADD_FAILURE() << "second load";
    return Label{};
  });
  loader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->text, "loaded");
  EXPECT_EQ(strong.misses(), 1u);
  // The hit is the weak caller, which received the strong caller's result without running its own
  // loader.
  EXPECT_EQ(strong.hits(), 1u);
}

}  // namespace
}  // namespace torvo
