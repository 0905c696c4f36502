/*
 * Checks two views of a row-id sequence, the set of its ids and the offsets a mask selects,
 * against hand-worked answers and against the sequence's own get. Offsets count only ids that are
 * present and run on from segment to segment, so holes, clear bits and backward ranges take no
 * position. Small builders make each segment form directly, because U64Segment::from_values would
 * choose the form itself.
 */
#include "torvo/table/row_id_sets.h"

#include <gtest/gtest.h>

#include <string>

namespace torvo::table {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

U64Segment range(uint64_t a, uint64_t b) { return U64Segment(U64Segment::Range{a, b}); }
// The holes keep the order given here, so a case can hand them over unsorted.
U64Segment holes(uint64_t a, uint64_t b, std::vector<uint64_t> h) {
  return U64Segment(U64Segment::RangeWithHoles{a, b, EncodedU64Array::from_values(h)});
}
// `set_bits` are positions from `a`, not ids, lowest bit of each byte first. Needs a <= b, as b -
// a is unsigned.
U64Segment bitmap(uint64_t a, uint64_t b, std::vector<uint64_t> set_bits) {
  SegmentBitmap bits{std::vector<uint8_t>((b - a + 7) / 8, 0), b - a};
  for (uint64_t i : set_bits) bits.data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return U64Segment(U64Segment::RangeWithBitmap{a, b, std::move(bits)});
}
// Offsets follow the listed order: in {9, 3, 7} the id 3 is at offset 1.
U64Segment unsorted(std::vector<uint64_t> v) {
  return U64Segment(U64Segment::Array{EncodedU64Array::from_values(v)});
}
RowAddrTreeMap ids(std::initializer_list<uint64_t> v) {
  RowAddrTreeMap s;
  for (uint64_t x : v) s.insert(x);
  return s;
}

// The fragment is marked full without listing its ids, so a mask made from it must work by
// intersection or difference with a segment's ids.
RowAddrTreeMap whole_fragment(uint32_t fragment) {
  RowAddrTreeMap s;
  s.inner.emplace(fragment, FragmentSelection::full());
  return s;
}

TEST(SelectedOffsetRangesTest, MasksOverEverySegmentKind) {
  struct Case {
    std::string name;
    std::vector<U64Segment> segments;
    RowAddrMask mask;
    Ranges want;
  };
  // In the holes case the ids left are 100, 101, 103, 104 and 106..109, at offsets 0 to 7;
  // blocking 101 takes out offset 1 and gives {0, 1} and {2, 8}. In the bitmap case ids 1, 4 and 7
  // lie apart but sit at offsets 1, 2 and 3, hence one run.
  const std::vector<Case> cases = {
      {"range, allow", {range(100, 110)}, RowAddrMask::allow_list(ids({103, 104, 105, 108})),
       {{3, 6}, {8, 9}}},
      {"runs stop at a segment boundary",
       {range(100, 105), range(105, 110)},
       RowAddrMask::allow_list(RowAddrTreeMap::from_range(100, 110)),
       {{0, 5}, {5, 10}}},
      {"holes, block",
       {holes(100, 110, {105, 102})},
       RowAddrMask::block_list(ids({101})),
       {{0, 1}, {2, 8}}},
      {"bitmap, allow", {bitmap(0, 8, {0, 1, 4, 7})}, RowAddrMask::allow_list(ids({1, 4, 7})),
       {{1, 4}}},
      {"values then range",
       {unsorted({9, 3, 7}), range(20, 22)},
       RowAddrMask::allow_list(ids({9, 7, 20})),
       {{0, 1}, {2, 3}, {3, 4}}},
      {"empty allow list", {range(0, 4), unsorted({9, 3})}, RowAddrMask::allow_list({}), {}},
      {"empty block list",
       {range(0, 4), holes(10, 14, {11}), unsorted({9, 3})},
       RowAddrMask::block_list({}),
       {{0, 4}, {4, 7}, {7, 9}}},
      {"a whole fragment in the mask",
       {range((1ull << 32) + 5, (1ull << 32) + 8)},
       RowAddrMask::allow_list(whole_fragment(1)),
       {{0, 3}}},
      {"a whole fragment blocked",
       {range((1ull << 32) + 5, (1ull << 32) + 8), range(0, 2)},
       RowAddrMask::block_list(whole_fragment(1)),
       {{3, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selected_offset_ranges(RowIdSequence(c.segments), c.mask), c.want) << c.name;
  }
}

TEST(SelectedOffsetRangesTest, AgreesWithSelectingEachOffset) {
  // Offsets of the ranges, read back through the sequence, are exactly the selected ids.
  RowIdSequence seq({holes(0, 40, {3, 17, 18, 30}), bitmap(50, 70, {0, 2, 3, 4, 9, 15, 19}),
                     unsorted({200, 100, 150}), range(300, 320)});
  // Blocks at least one id held by each of the four segments.
  auto mask = RowAddrMask::block_list(ids({0, 1, 2, 52, 150, 305, 306}));
  std::vector<uint64_t> offsets;
  for (auto [a, b] : selected_offset_ranges(seq, mask)) {
    for (uint64_t o = a; o < b; ++o) offsets.push_back(o);
  }
  std::vector<uint64_t> want;
  // The slow answer: get finds the id at each offset and the mask is asked about it alone.
  for (uint64_t o = 0; o < seq.len(); ++o) {
    if (mask.selected(*seq.get(o))) want.push_back(o);
  }
  EXPECT_EQ(offsets, want);
}

TEST(RowIdSetTest, HoldsExactlyTheSequenceIds) {
  // Covers an empty range, a range that is all holes, and ids on both sides of a fragment boundary
  // at 2^32.
  RowIdSequence seq({range(5, 5), holes(0, 3, {0, 1, 2}), bitmap(10, 14, {1, 3}),
                     unsorted({(1ull << 32) - 1, 1ull << 32, 7})});
  auto set = row_id_set(seq);
  EXPECT_EQ(set, ids({11, 13, (1ull << 32) - 1, 1ull << 32, 7}));
  EXPECT_FALSE(set.contains(0));

  auto across = row_id_set(RowIdSequence::from_range((1ull << 32) - 1, (1ull << 32) + 1));
  EXPECT_EQ(across, ids({(1ull << 32) - 1, 1ull << 32}));
  EXPECT_EQ(row_id_set(RowIdSequence({holes(0, 3, {0, 1, 2})})), RowAddrTreeMap());
}

// A compaction joins the sequences of several fragments: a later segment's range may span an id
// an earlier segment holds, with that id among its holes or clear bits. The id stays.
TEST(RowIdSetTest, HolesOfOneSegmentKeepTheIdsOfAnother) {
  // Id 28 is held by one segment and missing from the other in each case. Taking holes out of a
  // shared set would lose it in the first two, where the segment lacking it comes second.
  const std::pair<std::string, RowIdSequence> cases[] = {
      {"holes after a value", RowIdSequence({unsorted({28, 3}), holes(20, 40, {28, 30})})},
      {"clear bits after a range", RowIdSequence({range(28, 31), bitmap(26, 34, {0, 1, 6})})},
      {"holes before a value", RowIdSequence({holes(20, 40, {28, 30}), unsorted({28})})},
  };
  for (const auto& [name, seq] : cases) {
    SCOPED_TRACE(name);
    RowAddrTreeMap want;
    for (uint64_t p = 0; p < seq.len(); ++p) want.insert(*seq.get(p));
    EXPECT_EQ(row_id_set(seq), want);
    EXPECT_TRUE(row_id_set(seq).contains(28));
  }
}

// A stored bitmap may be shorter than its range: the bits it does not hold are clear.
TEST(RowIdSetTest, ShortStoredBitmapHoldsOnlyItsMarkedIds) {
  // The byte 0x05 marks ids 0 and 2 of a range of 100000, so this segment has two rows and id
  // 200000 is at offset 2.
  SegmentBitmap one_byte{{0x05}, 100000};
  RowIdSequence seq(
      {U64Segment(U64Segment::RangeWithBitmap{0, 100000, one_byte}), range(200000, 200002)});
  EXPECT_EQ(row_id_set(seq), ids({0, 2, 200000, 200001}));
  // Id 50 lies past the stored byte and selects nothing. Offsets 1 and 2 touch but belong to
  // different segments, so they stay two ranges.
  EXPECT_EQ(selected_offset_ranges(seq, RowAddrMask::allow_list(ids({2, 50, 200000}))),
            (Ranges{{1, 2}, {2, 3}}));
  EXPECT_EQ(selected_offset_ranges(seq, RowAddrMask::block_list({})), (Ranges{{0, 2}, {2, 4}}));
}

// A stored range may run backwards (its end below its start): it holds no id and takes no
// position, so the segments after it keep their offsets.
TEST(RowIdSetTest, BackwardRangesHoldNothing) {
  // The bitmap has eight set bits over a range that holds no id, so counting bits alone would give
  // wrong offsets. It is built by hand because bitmap() would wrap 5 - 10 into a huge length.
  const std::pair<std::string, U64Segment> cases[] = {
      {"range", range(10, 5)},
      {"range with holes", U64Segment(U64Segment::RangeWithHoles{
                               10, 5, EncodedU64Array::from_values(std::vector<uint64_t>{})})},
      {"range with bitmap",
       U64Segment(U64Segment::RangeWithBitmap{10, 5, SegmentBitmap{{0xFF}, 0}})},
  };
  for (const auto& [name, backward] : cases) {
    SCOPED_TRACE(name);
    RowIdSequence seq({backward, range(200, 202)});
    EXPECT_EQ(row_id_set(seq), ids({200, 201}));
    // Id 201 is at offset 1 only if the backward segment adds nothing to the running base.
    EXPECT_EQ(selected_offset_ranges(seq, RowAddrMask::allow_list(ids({201}))), (Ranges{{1, 2}}));
    EXPECT_EQ(selected_offset_ranges(seq, RowAddrMask::block_list({})), (Ranges{{0, 2}}));
  }
}

}  // namespace
}  // namespace torvo::table
