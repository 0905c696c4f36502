// Lookup throughput of the weighted cache: hits and misses, from 1 and 8 threads, over a small
// cache (1,000 entries, fits in the CPU caches) and a large one (1,000,000 entries, does not).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/cache/weighted_cache.h"

namespace {

// Fills a cache with a given number of entries and measures random lookups through get and
// get_or_init. Every entry weighs 256 against a capacity of 2^40, so even a million entries stay
// far below the limit and the present keys can be expected to hit. The absent keys are never
// inserted and have a similar form, so misses do comparable key work. Fixtures are built once per
// size and shared by all benchmarks and threads.
struct Fixture {
  cache::WeightedCache cache{std::uint64_t{1} << 40, [](cache::KeyView, const cache::Value&) {
                               return std::uint32_t{256};
                             }};
  std::vector<std::string> present;
  std::vector<std::string> absent;

  explicit Fixture(std::size_t entries) {
    for (std::size_t i = 0; i < entries; ++i) {
      present.push_back("dataset/fragment/" + std::to_string(i));
      absent.push_back("dataset/missing/" + std::to_string(i));
      cache.insert(cache::Key{present.back(), cache::TypeId::of<int>()},
                   std::make_shared<const int>(static_cast<int>(i)));
    }
  }
};

Fixture& fixture(std::size_t entries) {
  static std::mutex mu;
  static std::map<std::size_t, std::unique_ptr<Fixture>> fixtures;
  // Benchmark threads arrive here together; the lock lets one build the fixture while the others
  // wait. The returned reference outlives the lock because fixtures are never removed from the
  // map.
  std::lock_guard lock(mu);
  auto& f = fixtures[entries];
  if (!f) f = std::make_unique<Fixture>(entries);
  return *f;
}

template <bool kHit>
void BM_Get(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  const auto& keys = kHit ? f.present : f.absent;
  // Seeding by thread index gives each thread its own repeatable key sequence.
  std::mt19937_64 rng(state.thread_index());
  std::uniform_int_distribution<std::size_t> pick(0, keys.size() - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        f.cache.get(cache::KeyView(keys[pick(rng)], cache::TypeId::of<int>())));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetOrInitHit(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  std::mt19937_64 rng(state.thread_index());
  std::uniform_int_distribution<std::size_t> pick(0, f.present.size() - 1);
  for (auto _ : state) {
    // Builds a Key for each call, where BM_Get passes a KeyView, so key construction is part of
    // this time. The initializer is only a fallback, as the keys come from the inserted set.
    auto v = f.cache.get_or_init(cache::Key{f.present[pick(rng)], cache::TypeId::of<int>()},
                                 [] { return cache::Value(); });
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// Real time makes the rate the wall-clock throughput of all threads together.
BENCHMARK(BM_Get<true>)
    ->Name("BM_GetHit")
    ->Arg(1000)
    ->Arg(1000000)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Get<false>)
    ->Name("BM_GetMiss")
    ->Arg(1000)
    ->Arg(1000000)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_GetOrInitHit)->Arg(1000)->Arg(1000000)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
