// FST maps: the byte forms of small maps, 100,000 random keys against a std::map, node kinds,
// and refusal of bad keys and damaged bytes.
#include "platform/fst/fst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

namespace fst {
namespace {

uint64_t u64_at(const std::string& s, size_t at) {
  uint64_t v;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

std::string build(const std::map<std::string, uint64_t>& keys) {
  MapBuilder b;
  for (const auto& [k, v] : keys) EXPECT_TRUE(b.insert(k, v).has_value()) << k;
  return b.finish();
}

std::map<std::string, uint64_t> stream(const Map& m) {
  std::map<std::string, uint64_t> out;
  std::string previous;
  bool first = true;
  auto r = m.for_each([&](std::string_view k, uint64_t v) {
    EXPECT_TRUE(first || std::string(k) > previous) << "keys come out ascending";
    first = false;
    previous = k;
    out.emplace(k, v);
    return true;
  });
  EXPECT_TRUE(r.has_value());
  return out;
}

TEST(Fst, SmallForms) {
  const std::string empty = build({});
  ASSERT_EQ(empty.size(), 39u);
  EXPECT_EQ(u64_at(empty, 0), 3u);
  EXPECT_EQ(u64_at(empty, 8), 0u);
  EXPECT_EQ(empty.substr(16, 3), std::string("\0\0\0", 3));
  EXPECT_EQ(u64_at(empty, 19), 0u);
  EXPECT_EQ(u64_at(empty, 27), 18u);
  uint32_t sum;
  std::memcpy(&sum, empty.data() + 35, 4);
  EXPECT_EQ(sum, masked_crc32c(std::string_view(empty).substr(0, 35)));

  const std::string only_empty = build({{"", 0}});
  ASSERT_EQ(only_empty.size(), 36u);
  EXPECT_EQ(u64_at(only_empty, 16), 1u);
  EXPECT_EQ(u64_at(only_empty, 24), 0u);
  auto m = Map::open(only_empty);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(**m->get(""), 0u);
  EXPECT_FALSE(m->get("a")->has_value());

  const std::string five = build({{"", 5}});
  ASSERT_EQ(five.size(), 40u);
  EXPECT_EQ(five.substr(16, 4), std::string("\x05\x01\x00\x40", 4));
  EXPECT_EQ(**Map::open(five)->get(""), 5u);

  // A chain of single transitions to the node written before: one byte per common input, two
  // for another byte.
  const std::string common = build({{"te", 0}});
  const std::string rare = build({{"ZQ", 0}});
  EXPECT_EQ(common.size() + 2, rare.size());
  EXPECT_EQ(common.size(), 40u);  // "e": one transition of 3 bytes to the empty node; "t": 1 byte
}

TEST(Fst, EqualSuffixesAreWrittenOnce) {
  // "ac" and "bc" end in the same node ('c' to the empty node): it is written once, at 18, and
  // both root transitions point at it.
  const std::string two = build({{"ac", 0}, {"bc", 0}});
  ASSERT_EQ(two.size(), 45u);
  EXPECT_EQ(two.substr(16, 9), std::string("\x00\x10\x8a\x01\x01"
                                           "ba\x10\x02",
                                           9));
  EXPECT_EQ(u64_at(two, 25), 2u);
  EXPECT_EQ(u64_at(two, 33), 24u);

  // Tokens sharing a long ending hold that ending once, not once per token.
  const std::string ending(40, 'z');
  std::map<std::string, uint64_t> keys;
  for (char c = 'a'; c <= 'y'; ++c) keys.emplace(std::string(1, c) + ending, uint64_t(c));
  const std::string shared = build(keys);
  EXPECT_LT(shared.size(), 400u);
  auto m = Map::open(shared);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(stream(*m), keys);
}

TEST(Fst, TransitionIndexFromThirtyThree) {
  for (int n : {32, 33, 200, 256}) {
    std::map<std::string, uint64_t> keys;
    for (int b = 0; b < n; ++b) keys[std::string(1, char(b)) + "x"] = uint64_t(b) * 1000;
    const std::string bytes = build(keys);
    auto m = Map::open(bytes);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(stream(*m), keys);
    auto root = m->node(m->root());
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->inputs.size(), size_t(n));
    for (const auto& [k, v] : keys) EXPECT_EQ(**m->get(k), v);
    // With the index the node is 256 bytes larger than the same node without it.
    if (n == 33) {
      std::map<std::string, uint64_t> fewer = keys;
      fewer.erase(fewer.begin());
      EXPECT_GT(bytes.size(), build(fewer).size() + 256);
    }
  }
}

// The same map framed as each version the reader opens: versions 1 and 2 end at the root
// address, version 3 adds the checksum. Lookups through a node just under, at and past the size
// that carries a transition index must agree with a sorted list of the keys.
std::string framed_as(std::string v3, uint64_t version) {
  if (version == 3) return v3;
  v3.resize(v3.size() - 4);
  std::memcpy(v3.data(), &version, 8);
  return v3;
}

TEST(Fst, LargeNodesReadAlikeInEveryVersion) {
  for (uint64_t version : {1u, 2u, 3u}) {
    for (int n : {32, 33, 255, 256}) {
      SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(n) +
                   " transitions");
      // Inputs spread over the byte range (7 is prime to 256), so a node of 256 covers all.
      std::vector<std::pair<std::string, uint64_t>> sorted;
      for (int i = 0; i < n; ++i) {
        const std::string first(1, char((i * 7) % 256));
        sorted.emplace_back(i % 2 ? first + "x" : first, uint64_t(i) * 1000 + 1);
      }
      std::sort(sorted.begin(), sorted.end());
      MapBuilder b;
      for (const auto& [k, v] : sorted) ASSERT_TRUE(b.insert(k, v).has_value()) << k;
      auto m = Map::open(framed_as(b.finish(), version));
      ASSERT_TRUE(m.has_value()) << m.error();
      ASSERT_EQ(m->version(), version);
      auto root = m->node(m->root());
      ASSERT_TRUE(root.has_value());
      ASSERT_EQ(root->inputs.size(), size_t(n));

      std::vector<std::string> probes = {"", "xx"};
      for (int c = 0; c < 256; ++c) {
        for (const char* tail : {"", "x", "y", "xx"})
          probes.push_back(std::string(1, char(c)) + tail);
      }
      size_t found = 0;
      for (const auto& probe : probes) {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), probe,
                                   [](const auto& e, const std::string& k) { return e.first < k; });
        const bool present = it != sorted.end() && it->first == probe;
        auto got = m->get(probe);
        ASSERT_TRUE(got.has_value()) << got.error();
        ASSERT_EQ(got->has_value(), present) << "key " << int(uint8_t(probe[0])) << probe.substr(1);
        if (present) {
          EXPECT_EQ(**got, it->second);
          ++found;
        }
      }
      EXPECT_EQ(found, sorted.size());
      const auto streamed = stream(*m);
      const std::vector<std::pair<std::string, uint64_t>> in_order(streamed.begin(),
                                                                   streamed.end());
      EXPECT_EQ(in_order, sorted);
    }
  }
}

TEST(Fst, RandomKeysEqualAStdMap) {
  std::mt19937_64 rng(17);
  std::map<std::string, uint64_t> keys;
  while (keys.size() < 100'000) {
    std::string k;
    const int len = int(rng() % 12);
    for (int i = 0; i < len; ++i) {
      k.push_back(rng() % 4 == 0 ? char(rng() % 256) : char('a' + rng() % 6));
    }
    keys[k] = rng() % 3 == 0 ? rng() : rng() % 1000;
  }
  const std::string bytes = build(keys);
  auto m = Map::open(bytes);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->len(), keys.size());
  for (const auto& [k, v] : keys) {
    auto got = m->get(k);
    ASSERT_TRUE(got.has_value() && got->has_value()) << k;
    EXPECT_EQ(**got, v);
  }
  EXPECT_EQ(stream(*m), keys);
  // Absent keys, proper prefixes among them.
  for (int i = 0; i < 20'000; ++i) {
    std::string k;
    for (int n = int(rng() % 14); n > 0; --n) k.push_back(char('a' + rng() % 7));
    auto got = m->get(k);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->has_value(), keys.contains(k)) << k;
  }
  // An early stop ends the stream.
  size_t seen = 0;
  ASSERT_TRUE(m->for_each([&](std::string_view, uint64_t) { return ++seen < 10; }).has_value());
  EXPECT_EQ(seen, 10u);
}

TEST(Fst, BadKeysAndBytes) {
  MapBuilder b;
  ASSERT_TRUE(b.insert("b", 1).has_value());
  auto dup = b.insert("b", 2);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "Error inserting duplicate key: 'b'.");
  auto order = b.insert("a", 2);
  ASSERT_FALSE(order.has_value());
  EXPECT_EQ(order.error(),
            "Error inserting out-of-order key: 'a'. (Previous key was 'b'.) Keys must be "
            "inserted in lexicographic order.");
  ASSERT_TRUE(b.insert("c", 3).has_value());  // the refusals changed nothing
  auto m = Map::open(b.finish());
  EXPECT_EQ(stream(*m), (std::map<std::string, uint64_t>{{"b", 1}, {"c", 3}}));
  MapBuilder bytes_key;
  ASSERT_TRUE(bytes_key.insert(std::string("\xFF\x01", 2), 0).has_value());
  EXPECT_EQ(bytes_key.insert(std::string("\xFF", 1), 0).error(),
            "Error inserting out-of-order key: '[255]'. (Previous key was '[255, 1]'.) Keys must "
            "be inserted in lexicographic order.");

  auto short_map = Map::open(std::string(35, '\0'));
  ASSERT_FALSE(short_map.has_value());
  EXPECT_EQ(short_map.error(),
            "Error opening FST with size 35 bytes: An unknown error occurred. This usually means "
            "you're trying to read data that isn't actually an encoded FST.");
  std::string v9 = build({{"a", 1}});
  v9[0] = 9;
  ASSERT_FALSE(Map::open(v9).has_value());
  EXPECT_NE(Map::open(v9).error().find("expected API version 3, got API version 9"),
            std::string::npos);
  // Every truncation and many damaged bytes fail or answer without reading outside the map.
  std::map<std::string, uint64_t> keys;
  for (int i = 0; i < 300; ++i) keys["k" + std::to_string(i * 7)] = uint64_t(i);
  const std::string whole = build(keys);
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    auto t = Map::open(whole.substr(0, cut));
    if (t) {
      (void)t->get("k7");
      (void)t->for_each([](std::string_view, uint64_t) { return true; });
    }
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    std::string damaged = whole;
    damaged[16 + rng() % (damaged.size() - 36)] = char(rng());
    auto t = Map::open(damaged);
    if (!t) continue;
    (void)t->get("k700");
    size_t n = 0;
    (void)t->for_each([&](std::string_view, uint64_t) { return ++n < 100000; });
  }
}

}  // namespace
}  // namespace fst
