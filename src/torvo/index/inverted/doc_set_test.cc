// Doc sets: the current and legacy forms, with and without compaction remaps, and round trips.
#include "torvo/index/inverted/doc_set.h"

#include <gtest/gtest.h>

namespace torvo::index {
namespace {

using Pairs = std::vector<std::pair<uint64_t, uint32_t>>;

// Builds the input through append and to_batch, so from_batch is tested on the form DocSet itself
// writes. `counts` is indexed by the positions of `rows` and needs at least as many entries.
arrow::RecordBatch stored(std::vector<uint64_t> rows, std::vector<uint32_t> counts) {
  DocSet d;
  for (size_t i = 0; i < rows.size(); ++i) d.append(rows[i], counts[i]);
  return *d.to_batch();
}

TEST(DocSetTest, CurrentAndLegacyForms) {
  // Row ids are out of order on purpose: document 0 is row 7 with 5 tokens, document 1 row 3 with
  // 6, document 2 row 9 with 8. Ids follow this order, while the inverse map is sorted by row id.
  const auto batch = stored({7, 3, 9}, {5, 6, 8});
  auto current = DocSet::from_batch(batch, false, nullptr);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->row_ids(), (std::vector<uint64_t>{7, 3, 9}));
  EXPECT_EQ(current->inverse(), (Pairs{{3, 1}, {7, 0}, {9, 2}}));
  EXPECT_EQ(current->total_tokens(), 19u);
  EXPECT_EQ(current->doc_id(9), 2u);
  EXPECT_FALSE(current->doc_id(4).has_value());
  EXPECT_FLOAT_EQ(current->average_length(), 19.0f / 3);

  auto legacy = DocSet::from_batch(batch, true, nullptr);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->row_ids(), (std::vector<uint64_t>{3, 7, 9}));
  // Counts move with their rows in the sort: row 3 comes first and brings its 6 along.
  EXPECT_EQ(legacy->token_counts(), (std::vector<uint32_t>{6, 5, 8}));
  EXPECT_TRUE(legacy->inverse().empty());
  EXPECT_EQ(legacy->doc_id(7), 7u);
  EXPECT_EQ(legacy->num_tokens_by_row_id(9), 8u);
  EXPECT_EQ(legacy->num_tokens_by_row_id(4), 0u);

  auto drop3 = std::make_shared<FragReuseIndex>();
  drop3->row_id_maps.push_back({{3, std::nullopt}});
  auto legacy_moved = DocSet::from_batch(batch, true, drop3);
  // The legacy form drops a removed row outright, so the later entries move up; the current form
  // must keep the slot, as ids are positions.
  EXPECT_EQ(legacy_moved->row_ids(), (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(legacy_moved->token_counts(), (std::vector<uint32_t>{5, 8}));

  // Maps apply in order, each to the result of the one before: 7 becomes 70, then 700. Document 0
  // keeps its id, but its inverse entry moves to the end.
  auto chain = std::make_shared<FragReuseIndex>();
  chain->row_id_maps.push_back({{7, 70}});
  chain->row_id_maps.push_back({{70, 700}});
  auto moved = DocSet::from_batch(batch, false, chain);
  EXPECT_EQ(moved->row_id(0), 700u);
  EXPECT_EQ(moved->inverse(), (Pairs{{3, 1}, {9, 2}, {700, 0}}));
  // A removed row keeps its document but no row maps to it.
  auto removed = DocSet::from_batch(batch, false, drop3);
  EXPECT_EQ(removed->len(), 3u);
  EXPECT_EQ(removed->row_id(1), DocSet::kRemovedRow);
  EXPECT_FALSE(removed->doc_id(3).has_value());
  EXPECT_EQ(removed->inverse(), (Pairs{{7, 0}, {9, 2}}));
}

TEST(DocSetTest, EmptyRoundTripAndBadBatches) {
  auto empty = DocSet::from_batch(stored({}, {}), false, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_EQ(empty->total_tokens(), 0u);
  EXPECT_FALSE(empty->doc_id(0).has_value());

  DocSet d;
  // 7919 shares no factor with 1000, so the 1000 remainders are distinct and no row id repeats,
  // which the lookup by row below relies on. The second term sets the upper 32 bits: i = 1 gives
  // 919 + 2^32 with 1 token.
  for (uint64_t i = 0; i < 1000; ++i) d.append((i * 7919) % 1000 + (i % 3) * (1ull << 32), uint32_t(i % 13));
  auto back = DocSet::from_batch(*d.to_batch(), false, nullptr);
  EXPECT_EQ(back->row_ids(), d.row_ids());
  EXPECT_EQ(back->token_counts(), d.token_counts());
  EXPECT_EQ(back->total_tokens(), d.total_tokens());
  for (uint32_t doc = 0; doc < 1000; ++doc) EXPECT_EQ(back->doc_id(d.row_id(doc)), doc);

  // Names and width are right and only the signedness of `_rowid` differs, so the refusal must
  // come from the type check.
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::int64(), false),
                                     arrow::Field("_num_tokens", arrow::DataType::uint32(), false)});
  auto wrong = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{1}),
               arrow::UInt32Array::from_values(std::vector<uint32_t>{1})});
  EXPECT_FALSE(DocSet::from_batch(wrong, false, nullptr).has_value());
}

}  // namespace
}  // namespace torvo::index
