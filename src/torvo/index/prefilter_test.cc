/*
 * Checks the positions reported by NoPrefilter's shortcut and by the base class's mask loop.
 */
#include "torvo/index/prefilter.h"

#include <gtest/gtest.h>

namespace torvo::index {
namespace {

// Blocks the whole of fragment 2 and inherits `selected_positions`, so the base class loop is what
// gets tested.
class DropFragmentTwo final : public IndexPrefilter {
 public:
  Result<void> wait_for_ready() override { return {}; }
  bool filters_nothing() const override { return false; }
  std::shared_ptr<const RowAddrMask> mask() const override {
    RowAddrTreeMap rows;
    rows.inner.emplace(2, FragmentSelection::full());
    return std::make_shared<const RowAddrMask>(RowAddrMask::block_list(rows));
  }
};

TEST(IndexPrefilterTest, PositionsOfRowsThatPass) {
  NoPrefilter none;
  ASSERT_TRUE(none.wait_for_ready().has_value());
  EXPECT_TRUE(none.filters_nothing());
  const std::vector<uint64_t> ids = {make_row_addr(9, 1), 0, make_row_addr(2, 3)};
  EXPECT_EQ(none.selected_positions(ids), (std::vector<uint64_t>{0, 1, 2}));
  // No row ids give no positions, not an error.
  EXPECT_TRUE(none.selected_positions({}).empty());
  EXPECT_TRUE(none.mask()->selected(make_row_addr(123456, 7)));

  DropFragmentTwo drop;
  // Fragments 9 and 0 pass at positions 0 and 1; the id at position 2 lies in fragment 2 and is
  // dropped.
  EXPECT_EQ(drop.selected_positions(ids), (std::vector<uint64_t>{0, 1}));
}

}  // namespace
}  // namespace torvo::index
