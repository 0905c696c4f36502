#include "kevrilon/py/arena_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace kevrilon::py {
namespace {

constexpr size_t kArena = 4096;

// A source that hands out heap blocks and checks what comes back: every block given back must be
// one it made, of the size it was made with, given back once.
class CheckedSource {
 public:
  ~CheckedSource() {
    for (const auto& [p, size] : live_) std::free(p);
  }
  ArenaSource source() { return {this, &alloc, &free}; }

  size_t allocs() const {
    const std::lock_guard lock(mu_);
    return allocs_;
  }
  size_t frees() const {
    const std::lock_guard lock(mu_);
    return frees_;
  }
  size_t live() const {
    const std::lock_guard lock(mu_);
    return live_.size();
  }
  bool misuse() const {
    const std::lock_guard lock(mu_);
    return misuse_;
  }

 private:
  static void* alloc(void* ctx, size_t size) {
    auto* self = static_cast<CheckedSource*>(ctx);
    void* p = std::malloc(size);
    const std::lock_guard lock(self->mu_);
    ++self->allocs_;
    self->live_.emplace(p, size);
    return p;
  }
  static void free(void* ctx, void* p, size_t size) {
    auto* self = static_cast<CheckedSource*>(ctx);
    {
      const std::lock_guard lock(self->mu_);
      ++self->frees_;
      if (self->live_.erase({p, size}) != 1) {
        self->misuse_ = true;
        return;
      }
    }
    std::free(p);
  }

  mutable std::mutex mu_;
  std::set<std::pair<void*, size_t>> live_;
  size_t allocs_ = 0;
  size_t frees_ = 0;
  bool misuse_ = false;
};

TEST(ArenaCacheTest, FreedArenasAreHandedOutAgainUpToTheBound) {
  CheckedSource src;
  {
    ArenaCache cache(src.source(), 3 * kArena + kArena / 2);  // room for three
    std::vector<void*> arenas;
    for (int i = 0; i < 5; ++i) {
      arenas.push_back(cache.allocate(kArena));
      std::memset(arenas.back(), i, kArena);
    }
    EXPECT_EQ(cache.capacity(), 3u);
    for (void* a : arenas) cache.release(a, kArena);
    EXPECT_EQ(cache.kept_bytes(), 3 * kArena);
    EXPECT_EQ(src.frees(), 2u);  // the two given back after the cache was full went back at once
    EXPECT_EQ(src.live(), 3u);

    // The last kept comes out first, writable; then the source again.
    std::vector<void*> again;
    for (int i = 0; i < 3; ++i) {
      void* a = cache.allocate(kArena);
      std::memset(a, 0xAB, kArena);
      again.push_back(a);
    }
    EXPECT_EQ(src.allocs(), 5u);
    EXPECT_EQ(cache.kept_bytes(), 0u);
    EXPECT_EQ(again, (std::vector<void*>{arenas[2], arenas[1], arenas[0]}));
    void* fresh = cache.allocate(kArena);
    EXPECT_EQ(src.allocs(), 6u);
    for (void* a : again) cache.release(a, kArena);
    cache.release(fresh, kArena);
    EXPECT_EQ(cache.kept_bytes(), 3 * kArena);
  }
  // The cache gave every kept arena back as it ended.
  EXPECT_EQ(src.live(), 0u);
  EXPECT_FALSE(src.misuse());
}

TEST(ArenaCacheTest, ArenasOfAnotherSizeAndOlderArenasGoBackToTheSource) {
  CheckedSource src;
  ArenaSource s = src.source();
  void* older = s.alloc(s.ctx, kArena);  // made before the cache, as the interpreter's first arenas
  {
    ArenaCache cache(s, 8 * kArena);
    cache.release(older, kArena);  // the first size seen is the one kept
    EXPECT_EQ(cache.kept_bytes(), kArena);
    void* big = cache.allocate(2 * kArena);
    EXPECT_NE(big, older);
    cache.release(big, 2 * kArena);
    EXPECT_EQ(cache.kept_bytes(), kArena);
    EXPECT_EQ(src.frees(), 1u);  // the other size was not kept
    EXPECT_EQ(cache.allocate(kArena), older);
    cache.release(older, kArena);
  }
  EXPECT_EQ(src.live(), 0u);
  EXPECT_FALSE(src.misuse());
}

TEST(ArenaCacheTest, NoBoundKeepsNothing) {
  for (size_t bound : {size_t{0}, kArena - 1}) {
    CheckedSource src;
    ArenaCache cache(src.source(), bound);
    void* a = cache.allocate(kArena);
    cache.release(a, kArena);
    EXPECT_EQ(cache.kept_bytes(), 0u) << bound;
    EXPECT_EQ(src.live(), 0u) << bound;
  }
}

TEST(ArenaCacheTest, BoundIsCappedAtTheMostArenasKept) {
  CheckedSource src;
  {
    ArenaCache cache(src.source(), size_t{1} << 30);
    std::vector<void*> arenas;
    for (size_t i = 0; i < ArenaCache::kMaxKept + 10; ++i) arenas.push_back(cache.allocate(kArena));
    for (void* a : arenas) cache.release(a, kArena);
    EXPECT_EQ(cache.kept_bytes(), ArenaCache::kMaxKept * kArena);
    EXPECT_EQ(src.live(), ArenaCache::kMaxKept);
  }
  EXPECT_EQ(src.live(), 0u);
  EXPECT_FALSE(src.misuse());
}

// Threads take and give back arenas at random; each marks what it holds and checks the marks
// before giving it back, so an arena handed to two holders at once, or lost, shows.
TEST(ArenaCacheTest, ThreadsNeverShareAnArena) {
  CheckedSource src;
  {
    ArenaCache cache(src.source(), 16 * kArena);
    std::vector<std::thread> threads;
    std::vector<int> broken(8, 0);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        std::vector<std::pair<uint64_t*, uint64_t>> held;
        for (int step = 0; step < 20000; ++step) {
          if (held.size() < 12 && (held.empty() || rng() % 2 == 0)) {
            auto* a = static_cast<uint64_t*>(cache.allocate(kArena));
            const uint64_t mark = (uint64_t{static_cast<unsigned>(t)} << 32) | step;
            a[0] = mark;
            a[kArena / sizeof(uint64_t) - 1] = ~mark;
            held.emplace_back(a, mark);
          } else {
            const size_t i = rng() % held.size();
            auto [a, mark] = held[i];
            if (a[0] != mark || a[kArena / sizeof(uint64_t) - 1] != ~mark) ++broken[t];
            cache.release(a, kArena);
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
          }
        }
        for (auto [a, mark] : held) cache.release(a, kArena);
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(broken[t], 0) << "thread " << t;
    EXPECT_LE(cache.kept_bytes(), 16 * kArena);
    EXPECT_EQ(src.live() * kArena, cache.kept_bytes());
  }
  EXPECT_EQ(src.live(), 0u);
  EXPECT_FALSE(src.misuse());
}

}  // namespace
}  // namespace kevrilon::py
