#include "torvo/cache/object_keyed_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace torvo {
namespace {

using Cache = ObjectKeyedCache<std::string, int>;

std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

TEST(ObjectKeyedCacheTest, FindsByTheObjectNotItsValue) {
  Cache cache(4);
  auto a = std::make_shared<const std::string>("same");
  auto b = std::make_shared<const std::string>("same");
  cache.insert(a, value(1));
  ASSERT_NE(cache.find(a), nullptr);
  EXPECT_EQ(*cache.find(a), 1);
  EXPECT_EQ(cache.find(b), nullptr);
  EXPECT_EQ(cache.find(nullptr), nullptr);
  cache.insert(a, value(2));  // replaces
  EXPECT_EQ(*cache.find(a), 2);
}

TEST(ObjectKeyedCacheTest, AFreedKeyNeverMatchesAgain) {
  Cache cache(4);
  auto a = std::make_shared<const std::string>("v1");
  const void* address = a.get();
  cache.insert(a, value(1));
  a.reset();
  // A new object, wherever it lands (even at the freed one's address), is not the old one.
  for (int i = 0; i < 64; ++i) {
    auto next = std::make_shared<const std::string>("v1");
    EXPECT_EQ(cache.find(next), nullptr) << (next.get() == address ? "same address" : "");
  }
}

TEST(ObjectKeyedCacheTest, KeepsTheNewestEntriesUpToItsCapacity) {
  Cache cache(2);
  auto a = std::make_shared<const std::string>("a");
  auto b = std::make_shared<const std::string>("b");
  auto c = std::make_shared<const std::string>("c");
  cache.insert(a, value(1));
  cache.insert(b, value(2));
  cache.insert(c, value(3));
  EXPECT_EQ(cache.find(a), nullptr);
  EXPECT_EQ(*cache.find(b), 2);
  EXPECT_EQ(*cache.find(c), 3);
  // Entries of freed keys make room before live ones go.
  b.reset();
  auto d = std::make_shared<const std::string>("d");
  cache.insert(d, value(4));
  EXPECT_EQ(*cache.find(c), 3);
  EXPECT_EQ(*cache.find(d), 4);
}

// A value whose destruction waits for `release`: the cache drops the entries of freed keys with
// its lock held, so a thread dropping one holds the lock for as long as the test wants.
struct SlowToDrop {
  SlowToDrop(std::atomic<bool>* dropping, std::atomic<bool>* release)
      : dropping(dropping), release(release) {}
  SlowToDrop(const SlowToDrop&) = delete;
  std::atomic<bool>* dropping;
  std::atomic<bool>* release;
  ~SlowToDrop() {
    dropping->store(true);
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST(ObjectKeyedCacheTest, AChildForkedWhileAnotherThreadHoldsTheCacheUsesItAfresh) {
  using SlowCache = ObjectKeyedCache<std::string, SlowToDrop>;
  static SlowCache& cache = *new SlowCache(4);  // the child may leave it locked for good
  std::atomic<bool> dropping = false;
  std::atomic<bool> release = false;
  auto freed = std::make_shared<const std::string>("freed");
  cache.insert(freed, std::make_shared<const SlowToDrop>(&dropping, &release));
  freed.reset();
  std::thread dropper([] { cache.find(std::make_shared<const std::string>("other")); });
  while (!dropping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto key = std::make_shared<const std::string>("child's");
    auto kept = std::make_shared<const SlowToDrop>(&release, &release);
    cache.insert(key, kept);
    std::_Exit(cache.find(key) == kept ? 0 : 1);
  }
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 10000 && !ended; ++i) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the child hangs";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  release = true;
  dropper.join();
}

}  // namespace
}  // namespace torvo
