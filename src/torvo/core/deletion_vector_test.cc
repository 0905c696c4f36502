/*
 * Checks that the set form and the bitmap form of a deletion vector give the same answers, and
 * that the live-row mapper turns ascending live positions into physical offsets. Several cases
 * build both forms from one list of offsets and drain the iterators into plain vectors, so a
 * single expectation covers both. The mapper remembers its last position, so each case makes a
 * fresh one; the last test goes backwards on purpose.
 */
#include "torvo/core/deletion_vector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace torvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Takes the iterator by value because it is move-only. One from sorted_offsets() borrows its
// vector, which must outlive this call.
std::vector<uint32_t> drain(SortedOffsetIter it) {
  std::vector<uint32_t> out;
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

RoaringBitmap bitmap_of(std::vector<uint32_t> values) {
  return RoaringBitmap(values.size(), values.data());
}

// The same deletions in both stored forms.
std::vector<DeletionVector> both_forms(std::vector<uint32_t> offsets) {
  // A braced list copies its elements, so DeletionVector has to stay copyable for this to compile.
  return {DeletionVector::from_set({offsets.begin(), offsets.end()}),
          DeletionVector::from_bitmap(bitmap_of(offsets))};
}

TEST(DeletionVectorTest, NoDeletions) {
  DeletionVector dv;
  EXPECT_EQ(dv.len(), 0u);
  // An empty prefix counts as covered even when nothing is deleted.
  EXPECT_TRUE(dv.covers_prefix(0));
  EXPECT_FALSE(dv.covers_prefix(1));
  EXPECT_TRUE(drain(dv.sorted_offsets()).empty());
  EXPECT_TRUE(drain(DeletionVector().into_sorted_offsets()).empty());
  EXPECT_TRUE(dv.to_bitmap().isEmpty());
  EXPECT_EQ(dv.deep_size(), 0u);
  LiveRowOffsetMapper mapper(std::make_shared<DeletionVector>());
  for (uint32_t k : {0u, 1u, 7u, 1000u}) EXPECT_EQ(mapper.physical_offset(k).value(), k);
}

TEST(DeletionVectorTest, SortedOffsetsAndBitmapInEitherForm) {
  for (auto& dv : both_forms({5, 1, 3})) {
    EXPECT_EQ(dv.len(), 3u);
    EXPECT_THAT(drain(dv.sorted_offsets()), ElementsAre(1, 3, 5));
    EXPECT_EQ(dv.to_bitmap(), bitmap_of({1, 3, 5}));
    EXPECT_TRUE(dv.covers_prefix(0));
    EXPECT_FALSE(dv.covers_prefix(1));
    EXPECT_GT(dv.deep_size(), 0u);
    // This consumes dv, so it has to stay the last check in the loop.
    EXPECT_THAT(drain(std::move(dv).into_sorted_offsets()), ElementsAre(1, 3, 5));
  }
}

TEST(DeletionVectorTest, CoversPrefix) {
  for (const auto& dv : both_forms({0, 1, 2})) {
    EXPECT_TRUE(dv.covers_prefix(3));
    EXPECT_FALSE(dv.covers_prefix(4));
  }
  RoaringBitmap big;
  // The range is half-open, so 0 to 70000 are deleted. That runs past 65536, where a Roaring
  // bitmap starts a second container.
  big.addRange(0, 70001);
  DeletionVector dv = DeletionVector::from_bitmap(big);
  EXPECT_TRUE(dv.covers_prefix(70001));
  EXPECT_FALSE(dv.covers_prefix(70002));
}

TEST(DeletionVectorTest, MapperAnswersLivePositions) {
  struct Case {
    std::vector<uint32_t> deleted;
    std::vector<uint32_t> positions;
    std::vector<uint32_t> expected;
  };
  // In the last row, offsets 3 to 6 are deleted, so position 3 lands on 7 and position 95 on 99;
  // offset 100 is deleted too, which pushes position 96 to 101. The third row starts at position 3
  // with no earlier call.
  const Case cases[] = {
      {{0, 1, 5}, {0, 1, 2, 3}, {2, 3, 4, 6}},
      {{2}, {0, 1, 2}, {0, 1, 3}},
      {{0, 1, 5}, {3}, {6}},
      {{3, 4, 5, 6, 100}, {0, 3, 50, 95, 96}, {0, 7, 54, 99, 101}},
  };
  for (const auto& c : cases) {
    for (auto& dv : both_forms(c.deleted)) {
      LiveRowOffsetMapper mapper(std::make_shared<DeletionVector>(std::move(dv)));
      std::vector<uint32_t> got;
      for (uint32_t k : c.positions) got.push_back(mapper.physical_offset(k).value());
      EXPECT_THAT(got, ElementsAreArray(c.expected));
    }
  }
}

// Every live position of a scattered pattern, checked against a plain walk.
TEST(DeletionVectorTest, MapperMatchesLinearWalk) {
  std::vector<uint32_t> deleted;
  for (uint32_t i = 0; i < 3000; ++i) {
    // Mixes isolated deletions with runs of a hundred, such as 100 to 199.
    if (i % 7 == 0 || (i / 100) % 3 == 1) deleted.push_back(i);
  }
  std::vector<uint32_t> live;
  for (uint32_t i = 0, d = 0; i < 3000; ++i) {
    if (d < deleted.size() && deleted[d] == i) {
      ++d;
    } else {
      live.push_back(i);
    }
  }
  LiveRowOffsetMapper mapper(
      std::make_shared<DeletionVector>(DeletionVector::from_bitmap(bitmap_of(deleted))));
  for (uint32_t k = 0; k < live.size(); ++k) ASSERT_EQ(mapper.physical_offset(k).value(), live[k]);
}

TEST(DeletionVectorTest, MapperRefusesBackwardPositions) {
  LiveRowOffsetMapper mapper(
      std::make_shared<DeletionVector>(DeletionVector::from_bitmap(bitmap_of({1}))));
  // Moves the mapper past position 2, so the next request is a step back and must fail instead of
  // returning an offset.
  ASSERT_TRUE(mapper.physical_offset(5).has_value());
  auto r = mapper.physical_offset(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInternal);
}

}  // namespace
}  // namespace torvo
