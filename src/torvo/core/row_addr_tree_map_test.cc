/*
 * Checks row-address sets, and the mask built on them, by comparing bulk routes with one-by-one
 * inserts, set operations with written-out results, and the byte form with literal bytes and
 * damaged input. Small sets are written as literals through make_set, and collect reads a set back
 * through its iterator. Equality of whole sets looks at the entries, so a fragment with an empty
 * bitmap differs from an absent one; several expectations rest on that. For rejected bytes the
 * error's kind and message are both matched, with with_bitmap wrapping a lone bitmap as a
 * one-entry set.
 */
#include "torvo/core/row_addr_tree_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <vector>

#include "torvo/core/row_addr_mask.h"

namespace torvo {
namespace {

using ::testing::ElementsAre;

// An address is written f * k32 + o for fragment f and offset o.
constexpr uint64_t k32 = uint64_t{1} << 32;

// A selection literal: Full, or Partial with these offsets.
struct Sel {
  bool full = false;
  // Ignored when full is set. Any order will do, and no offsets at all gives a Partial entry with
  // an empty bitmap.
  std::vector<uint32_t> offsets;
};
const Sel kFull{true, {}};
Sel partial(std::initializer_list<uint32_t> offsets) { return Sel{false, offsets}; }

// Writes the entries straight into inner, bypassing insert, so that a test can also set up Full
// markers and empty Partial entries.
RowAddrTreeMap make_set(std::initializer_list<std::pair<uint32_t, Sel>> entries) {
  RowAddrTreeMap s;
  for (const auto& [fragment, sel] : entries) {
    s.inner.insert_or_assign(fragment, sel.full ? FragmentSelection::full()
                                                : FragmentSelection::partial(RoaringBitmap(
                                                      sel.offsets.size(), sel.offsets.data())));
  }
  return s;
}

std::vector<uint64_t> collect(const RowAddrTreeMap& s) {
  std::vector<uint64_t> out;
  auto it = s.iter();
  EXPECT_TRUE(it.has_value());
  while (auto v = it->next()) out.push_back(*v);
  return out;
}

TEST(RowAddrTreeMapTest, InsertContainsAndAddressSplit) {
  RowAddrTreeMap s;
  s.insert(5 * k32 + 7);
  EXPECT_TRUE(s.contains(5 * k32 + 7));
  // The same offset in fragment 0, and offset 0 in the same fragment, show that both halves of the
  // address count.
  EXPECT_FALSE(s.contains(7));
  EXPECT_FALSE(s.contains(5 * k32));
  EXPECT_EQ(s.len(), 1u);

  RowAddrTreeMap full = make_set({{3, kFull}});
  // Inserting into a Full fragment must leave the marker alone rather than turn it into a bitmap.
  full.insert(3 * k32 + 1);
  EXPECT_TRUE(full.inner.at(3).is_full());
  EXPECT_EQ(full.len(), std::nullopt);
  EXPECT_EQ(full.iter().has_value(), false);
  EXPECT_EQ(RowAddrTreeMap().len(), 0u);
}

TEST(RowAddrTreeMapTest, RemoveFromFullAndPartial) {
  RowAddrTreeMap s = make_set({{1, kFull}});
  // Removing from Full turns the entry into a bitmap of all 2^32 offsets but one, which is why
  // len() is known afterwards.
  EXPECT_TRUE(s.remove(1 * k32 + 3));
  EXPECT_FALSE(s.contains(1 * k32 + 3));
  for (uint64_t offset : {2ull, 4ull, 4294967295ull}) EXPECT_TRUE(s.contains(k32 + offset));
  EXPECT_EQ(s.len(), 4294967295u);
  // The debug text of such a set shows its first offsets and its count, not 2^32 numbers.
  const std::string text = s.debug_string();
  // 1,024 offsets of at most four digits and a comma take up to 5,120 characters, so 8,000 leaves
  // room for the surrounding text.
  EXPECT_LT(text.size(), 8000u);
  EXPECT_NE(text.find("1: Partial({0,1,2,4,5,"), std::string::npos) << text.substr(0, 200);
  EXPECT_NE(text.find("...} of 4294967295 offsets)"), std::string::npos) << text.substr(0, 200);

  RowAddrTreeMap p = make_set({{2, partial({9})}});
  EXPECT_EQ(p.debug_string(), "RowAddrTreeMap { inner: {2: Partial({9})} }");
  EXPECT_FALSE(p.remove(3 * k32 + 9));
  EXPECT_FALSE(p.remove(2 * k32 + 8));
  EXPECT_TRUE(p.remove(2 * k32 + 9));
  EXPECT_TRUE(p.inner.empty());
}

struct SetOpCase {
  const char* name;
  RowAddrTreeMap a;
  RowAddrTreeMap b;
  RowAddrTreeMap expected;
};

TEST(RowAddrTreeMapTest, SetOperations) {
  const SetOpCase unions[] = {
      {"full absorbs partial", make_set({{1, kFull}}), make_set({{1, partial({0})}}),
       make_set({{1, kFull}})},
      {"partial absorbed by full", make_set({{1, partial({0})}}), make_set({{1, kFull}}),
       make_set({{1, kFull}})},
      {"bitmaps merge", make_set({{1, partial({0, 2})}}), make_set({{1, partial({1})}, {4, kFull}}),
       make_set({{1, partial({0, 1, 2})}, {4, kFull}})},
  };
  for (const auto& c : unions) {
    EXPECT_EQ(RowAddrTreeMap::union_(c.a, c.b), c.expected) << c.name;
  }
  // In the mixed case fragment 1 narrows from Full to {3}, while 2 and 3 are each in one set only
  // and drop out. A result without offsets must lose its entry, or it would not equal the empty
  // set.
  const SetOpCase intersections[] = {
      {"mixed", make_set({{1, kFull}, {2, partial({5})}}),
       make_set({{1, partial({3})}, {3, kFull}}), make_set({{1, partial({3})}})},
      {"empty result removed", make_set({{1, partial({1})}}), make_set({{1, partial({2})}}),
       RowAddrTreeMap()},
      {"full both", make_set({{1, kFull}}), make_set({{1, kFull}}), make_set({{1, kFull}})},
      {"partial keeps against full", make_set({{1, partial({4})}}), make_set({{1, kFull}}),
       make_set({{1, partial({4})}})},
  };
  for (const auto& c : intersections) {
    EXPECT_EQ(RowAddrTreeMap::intersection(c.a, c.b), c.expected) << c.name;
  }
  const SetOpCase differences[] = {
      {"all removed", make_set({{1, partial({1, 2})}}), make_set({{1, partial({1, 2})}}),
       RowAddrTreeMap()},
      {"full minus full", make_set({{1, kFull}}), make_set({{1, kFull}}), RowAddrTreeMap()},
      {"other fragment", make_set({{1, partial({1})}}), make_set({{2, kFull}}),
       make_set({{1, partial({1})}})},
      {"partial minus full", make_set({{1, partial({1})}}), make_set({{1, kFull}}),
       RowAddrTreeMap()},
  };
  for (const auto& c : differences) {
    EXPECT_EQ(RowAddrTreeMap::difference(c.a, c.b), c.expected) << c.name;
  }
  // Checked by its count and two probes: the result has 2^32 - 2 offsets, too many to list as a
  // literal.
  RowAddrTreeMap full_minus =
      RowAddrTreeMap::difference(make_set({{1, kFull}}), make_set({{1, partial({0, 7})}}));
  EXPECT_EQ(full_minus.len(), k32 - 2);
  EXPECT_FALSE(full_minus.contains(k32 + 7));
  EXPECT_TRUE(full_minus.contains(k32 + 8));
}

TEST(RowAddrTreeMapTest, IteratesInAscendingOrder) {
  RowAddrTreeMap s = make_set({{2, partial({9, 1})}, {1, partial({4})}});
  EXPECT_THAT(collect(s), ElementsAre(k32 + 4, 2 * k32 + 1, 2 * k32 + 9));
  EXPECT_TRUE(collect(RowAddrTreeMap()).empty());
  EXPECT_FALSE(make_set({{1, partial({4})}, {2, kFull}}).iter().has_value());
}

TEST(RowAddrTreeMapTest, IteratorSkipsAndHints) {
  // The empty bitmap in fragment 2 sits between two filled ones, so skipping has to pass through a
  // started fragment that yields nothing.
  RowAddrTreeMap s = make_set({{1, partial({1, 2, 3})}, {2, partial({})}, {3, partial({5, 6})}});
  auto it = *s.iter();
  EXPECT_EQ(it.size_hint().second, std::nullopt);
  EXPECT_EQ(it.nth(1), k32 + 2);
  EXPECT_EQ(it.size_hint().first, 1u);
  // The one address skipped is offset 3, the last of fragment 1; fragment 2 has none, so 5 in
  // fragment 3 comes next.
  EXPECT_EQ(it.nth(1), 3 * k32 + 5);
  // Every fragment has been started by now, so both bounds agree on the one address left.
  EXPECT_EQ(it.size_hint(), (std::pair<uint64_t, std::optional<uint64_t>>{1, 1}));
  EXPECT_EQ(it.next(), 3 * k32 + 6);
  EXPECT_EQ(it.next(), std::nullopt);
  auto again = *s.iter();
  EXPECT_EQ(again.nth(5), std::nullopt);
}

TEST(RowAddrTreeMapTest, FromRangeAndFragmentBitmaps) {
  EXPECT_EQ(RowAddrTreeMap::from_range(5, 8), make_set({{0, partial({5, 6, 7})}}));
  // 2^32 - 1 up to but excluding 2^32 + 2: the last offset of fragment 0 and the first two of
  // fragment 1.
  EXPECT_EQ(RowAddrTreeMap::from_range(4294967295ull, 4294967298ull),
            make_set({{0, partial({4294967295u})}, {1, partial({0, 1})}}));
  // The end lies on a boundary, so fragment 5 gets no entry. Fragments covered whole stay Partial
  // and can still be counted.
  RowAddrTreeMap whole = RowAddrTreeMap::from_range(3 * k32, 5 * k32);
  ASSERT_EQ(whole.inner.size(), 2u);
  EXPECT_FALSE(whole.inner.at(3).is_full());
  EXPECT_EQ(whole.len(), 2 * k32);
  EXPECT_TRUE(RowAddrTreeMap::from_range(5, 5).inner.empty());
  EXPECT_TRUE(RowAddrTreeMap::from_range(9, 5).inner.empty());

  std::map<uint32_t, RoaringBitmap> bitmaps;
  bitmaps.emplace(2, RoaringBitmap::bitmapOf(2, 1, 3));
  bitmaps.emplace(5, RoaringBitmap());
  RowAddrTreeMap s = RowAddrTreeMap::from_fragment_bitmaps(std::move(bitmaps));
  EXPECT_EQ(s, make_set({{2, partial({1, 3})}, {5, partial({})}}));
  EXPECT_FALSE(s.contains(5 * k32));
  EXPECT_EQ(s.len(), 2u);
}

// Addresses with runs long and short (one across a container edge, one ending a fragment's
// offsets), repeats, and offsets scattered below `offset_range` over fragment ids in every byte.
std::vector<uint64_t> mixed_addrs(size_t scattered, uint32_t offset_range) {
  std::vector<uint64_t> out;
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < scattered; ++i) {
    // The ids 0 and 0x01010101 up to 0x04040404 differ in all four bytes, so with them the radix
    // sort cannot skip a pass over the fragment half.
    const uint32_t fragment = static_cast<uint32_t>(rng() % 5) * 0x01010101u;
    out.push_back(make_row_addr(fragment, static_cast<uint32_t>(rng() % offset_range)));
  }
  for (uint32_t o = 65'500; o < 70'000; ++o) out.push_back(make_row_addr(3, o));
  // The last 64 offsets, ending at 2^32 - 1, where the exclusive end of a range is 2^32. Their
  // span from the container edge is 65,536, more than 64 * 256, so from_addrs sorts them instead
  // of using a bitset.
  for (uint32_t k = 0; k < 64; ++k) out.push_back(make_row_addr(4, 0xFFFFFFC0u + k));
  // 31 separate offsets, then a run of 31, one short of the 32 that add_sorted_offsets asks of a
  // range of its own.
  for (uint32_t o = 0; o < 31; ++o) out.push_back(make_row_addr(5, 2 * o));
  for (uint32_t o = 100; o < 131; ++o) out.push_back(make_row_addr(5, o));
  out.push_back(make_row_addr(3, 66'000));
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

TEST(RowAddrTreeMapTest, SortAndBulkBuildMatchOneByOne) {
  // Few addresses; many, sparse over their fragments; many, dense (bitset containers); many,
  // dense (array containers).
  const std::pair<size_t, uint32_t> cases[] = {
      {0, 1}, {40, 3'000'000}, {100'000, 60'000'000}, {100'000, 200'000}, {60'000, 400'000}};
  // The fixed part adds 4,627 addresses, so even the first case is over the 512 where the radix
  // route begins. With 100,000 scattered, each of five fragments gets about 20,000: below
  // 60,000,000 that is too sparse for 256 bits an address, below 200,000 it puts about 6,500 in a
  // container, a bitset. 60,000 below 400,000 gives about 2,000, an array.
  for (const auto& [scattered, offset_range] : cases) {
    SCOPED_TRACE(scattered);
    SCOPED_TRACE(offset_range);
    auto addrs = mixed_addrs(scattered, offset_range);
    RowAddrTreeMap one_by_one;
    for (uint64_t a : addrs) one_by_one.insert(a);
    auto sorted = addrs;
    std::sort(sorted.begin(), sorted.end());
    auto radix = addrs;
    sort_row_addrs(radix);
    EXPECT_EQ(radix, sorted);
    EXPECT_EQ(RowAddrTreeMap::from_addrs(addrs), one_by_one);
    EXPECT_EQ(RowAddrTreeMap::from_addrs(addrs).len(), one_by_one.len());
  }
  EXPECT_TRUE(RowAddrTreeMap::from_addrs({}).inner.empty());
}

TEST(RowAddrTreeMapTest, InsertSortedMergesAndKeepsFull) {
  RowAddrTreeMap s = make_set({{1, kFull}, {2, partial({0, 500})}});
  // One address into a Full fragment, a repeated one into held offsets, and one into a fragment
  // not there yet.
  std::vector<uint64_t> addrs{k32 + 3, 2 * k32 + 1, 2 * k32 + 1, 9 * k32 + 4};
  for (uint32_t o = 40; o < 80; ++o) addrs.push_back(9 * k32 + o);
  s.insert_sorted(addrs);
  EXPECT_TRUE(s.inner.at(1).is_full());
  RowAddrTreeMap expected = make_set({{1, kFull}, {2, partial({0, 1, 500})}});
  for (uint32_t o = 40; o < 80; ++o) expected.insert(9 * k32 + o);
  expected.insert(9 * k32 + 4);
  EXPECT_EQ(s, expected);
}

// Offsets in one run go in as a range whatever its length, runs of 32 or more as ranges of their
// own and the rest in one bulk add: every mix must hold exactly what inserting one by one does,
// also when added to offsets already held.
TEST(RowAddrTreeMapTest, InsertSortedRunsAndSinglesMatchOneByOne) {
  const auto run = [](uint64_t first, uint32_t n) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(first + i);
    return out;
  };
  const auto join = [](std::initializer_list<std::vector<uint64_t>> parts) {
    std::vector<uint64_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> addrs;
    std::vector<uint64_t> held;
  };
  // Offsets 1, 2, 4, 5 split into two short runs, since 4 - 2 is more than 1, and take the bulk
  // add. In the case with singles on both sides the run of 40 becomes a range and the two pairs
  // around it go to the bulk add. A long run at the start leaves nothing to copy before it.
  const std::vector<Case> cases = {
      {"one offset", {3 * k32 + 7}, {}},
      {"short run", run(3 * k32 + 100, 19), {}},
      {"short run with repeats", {k32 + 5, k32 + 5, k32 + 6, k32 + 7, k32 + 7}, {}},
      {"short run across a container", run(3 * k32 + 65530, 12), {}},
      {"short run into held offsets", run(3 * k32 + 100, 19), {3 * k32 + 99, 3 * k32 + 400}},
      {"gap of one breaks the run", {k32 + 1, k32 + 2, k32 + 4, k32 + 5}, {}},
      {"singles, long run, singles",
       join({{k32 + 1, k32 + 9}, run(k32 + 20, 40), {k32 + 70, k32 + 72}}),
       {}},
      {"long run first", join({run(k32, 33), {k32 + 40}}), {}},
      {"short run per fragment", join({run(k32 + 10, 5), run(2 * k32, 3), {5 * k32 + 1}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowAddrTreeMap bulk;
    RowAddrTreeMap one_by_one;
    for (uint64_t a : c.held) {
      bulk.insert(a);
      one_by_one.insert(a);
    }
    bulk.insert_sorted(c.addrs);
    for (uint64_t a : c.addrs) one_by_one.insert(a);
    EXPECT_EQ(bulk, one_by_one);
    EXPECT_EQ(bulk.len(), one_by_one.len());
    EXPECT_EQ(collect(bulk), collect(one_by_one));
  }
}

TEST(RowAddrMaskTest, SelectedFollowsListKind) {
  RowAddrTreeMap s = make_set({{1, kFull}, {2, partial({3})}});
  RowAddrMask allow = RowAddrMask::allow_list(s);
  RowAddrMask block = RowAddrMask::block_list(s);
  // In turn: a fragment the set lacks, a row of a Full one, a held offset and one not held. The
  // block list must answer the opposite each time.
  const uint64_t addrs[] = {9 * k32, k32 + 77, 2 * k32 + 3, 2 * k32 + 4};
  const bool allowed[] = {false, true, true, false};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(allow.selected(addrs[i]), allowed[i]) << i;
    EXPECT_EQ(block.selected(addrs[i]), !allowed[i]) << i;
  }
  EXPECT_TRUE(RowAddrMask::block_list({}).selected(12));
  EXPECT_FALSE(RowAddrMask::allow_list({}).selected(12));
}

// --- Byte form ---

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

TEST(RowAddrTreeMapSerdeTest, FixedForms) {
  EXPECT_EQ(RowAddrTreeMap().serialize(), bytes({0, 0, 0, 0}));
  // Count 1, id 7, bitmap size 0 for Full.
  EXPECT_EQ(make_set({{7, kFull}}).serialize(), bytes({1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
  RowAddrTreeMap empty_partial = make_set({{1, partial({})}});
  // An empty bitmap still takes 8 bytes, the cookie 12346 (3A 30) and a container count of 0, so
  // it cannot be mistaken for Full.
  EXPECT_EQ(empty_partial.serialize(),
            bytes({1, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0x3A, 0x30, 0, 0, 0, 0, 0, 0}));
  auto back = RowAddrTreeMap::deserialize_from(empty_partial.serialize());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, empty_partial);
}

TEST(RowAddrTreeMapSerdeTest, RoundTripsEveryContainerKind) {
  RoaringBitmap runs;
  runs.addRange(100, 70000);
  runs.runOptimize();
  RoaringBitmap dense;
  // Every third value below 20,000 makes 6,667 in one container, past the 4,096 of an array, so it
  // is stored as a bitset.
  for (uint32_t v = 0; v < 20000; v += 3) dense.add(v);
  std::map<uint32_t, RoaringBitmap> bitmaps;
  bitmaps.emplace(0, RoaringBitmap::bitmapOf(3, 1, 5, 1u << 31));
  bitmaps.emplace(4, runs);
  bitmaps.emplace(9, dense);
  RowAddrTreeMap s = RowAddrTreeMap::from_fragment_bitmaps(std::move(bitmaps));
  s.inner.insert_or_assign(6, FragmentSelection::full());
  // 65,536 run containers, the most a bitmap can have; the count less one, 65,535, just fits the
  // upper half of the cookie.
  s.inner.insert_or_assign(7, FragmentSelection::partial(full_fragment_bitmap()));
  std::vector<uint8_t> out = s.serialize();
  EXPECT_EQ(out.size(), s.serialized_size());
  auto back = RowAddrTreeMap::deserialize_from(out);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

// Ranges added where many separate offsets are already held (more than 2,048 runs in one
// container, at most 4,096 offsets): the set must still write a byte form that reads back.
TEST(RowAddrTreeMapSerdeTest, RangesOntoManySeparateOffsetsReadBack) {
  std::vector<uint64_t> first;
  // A run of 32 that becomes a range, then 3,000 separate even offsets from 100 to 6,098, all in
  // one container.
  for (uint32_t o = 0; o < 32; ++o) first.push_back(k32 + o);
  for (uint32_t o = 100; o < 6100; o += 2) first.push_back(k32 + o);
  std::vector<uint64_t> second;
  for (uint32_t o = 10000; o < 10032; ++o) second.push_back(k32 + o);
  RowAddrTreeMap sorted;
  sorted.insert_sorted(first);
  // This range meets a container that already holds 3,001 separate runs, so it has to come in by
  // union.
  sorted.insert_sorted(second);

  // Ranges of one or two offsets, as zones of one row or short runs of an index's answer come.
  RoaringBitmap ranges;
  // 3,000 ranges start at even offsets; the 30 starts divisible by 200 cover two offsets, which
  // gives 3,030.
  for (uint32_t o = 0; o < 6000; o += 2) add_offset_range(ranges, o, o % 200 == 0 ? o + 2 : o + 1);
  std::map<uint32_t, RoaringBitmap> bitmaps;
  bitmaps.emplace(2, std::move(ranges));
  RowAddrTreeMap built = RowAddrTreeMap::from_fragment_bitmaps(std::move(bitmaps));

  struct Case {
    const char* name;
    const RowAddrTreeMap& set;
    uint64_t len;
  } cases[] = {{"insert_sorted twice", sorted, 32 + 3000 + 32},
               {"add_offset_range", built, 3000 + 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set.len(), c.len);
    auto back = RowAddrTreeMap::deserialize_from(c.set.serialize());
    EXPECT_TRUE(back.has_value()) << back.error().to_string();
    if (!back) continue;
    EXPECT_EQ(*back, c.set);
    EXPECT_EQ(collect(*back), collect(c.set));
  }
}

TEST(RowAddrTreeMapSerdeTest, LenientReading) {
  // Duplicate fragment: the later entry wins; trailing bytes and spare bitmap bytes are ignored.
  std::vector<uint8_t> in = bytes({2,    0,    0, 0, 1,  0, 0, 0, 0,    0,    0, 0,  // 1: Full
                                   1,    0,    0, 0, 10, 0, 0, 0,                    // 1: 10 bytes
                                   0x3A, 0x30, 0, 0, 0,  0, 0, 0, 0xEE, 0xEE,  // empty + 2 spare
                                   0xFF, 0xFF});                               // trailing
  auto s = RowAddrTreeMap::deserialize_from(in);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(*s, make_set({{1, partial({})}}));
}

// Wraps the bytes as the sole entry, fragment 1, with their true length, so any error comes from
// the bitmap itself.
std::vector<uint8_t> with_bitmap(std::vector<uint8_t> bitmap) {
  std::vector<uint8_t> out = bytes({1, 0, 0, 0, 1, 0, 0, 0});
  uint32_t n = static_cast<uint32_t>(bitmap.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), bitmap.begin(), bitmap.end());
  return out;
}

struct BadInputCase {
  const char* name;
  std::vector<uint8_t> input;
  IoErrorKind kind;
  std::string message;
};

TEST(RowAddrTreeMapSerdeTest, BadInputGivesNamedErrors) {
  // The count is stored less one: 0x1000 stands for 4,097, the smallest that is read as a bitset.
  // The 16 is the offset of the values.
  std::vector<uint8_t> bitmap_container = bytes(
      {0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0x00, 0x10, 16, 0, 0, 0});  // one container, 4097 values
  bitmap_container.resize(bitmap_container.size() + 8192, 0xFF);       // 65536 bits set
  // Container count bytes 1, 0, 1, 0 mean 65,537, one over the limit. In the touching case the
  // runs are 0 to 1 and 2, which leave no gap; the run past the end starts at 65,535 with length
  // 1. In the descending array the value 8 after 9 is at index 2.
  const BadInputCase cases[] = {
      {"three bytes", bytes({0, 0, 0}), IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"},
      {"missing entry", bytes({2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}), IoErrorKind::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"bitmap size past end", bytes({1, 0, 0, 0, 7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x3A}),
       IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"},
      {"bitmap cut short", with_bitmap(bytes({0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0})),
       IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"},
      {"cookie 12345", with_bitmap(bytes({0x39, 0x30, 0, 0, 0, 0, 0, 0})), IoErrorKind::kOther,
       "unknown cookie value"},
      {"too many containers", with_bitmap(bytes({0x3A, 0x30, 0, 0, 1, 0, 1, 0})),
       IoErrorKind::kOther, "size is greater than supported"},
      {"zero runs", with_bitmap(bytes({0x3B, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0})),
       IoErrorKind::kInvalidData, "run container with zero runs"},
      {"keys not sorted",
       with_bitmap(bytes({0x3A, 0x30, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0,  // keys 5, 5
                          0,    0,    0, 0, 0, 0, 0, 0, 1, 0, 1, 0})),
       IoErrorKind::kInvalidData, "container keys are not sorted"},
      {"touching runs",
       with_bitmap(bytes({0x3B, 0x30, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 2, 0, 0, 0})),
       IoErrorKind::kInvalidData, "invalid data"},
      {"run past 65535",
       with_bitmap(bytes({0x3B, 0x30, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0xFF, 0xFF, 1, 0})),
       IoErrorKind::kInvalidData, "invalid data"},
      {"array repeats",
       with_bitmap(bytes({0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 16, 0, 0, 0, 4, 0, 4, 0})),
       IoErrorKind::kInvalidData, "Duplicate element found at index: 1"},
      {"array descends",
       with_bitmap(bytes({0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 16, 0, 0, 0, 4, 0, 9, 0, 8, 0})),
       IoErrorKind::kInvalidData, "An element was out of order at index: 2"},
      {"bitmap count mismatch", with_bitmap(bitmap_container), IoErrorKind::kInvalidData,
       "bitmap container holds 65536 values but its header says 4097"},
  };
  for (const auto& c : cases) {
    auto r = RowAddrTreeMap::deserialize_from(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIO) << c.name;
    const IoError* io = unbox<IoError>(r.error().source());
    ASSERT_NE(io, nullptr) << c.name;
    EXPECT_EQ(io->kind, c.kind) << c.name;
    EXPECT_EQ(io->message, c.message) << c.name;
  }
}

TEST(RowAddrTreeMapSerdeTest, ShortDestinationGetsPrefixThenError) {
  RowAddrTreeMap s = make_set({{7, kFull}});
  // The form takes 12 bytes. With 10, the count and id fit whole and only half of the size field;
  // the 0xAB filler shows which bytes were written.
  std::vector<uint8_t> dest(10, 0xAB);
  auto r = s.serialize_into(dest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(unbox<IoError>(r.error().source())->kind, IoErrorKind::kWriteZero);
  EXPECT_EQ(r.error().source()->to_string(), "failed to write whole buffer");
  EXPECT_EQ(dest, bytes({1, 0, 0, 0, 7, 0, 0, 0, 0, 0}));

  std::vector<uint8_t> roomy(16, 0xAB);
  ASSERT_TRUE(s.serialize_into(roomy).has_value());
  // Byte 12 is the first after the form and must keep its filler.
  EXPECT_EQ(roomy[12], 0xAB);
}

// Every prefix of a valid form fails cleanly rather than reading past the end.
TEST(RowAddrTreeMapSerdeTest, EveryTruncationFails) {
  RoaringBitmap runs;
  runs.addRange(10, 5000);
  runs.runOptimize();
  std::map<uint32_t, RoaringBitmap> bitmaps;
  // One array bitmap and one run bitmap, so cuts fall in the tables and values of both forms.
  bitmaps.emplace(1, RoaringBitmap::bitmapOf(2, 3, 9));
  bitmaps.emplace(2, runs);
  std::vector<uint8_t> full = RowAddrTreeMap::from_fragment_bitmaps(std::move(bitmaps)).serialize();
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(RowAddrTreeMap::deserialize_from(cut).has_value()) << n;
  }
}

}  // namespace
}  // namespace torvo
