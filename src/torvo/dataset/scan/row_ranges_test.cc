#include "torvo/dataset/scan/row_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>

#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/sql/planner.h"

namespace torvo::scan {
namespace {

using Ranges = std::vector<RowRange>;

TEST(RowRangesTest, ValidRangesSkipDeletedRows) {
  struct Case {
    uint64_t physical;
    std::vector<uint32_t> deleted;
    Ranges want;
  };
  const Case cases[] = {
      {10, {}, {{0, 10}}},
      {0, {}, {{0, 0}}},
      {10, {3, 4}, {{0, 3}, {5, 10}}},
      {10, {0, 9}, {{1, 9}}},
      {4, {0, 1, 2, 3}, {}},
      {5, {2, 7}, {{0, 2}, {3, 5}}},  // an offset past the rows is ignored
  };
  for (const auto& c : cases) {
    DeletionVector::OffsetSet set(c.deleted.begin(), c.deleted.end());
    auto dv = DeletionVector::from_set(set);
    EXPECT_EQ(valid_row_ranges(c.physical, c.deleted.empty() ? nullptr : &dv), c.want)
        << c.physical << " rows";
  }
}

TEST(RowRangesTest, CutIntersectAndCarriedLimit) {
  const Ranges live = {{0, 3}, {5, 10}};
  EXPECT_EQ(cut_ranges(live, 4, 3), (Ranges{{6, 9}}));
  EXPECT_EQ(cut_ranges(live, 0, 4), (Ranges{{0, 3}, {5, 6}}));
  EXPECT_EQ(cut_ranges(live, 8, 5), Ranges{});
  EXPECT_EQ(intersect_ranges(live, {{2, 7}}), (Ranges{{2, 3}, {5, 7}}));
  EXPECT_EQ(intersect_ranges(live, {{3, 5}}), Ranges{});

  // Offset 2, limit 3 over two fragments of 2 and 10 rows: the first is used up by the offset.
  uint64_t offset = 2, limit = 3;
  Ranges first = {{0, 2}};
  apply_offset_and_limit(first, offset, limit);
  EXPECT_EQ(first, Ranges{});
  Ranges second = {{0, 10}};
  apply_offset_and_limit(second, offset, limit);
  EXPECT_EQ(second, (Ranges{{0, 3}}));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(limit, 0u);

  // The window carried into one fragment: what it keeps, and the skip and take it passes on.
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  struct Case {
    Ranges ranges;
    uint64_t skip, take;
    Ranges kept;
    uint64_t skip_after, take_after;
  };
  const Case cases[] = {
      {{{0, 5}}, 9, 0, {}, 0, 0},                    // a filled window resets the skip
      {{{0, 2}, {10, 20}}, 3, 4, {{11, 15}}, 0, 0},  // ends inside the fragment
      {{{0, 5}}, 5, 3, {}, 0, 3},                    // skip the fragment's rows exactly
      {{{0, 5}}, 7, 3, {}, 2, 3},                    // the window starts further on
      {{{0, 5}}, 0, kAll, {{0, 5}}, 0, kAll - 5},    // unbounded: lowered all the same
      {{}, 4, kAll, {}, 4, kAll},                    // an empty fragment passes both on
  };
  for (const auto& c : cases) {
    Ranges ranges = c.ranges;
    uint64_t skip = c.skip, take = c.take;
    apply_offset_and_limit(ranges, skip, take);
    EXPECT_EQ(ranges, c.kept) << c.skip << " " << c.take;
    EXPECT_EQ(skip, c.skip_after) << c.skip << " " << c.take;
    EXPECT_EQ(take, c.take_after) << c.skip << " " << c.take;
  }
}

LoadedFragment fragment(uint64_t id, uint64_t rows, std::vector<uint32_t> deleted = {}) {
  LoadedFragment f;
  f.fragment.id = id;
  f.physical_rows = rows;
  f.num_rows = rows - deleted.size();
  if (!deleted.empty()) {
    f.deletions = std::make_shared<const DeletionVector>(
        DeletionVector::from_set(DeletionVector::OffsetSet(deleted.begin(), deleted.end())));
  }
  return f;
}

TEST(FilteredReadPlanTest, BeforeFilterRangeCountsLiveRows) {
  FilteredReadOptions options;
  options.scan_range_before_filter = RowRange{10, 20};
  auto plan = plan_filtered_read({fragment(0, 8), fragment(1, 8), fragment(2, 8), fragment(3, 8)},
                                 options, nullptr);
  EXPECT_EQ(plan.rows, (std::map<uint32_t, Ranges>{{1, {{2, 8}}}, {2, {{0, 4}}}}));

  options.scan_range_before_filter = RowRange{4, 7};
  plan = plan_filtered_read({fragment(0, 10, {3, 4})}, options, nullptr);
  EXPECT_EQ(plan.rows, (std::map<uint32_t, Ranges>{{0, {{6, 9}}}}));
}

TEST(FilteredReadPlanTest, IndexAnswersCutTheAfterFilterRange) {
  auto planner =
      sql::FilterPlanner(arrow::Schema::make({arrow::Field("x", arrow::DataType::int64(), true)}));
  auto full = planner.parse_filter("x > 1").value();
  auto refine = planner.parse_filter("x < 9").value();
  auto select = [](std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> runs) {
    RowAddrTreeMap map;
    for (auto [frag, r] : runs) {
      for (uint32_t o = r.first; o < r.second; ++o) map.insert(make_row_addr(frag, o));
    }
    return RowAddrMask::allow_list(std::move(map));
  };
  using Kind = IndexLookupResult::Kind;
  struct Case {
    std::string name;
    Kind kind;
    RowRange after;
    std::map<uint32_t, Ranges> rows;
    std::optional<RowRange> left_after;
    std::vector<uint32_t> refined;  // fragments filtered by the refine filter
    bool uncovered_first = false;   // fragment 0 read before the covered ones
    bool refine = true;             // false: no refine filter (its fragments get no filter)
  };
  // Fragments 1 and 2 (covered; 2 and 10 selected rows), then 0 (uncovered), unless
  // `uncovered_first`.
  const Case cases[] = {
      {"exact, limit met in the covered fragments",
       Kind::kExact,
       {2, 5},
       {{1, {}}, {2, {{0, 3}}}},
       std::nullopt,
       {2},
       false,
       false},
      // The rows the refine filter keeps are known only once read: cut at planning, the read
      // would give fewer rows than the window holds.
      {"exact, limit met but a refine filter to apply",
       Kind::kExact,
       {2, 5},
       {{0, {{0, 4}}}, {1, {{0, 2}}}, {2, {{0, 10}}}},
       RowRange{2, 5},
       {1, 2}},
      {"exact, limit not met",
       Kind::kExact,
       {3, 100},
       {{0, {{0, 4}}}, {1, {{0, 2}}}, {2, {{0, 10}}}},
       RowRange{3, 100},
       {1, 2}},
      {"at most: every selected row is filtered",
       Kind::kAtMost,
       {2, 5},
       {{0, {{0, 4}}}, {1, {{0, 2}}}, {2, {{0, 10}}}},
       RowRange{2, 5},
       {}},
      {"at least, limit met: refine only",
       Kind::kAtLeast,
       {0, 1},
       {{1, {{0, 1}}}},
       std::nullopt,
       {1},
       false,
       false},
      {"at least, limit met but a refine filter to apply: whole fragments, full filter",
       Kind::kAtLeast,
       {0, 1},
       {{0, {{0, 4}}}, {1, {{0, 6}}}, {2, {{0, 12}}}},
       RowRange{0, 1},
       {}},
      {"at least, limit not met: whole fragments, full filter",
       Kind::kAtLeast,
       {0, 50},
       {{0, {{0, 4}}}, {1, {{0, 6}}}, {2, {{0, 12}}}},
       RowRange{0, 50},
       {}},
      // The uncovered fragment's matches come first and are known only once it is read: the
      // window is left to the read.
      {"exact after an uncovered fragment",
       Kind::kExact,
       {2, 5},
       {{0, {{0, 4}}}, {1, {{0, 2}}}, {2, {{0, 10}}}},
       RowRange{2, 5},
       {1, 2},
       true},
      {"at least after an uncovered fragment",
       Kind::kAtLeast,
       {0, 1},
       {{0, {{0, 4}}}, {1, {{0, 6}}}, {2, {{0, 12}}}},
       RowRange{0, 1},
       {},
       true},
  };
  for (const auto& c : cases) {
    IndexLookupResult index;
    index.kind = c.kind;
    index.mask = select({{1, {0, 2}}, {2, {0, 10}}});
    index.fragments_covered.add(1);
    index.fragments_covered.add(2);
    FilteredReadOptions options;
    options.full_filter = full;
    if (c.refine) options.refine_filter = refine;
    options.scan_range_after_filter = c.after;
    auto plan = plan_filtered_read(
        c.uncovered_first ? std::vector{fragment(0, 4), fragment(1, 6), fragment(2, 12)}
                          : std::vector{fragment(1, 6), fragment(2, 12), fragment(0, 4)},
        options, &index);
    EXPECT_EQ(plan.rows, c.rows) << c.name;
    EXPECT_EQ(plan.scan_range_after_filter.has_value(), c.left_after.has_value()) << c.name;
    if (plan.scan_range_after_filter && c.left_after) {
      EXPECT_EQ(*plan.scan_range_after_filter, *c.left_after) << c.name;
    }
    for (const auto& [id, ranges] : plan.rows) {
      if (ranges.empty()) {
        EXPECT_FALSE(plan.filters.contains(id)) << c.name;
        continue;
      }
      bool refined = std::find(c.refined.begin(), c.refined.end(), id) != c.refined.end();
      if (refined && !c.refine) {
        EXPECT_FALSE(plan.filters.contains(id)) << c.name << " fragment " << id;
        continue;
      }
      ASSERT_TRUE(plan.filters.contains(id)) << c.name;
      EXPECT_EQ(plan.filters.at(id).get(), (refined ? refine : full).get())
          << c.name << " fragment " << id;
    }
  }
}

// A scattered answer is read over the rows from its first to its last: an exact one with the
// refine filter and its rows picked by the answer, an at-most one with the full filter; an answer
// that may leave matches out is read whole. An answer of a few rows is read row by row with the
// refine filter. The window is left to the read: the refine filter's matches are not known
// before.
TEST(FilteredReadPlanTest, ScatteredIndexAnswersAreReadOverTheirSpan) {
  using Kind = IndexLookupResult::Kind;
  auto planner =
      sql::FilterPlanner(arrow::Schema::make({arrow::Field("x", arrow::DataType::int64(), true)}));
  auto full = planner.parse_filter("x > 1").value();
  auto refine = planner.parse_filter("x < 9").value();
  RowAddrTreeMap rows;
  for (uint32_t o = 4; o < 64; o += 2) rows.insert(make_row_addr(0, o));
  rows.insert(make_row_addr(1, 5));
  for (uint32_t o = 0; o < 64; o += 2) rows.insert(make_row_addr(2, o));
  struct Case {
    Kind kind;
    Ranges first, second, third;
    bool picked;
  };
  const Case cases[] = {
      {Kind::kExact, {{4, 10}, {11, 63}}, {{5, 6}}, {{0, 20}, {21, 63}}, true},
      {Kind::kAtMost, {{4, 10}, {11, 63}}, {{5, 6}}, {{0, 20}, {21, 63}}, false},
      {Kind::kAtLeast, {{0, 10}, {11, 64}}, {{0, 64}}, {{0, 20}, {21, 64}}, false},
  };
  // The answer's own rows of a fragment, deleted ones left out.
  auto answered = [](uint32_t from, uint32_t deleted) {
    Ranges out;
    for (uint32_t o = from; o < 64; o += 2) {
      if (o != deleted) out.push_back({o, o + 1});
    }
    return out;
  };
  for (const auto& c : cases) {
    IndexLookupResult index;
    index.kind = c.kind;
    index.mask = RowAddrMask::allow_list(rows);
    for (uint32_t f : {0, 1, 2}) index.fragments_covered.add(f);
    FilteredReadOptions options;
    options.full_filter = full;
    options.refine_filter = refine;
    options.scan_range_after_filter = RowRange{0, 1};
    // Deleted rows inside the spans stay out of them.
    auto plan = plan_filtered_read({fragment(0, 64, {10}), fragment(1, 64), fragment(2, 64, {20})},
                                   options, &index);
    const auto kind = static_cast<int>(c.kind);
    const auto* span_filter = c.picked ? refine.get() : full.get();
    EXPECT_EQ(plan.rows.at(0), c.first) << kind;
    EXPECT_EQ(plan.filters.at(0).get(), span_filter) << kind;
    EXPECT_EQ(plan.rows.at(1), c.second) << kind;
    EXPECT_FALSE(plan.kept.contains(1)) << kind;
    EXPECT_EQ(plan.rows.at(2), c.third) << kind;
    EXPECT_EQ(plan.filters.at(2).get(), span_filter) << kind;
    if (c.picked) {
      EXPECT_EQ(plan.kept.at(0), answered(4, 10)) << kind;
      EXPECT_EQ(plan.kept.at(2), answered(0, 20)) << kind;
    } else {
      EXPECT_TRUE(plan.kept.empty()) << kind;
    }
    ASSERT_TRUE(plan.scan_range_after_filter.has_value()) << kind;
  }
}

// The ranges taken from an answer's bitmap, block by block and run by run, are what a walk of
// every live row gives: runs across block and container edges, run, array and bitset
// containers, allow and block lists, live rows cut by deletions and by a before-filter range.
TEST(FilteredReadPlanTest, AnswerRangesMatchARowByRowWalk) {
  constexpr uint64_t kRows = uint64_t{1} << 20;
  std::mt19937 rng(11);
  RoaringBitmap runs;
  for (uint32_t at = 0; at < kRows;) {
    uint32_t len = 1 + rng() % 700;
    runs.addRange(at, std::min<uint64_t>(at + len, kRows));
    at += len + 1 + rng() % 900;
  }
  runs.addRange(65500, 65600);  // across a container edge
  runs.addRange(kRows - 3, kRows);
  runs.runOptimize();
  RoaringBitmap bitset;  // three rows of four over 16,384 rows: a bitset container
  for (uint32_t o = 3 * 65536; o < 3 * 65536 + 16384; ++o) {
    if (o % 4 != 0) bitset.add(o);
  }
  RoaringBitmap sparse;
  for (int i = 0; i < 2000; ++i) sparse.add(static_cast<uint32_t>(rng() % kRows));
  std::vector<uint32_t> deleted = {0, 65535, 65536, 3 * 65536 + 1};
  for (int i = 0; i < 300; ++i) deleted.push_back(static_cast<uint32_t>(rng() % kRows));
  std::sort(deleted.begin(), deleted.end());
  deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
  const LoadedFragment frag = fragment(0, kRows, deleted);

  for (const RoaringBitmap* bitmap : {&runs, &bitset, &sparse}) {
    for (bool allow : {true, false}) {
      for (std::optional<RowRange> before :
           {std::optional<RowRange>{}, std::optional<RowRange>{{65000, 200000}}}) {
        auto map = RowAddrTreeMap::from_fragment_bitmaps({{0, *bitmap}});
        IndexLookupResult index;
        index.mask = allow ? RowAddrMask::allow_list(std::move(map))
                           : RowAddrMask::block_list(std::move(map));
        index.fragments_covered.add(0);
        FilteredReadOptions options;
        options.scan_range_before_filter = before;
        Ranges want;
        auto live = valid_row_ranges(frag.physical_rows, frag.deletions.get());
        if (before) live = cut_ranges(live, before->start, before->end - before->start);
        for (const auto& r : live) {
          for (uint64_t o = r.start; o < r.end; ++o) {
            if (!index.mask.selected(make_row_addr(0, static_cast<uint32_t>(o)))) continue;
            if (!want.empty() && want.back().end == o) {
              ++want.back().end;
            } else {
              want.push_back({o, o + 1});
            }
          }
        }
        // Few enough ranges that the answer is read range by range.
        ASSERT_LE(want.size() * 128, frag.num_rows);
        ASSERT_GT(want.size(), 16u);
        auto plan = plan_filtered_read({frag}, options, &index);
        EXPECT_EQ(plan.rows[0], want) << "allow " << allow << ", before " << before.has_value();
      }
    }
  }
}

}  // namespace
}  // namespace torvo::scan
