#include "torvo/cache/object_keyed_cache.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace torvo
