/*
 * Runs nested layers through serialize_levels and back through the unravelers, checking the level
 * streams in between as well as the flags and offsets that come out. In the table test a case
 * pushes its layers from the outermost inwards, and the loop takes them off from the innermost
 * outwards, handing the number of lists on as the entry count of the layer above. The other tests
 * give hand-written levels straight to the unravelers or push layers whose lengths disagree.
 * Definition level 0 is a present value, and nulls of outer layers have higher levels than those
 * of inner ones.
 */
#include "torvo/encoding/structural/rep_def.h"

#include <gtest/gtest.h>

#include "platform/arrow/bit_util.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using M = DefinitionMeaning;
using Levels = std::optional<std::vector<uint16_t>>;

// What one unravelling step gives back: the flags of an item layer, or offsets and list flags.
struct Step {
  // Chooses which decode call the table loop makes; an item step leaves `offsets` empty and
  // unread.
  bool list = false;
  std::vector<int64_t> offsets;  // list steps
  Validity validity;             // empty: all valid
};

// An absent bitmap gives an empty vector whatever `n` is, while a bitmap with every bit set gives
// `n` ones. Comparing with an empty expectation therefore also checks that no buffer was built for
// a layer without nulls.
Validity flags_of(const arrow::BufferRef& bits, size_t n) {
  if (bits == nullptr) return {};
  Validity out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = arrow::bit_util::get_bit(bits->data(), static_cast<int64_t>(i));
  return out;
}

struct Case {
  std::string name;
  // Called after SCOPED_TRACE, so an expectation that fails while the collectors are built is
  // reported with the case's name.
  std::function<std::vector<RepDefCollector>()> collect;
  Levels rep, def;
  std::vector<M> meaning;
  // Highest definition level that still has an item slot. In the first case it is 1, so levels 2
  // and 3 (null list, empty list) stand for no item; without a list layer it is nullopt.
  std::optional<uint16_t> max_visible;
  // Counts item slots, null items included, not level entries: the first case has 5 levels but 3
  // items.
  uint64_t num_items;
  std::vector<Step> unravel;  // innermost layer first
};

// Pushes the list layer before the items, since layers go from the outside in. `num_items` is read
// when the items have no flags, and must equal the span of the offsets because the collector
// checks the next layer's length: offsets 7, 9, 12 need 5.
RepDefCollector list_of_items(std::vector<int64_t> offsets, std::optional<Validity> lists,
                              std::optional<Validity> items, uint64_t num_items) {
  RepDefCollector c;
  EXPECT_TRUE(c.push_offsets(offsets, std::move(lists)).has_value());
  if (items) {
    EXPECT_TRUE(c.push_validity(std::move(*items)).has_value());
  } else {
    EXPECT_TRUE(c.push_all_valid(num_items).has_value());
  }
  return c;
}

TEST(RepDef, SerializeThenUnravel) {
  const std::vector<Case> cases = {
      {"nullable and empty lists of nullable items: [1, null], null, [], [3]",
       [] {
         // Lists 1 and 2 both have the offsets 2, 2, so their flags alone tell null from empty:
         // list 1 gets definition level 2 and list 2 level 3. Each still takes one level entry
         // with repetition 1, or it would vanish from the offsets when read.
         return std::vector{
             list_of_items({0, 2, 2, 2, 3}, Validity{1, 0, 1, 1}, Validity{1, 0, 1}, 3)};
       },
       std::vector<uint16_t>{1, 0, 1, 1, 1},
       std::vector<uint16_t>{0, 1, 2, 3, 0},
       {M::kNullableItem, M::kNullableAndEmptyableList},
       1,
       3,
       {{false, {}, {1, 0, 1}}, {true, {0, 2, 2, 2, 3}, {1, 0, 1, 1}}}},
      {"a non-nullable column has no levels",
       [] {
         RepDefCollector c;
         EXPECT_TRUE(c.push_all_valid(4).has_value());
         return std::vector{std::move(c)};
       },
       std::nullopt,
       std::nullopt,
       {M::kAllValidItem},
       std::nullopt,
       4,
       {{false, {}, {}}}},
      {"lists without nulls or empties carry repetition only",
       [] {
         return std::vector{list_of_items({0, 2, 3}, std::nullopt, std::nullopt, 3)};
       },
       std::vector<uint16_t>{1, 0, 1},
       std::nullopt,
       {M::kAllValidItem, M::kAllValidList},
       0,
       3,
       {{false, {}, {}}, {true, {0, 2, 3}, {}}}},
      {"offsets of a sliced list start at zero",
       [] {
         return std::vector{list_of_items({7, 9, 12}, std::nullopt, std::nullopt, 5)};
       },
       std::vector<uint16_t>{1, 0, 1, 0, 0},
       std::nullopt,
       {M::kAllValidItem, M::kAllValidList},
       0,
       5,
       {{false, {}, {}}, {true, {0, 2, 5}, {}}}},
      {"two arrays of one page join their offsets",
       [] {
         // The second array's own offsets start at 0 again; read back, its one list ends at 3 + 1
         // = 4.
         return std::vector{list_of_items({0, 2, 3}, std::nullopt, std::nullopt, 3),
                            list_of_items({0, 1}, std::nullopt, std::nullopt, 1)};
       },
       std::vector<uint16_t>{1, 0, 1, 1},
       std::nullopt,
       {M::kAllValidItem, M::kAllValidList},
       0,
       4,
       {{false, {}, {}}, {true, {0, 2, 3, 4}, {}}}},
      {"a null struct above a list marks the list with the struct's level",
       [] {
         // Row 1 is null as a struct and as a list. One entry holds one definition level, so the
         // outer null wins with 3 over the list's 2, and the list layer must still read it as
         // null. The items are nullable but all set, so they come back without a bitmap.
         RepDefCollector c;
         EXPECT_TRUE(c.push_validity({1, 0}).has_value());
         EXPECT_TRUE(c.push_offsets(std::vector<int64_t>{0, 2, 2}, Validity{1, 0}).has_value());
         EXPECT_TRUE(c.push_validity({1, 1}).has_value());
         return std::vector{std::move(c)};
       },
       std::vector<uint16_t>{1, 0, 1},
       std::vector<uint16_t>{0, 0, 3},
       {M::kNullableItem, M::kNullableList, M::kNullableItem},
       1,
       2,
       {{false, {}, {}}, {true, {0, 2, 2}, {1, 0}}, {false, {}, {1, 0}}}},
      {"lists of lists keep one entry per inner list for the outer layer",
       [] {
         // Repetition 2 starts an outer list, 1 an inner list within the same outer one, and 0
         // continues the inner list. Entries of 1 or more count the three inner lists, entries of
         // 2 the two outer ones.
         RepDefCollector c;
         EXPECT_TRUE(c.push_offsets(std::vector<int64_t>{0, 2, 3}, std::nullopt).has_value());
         EXPECT_TRUE(c.push_offsets(std::vector<int64_t>{0, 1, 3, 4}, std::nullopt).has_value());
         EXPECT_TRUE(c.push_all_valid(4).has_value());
         return std::vector{std::move(c)};
       },
       std::vector<uint16_t>{2, 1, 0, 2},
       std::nullopt,
       {M::kAllValidItem, M::kAllValidList, M::kAllValidList},
       0,
       4,
       {{false, {}, {}}, {true, {0, 1, 3, 4}, {}}, {true, {0, 2, 3}, {}}}},
      {"fixed-size lists repeat their row's levels",
       [] {
         // Row 1 is null although its items 2 and 3 are flagged valid; both get the row's level 2
         // and read back as null.
         RepDefCollector c;
         EXPECT_TRUE(c.push_fixed_size_list(Validity{1, 0}, 2, 2).has_value());
         EXPECT_TRUE(c.push_validity({1, 0, 1, 1}).has_value());
         return std::vector{std::move(c)};
       },
       std::nullopt,
       std::vector<uint16_t>{0, 1, 2, 2},
       {M::kNullableItem, M::kNullableItem},
       std::nullopt,
       4,
       {{false, {}, {1, 0, 0, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto collectors = c.collect();
    auto levels = serialize_levels(collectors);
    ASSERT_TRUE(levels.has_value()) << levels.error().to_string();
    // Comparing optionals tells an absent stream from one filled with zeros, so a needless stream
    // fails the case.
    EXPECT_EQ(levels->rep, c.rep);
    EXPECT_EQ(levels->def, c.def);
    EXPECT_EQ(levels->def_meaning, c.meaning);
    EXPECT_EQ(levels->max_visible_def, c.max_visible);

    std::vector<LevelUnraveler> pieces;
    pieces.emplace_back(levels->rep, levels->def, levels->def_meaning, c.num_items);
    CompositeLevelUnraveler unravel(std::move(pieces));
    // Must follow the layer being decoded, as decode_validity checks this count against the
    // pieces. In the struct case it goes from 2 items to 2 lists before the struct flags are read.
    uint64_t entries = c.num_items;
    for (const Step& step : c.unravel) {
      if (step.list) {
        auto o = unravel.decode_offsets(true);
        ASSERT_TRUE(o.has_value()) << o.error().to_string();
        std::vector<int64_t> got(o->num_lists + 1);
        std::memcpy(got.data(), o->offsets->data(), got.size() * sizeof(int64_t));
        EXPECT_EQ(got, step.offsets);
        EXPECT_EQ(flags_of(o->validity, o->num_lists), step.validity);
        entries = o->num_lists;
      } else {
        int64_t nulls = 0;
        auto v = unravel.decode_validity(entries, nulls);
        ASSERT_TRUE(v.has_value()) << v.error().to_string();
        EXPECT_EQ(flags_of(*v, entries), step.validity);
      }
    }
  }
}

TEST(RepDef, PagesUnravelInOrder) {
  std::vector<LevelUnraveler> pages;
  pages.emplace_back(std::vector<uint16_t>{1, 0, 1}, std::nullopt,
                     std::vector<M>{M::kAllValidItem, M::kAllValidList}, 3);
  pages.emplace_back(std::vector<uint16_t>{1, 0}, std::nullopt,
                     std::vector<M>{M::kAllValidItem, M::kAllValidList}, 2);
  CompositeLevelUnraveler unravel(std::move(pages));
  int64_t nulls = 0;
  // The item layer has to be taken off first even though it holds no nulls; the list layer is the
  // next one out. The 5 entries are the 3 and 2 of the two pages.
  ASSERT_TRUE(unravel.decode_validity(5, nulls).has_value());
  auto o = unravel.decode_offsets(false);
  ASSERT_TRUE(o.has_value());
  std::vector<int32_t> got(o->num_lists + 1);
  std::memcpy(got.data(), o->offsets->data(), got.size() * sizeof(int32_t));
  // The second page's list of two continues from the first page's end: 3 + 2 = 5.
  EXPECT_EQ(got, (std::vector<int32_t>{0, 2, 3, 5}));
}

// A fixed-size list layer keeps the levels of items 0, d, 2d, ...: the row validity comes from
// the first item of each row. A list layer still above it cannot be thinned so and is refused.
TEST(RepDef, FixedSizeListLayersKeepTheLevelOfEachRowsFirstItem) {
  std::vector<LevelUnraveler> pages;
  // 7 items of 3 per row; level 1: the item is null, level 2: its row is.
  pages.emplace_back(std::nullopt, std::vector<uint16_t>{2, 0, 0, 1, 1, 2, 0},
                     std::vector<M>{M::kNullableItem, M::kNullableItem}, 7);
  CompositeLevelUnraveler unravel(std::move(pages));
  int64_t nulls = 0;
  auto items = unravel.decode_validity(7, nulls);
  ASSERT_TRUE(items.has_value()) << items.error().to_string();
  EXPECT_EQ(flags_of(*items, 7), (Validity{0, 1, 1, 0, 0, 0, 1}));
  ASSERT_TRUE(unravel.decimate(3).has_value());
  auto rows = unravel.decode_validity(3, nulls);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // Items 0, 3 and 6 have levels 2, 1 and 0. Level 1 is a null item in a valid row, so just row 0
  // is null. The seventh item alone still makes a third row.
  EXPECT_EQ(flags_of(*rows, 3), (Validity{0, 1, 1}));
  // The item step counted 4 nulls in the same variable, so the count is set anew by a call, not
  // added to.
  EXPECT_EQ(nulls, 1);

  std::vector<LevelUnraveler> listed;
  listed.emplace_back(std::vector<uint16_t>{1, 0, 0, 0}, std::nullopt,
                      std::vector<M>{M::kAllValidItem, M::kAllValidItem, M::kAllValidList}, 4);
  CompositeLevelUnraveler under_list(std::move(listed));
  ASSERT_TRUE(under_list.decode_validity(4, nulls).has_value());
  EXPECT_TORVO_ERROR(under_list.decimate(2), TorvoErrorKind::kNotSupported,
                     "a fixed-size list inside a list layer cannot be read from its levels");
}

TEST(RepDef, BrokenInvariantsAndDamagedLevels) {
  EXPECT_TORVO_ERROR(serialize_levels({}), TorvoErrorKind::kInternal,
                     "assertion failed: !builders.is_empty()");
  RepDefCollector c;
  ASSERT_TRUE(c.push_offsets(std::vector<int64_t>{0, 3}, std::nullopt).has_value());
  // The offsets 0, 3 promise three child values, so a child layer of two is refused.
  EXPECT_TORVO_ERROR(c.push_all_valid(2), TorvoErrorKind::kInternal, "left: 3");
  RepDefCollector lists;
  ASSERT_TRUE(lists.push_all_valid(2).has_value());
  // Two entries above need three offsets; four are given.
  EXPECT_TORVO_ERROR(lists.push_offsets(std::vector<int64_t>{0, 1, 2, 3}, std::nullopt),
                     TorvoErrorKind::kInternal, "assertion failed: offsets.len() == len + 1");
  // A null list over values: the caller must drop them.
  RepDefCollector covered;
  // List 0 is null but spans values 0 to 2. That is reported through the returned flag, not as an
  // error.
  auto dropped = covered.push_offsets(std::vector<int64_t>{0, 3, 4}, Validity{0, 1});
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(*dropped);

  // Levels past the page's layers, and lists without repetition levels.
  std::vector<LevelUnraveler> bad;
  // A single nullable layer has levels 0 and 1. The constructor takes the 9, and the error appears
  // when the layer is decoded.
  bad.emplace_back(std::nullopt, std::vector<uint16_t>{0, 9}, std::vector<M>{M::kNullableItem}, 2);
  CompositeLevelUnraveler unravel(std::move(bad));
  int64_t nulls = 0;
  EXPECT_TORVO_ERROR(unravel.decode_validity(2, nulls), TorvoErrorKind::kInvalidInput,
                     "definition level 9");
  std::vector<LevelUnraveler> no_rep;
  no_rep.emplace_back(std::nullopt, std::nullopt,
                      std::vector<M>{M::kAllValidItem, M::kAllValidList}, 2);
  CompositeLevelUnraveler lists_without(std::move(no_rep));
  // Without any levels the item layer still decodes, from the item count; list boundaries cannot
  // be made up that way, so the next layer fails.
  ASSERT_TRUE(lists_without.decode_validity(2, nulls).has_value());
  EXPECT_TORVO_ERROR(lists_without.decode_offsets(false), TorvoErrorKind::kInternal,
                     "Expected repetition level but data didn't contain repetition");
}

}  // namespace
}  // namespace torvo::encoding
