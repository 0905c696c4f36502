/*
 * Checks that RowIdIndex::build maps live row ids to addresses, and that deleted or unknown ids
 * resolve to nothing. One table drives the single test: each case's fragments are built into an
 * index, then its chunk count and the listed lookups are compared. The count is checked too
 * because lookups alone would not show whether chunks had been merged.
 */
#include "torvo/table/row_id_index.h"

#include <gtest/gtest.h>

#include <string>

namespace torvo::table {
namespace {

using Seg = U64Segment;
// Addresses step by 2^32 per fragment, so 3 * kFrag + 50 is row 50 of fragment 3.
constexpr uint64_t kFrag = uint64_t{1} << 32;

// The offsets in `deleted` count rows across the whole fragment, not within one segment.
FragmentRowIds fragment(uint32_t id, std::vector<Seg> segments,
                        DeletionVector::OffsetSet deleted = {}) {
  auto deletions = deleted.empty() ? DeletionVector::none() : DeletionVector::from_set(deleted);
  return {id, std::make_shared<RowIdSequence>(std::move(segments)),
          std::make_shared<DeletionVector>(std::move(deletions))};
}

TEST(RowIdIndexTest, ResolvesLiveRowsAndMergesOnlyOverlappingChunks) {
  struct Case {
    std::string name;
    std::vector<FragmentRowIds> fragments;
    // Chunks left after merging; a segment with no live row adds none.
    size_t chunks;
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> lookups;
  };
  // In the moved-id case fragment 1 keeps 0..3 and 6..9, one chunk from 0 to 9. Fragment 2's ids 4
  // and 5 start inside it, so the two merge and 5 resolves to row 1 of fragment 2.
  const std::vector<Case> cases = {
      {"no fragments", {}, 0, {{0, std::nullopt}}},
      {"one run, nothing deleted",
       {fragment(3, {Seg(Seg::Range{100, 200})})},
       1,
       {{150, 3 * kFrag + 50}, {99, std::nullopt}, {200, std::nullopt}}},
      {"deleted offsets inside the run",
       {fragment(2, {Seg(Seg::Range{0, 10})}, {3, 4})},
       1,
       {{3, std::nullopt}, {5, 2 * kFrag + 5}, {9, 2 * kFrag + 9}}},
      {"first row deleted",
       {fragment(4, {Seg(Seg::Range{0, 10})}, {0})},
       1,
       {{0, std::nullopt}, {1, 4 * kFrag + 1}}},
      {"every row deleted",
       {fragment(5, {Seg(Seg::Range{0, 3})}, {0, 1, 2})},
       0,
       {{1, std::nullopt}}},
      {"an id moved to another fragment",
       {fragment(1, {Seg(Seg::Range{0, 10})}, {4, 5}), fragment(2, {Seg(Seg::Range{4, 6})})},
       1,
       {{5, 2 * kFrag + 1}, {4, 2 * kFrag}, {6, kFrag + 6}, {3, kFrag + 3}}},
      {"adjacent fragments",
       {fragment(1, {Seg(Seg::Range{0, 10})}), fragment(2, {Seg(Seg::Range{10, 20})})},
       2,
       {{9, kFrag + 9}, {10, 2 * kFrag}}},
      {"touching segments of one fragment",
       {fragment(1, {Seg(Seg::Range{0, 5}), Seg(Seg::Range{5, 10})})},
       2,
       {{4, kFrag + 4}, {5, kFrag + 5}}},
      {"unsorted ids",
       {fragment(6,
                 {Seg(Seg::Array{EncodedU64Array::from_values(std::vector<uint64_t>{7, 3, 5})})})},
       1,
       {{5, 6 * kFrag + 2}, {7, 6 * kFrag}, {4, std::nullopt}}},
      {"unsorted ids with a gap filled by another fragment",
       {fragment(6,
                 {Seg(Seg::Array{EncodedU64Array::from_values(std::vector<uint64_t>{7, 3, 5})})}),
        fragment(7, {Seg(Seg::Range{4, 5})})},
       1,
       {{4, 7 * kFrag}, {3, 6 * kFrag + 1}}},
      {"chunks with the same first id",
       {fragment(1, {Seg(Seg::Range{0, 4})}, {1}), fragment(2, {Seg(Seg::Range{0, 2})}, {0})},
       1,
       {{0, kFrag}, {1, 2 * kFrag + 1}, {3, kFrag + 3}}},
  };
  for (const auto& c : cases) {
    auto index = RowIdIndex::build(c.fragments);
    // Stops here on failure, since the checks below dereference the result.
    ASSERT_TRUE(index.has_value()) << c.name;
    EXPECT_EQ(index->num_chunks(), c.chunks) << c.name;
    for (const auto& [id, want] : c.lookups) EXPECT_EQ(index->get(id), want) << c.name << " " << id;
  }
}

}  // namespace
}  // namespace torvo::table
