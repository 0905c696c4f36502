#include "torvo/index/frag_reuse.h"

#include <gtest/gtest.h>

namespace torvo::index {
namespace {

RowAddrTreeMap set_of(std::initializer_list<uint64_t> addrs) {
  RowAddrTreeMap out;
  for (uint64_t a : addrs) out.insert(a);
  return out;
}

TEST(FragReuseIndexTest, RemapsThroughEveryCompactionInOrder) {
  const uint64_t a = make_row_addr(1, 5), b = make_row_addr(1, 6), c = make_row_addr(2, 0),
                 d = make_row_addr(2, 1), untouched = make_row_addr(3, 9);
  FragReuseIndex fri;
  fri.row_id_maps = {{{a, make_row_addr(7, 0)},
                      {b, make_row_addr(7, 1)},
                      {c, make_row_addr(7, 2)},
                      {d, std::nullopt}},
                     {{make_row_addr(7, 0), make_row_addr(8, 0)},
                      {make_row_addr(7, 1), std::nullopt},
                      {make_row_addr(7, 2), make_row_addr(8, 0)}}};
  EXPECT_EQ(fri.remap_row_addr(untouched), untouched);
  EXPECT_EQ(fri.remap_row_addr(a), make_row_addr(8, 0));  // moved twice
  EXPECT_EQ(fri.remap_row_addr(b), std::nullopt);         // moved, then dropped
  EXPECT_EQ(fri.remap_row_addr(d), std::nullopt);
  // a and c land on one address, kept once.
  auto got = fri.remap_row_addrs(set_of({a, b, c, d, untouched}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, set_of({make_row_addr(8, 0), untouched}));
  EXPECT_EQ(*fri.remap_row_addrs({}), RowAddrTreeMap{});
  EXPECT_EQ(*FragReuseIndex{}.remap_row_addrs(set_of({a, c})), set_of({a, c}));

  RowAddrTreeMap whole;
  whole.inner.emplace(4, FragmentSelection::full());
  EXPECT_FALSE(fri.remap_row_addrs(whole).has_value());
}

}  // namespace
}  // namespace torvo::index
