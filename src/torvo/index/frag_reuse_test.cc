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

TEST(FragReuseIndexTest, RemapsTheRowIdsOfABatch) {
  FragReuseIndex fri;
  fri.row_id_maps = {{{10, 20}, {11, std::nullopt}}, {{20, 30}}};
  auto schema = arrow::Schema::make({arrow::Field("payload", arrow::DataType::int32(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  auto batch = arrow::RecordBatch::make(
                   schema, {arrow::Int32Array::from_values(std::vector<int32_t>{1, 2, 3}),
                            arrow::UInt64Array::from_values(std::vector<uint64_t>{10, 11, 12})})
                   .value();
  auto out = fri.remap_batch(batch, 1);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // The dropped row goes with its payload; the others keep theirs.
  auto want = arrow::RecordBatch::make(
                  schema, {arrow::Int32Array::from_values(std::vector<int32_t>{1, 3}),
                           arrow::UInt64Array::from_values(std::vector<uint64_t>{30, 12})})
                  .value();
  EXPECT_TRUE(out->equals(want)) << out->to_string();
  EXPECT_TRUE(FragReuseIndex{}.remap_batch(batch, 1)->equals(batch));
  EXPECT_EQ(fri.remap_batch(batch, 0).error().kind(), TorvoErrorKind::kIndex);  // not UInt64
  EXPECT_EQ(fri.remap_batch(batch, 2).error().kind(), TorvoErrorKind::kIndex);  // no such column
}

}  // namespace
}  // namespace torvo::index
