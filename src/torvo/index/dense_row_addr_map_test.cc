/*
 * Checks the dense map against the tree as the reference: the same addresses are looked up in
 * both, and the kind of answer and the target must agree. One test builds the map from a tree, the
 * other fills it slot by slot and seals it. Random probes from fixed seeds are added to
 * hand-picked ones at the edges.
 */
#include "torvo/index/dense_row_addr_map.h"

#include <gtest/gtest.h>

#include <random>

namespace torvo::index {
namespace {

using Found = DenseRowAddrMap::Found;

uint64_t addr(uint64_t fragment, uint64_t offset) { return fragment << 32 | offset; }

RoaringBitmap bitmap_of(std::initializer_list<uint32_t> ids) {
  RoaringBitmap out;
  for (uint32_t id : ids) out.add(id);
  return out;
}

// What the tree itself answers.
Found tree_find(const RowAddrMapping& mapping, uint64_t a, uint64_t* to) {
  auto it = mapping.find(a);
  if (it == mapping.end()) return Found::kUnmapped;
  if (!it->second) return Found::kDeleted;
  *to = *it->second;
  return Found::kMoved;
}

TEST(DenseRowAddrMap, AnswersAsTheTreeItIsBuiltFrom) {
  std::mt19937_64 rng(7);
  RowAddrMapping mapping;
  // Fragment 2: every offset 0..999, every 9th deleted. Fragment 5: offsets 10..19 only.
  // Fragment 7: two far-apart offsets (too sparse for slots). Fragment 0xFFFFFFFE: the largest
  // offsets. Fragment 3: nothing.
  for (uint64_t o = 0; o < 1000; ++o) {
    // Neighbouring offsets share a target through o / 2, so targets need not be unique.
    mapping[addr(2, o)] = o % 9 == 4 ? std::nullopt : std::optional<uint64_t>(addr(40, o / 2));
  }
  for (uint64_t o = 10; o < 20; ++o) mapping[addr(5, o)] = addr(41, o);
  mapping[addr(7, 3)] = addr(42, 0);
  // Offsets 3 and 3,000,000,000 span 2,999,999,998 slots against a limit of 4 * 2 + 64 = 72, so
  // this fragment is answered through the tree.
  mapping[addr(7, 3'000'000'000)] = std::nullopt;
  mapping[addr(0xFFFFFFFE, 0xFFFFFFFE)] = addr(43, 1);
  // This fragment spans 15 slots, from 0xFFFFFFF0 to 0xFFFFFFFE, so it is dense; the 13 slots
  // between its two rows are gaps that must read as unmapped.
  mapping[addr(0xFFFFFFFE, 0xFFFFFFF0)] = std::nullopt;
  const DenseRowAddrMap dense(mapping);

  std::vector<uint64_t> probes = {addr(0, 0),
                                  addr(2, 0),
                                  addr(2, 4),
                                  addr(2, 999),
                                  addr(2, 1000),
                                  addr(3, 5),
                                  addr(5, 9),
                                  addr(5, 10),
                                  addr(5, 19),
                                  addr(5, 20),
                                  addr(7, 3),
                                  addr(7, 4),
                                  addr(7, 3'000'000'000),
                                  addr(0xFFFFFFFE, 0xFFFFFFFE),
                                  addr(0xFFFFFFFE, 0xFFFFFFF0),
                                  addr(0xFFFFFFFE, 0xFFFFFFF1),
                                  addr(9, 0)};
  // Fragments 0 to 9 and offsets up to 1099 reach past both the named fragments and the end of
  // fragment 2 at 999.
  for (int i = 0; i < 2000; ++i) probes.push_back(addr(rng() % 10, rng() % 1100));
  for (uint64_t probe : probes) {
    uint64_t want_to = 0, got_to = 0;
    const Found want = tree_find(mapping, probe, &want_to);
    const Found got = dense.find(probe, &got_to);
    ASSERT_EQ(got, want) << std::hex << probe;
    if (want == Found::kMoved) {
      ASSERT_EQ(got_to, want_to) << std::hex << probe;
    }
  }
  uint64_t unused = 0;
  // The temporary tree lives until the end of the full expression, long enough for the map that
  // points to it.
  EXPECT_EQ(DenseRowAddrMap(RowAddrMapping{}).find(addr(1, 1), &unused), Found::kUnmapped);
  EXPECT_FALSE(dense.all_deleted());
  EXPECT_EQ(dense.fragments(), bitmap_of({2, 5, 7, 0xFFFFFFFE}));
  EXPECT_EQ(&dense.tree(), &mapping);
}

// Filled slot by slot, fragments out of order, as a compaction of several tasks fills it: each
// lookup, the tree made from it and the summaries agree with the tree filled the same way.
TEST(DenseRowAddrMap, FilledDirectlyAnswersAsTheSameTree) {
  std::mt19937_64 rng(11);
  DenseRowAddrMap dense;
  RowAddrMapping want;
  uint64_t next = 0;
  for (uint32_t fragment : {9u, 3u, 0xFFFFFFFEu, 4u}) {
    // Fragment 4 has no rows; fragment 3 has 303 and the other two have 302.
    const uint64_t rows = fragment == 4 ? 0 : 300 + fragment % 7;
    std::span<uint64_t> slots = dense.add_fragment(fragment, rows);
    for (uint64_t o = 0; o < rows; ++o) {
      std::optional<uint64_t> to;
      if (rng() % 4 != 0) to = addr(50, next++);
      // A deleted row is left unwritten, since add_fragment has already marked its slot deleted.
      if (to) slots[o] = *to;
      want[addr(fragment, o)] = to;
    }
  }
  dense.seal();
  EXPECT_EQ(dense.tree(), want);
  EXPECT_EQ(&dense.tree(), &dense.tree());  // made once
  EXPECT_FALSE(dense.all_deleted());
  // Fragment 4 is listed although it names no row, because the set is made from the spans.
  EXPECT_EQ(dense.fragments(), bitmap_of({3, 4, 9, 0xFFFFFFFE}));
  std::vector<uint64_t> probes = {addr(3, 0), addr(3, 309), addr(3, 310), addr(4, 0), addr(2, 1),
                                  addr(9, 0), addr(0xFFFFFFFE, 0), addr(0xFFFFFFFF, 0)};
  for (int i = 0; i < 3000; ++i) probes.push_back(addr(rng() % 11, rng() % 320));
  for (uint64_t probe : probes) {
    uint64_t want_to = 0, got_to = 0;
    const Found expected = tree_find(want, probe, &want_to);
    ASSERT_EQ(dense.find(probe, &got_to), expected) << std::hex << probe;
    if (expected == Found::kMoved) {
      ASSERT_EQ(got_to, want_to) << std::hex << probe;
    }
  }

  // Every row of the fragments gone: all deleted, and still named.
  DenseRowAddrMap gone;
  // Added out of order and with the returned slots left alone, so all 5 + 2 = 7 rows stay deleted.
  gone.add_fragment(6, 5);
  gone.add_fragment(1, 2);
  gone.seal();
  EXPECT_TRUE(gone.all_deleted());
  EXPECT_EQ(gone.fragments(), bitmap_of({1, 6}));
  EXPECT_EQ(gone.tree().size(), 7u);
  uint64_t unused = 0;
  EXPECT_EQ(gone.find(addr(1, 1), &unused), Found::kDeleted);
  EXPECT_EQ(gone.find(addr(1, 2), &unused), Found::kUnmapped);
}

}  // namespace
}  // namespace torvo::index
