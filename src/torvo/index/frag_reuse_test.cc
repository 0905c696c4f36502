/*
 * Feeds small hand-written maps to FragReuseIndex and checks the addresses, address sets and
 * batches it gives back. The maps are filled oldest first and dropped_rows stays empty throughout,
 * so a dropped row is one its map pairs with nullopt, and an id no map lists passes through
 * unchanged. The first test uses row addresses built from fragment and offset; the others give
 * remap_batch plain small integers, since a map lookup needs only equal values.
 */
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
  // The first map rewrites fragments 1 and 2 into fragment 7, and the second rewrites 7 into 8.
  // Fragment 3 is in neither, so its row must come back as it went in.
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
  // An optional equals a plain value only when it holds one, so these checks also fail if a live
  // row is answered as dropped.
  EXPECT_EQ(fri.remap_row_addr(untouched), untouched);
  EXPECT_EQ(fri.remap_row_addr(a), make_row_addr(8, 0));  // moved twice
  EXPECT_EQ(fri.remap_row_addr(b), std::nullopt);         // moved, then dropped
  EXPECT_EQ(fri.remap_row_addr(d), std::nullopt);
  // a and c land on one address, kept once.
  auto got = fri.remap_row_addrs(set_of({a, b, c, d, untouched}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, set_of({make_row_addr(8, 0), untouched}));
  // An empty set is a valid input that gives an empty set, not an error.
  EXPECT_EQ(*fri.remap_row_addrs({}), RowAddrTreeMap{});
  EXPECT_EQ(*FragReuseIndex{}.remap_row_addrs(set_of({a, c})), set_of({a, c}));

  // A full selection stands for fragment 4 without listing its offsets, so the call must fail even
  // though neither map mentions that fragment.
  RowAddrTreeMap whole;
  whole.inner.emplace(4, FragmentSelection::full());
  EXPECT_FALSE(fri.remap_row_addrs(whole).has_value());
}

TEST(FragReuseIndexTest, RemapsTheRowIdsOfABatch) {
  FragReuseIndex fri;
  // 10 becomes 20 and then 30, 11 is dropped by the first map, and 12 is in neither: ids 10, 11,
  // 12 come out as 30, 12.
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

// Each map is asked about the id the previous ones gave, and a row once dropped stays dropped;
// the rows that stay keep their order and their values, nulls included, whichever of the two
// positions holds the row ids.
TEST(FragReuseIndexTest, RemapsABatchThroughChainedMapsAtEitherPosition) {
  using Maps = std::vector<std::unordered_map<uint64_t, std::optional<uint64_t>>>;
  // ids and values run in parallel, one entry per input row, and so do want_ids and want_values
  // for the rows that stay. Each pair must have equal lengths, as it becomes the two columns of
  // one batch.
  struct Case {
    const char* name;
    Maps maps;
    std::vector<uint64_t> ids;
    std::vector<std::optional<int32_t>> values;
    std::vector<uint64_t> want_ids;
    std::vector<std::optional<int32_t>> want_values;
  };
  // In "later map asked the new id", 5 becomes 50, so the second map's entry for 5 must not apply.
  // In "order kept", one map swaps 9 and 1: an id is looked up once per map, and feeding the
  // result back into the same map would undo the swap.
  const std::vector<Case> cases = {
      {"no maps", {}, {5, 6, 7}, {1, std::nullopt, 3}, {5, 6, 7}, {1, std::nullopt, 3}},
      {"moved and dropped", {{{5, 50}, {6, std::nullopt}}}, {5, 6, 7}, {1, 2, 3}, {50, 7}, {1, 3}},
      {"moved twice", {{{5, 50}}, {{50, 500}}}, {5}, {1}, {500}, {1}},
      {"later map asked the new id", {{{5, 50}}, {{5, 9}}}, {5}, {1}, {50}, {1}},
      {"moved then dropped", {{{5, 50}}, {{50, std::nullopt}}}, {5, 8}, {1, 2}, {8}, {2}},
      {"dropped then not asked", {{{5, std::nullopt}}, {{5, 7}}}, {5, 8}, {1, 2}, {8}, {2}},
      {"all dropped", {{{5, std::nullopt}, {6, std::nullopt}}}, {5, 6}, {1, 2}, {}, {}},
      {"null value kept",
       {{{6, 60}}},
       {5, 6},
       {std::nullopt, std::nullopt},
       {5, 60},
       {std::nullopt, std::nullopt}},
      {"order kept", {{{9, 1}, {1, 9}}}, {9, 1, 4}, {1, 2, 3}, {1, 9, 4}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    for (const int at : {0, 1}) {
      // A failed ASSERT below ends the whole test, so this text is what tells which case and
      // column order failed.
      SCOPED_TRACE(std::string(c.name) + (at == 0 ? ", ids first" : ", ids second"));
      // Positional initialisation: this relies on row_id_maps being the struct's first member.
      FragReuseIndex fri{c.maps};
      auto id_field = arrow::Field("_rowid", arrow::DataType::uint64(), false);
      auto value_field = arrow::Field("value", arrow::DataType::int32(), true);
      // Input and expected batches are built the same way, so a mismatch comes from the rows and
      // not from the schema or column order.
      auto make = [&](const std::vector<uint64_t>& ids,
                      const std::vector<std::optional<int32_t>>& values) {
        arrow::ArrayRef id_column = arrow::UInt64Array::from_values(ids);
        arrow::ArrayRef value_column = arrow::Int32Array::from(values);
        auto schema = at == 0 ? arrow::Schema::make({id_field, value_field})
                              : arrow::Schema::make({value_field, id_field});
        return arrow::RecordBatch::make(schema, at == 0 ? std::vector{id_column, value_column}
                                                        : std::vector{value_column, id_column})
            .value();
      };
      auto out = fri.remap_batch(make(c.ids, c.values), at);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_TRUE(out->equals(make(c.want_ids, c.want_values))) << out->to_string();
      // The id field is declared non-nullable, so a dropped row has to be gone, not left behind
      // with a null id.
      EXPECT_EQ(out->column(at)->null_count(), 0);
    }
  }
}

// Kept in place, a dropped row stays at its position with its values under the removed-row id,
// also when a later map would have renamed it; the other rows are renamed as when dropping.
TEST(FragReuseIndexTest, KeepsDroppedRowsInPlaceWhenAsked) {
  FragReuseIndex fri;
  // 5 goes to 50 and then 500. 6 is dropped by the first map, and asking the second about it would
  // wrongly bring it back as 60.
  fri.row_id_maps = {{{5, 50}, {6, std::nullopt}}, {{50, 500}, {6, 60}}};
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), false),
                                     arrow::Field("value", arrow::DataType::int32(), true)});
  // The values are fixed at 1, 2, 3, so ids must hold exactly three entries.
  auto batch = [&](std::vector<uint64_t> ids) {
    return arrow::RecordBatch::make(
               schema, {arrow::UInt64Array::from_values(ids),
                        arrow::Int32Array::from_values(std::vector<int32_t>{1, 2, 3})})
        .value();
  };
  auto kept = fri.remap_batch(batch({5, 6, 7}), 0, true);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_TRUE(kept->equals(batch({500, FragReuseIndex::kRemovedRow, 7}))) << kept->to_string();
  // Without keep_removed the same input loses the row of id 6, leaving two of three.
  auto dropped = fri.remap_batch(batch({5, 6, 7}), 0);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->num_rows(), 2);
}

}  // namespace
}  // namespace torvo::index
