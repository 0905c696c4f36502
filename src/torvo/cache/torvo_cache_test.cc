/*
 * Exercises the strong cache handle: key building, weights, eviction, shared loads and size
 * measurement. A test typically creates its own store, reaches it through one or more handles, and
 * checks both the returned values and the counters those handles share. Where two returned
 * pointers are compared, equality means the same object, not equal contents. Several concurrent
 * tests keep a loader running while other callers arrive, so that the hit and miss counts are
 * exact. A lookup made to verify a result counts too, so the order of checks matters.
 */
#include "torvo/cache/torvo_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "torvo/cache/test_values.h"

namespace torvo {
namespace {

using testing::await_waiters;
using testing::Blob;
using testing::blob_weight;
using testing::Huge;
using testing::Label;

// Makes a new allocation per call, so comparing two of these pointers tells whether a lookup
// returned that very insert and not another blob of the same size.
std::shared_ptr<const Blob> blob(std::size_t bytes) { return std::make_shared<const Blob>(bytes); }

// The prefix keeps one trailing slash per part and the join adds another: "a/b/" plus "/" plus
// "manifest/3". An empty prefix still counts as a prefix and gives "//k", whereas the root handle
// adds nothing.
TEST(TorvoCacheTest, PrefixedKeysJoinWithADoubleSlash) {
  const TorvoCache root = TorvoCache::with_capacity(1 << 20);
  const struct {
    TorvoCache handle;
    std::string_view key;
    std::string_view full_text;
  } kCases[] = {
      {root, "manifest/3", "manifest/3"},
      {root.with_key_prefix("a"), "manifest/3", "a//manifest/3"},
      {root.with_key_prefix("a").with_key_prefix("b"), "manifest/3", "a/b//manifest/3"},
      {root.with_key_prefix(""), "k", "//k"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.full_text);
    // The cases share one store, so a fresh blob per case shows that the full text read through
    // the root reaches this case's entry.
    auto value = blob(1);
    c.handle.insert(c.key, value);
    EXPECT_EQ(root.get<Blob>(c.full_text), value);
    EXPECT_EQ(c.handle.get<Blob>(c.key), value);
  }
  EXPECT_EQ(root.with_key_prefix("a").with_key_prefix("b").prefix(), "a/b/");
  // Joined keys around 256 bytes, the longest a lookup joins without allocating, and far over.
  const TorvoCache long_prefix = root.with_key_prefix(std::string(120, 'p'));  // "ppp.../"
  for (const size_t joined : {255, 256, 257, 4000}) {
    // 122 is the 120 p's plus the two slashes. For a joined length of 256 the key is "k" and 133
    // x's, 134 bytes, and 122 + 134 = 256.
    const std::string key = "k" + std::string(joined - 1 - 122, 'x');
    SCOPED_TRACE(joined);
    auto value = blob(1);
    long_prefix.insert(key, value);
    EXPECT_EQ(root.get<Blob>(std::string(120, 'p') + "//" + key), value);
    EXPECT_EQ(long_prefix.get<Blob>(key), value);
    // Near misses, one byte longer and one byte shorter than the stored key. No inserted key holds
    // a "y" or starts with "x", so a hit here could only come from a join that cut or shifted the
    // text.
    EXPECT_EQ(long_prefix.get<Blob>(key + "y"), nullptr);
    EXPECT_EQ(long_prefix.get<Blob>(key.substr(1)), nullptr);
  }
}

TEST(TorvoCacheTest, ValueTypeIsPartOfTheKey) {
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  auto value = blob(8);
  cache.insert("k", value);
  // The text is present, but as a Blob. Asking for a Label has to count as an ordinary miss and
  // must not hand back the blob under the wrong type.
  EXPECT_EQ(cache.get<Label>("k"), nullptr);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.get<Blob>("k"), value);
  EXPECT_EQ(cache.hits(), 1u);

  // Adds a second entry beside the blob; replacement needs both the text and the type to match.
  cache.insert("k", std::make_shared<const Label>(Label{"text"}));
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.get<Label>("k")->text, "text");
  EXPECT_EQ(cache.get<Blob>("k"), value);
}

TEST(TorvoCacheTest, InsertReplacesAndEarlierHoldersKeepTheirValue) {
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  cache.insert("k", std::make_shared<const Label>(Label{"first"}));
  // Takes shared ownership before the replacement, so the first label outlives its place in the
  // cache.
  auto first = cache.get<Label>("k");
  cache.insert("k", std::make_shared<const Label>(Label{"second"}));
  EXPECT_EQ(cache.get<Label>("k")->text, "second");
  EXPECT_EQ(first->text, "first");
  EXPECT_EQ(cache.entry_count(), 1u);
}

TEST(TorvoCacheTest, DerivedHandlesShareCountersAndInsertCountsNothing) {
  const TorvoCache root = TorvoCache::with_capacity(1 << 20);
  const TorvoCache derived = root.with_key_prefix("ds");
  // This entry's full key is "ds//k", so the root's own "k" on the next line does not replace it.
  derived.insert("k", blob(1));
  root.insert("k", blob(1));
  EXPECT_EQ(root.hits() + root.misses(), 0u);
  EXPECT_NE(derived.get<Blob>("k"), nullptr);
  EXPECT_EQ(derived.get<Blob>("missing"), nullptr);
  EXPECT_NE(root.get<Blob>("k"), nullptr);
  // Two hits, one through each handle, and one miss through the derived handle. Both handles must
  // report the same totals.
  EXPECT_EQ(root.hits(), 2u);
  EXPECT_EQ(root.misses(), 1u);
  EXPECT_EQ(derived.hits(), 2u);
  EXPECT_EQ(derived.misses(), 1u);
}

TEST(TorvoCacheTest, EntryWeighsOneHandlePlusTheDeepSize) {
  // The capacity of 2^40 leaves room for the huge entry, which would otherwise not fit beside the
  // blob.
  const TorvoCache cache = TorvoCache::with_capacity(std::uint64_t{1} << 40);
  cache.insert("blob", blob(1000));
  EXPECT_EQ(cache.total_weight(), blob_weight(1000));
  cache.insert("huge", std::make_shared<const Huge>());
  // The weight of one entry stops at 2^32 - 1. Huge measures over 5'000'000'000 bytes, as the deep
  // size test below shows, so its true size cannot appear in this total.
  EXPECT_EQ(cache.total_weight(), blob_weight(1000) + 4'294'967'295u);
}

// A value type that fixes its own entry weight instead of its deep size.
struct FixedWeight {
  std::uint64_t weight;
  // 4096 bytes that would show up in the total if the deep size were used despite the fixed
  // weight.
  std::vector<std::uint8_t> unweighed = std::vector<std::uint8_t>(4096);
  // Replaces the whole entry weight, handle included: a weight of 136 adds exactly 136 to the
  // total.
  static std::uint64_t cache_entry_size(const FixedWeight& v) { return v.weight; }
  std::uint64_t deep_size_within(DeepSizeContext& ctx) const {
    // The qualification is needed because the member of the same name hides the free function
    // inside this class.
    return torvo::deep_size_within(unweighed, ctx);
  }
};

TEST(TorvoCacheTest, ValueTypesMayFixTheirEntryWeight) {
  const TorvoCache cache = TorvoCache::with_capacity(std::uint64_t{1} << 40);
  cache.insert("fixed", std::make_shared<const FixedWeight>(FixedWeight{136}));
  EXPECT_EQ(cache.total_weight(), 136u);
  // Values stored by a loader go through the same weighing as inserted ones: 136 + 7 = 143.
  auto loaded = cache.get_or_insert("loaded", [] { return Result<FixedWeight>(FixedWeight{7}); });
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(cache.total_weight(), 143u);
}

TEST(TorvoCacheTest, EvictionKeepsTheTotalWithinCapacity) {
  // Room for exactly ten equal entries, so the total can reach the capacity but the eleventh
  // insert has to push one out.
  const TorvoCache cache = TorvoCache::with_capacity(10 * blob_weight(100));
  for (int i = 0; i < 100; ++i) cache.insert(std::to_string(i), blob(100));
  // Read straight after the last insert with no wait, so eviction must already be reflected in the
  // count and the total.
  EXPECT_EQ(cache.entry_count(), 10u);
  EXPECT_EQ(cache.total_weight(), 10 * blob_weight(100));
  // Pins just the two ends: the newest key stays and the oldest goes. The order of eviction
  // between them is left open.
  EXPECT_NE(cache.get<Blob>("99"), nullptr);
  EXPECT_EQ(cache.get<Blob>("0"), nullptr);
}

TEST(TorvoCacheTest, DisabledCacheKeepsNothing) {
  const TorvoCache cache = TorvoCache::disabled();
  cache.insert("k", blob(1));
  EXPECT_EQ(cache.get<Blob>("k"), nullptr);
  // A disabled cache still counts lookups, even though it can never answer one.
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.entry_count(), 0u);
  // With nothing kept, both calls run the loader, and its value still has to reach the caller.
  int loads = 0;
  for (int i = 0; i < 2; ++i) {
    auto got = cache.get_or_insert("k", [&]() -> Result<Label> {
      ++loads;
      return Label{"x"};
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->text, "x");
  }
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST(TorvoCacheTest, InterfaceObjectsAreStoredBehindTheirInterface) {
  struct Index {
    virtual ~Index() = default;
    virtual std::string name() const = 0;
    // Virtual because the size of the concrete object cannot be had from a pointer to Index;
    // sizeof(Index) would leave out the rows member.
    virtual std::uint64_t shallow_size() const = 0;
    virtual std::uint64_t deep_size_within(DeepSizeContext& ctx) const = 0;
  };
  struct BitmapIndex final : Index {
    std::vector<std::uint64_t> rows = std::vector<std::uint64_t>(10);
    std::string name() const override { return "bitmap"; }
    std::uint64_t shallow_size() const override { return sizeof(*this); }
    std::uint64_t deep_size_within(DeepSizeContext& ctx) const override {
      return torvo::deep_size_within(rows, ctx);
    }
  };
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  std::shared_ptr<Index> index = std::make_shared<BitmapIndex>();
  // Index is named explicitly so that the entry is stored under the interface type, the type
  // get_object asks for below. The concrete type plays no part in the lookup.
  cache.insert_object<Index>("idx", index);
  EXPECT_EQ(cache.get_object<Index>("idx"), index);
  EXPECT_EQ(cache.get_object<Index>("other"), nullptr);
  // An object entry counts two handles, one more than a plain entry. The vector header is already
  // within sizeof(BitmapIndex), so the rows add just their elements, 10 * 8 = 80 bytes.
  EXPECT_EQ(cache.total_weight(),
            2 * sizeof(std::shared_ptr<Index>) + sizeof(BitmapIndex) + 10 * sizeof(std::uint64_t));
}

TEST(TorvoCacheTest, GetOrInsertReturnsThePresentValueWithoutLoading) {
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  auto stored = std::make_shared<const Label>(Label{"stored"});
  cache.insert("k", stored);
  auto got = cache.get_or_insert("k", []() -> Result<Label> {
    // Reports a failure without ending the loader, which must still return a Result.
    ADD_FAILURE() << "loader ran for a present key";
    return Label{};
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, stored);  // the stored value itself, not a copy
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 0u);
}

TEST(TorvoCacheTest, GetOrInsertLoadsOnceAndStores) {
  const TorvoCache root = TorvoCache::with_capacity(1 << 20);
  const TorvoCache cache = root.with_key_prefix("ds");
  int loads = 0;
  auto loader = [&]() -> Result<Label> {
    ++loads;
    return Label{"loaded"};
  };
  auto first = cache.get_or_insert("k", loader);
  // The call that runs the loader is the miss. These counts are taken before the second call,
  // which adds the hit.
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 0u);
  auto second = cache.get_or_insert("k", loader);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(cache.hits(), 1u);
  // Stored under the same key a plain lookup builds.
  EXPECT_EQ(root.get<Label>("ds//k"), *first);
  // And the same text as another type is another entry, loaded on its own.
  auto other = cache.get_or_insert("k", [&]() -> Result<Blob> {
    ++loads;
    return Blob(1);
  });
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(root.entry_count(), 2u);
}

// The value type is part of the key of a load under way too: a load of one text as one type
// never waits for a load of the same text as another.
TEST(TorvoCacheTest, LoadsOfOneTextAsTwoTypesNeverWaitForEachOther) {
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> label_loading;
  std::thread label([&] {
    auto got = cache.get_or_insert("k", [&]() -> Result<Label> {
      // Signals from inside the loader, so the blob load starts once the label load is certainly
      // under way. Without this the blob could load first and the test would prove nothing.
      label_loading.set_value();
      released.wait();
      return Label{"label"};
    });
    EXPECT_TRUE(got.has_value());
  });
  label_loading.get_future().wait();
  auto blob_load = std::async(std::launch::async, [&] {
    return cache.get_or_insert("k", [] { return Result<Blob>(Blob(1)); });
  });
  // Done while the other type's load of "k" is still under way (bounded, so a fault fails
  // rather than hangs).
  EXPECT_EQ(blob_load.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  label.join();
  ASSERT_TRUE(blob_load.get().has_value());
  EXPECT_EQ(cache.misses(), 2u);
  EXPECT_EQ(cache.hits(), 0u);
  EXPECT_EQ(cache.entry_count(), 2u);
}

TEST(TorvoCacheTest, ConcurrentCallersShareOneLoad) {
  constexpr std::size_t kCallers = 10;
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  std::atomic<int> loads{0};
  std::vector<std::shared_ptr<const Label>> got(kCallers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto r = cache.get_or_insert("k", [&]() -> Result<Label> {
        loads.fetch_add(1);
        // The count is 9, the callers other than the one running this loader. With ten threads a
        // larger count could not be reached.
        await_waiters<Label>(cache, "k", kCallers - 1);
        return Label{"shared"};
      });
      ASSERT_TRUE(r.has_value());
      // Each thread writes its own slot, so no lock is needed, and the slots are read after the
      // joins.
      got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (const auto& v : got) EXPECT_EQ(v, got[0]);
  // The loading caller counts as the one miss, and the nine that shared its result count as hits.
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), kCallers - 1);
}

TEST(TorvoCacheTest, ManyThreadsManyKeysLoadEachKeyOnce) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 300;
  // Large enough that nothing is evicted. An evicted key would be loaded again and break the count
  // of one load per key.
  const TorvoCache cache = TorvoCache::with_capacity(std::uint64_t{1} << 30);
  std::vector<std::atomic<int>> loads(kKeys);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // 7 and 300 share no factor, so each thread visits all 300 keys once. The offset staggers
        // them: thread 0 goes 0, 7, 14 and thread 1 goes 31, 38, 45, so threads meet on keys in
        // different orders.
        const int k = (i * 7 + t * 31) % kKeys;
        auto r = cache.get_or_insert(std::to_string(k), [&]() -> Result<Blob> {
          loads[k].fetch_add(1);
          return Blob(16);
        });
        ASSERT_TRUE(r.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(loads[k].load(), 1) << "key " << k;
  EXPECT_EQ(cache.misses(), std::uint64_t{kKeys});
  // 8 * 300 = 2400 calls, less 300 loads, leaves 2100 hits.
  EXPECT_EQ(cache.hits(), std::uint64_t{kKeys * (kThreads - 1)});
}

TEST(TorvoCacheTest, FailedLoadGoesToItsCallerAndIsNotCached) {
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  const TorvoError error = TorvoError::io("disk on fire");
  auto failed = cache.get_or_insert("k", [&]() -> Result<Label> { return fail(error); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), error);  // kind, message and location unchanged
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.entry_count(), 0u);

  // The failure left nothing behind, so the same key loads again and counts a second miss.
  auto retried = cache.get_or_insert("k", []() -> Result<Label> { return Label{"ok"}; });
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(cache.misses(), 2u);
}

TEST(TorvoCacheTest, WaitersOfAFailedLoadGetTheInternalError) {
  constexpr std::size_t kWaiters = 3;
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  const TorvoError error = TorvoError::io("read failed");
  std::mutex mu;
  std::vector<TorvoError> errors;
  std::vector<std::thread> threads;
  // Runs one thread more than kWaiters, four in all: whichever gets there first loads and the
  // other three wait.
  for (std::size_t i = 0; i <= kWaiters; ++i) {
    threads.emplace_back([&] {
      auto r = cache.get_or_insert("k", [&]() -> Result<Label> {
        await_waiters<Label>(cache, "k", kWaiters);
        return fail(error);
      });
      ASSERT_FALSE(r.has_value());
      // Threads finish in no fixed order, so the errors are collected under a lock and the
      // originals are counted, not looked up by position.
      std::lock_guard lock(mu);
      errors.push_back(r.error());
    });
  }
  for (auto& t : threads) t.join();
  int originals = 0;
  for (const TorvoError& e : errors) {
    if (e == error) {
      ++originals;
    } else {
      EXPECT_EQ(e.kind(), TorvoErrorKind::kInternal);
      EXPECT_EQ(e.message(), "Failed to retrieve error from cache loader");
    }
  }
  EXPECT_EQ(originals, 1);
  EXPECT_EQ(cache.misses(), 1u);
  // Waiters of a failed load count as neither hits nor misses; the single miss belongs to the
  // loader.
  EXPECT_EQ(cache.hits(), 0u);
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST(TorvoCacheTest, AbandonedLoadLetsTheWaiterLoad) {
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  std::atomic<bool> loading{false};
  std::thread abandoned([&] {
    EXPECT_THROW((void)cache.get_or_insert("k",
                                           [&]() -> Result<Label> {
                                             // Set inside the loader, so the main thread calls in
                                             // after this load has begun and becomes its waiter.
                                             loading = true;
                                             await_waiters<Label>(cache, "k", 1);
                                             throw std::runtime_error("caller gone");
                                           }),
                 std::runtime_error);
  });
  while (!loading) std::this_thread::yield();
  // Waits on the first load, then runs its own loader once that one has thrown. Unlike a returned
  // error, an exception is not passed on to the waiter as a failure.
  auto got = cache.get_or_insert("k", []() -> Result<Label> { return Label{"second"}; });
  abandoned.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->text, "second");
  EXPECT_EQ(cache.misses(), 2u);  // both loaders started
  EXPECT_EQ(cache.hits(), 0u);
  EXPECT_EQ(cache.get<Label>("k"), *got);
}

TEST(TorvoCacheTest, DeepSizeWithinSumsEntriesOncePerMeasurement) {
  const TorvoCache cache = TorvoCache::with_capacity(std::uint64_t{1} << 40);
  cache.insert("a", blob(1000));
  cache.insert("b", blob(2000));
  DeepSizeContext ctx;
  EXPECT_EQ(cache.deep_size_within(ctx), blob_weight(1000) + blob_weight(2000));
  EXPECT_EQ(cache.with_key_prefix("x").deep_size_within(ctx), 0u);  // same store, same walk

  // Sizes are measured afresh, uncapped, not read from the stored weights.
  cache.insert("huge", std::make_shared<const Huge>());
  // A new context is needed because ctx has already seen this store and would report 0 for it.
  DeepSizeContext again;
  EXPECT_EQ(cache.deep_size_within(again), blob_weight(1000) + blob_weight(2000) +
                                               sizeof(std::shared_ptr<const Huge>) + sizeof(Huge) +
                                               5'000'000'000u);

  // A shared handle to a cache inside a value: the handle's size plus the entries.
  auto shared = std::make_shared<TorvoCache>(TorvoCache::with_capacity(1 << 20));
  shared->insert("a", blob(10));
  // Two holders of one cache: both pointers count, but the TorvoCache behind them and its single
  // entry count once.
  std::vector<std::shared_ptr<TorvoCache>> holders = {shared, shared};
  EXPECT_EQ(deep_size(holders),
            sizeof(holders) + 2 * sizeof(shared) + sizeof(TorvoCache) + blob_weight(10));
}

// A value whose size can change after it was weighed.
struct Resizable {
  // Shared, so the test can change the size claimed by the copy already in the cache, although the
  // cache holds it as const.
  std::shared_ptr<std::atomic<std::uint64_t>> claimed;
  std::uint64_t deep_size_within(DeepSizeContext&) const { return claimed->load(); }
};

// As a part of a value, a cache weighs each entry by its record as it is now, not by the weight
// it was stored with; a handle held inside a value adds its own size once per store.
TEST(TorvoCacheTest, AsAPartEntriesAreReweighedFromTheirRecords) {
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  auto claimed = std::make_shared<std::atomic<std::uint64_t>>(1000);
  cache.insert("a", std::make_shared<const Resizable>(Resizable{claimed}));
  cache.insert("b", blob(2000));
  // The part of the entry's size that stays fixed; the claimed bytes come on top.
  const std::uint64_t record = sizeof(std::shared_ptr<const Resizable>) + sizeof(Resizable);
  const std::uint64_t stored = cache.total_weight();
  EXPECT_EQ(stored, record + 1000 + blob_weight(2000));

  claimed->store(4000);
  // The stored weight keeps the 1000 claimed at insert, while the measurement below sees 4000.
  EXPECT_EQ(cache.total_weight(), stored);
  DeepSizeContext ctx;
  EXPECT_EQ(cache.deep_size_as_part(ctx), sizeof(TorvoCache) + record + 4000 + blob_weight(2000));
  // The store was already counted in ctx, so a second handle to it adds nothing, not even its own
  // size.
  EXPECT_EQ(cache.with_key_prefix("p").deep_size_as_part(ctx), 0u);
  DeepSizeContext next;
  EXPECT_EQ(cache.with_key_prefix("p").deep_size_as_part(next),
            sizeof(TorvoCache) + record + 4000 + blob_weight(2000));
}

TEST(TorvoCacheTest, DebugStringShowsOnlyTheStore) {
  // The prefix is set so that its absence from the text can be checked.
  const TorvoCache cache = TorvoCache::with_capacity(100).with_key_prefix("secret");
  EXPECT_EQ(cache.debug_string(),
            "TorvoCache { cache: WeightedCache { capacity: 100, entry_count: 0, "
            "total_weight: 0 } }");
}

}  // namespace
}  // namespace torvo
