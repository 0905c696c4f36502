// Every index kind against a brute-force filter of the same rows: a random table with nulls,
// NaN and both zeros, spread over several fragments, before and after an update and a remap.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/test_util.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/file/small_read.h"
#include "torvo/index/orderable_scalar.h"
#include "torvo/index/scalar/bitmap.h"
#include "torvo/index/scalar/json.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/scalar/scalar_index_test_util.h"
#include "torvo/index/scalar/zonemap.h"
#include "torvo/index/training_data.h"
#include "torvo/io/scheduler.h"
#include "torvo/io/test_util.h"

namespace torvo::index {
namespace {

void expect_matches(ScalarIndex& index, const TrainingColumns& rows, const arrow::DataType& type,
                    int cardinality, const std::string& stage) {
  const Kind kind = dynamic_cast<const BitmapIndex*>(&index) ? Kind::kBitmap : Kind::kBTree;
  for (const auto& q : queries_for(type, cardinality)) {
    SCOPED_TRACE(stage + ": " + q->debug_string());
    IndexSearchMetrics metrics;
    auto got = index.search(*q, &metrics);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->kind, SearchResult::Kind::kExact);
    const auto want = index_answer(kind, *q, rows);
    EXPECT_EQ(got->rows.selected, want.selected)
        << "selected " << got->rows.selected.len().value_or(0) << " want "
        << want.selected.len().value_or(0);
    EXPECT_EQ(got->rows.nulls, want.nulls);
  }
}

TrainingColumns concat_rows(const TrainingColumns& a, const TrainingColumns& b) {
  std::vector<arrow::ArrayRef> values = {a.values, b.values};
  std::vector<arrow::ArrayRef> ids = {a.ids, b.ids};
  TrainingColumns out;
  out.values = *arrow::compute::concat(values);
  out.ids = std::static_pointer_cast<const arrow::UInt64Array>(*arrow::compute::concat(ids));
  return out;
}

// Drops every 5th row and moves fragment 1's rows to fragment 9.
std::pair<RowAddrMapping, TrainingColumns> remap_rows(const TrainingColumns& rows) {
  RowAddrMapping mapping;
  std::vector<uint32_t> keep;
  std::vector<uint64_t> ids;
  for (int64_t i = 0; i < rows.ids->length(); ++i) {
    const uint64_t id = rows.ids->value(i);
    if (id % 5 == 0) {
      mapping[id] = std::nullopt;
      continue;
    }
    uint64_t to = id;
    if (row_addr_fragment(id) == 1) {
      to = make_row_addr(9, row_addr_offset(id));
      mapping[id] = to;
    }
    keep.push_back(static_cast<uint32_t>(i));
    ids.push_back(to);
  }
  TrainingColumns out;
  out.values = *arrow::compute::take(*rows.values, *arrow::UInt32Array::from_values(keep));
  out.ids = arrow::UInt64Array::from_values(ids);
  return {mapping, out};
}

struct Case {
  std::string name;
  Kind kind;
  arrow::DataType type;
  int cardinality;
};

class ScalarIndexDifferentialTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScalarIndexDifferentialTest, AnswersLikeAFilterBeforeAndAfterUpdateAndRemap) {
  const Case& c = GetParam();
  auto os = io::ObjectStore::memory();
  auto cache = TorvoCache::with_capacity(64 << 20);
  const Table base = make_table(c.type, {0, 1, 4}, 900, 11, c.cardinality);
  auto index = train_and_load(c.kind, base.rows, new_store(os, "t/_indices/a"), cache);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  expect_matches(**index, base.rows, c.type, c.cardinality, "trained");
  // Cached pages and bitmaps answer the same.
  ASSERT_TRUE((*index)->prewarm().has_value());
  expect_matches(**index, base.rows, c.type, c.cardinality, "prewarmed");
  auto frags = (*index)->calculate_included_frags();
  ASSERT_TRUE(frags.has_value());
  EXPECT_EQ(*frags, RoaringBitmap::bitmapOf(3, 0, 1, 4));

  // Appended rows of a new fragment.
  const Table extra = make_table(c.type, {7}, 500, 12, c.cardinality);
  auto updated_store = new_store(os, "t/_indices/b");
  auto stream = training_stream(extra.rows, 128);
  ASSERT_TRUE((*index)->update(*stream, *updated_store).has_value());
  auto updated = load(c.kind, updated_store, cache);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  const auto all = concat_rows(base.rows, extra.rows);
  expect_matches(**updated, all, c.type, c.cardinality, "updated");

  // Compaction: deleted and moved rows.
  auto [mapping, remapped_rows] = remap_rows(all);
  auto remapped_store = new_store(os, "t/_indices/c");
  ASSERT_TRUE((*updated)->remap(mapping, *remapped_store).has_value());
  auto remapped = load(c.kind, remapped_store, cache);
  ASSERT_TRUE(remapped.has_value()) << remapped.error().to_string();
  expect_matches(**remapped, remapped_rows, c.type, c.cardinality, "remapped");
}

// The rows of `rows` that `filter` keeps.
TrainingColumns kept_rows(const TrainingColumns& rows, const RetainedRowFilter& filter) {
  std::vector<uint32_t> keep;
  std::vector<uint64_t> ids;
  for (int64_t i = 0; i < rows.ids->length(); ++i) {
    if (!filter.keeps(rows.ids->value(i))) continue;
    keep.push_back(static_cast<uint32_t>(i));
    ids.push_back(rows.ids->value(i));
  }
  TrainingColumns out;
  out.values = *arrow::compute::take(*rows.values, *arrow::UInt32Array::from_values(keep));
  out.ids = arrow::UInt64Array::from_values(ids);
  return out;
}

// An update carries over only the old rows its filter keeps (by fragment, or by row id: a whole
// fragment, some rows of another, none of a third); the new rows are all kept.
TEST_P(ScalarIndexDifferentialTest, UpdateCarriesOverOnlyTheRetainedRows) {
  const Case& c = GetParam();
  auto os = io::ObjectStore::memory();
  auto cache = TorvoCache::with_capacity(64 << 20);
  const Table base = make_table(c.type, {0, 1, 4}, 900, 11, c.cardinality);
  auto index = train_and_load(c.kind, base.rows, new_store(os, "t/_indices/a"), cache);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  const Table extra = make_table(c.type, {5, 7}, 300, 12, c.cardinality);

  RetainedRowFilter by_fragment;
  by_fragment.kept_fragments = RoaringBitmap::bitmapOf(2, 0, 4);
  RetainedRowFilter by_row_id;
  by_row_id.kept_fragments = RoaringBitmap::bitmapOf(3, 0, 1, 4);  // not consulted
  by_row_id.row_ids.emplace();
  by_row_id.row_ids->inner.emplace(0, FragmentSelection::full());
  for (uint32_t offset = 0; offset < 2000; offset += 3) {
    by_row_id.row_ids->insert(make_row_addr(1, offset));
  }
  RetainedRowFilter none;
  none.row_ids.emplace();
  const std::pair<std::string, const RetainedRowFilter*> filters[] = {
      {"by fragment", &by_fragment}, {"by row id", &by_row_id}, {"nothing kept", &none}};
  int n = 0;
  for (const auto& [name, filter] : filters) {
    SCOPED_TRACE(name);
    auto store = new_store(os, "t/_indices/u" + std::to_string(n++));
    auto stream = training_stream(extra.rows, 128);
    ASSERT_TRUE((*index)->update(*stream, *store, filter).has_value());
    auto updated = load(c.kind, store, cache);
    ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
    const auto want = concat_rows(kept_rows(base.rows, *filter), extra.rows);
    expect_matches(**updated, want, c.type, c.cardinality, "updated " + name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ScalarIndexDifferentialTest,
    ::testing::Values(Case{"btree_int64", Kind::kBTree, arrow::DataType::int64(), 300},
                      Case{"btree_int64_few", Kind::kBTree, arrow::DataType::int64(), 4},
                      Case{"btree_float64", Kind::kBTree, arrow::DataType::float64(), 200},
                      Case{"btree_utf8", Kind::kBTree, arrow::DataType::utf8(), 150},
                      Case{"bitmap_int64", Kind::kBitmap, arrow::DataType::int64(), 12},
                      Case{"bitmap_float64", Kind::kBitmap, arrow::DataType::float64(), 10},
                      Case{"bitmap_utf8", Kind::kBitmap, arrow::DataType::utf8(), 9}),
    [](const auto& info) { return info.param.name; });

// Every range between two of `bounds` (each included or excluded) or none answers like the
// row-by-row filter over `rows`.
void check_every_range(BTreeIndex& index, const std::vector<ScalarValue>& bounds,
                       const TrainingColumns& rows) {
  std::vector<RangeBound> lowers{RangeBound::unbounded()}, uppers{RangeBound::unbounded()};
  for (const ScalarValue& b : bounds) {
    for (auto* list : {&lowers, &uppers}) {
      list->push_back(RangeBound::included(b));
      list->push_back(RangeBound::excluded(b));
    }
  }
  for (const auto& l : lowers) {
    for (const auto& u : uppers) {
      auto q = SargableQuery::range(l, u);
      SCOPED_TRACE(q->debug_string());
      auto got = index.search(*q, nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      const auto want = brute_force(*q, rows);
      EXPECT_EQ(got->rows.selected, want.selected);
      EXPECT_EQ(got->rows.nulls, want.nulls);
    }
  }
}

// Float pages that lie wholly inside a range are taken without evaluating them, unless NaN or a
// zero could order differently there: each special value fills whole pages of 8, and ranges
// between every pair of bounds answer like the filter.
TEST(BTreeIndexTest, WholeFloatPagesAnswerLikeAFilter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::optional<double>> kinds = {-nan, -HUGE_VAL, -1.5,     -0.0, 0.0,
                                                    0.5,  2.0,       HUGE_VAL, nan,  std::nullopt};
  std::vector<std::optional<double>> values;
  for (const auto& k : kinds) values.insert(values.end(), 20, k);
  std::mt19937_64 rng(3);
  auto ids = addresses({0, 2}, static_cast<uint32_t>(values.size() / 2));
  std::shuffle(ids.begin(), ids.end(), rng);
  TrainingColumns rows{arrow::Float64Array::from(values), arrow::UInt64Array::from_values(ids)};
  auto store = new_store(io::ObjectStore::memory(), "t/_indices/f");
  auto stream = training_stream(rows, 50);
  ASSERT_TRUE(train_btree_index(*stream, *store, 8).has_value());
  auto index = BTreeIndex::load(store, TorvoCache::with_capacity(1 << 20));
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  std::vector<ScalarValue> bounds;
  for (double b : {-nan, -HUGE_VAL, -1.5, -1.0, -0.0, 0.0, 0.5, 1.0, 2.0, HUGE_VAL, nan}) {
    bounds.push_back(ScalarValue::float64(b));
  }
  check_every_range(**index, bounds, rows);
}

// Prewarm fills the cache the index was loaded with; once that cache is gone it fails instead
// of reporting pages cached that went nowhere. An index without pages has nothing to cache.
TEST(BTreeIndexTest, PrewarmNeedsItsCache) {
  std::vector<std::optional<int64_t>> values;
  for (int64_t i = 0; i < 40; ++i) values.push_back(i % 9);
  TrainingColumns rows{arrow::Int64Array::from(values),
                       arrow::UInt64Array::from_values(addresses({0}, 40))};
  auto store = new_store(io::ObjectStore::memory(), "t/_indices/p");
  auto stream = training_stream(rows, 16);
  ASSERT_TRUE(train_btree_index(*stream, *store, 8).has_value());
  auto cache = TorvoCache::with_capacity(1 << 20);
  auto index = BTreeIndex::load(store, cache);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  ASSERT_TRUE((*index)->prewarm().has_value());
  EXPECT_GT(cache.entry_count(), 0u);
  ASSERT_TRUE((*index)->prewarm().has_value()) << "a second prewarm over cached pages";

  auto orphan = BTreeIndex::load(store, TorvoCache::with_capacity(1 << 20));
  ASSERT_TRUE(orphan.has_value()) << orphan.error().to_string();
  auto failed = (*orphan)->prewarm();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(
      failed.error().to_string().find("Failed to prewarm index: cache is no longer available"),
      std::string::npos)
      << failed.error().to_string();
  check_every_range(**orphan, {ScalarValue::int64(3)}, rows);  // searches still answer

  auto empty_store = new_store(io::ObjectStore::memory(), "t/_indices/e");
  auto none = training_stream(
      TrainingColumns{arrow::Int64Array::from(std::vector<std::optional<int64_t>>{}),
                      arrow::UInt64Array::from_values({})},
      16);
  ASSERT_TRUE(train_btree_index(*none, *empty_store, 8).has_value());
  auto empty = BTreeIndex::load(empty_store, TorvoCache::with_capacity(1 << 20));
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_TRUE((*empty)->prewarm().has_value());
}

// A prewarm that finds its cache gone stops after the first page: it reads a small part of what
// a prewarm of a live cache reads.
TEST(BTreeIndexTest, PrewarmOfAGoneCacheStopsAtTheFirstPage) {
  constexpr int64_t kRows = 100'000;
  std::vector<std::optional<int64_t>> values;
  for (int64_t i = 0; i < kRows; ++i) values.push_back(i);
  TrainingColumns rows{arrow::Int64Array::from(values),
                       arrow::UInt64Array::from_values(addresses({0}, kRows))};
  // Files on disk, whose reads the store counts.
  io::testing::TempDir dir;
  auto os = io::ObjectStore::local();
  const std::string index_dir = dir.store_path("w").as_str();
  auto store = new_store(os, index_dir);
  auto stream = training_stream(rows, 4096);
  ASSERT_TRUE(train_btree_index(*stream, *store, 4096).has_value());
  // The cache is the caller's to keep: a prewarm of an index whose cache nobody keeps finds it
  // gone.
  auto read_by_prewarm = [&](const TorvoCache* kept) {
    auto index = BTreeIndex::load(new_store(os, index_dir),
                                  kept ? *kept : TorvoCache::with_capacity(64 << 20));
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    const uint64_t before = os->io_stats().read_iops;
    EXPECT_EQ((*index)->prewarm().has_value(), kept != nullptr);
    return os->io_stats().read_iops - before;
  };
  auto cache = TorvoCache::with_capacity(64 << 20);
  const uint64_t live = read_by_prewarm(&cache);
  EXPECT_GE(cache.entry_count(), 25u);
  const uint64_t gone = read_by_prewarm(nullptr);
  EXPECT_GT(gone, 0u);
  EXPECT_LT(gone * 5, live) << "a gone cache took " << gone << " reads, a live one " << live;
}

// `values` as rows of fragments 0 and 1, half in each.
TrainingColumns rows_of_two_fragments(arrow::ArrayRef values) {
  const auto n = static_cast<uint32_t>(values->length());
  TrainingColumns rows{std::move(values),
                       arrow::UInt64Array::from_values(addresses({0, 1}, n / 2 + 1))};
  rows.ids = std::static_pointer_cast<const arrow::UInt64Array>(rows.ids->slice(0, n));
  return rows;
}

// A B-tree of pages of 8 rows trained on `rows`, in memory.
Result<std::shared_ptr<BTreeIndex>> small_page_btree(const TrainingColumns& rows) {
  auto store = new_store(io::ObjectStore::memory(), "t/_indices/e");
  auto stream = training_stream(rows, 50);
  TRY(train_btree_index(*stream, *store, 8));
  return BTreeIndex::load(store, TorvoCache::with_capacity(1 << 20));
}

// Searches `key` for equality, checks the answer against a row-by-row filter and returns the
// comparisons the search counted.
uint64_t check_equals_search(BTreeIndex& index, const ScalarValue& key,
                             const TrainingColumns& rows) {
  auto q = SargableQuery::equals(key);
  SCOPED_TRACE(q->debug_string());
  IndexSearchMetrics metrics;
  auto got = index.search(*q, &metrics);
  if (!got) {
    ADD_FAILURE() << got.error().to_string();
    return 0;
  }
  const auto want = brute_force(*q, rows);
  EXPECT_EQ(got->rows.selected, want.selected);
  EXPECT_EQ(got->rows.nulls, want.nulls);
  return metrics.index_comparisons.load();
}

// Ranges whose bounds fall inside pages of 8, each value repeated across page edges, answer like
// the filter for every kind of number: with every bound included or excluded, bounds between the
// stored values and beyond them, and pages that hold nulls, NaN or both zeros.
template <class T>
void check_ranges_inside_pages(const arrow::DataType& type,
                               const std::vector<std::optional<typename T::c_type>>& values,
                               const std::vector<typename T::c_type>& bounds) {
  using C = typename T::c_type;
  SCOPED_TRACE(type.to_string());
  const auto rows = rows_of_two_fragments(arrow::PrimitiveArray<T>::from(values, type));
  auto index = small_page_btree(rows);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  std::vector<ScalarValue> bound_values;
  for (C b : bounds) bound_values.push_back(ScalarValue::from<T>(b, type));
  check_every_range(**index, bound_values, rows);
}

TEST(BTreeIndexTest, RangesInsidePagesAnswerLikeAFilterForEveryNumberType) {
  // 3, 3, 3, 5, 5, 6, 9, 9, 9, 9, ...: runs of one value that end inside pages and across them.
  std::vector<int64_t> ints;
  for (int64_t v = 3; v < 60; v += 1 + v % 4) ints.insert(ints.end(), 1 + v % 5, v);
  auto as = [&]<class C>(C) {
    std::vector<std::optional<C>> out;
    for (int64_t v : ints) out.push_back(static_cast<C>(v));
    return out;
  };
  std::vector<int64_t> int_bounds;
  for (int64_t b = 0; b <= 62; b += 3) int_bounds.push_back(b);
  auto bounds_as = [&]<class C>(C) {
    std::vector<C> out;
    for (int64_t b : int_bounds) out.push_back(static_cast<C>(b));
    return out;
  };
  check_ranges_inside_pages<arrow::Int8Type>(arrow::DataType::int8(), as(int8_t{}),
                                             bounds_as(int8_t{}));
  check_ranges_inside_pages<arrow::Int32Type>(arrow::DataType::int32(), as(int32_t{}),
                                              bounds_as(int32_t{}));
  check_ranges_inside_pages<arrow::UInt16Type>(arrow::DataType::uint16(), as(uint16_t{}),
                                               bounds_as(uint16_t{}));
  check_ranges_inside_pages<arrow::UInt64Type>(arrow::DataType::uint64(), as(uint64_t{}),
                                               bounds_as(uint64_t{}));
  // Negative integers, and a page with nulls, which is compared row by row.
  std::vector<std::optional<int64_t>> signed_ints;
  for (int64_t v : ints) signed_ints.push_back(v - 30);
  signed_ints.insert(signed_ints.end(), 6, std::nullopt);
  std::vector<int64_t> signed_bounds;
  for (int64_t b : int_bounds) signed_bounds.push_back(b - 31);
  check_ranges_inside_pages<arrow::Int64Type>(arrow::DataType::int64(), signed_ints, signed_bounds);

  // Floats around both zeros, with NaN at the top, bounds between the values and on them.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::optional<double>> doubles;
  for (int64_t v : ints) doubles.push_back(static_cast<double>(v - 30) / 4);
  doubles.insert(doubles.end(), 5, -0.0);
  doubles.insert(doubles.end(), 5, 0.0);
  doubles.insert(doubles.end(), 3, nan);
  std::vector<double> double_bounds = {-HUGE_VAL, -0.0, 0.0, HUGE_VAL, nan};
  for (int64_t b : int_bounds) double_bounds.push_back(static_cast<double>(b - 31) / 4 + 0.125);
  for (int64_t b : int_bounds) double_bounds.push_back(static_cast<double>(b - 31) / 4);
  check_ranges_inside_pages<arrow::Float64Type>(arrow::DataType::float64(), doubles, double_bounds);
  std::vector<std::optional<float>> floats;
  for (const auto& d : doubles) floats.push_back(static_cast<float>(*d));
  std::vector<float> float_bounds;
  for (double b : double_bounds) float_bounds.push_back(static_cast<float>(b));
  check_ranges_inside_pages<arrow::Float32Type>(arrow::DataType::float32(), floats, float_bounds);
}

// Equality searches asked again, more keys than are remembered and interleaved, answer and count
// their comparisons as the first search of each key did; either zero and NaN stay apart.
TEST(BTreeIndexTest, RepeatedEqualitySearchesAnswerAsTheFirst) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::optional<double>> floats;
  for (double v : {-1.5, -0.0, 0.0, 0.5, nan, 2.0, 3.0}) floats.insert(floats.end(), 12, v);
  floats.insert(floats.end(), 5, std::nullopt);
  const auto rows = rows_of_two_fragments(arrow::Float64Array::from(floats));
  auto index = small_page_btree(rows);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  const std::vector<ScalarValue> keys = {ScalarValue::float64(0.0),  ScalarValue::float64(-0.0),
                                         ScalarValue::float64(nan),  ScalarValue::float64(0.5),
                                         ScalarValue::float64(-1.5), ScalarValue::float64(2.0),
                                         ScalarValue::float64(7.0),  ScalarValue::float64(3.0)};
  std::vector<std::optional<uint64_t>> first_comparisons(keys.size());
  for (size_t k : {0, 1, 2, 0, 1, 3, 4, 5, 6, 7, 2, 1, 0, 7, 7, 3, 5, 6, 4, 0}) {
    const uint64_t comparisons = check_equals_search(**index, keys[k], rows);
    if (!first_comparisons[k]) first_comparisons[k] = comparisons;
    EXPECT_EQ(comparisons, *first_comparisons[k]) << keys[k].to_string();
  }
}

// Pages searched again are the index cache's own. Pages 16 apart share a slot of the pages kept
// since their last search, so searching them in turn must still answer like the filter; a warm
// cache serves a page again without a read, and with no cache each search reads its page again,
// even straight after the same page, as nothing holds a page past the search that read it.
TEST(BTreeIndexTest, PagesSearchedAgainAreTheCachesOwn) {
  std::vector<std::optional<int64_t>> values;
  for (int64_t v = 0; v < 400; ++v) values.push_back(v);
  const auto rows = rows_of_two_fragments(
      arrow::PrimitiveArray<arrow::Int64Type>::from(values, arrow::DataType::int64()));
  auto store = new_store(io::ObjectStore::memory(), "t/_indices/again");
  auto stream = training_stream(rows, 50);
  ASSERT_TRUE(train_btree_index(*stream, *store, 8).has_value());
  // Page p holds the values 8p to 8p + 7.
  const std::vector<int64_t> pages = {0, 0, 16, 0, 32, 16, 16, 1, 17, 1, 1, 33, 48, 48, 0, 49};
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "no cache");
    const TorvoCache cache = cached ? TorvoCache::with_capacity(1 << 20) : TorvoCache::disabled();
    auto index = BTreeIndex::load(store, cache);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    std::vector<int64_t> searched;
    for (int64_t p : pages) {
      auto q = SargableQuery::range(RangeBound::included(ScalarValue::int64(8 * p + 2)),
                                    RangeBound::included(ScalarValue::int64(8 * p + 5)));
      SCOPED_TRACE(q->debug_string());
      IndexSearchMetrics metrics;
      auto got = (*index)->search(*q, &metrics);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->rows.selected, brute_force(*q, rows).selected);
      const bool again = std::find(searched.begin(), searched.end(), p) != searched.end();
      searched.push_back(p);
      EXPECT_EQ(metrics.parts_loaded.load(), cached && again ? 0u : 1u);
    }
  }
}

// Holds every read of an object named `name` from arm() until release(); with `fail`, those reads
// and every later one of the object fail until heal(). A page is read as several ranges at once, so
// holding only the first would let a sibling range fail, and the search with it, before release.
class HeldReadStore final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  void arm(std::string name, bool fail) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
    armed_ = true;
    fail_ = fail;
    held_ = released_ = false;
  }
  bool held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void heal() {
    std::lock_guard lock(mu_);
    fail_ = false;
  }
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    std::unique_lock lock(mu_);
    const std::string& path = p.as_str();
    const bool named = !name_.empty() && path.size() >= name_.size() &&
                       path.compare(path.size() - name_.size(), name_.size(), name_) == 0;
    if (named && armed_ && !o.head) {
      held_ = true;
      cv_.wait(lock, [&] { return released_; });
    }
    if (named && fail_) return std::unexpected(io::ClientError::generic("held", "page read lost"));
    lock.unlock();
    return inner_->get_opts(p, o);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;
  bool armed_ = false, fail_ = false, held_ = false, released_ = false;
};

// Two searches that miss one page at the same time read it once: the second waits for the
// first one's read and shares its page. When that read fails, the first search fails with the
// read's error and the waiting one with Internal, nothing is cached, and the next search reads
// the page again.
TEST(BTreeIndexTest, ConcurrentMissesOfOnePageReadItOnce) {
  std::vector<std::optional<int64_t>> values;
  for (int64_t v = 0; v < 400; ++v) values.push_back(v);
  const auto rows = rows_of_two_fragments(
      arrow::PrimitiveArray<arrow::Int64Type>::from(values, arrow::DataType::int64()));
  // Page p holds the values 8p to 8p + 7.
  auto page_query = [](int64_t p) {
    return SargableQuery::range(RangeBound::included(ScalarValue::int64(8 * p + 2)),
                                RangeBound::included(ScalarValue::int64(8 * p + 5)));
  };
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the read fails" : "the read succeeds");
    auto os = io::ObjectStore::memory();
    auto held = std::make_shared<HeldReadStore>(os->inner);
    os->inner = held;
    auto store = new_store(os, "t/_indices/together");
    auto stream = training_stream(rows, 50);
    ASSERT_TRUE(train_btree_index(*stream, *store, 8).has_value());
    const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
    const TorvoCache entries = cache.with_key_prefix(store->index_dir());
    ASSERT_OK_AND_ASSIGN(auto index, BTreeIndex::load(store, cache));
    ASSERT_OK(index->search(*page_query(0), nullptr));  // the page file is open from here on

    const auto q = page_query(3);
    const auto want = brute_force(*q, rows).selected;
    const uint64_t hits = cache.hits(), misses = cache.misses();
    held->arm(std::string(kBTreePagesFile), fail);
    IndexSearchMetrics first_metrics, second_metrics;
    std::optional<Result<SearchResult>> first, second;
    std::thread first_search([&] { first = index->search(*q, &first_metrics); });
    while (!held->held()) std::this_thread::yield();
    std::atomic<bool> second_done{false};
    std::thread second_search([&] {
      second = index->search(*q, &second_metrics);
      second_done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!second_done && entries.TEST_waiter_count<FlatPage>(BTreePageKey{3}.key_text()) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    held->release();
    first_search.join();
    second_search.join();
    EXPECT_EQ(first_metrics.parts_loaded.load() + second_metrics.parts_loaded.load(), 1u)
        << "one read of the page for both searches";
    EXPECT_EQ(cache.misses(), misses + 1);
    if (!fail) {
      ASSERT_TRUE(first->has_value()) << first->error().to_string();
      ASSERT_TRUE(second->has_value()) << second->error().to_string();
      EXPECT_EQ((*first)->rows.selected, want);
      EXPECT_EQ((*second)->rows.selected, want);
      EXPECT_EQ(cache.hits(), hits + 1) << "the waiting search counts a hit";
      continue;
    }
    ASSERT_FALSE(first->has_value());
    EXPECT_NE(first->error().to_string().find("page read lost"), std::string::npos)
        << first->error().to_string();
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error().kind(), TorvoErrorKind::kInternal) << second->error().to_string();
    EXPECT_NE(second->error().to_string().find("Failed to receive error from cache init function"),
              std::string::npos)
        << second->error().to_string();
    EXPECT_EQ(entries.get_keyed(BTreePageKey{3}), nullptr) << "a failed read caches nothing";
    held->heal();
    IndexSearchMetrics third;
    ASSERT_OK_AND_ASSIGN(auto again, index->search(*q, &third));
    EXPECT_EQ(again.rows.selected, want);
    EXPECT_EQ(third.parts_loaded.load(), 1u) << "the page is read again";
  }
}

// Pages whose first and last values equal the key are taken whole; the answer stays the
// filter's for every value, floats with either zero and NaN included.
TEST(BTreeIndexTest, WholeEqualPagesAnswerLikeAFilter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Column {
    std::string name;
    arrow::ArrayRef values;
    std::vector<ScalarValue> keys;
    uint64_t whole_page_comparisons;  // rows an equality search of keys[0] evaluates
  };
  std::vector<std::optional<double>> floats;
  for (double v : {-1.5, -0.0, 0.0, 0.5, nan}) floats.insert(floats.end(), 16, v);
  std::vector<std::optional<std::string_view>> texts;
  for (std::string_view v : {"a", "b", "b", "b", "c"}) texts.insert(texts.end(), 8, v);
  std::vector<Column> columns;
  columns.push_back(
      {"float64",
       arrow::Float64Array::from(floats),
       {ScalarValue::float64(0.5), ScalarValue::float64(0.0), ScalarValue::float64(-0.0),
        ScalarValue::float64(nan), ScalarValue::float64(-1.5)},
       // 0.5's two pages are taken whole; only the two pages of +0 that start
       // before it are evaluated.
       16});
  columns.push_back({"utf8",
                     arrow::StringArray::from(texts),
                     {ScalarValue::utf8("b"), ScalarValue::utf8("a"), ScalarValue::utf8("c"),
                      ScalarValue::utf8("bb")},
                     8});
  for (const auto& c : columns) {
    SCOPED_TRACE(c.name);
    const auto rows = rows_of_two_fragments(c.values);
    auto index = small_page_btree(rows);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    for (size_t k = 0; k < c.keys.size(); ++k) {
      const uint64_t comparisons = check_equals_search(**index, c.keys[k], rows);
      if (k == 0) {
        EXPECT_EQ(comparisons, c.whole_page_comparisons);
      }
    }
  }
}

// A page that is searched counts each of its rows as one comparison, whether its rows are found
// by binary searches (plain numbers) or by evaluating the query row by row (texts); a page taken
// whole counts none.
TEST(BTreeIndexTest, SearchedPagesCountTheirRowsAsComparisons) {
  std::vector<std::optional<int64_t>> ints;
  for (int64_t i = 0; i < 19; ++i) ints.push_back(i);  // pages [0, 8), [8, 16), [16, 19)
  std::vector<std::optional<std::string_view>> texts;
  for (std::string_view t : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}) {
    texts.push_back(t);  // pages [a, h], [i, k]
  }
  const auto i = [](int64_t v) { return ScalarValue::int64(v); };
  const auto t = [](std::string_view v) { return ScalarValue::utf8(std::string(v)); };
  using B = RangeBound;
  struct Case {
    arrow::ArrayRef values;
    ScalarQueryRef query;
    uint64_t comparisons;
  };
  const Case cases[] = {
      {arrow::Int64Array::from(ints), SargableQuery::is_in({i(17), i(18)}), 3},
      {arrow::Int64Array::from(ints), SargableQuery::is_in({i(1), i(17)}), 11},
      {arrow::Int64Array::from(ints), SargableQuery::range(B::included(i(3)), B::excluded(i(5))),
       8},
      // The middle page lies inside the range and is taken whole.
      {arrow::Int64Array::from(ints), SargableQuery::range(B::included(i(2)), B::included(i(17))),
       11},
      {arrow::StringArray::from(texts), SargableQuery::is_in({t("j")}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query->debug_string());
    TrainingColumns rows{c.values, arrow::UInt64Array::from_values(
                                       addresses({0}, static_cast<uint32_t>(c.values->length())))};
    ASSERT_OK_AND_ASSIGN(auto index, small_page_btree(rows));
    IndexSearchMetrics metrics;
    ASSERT_OK_AND_ASSIGN(auto got, index->search(*c.query, &metrics));
    EXPECT_EQ(got.rows.selected, brute_force(*c.query, rows).selected);
    EXPECT_EQ(metrics.index_comparisons.load(), c.comparisons);
  }
}

// Whole pages of one value over consecutive rows are added as runs: runs across pages, across a
// fragment's last offset into the next fragment, and broken by gaps give the filter's answer, in
// row order and reversed.
TEST(BTreeIndexTest, WholeEqualPagesOfConsecutiveRowsAnswerLikeAFilter) {
  std::vector<uint64_t> ids;
  auto span = [&](uint32_t fragment, uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) ids.push_back(make_row_addr(fragment, first + i));
  };
  span(2, 0, 100);
  span(3, 4294967200u, 96);  // up to the last offset
  span(4, 0, 50);
  for (uint32_t o : {60u, 62u, 64u}) span(4, o, 1);
  span(4, 100, 40);
  span(5, 7, 31);  // one short of a run
  std::vector<std::optional<int64_t>> values(ids.size(), 7);
  for (size_t i : {10, 50, 260, 280}) values[i] = i < 100 ? 6 : 8;
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in row order");
    auto order = ids;
    auto vals = values;
    if (reversed) {
      std::reverse(order.begin(), order.end());
      std::reverse(vals.begin(), vals.end());
    }
    TrainingColumns rows{arrow::Int64Array::from(vals), arrow::UInt64Array::from_values(order)};
    auto store = new_store(io::ObjectStore::memory(), "t/_indices/r");
    auto stream = training_stream(rows, 100);
    ASSERT_TRUE(train_btree_index(*stream, *store, 64).has_value());
    auto index = BTreeIndex::load(store, TorvoCache::with_capacity(1 << 20));
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    for (int64_t v : {6, 7, 8}) {
      auto q = SargableQuery::equals(ScalarValue::int64(v));
      SCOPED_TRACE(q->debug_string());
      auto got = (*index)->search(*q, nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      const auto want = brute_force(*q, rows);
      EXPECT_EQ(got->rows.selected, want.selected);
      EXPECT_EQ(got->rows.selected.len(), want.selected.len());
      EXPECT_EQ(got->rows.nulls, want.nulls);
    }
  }
}

// A page given out of order (a null between equal values) still answers like the filter when
// its bounds equal the key: the null row stays a null, the others are selected.
TEST(BTreeIndexTest, WholeEqualPageWithNullsKeepsThem) {
  TrainingColumns rows{arrow::Int64Array::from({7, std::nullopt, 7, 7, 7, std::nullopt, 7, 7}),
                       arrow::UInt64Array::from_values(addresses({3}, 8))};
  auto store = new_store(io::ObjectStore::memory(), "t/_indices/n");
  auto stream = training_stream(rows, 8);
  ASSERT_TRUE(train_btree(*stream, *store, 4).has_value());
  auto index = BTreeIndex::load(store, TorvoCache::with_capacity(1 << 20));
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  auto q = SargableQuery::equals(ScalarValue::int64(7));
  auto got = (*index)->search(*q, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const auto want = brute_force(*q, rows);
  EXPECT_EQ(want.nulls.len(), 2u);
  EXPECT_EQ(got->rows.selected, want.selected);
  EXPECT_EQ(got->rows.nulls, want.nulls);
}

// A null key or bound makes a comparison null on every row, or false where the other bound
// fails the row: pages without a null, which the lookup would take whole or pass over, answer
// so too. Columns of pages of 8: 20 numbers without a null, and the same with two nulls; texts
// without a null.
TEST(BTreeIndexTest, NullKeysAndBoundsCompareAsNullOnEveryRow) {
  using RB = RangeBound;
  std::vector<std::optional<int64_t>> ints, with_nulls;
  std::vector<std::optional<std::string_view>> texts;
  const std::vector<std::string> words = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                                          "k", "l", "m", "n", "o", "p", "q", "r", "s", "t"};
  for (int64_t i = 0; i < 20; ++i) {
    ints.push_back(i);
    with_nulls.push_back(i == 3 || i == 17 ? std::nullopt : std::optional<int64_t>(i));
    texts.push_back(words[static_cast<size_t>(i)]);
  }
  struct Column {
    std::string name;
    arrow::ArrayRef values;
    ScalarValue low;  // a value of the column's type with rows on both sides
  };
  const std::vector<Column> columns = {
      {"int64", arrow::Int64Array::from(ints), ScalarValue::int64(10)},
      {"int64 with nulls", arrow::Int64Array::from(with_nulls), ScalarValue::int64(10)},
      {"utf8", arrow::StringArray::from(texts), ScalarValue::utf8("k")}};
  for (const auto& c : columns) {
    SCOPED_TRACE(c.name);
    const auto rows = rows_of_two_fragments(c.values);
    auto index = small_page_btree(rows);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    const ScalarValue null = *ScalarValue::null_of(c.values->type());
    std::vector<Q> queries = {SargableQuery::equals(null),
                              SargableQuery::range(RB::included(null), RB::unbounded()),
                              SargableQuery::range(RB::excluded(null), RB::unbounded()),
                              SargableQuery::range(RB::unbounded(), RB::included(null)),
                              SargableQuery::range(RB::unbounded(), RB::excluded(null)),
                              SargableQuery::range(RB::included(c.low), RB::included(null)),
                              SargableQuery::range(RB::excluded(null), RB::excluded(c.low)),
                              SargableQuery::is_in({null, c.low})};
    if (c.values->type().is_string()) queries.push_back(SargableQuery::like_prefix(null));
    for (const auto& q : queries) {
      SCOPED_TRACE(q->debug_string());
      ASSERT_OK_AND_ASSIGN(auto got, (*index)->search(*q, nullptr));
      const auto want = brute_force(*q, rows);
      EXPECT_GT(want.nulls.len().value_or(0), 0u);
      EXPECT_EQ(got.rows.selected, want.selected);
      EXPECT_EQ(got.rows.nulls, want.nulls);
    }
  }
}

// Texts whose prefixes hold characters a LIKE pattern reads as wildcards or an escape, beside
// texts such a reading would wrongly select ('axb' for 'a_b', 'a' for 'a%').
const std::vector<std::optional<std::string>> kPrefixTexts = {
    std::nullopt, "a",  "a#xb", "a%",  "a%b", "a%bc", "a%c", "a\\b", "a\\bz", "a_b",
    "a_bc",       "ab", "abc",  "abd", "axb", "axbc", "b",   "b%",   "ba",    std::nullopt};

// Trains an index of one kind on rows, in memory.
using TrainOn = std::function<Result<ScalarIndexRef>(const TrainingColumns&)>;

// Checks the prefix searches of an index trained on kPrefixTexts, as Utf8 and as LargeUtf8,
// against starts_with on each text: an exact index selects those texts and reports the nulls, an
// inexact one (kAtMost) selects at least those texts.
void check_prefix_searches(const TrainOn& train) {
  for (const bool large : {false, true}) {
    std::vector<std::optional<std::string_view>> views(kPrefixTexts.begin(), kPrefixTexts.end());
    arrow::ArrayRef values = large ? arrow::ArrayRef(arrow::LargeStringArray::from(views))
                                   : arrow::ArrayRef(arrow::StringArray::from(views));
    const auto rows = rows_of_two_fragments(values);
    auto index = train(rows);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    for (const std::string prefix : {"a%b", "a_b", "a\\b", "a\\", "ab", "a%", "_", "%", "b", ""}) {
      SCOPED_TRACE(fmt::format("{} {:?}", large ? "large" : "utf8", prefix));
      auto key = ScalarValue::from_bytes(prefix, values->type());
      ASSERT_TRUE(key.has_value());
      auto got = (*index)->search(*SargableQuery::like_prefix(*key), nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      // The texts each set holds, against those a row-by-row test gives.
      std::vector<std::string> selected, want, nulls, want_nulls;
      for (size_t i = 0; i < kPrefixTexts.size(); ++i) {
        const uint64_t id = rows.ids->value(static_cast<int64_t>(i));
        const std::string text = kPrefixTexts[i].value_or("NULL");
        if (got->rows.selected.contains(id)) selected.push_back(text);
        if (got->rows.nulls.contains(id)) nulls.push_back(text);
        if (!kPrefixTexts[i]) {
          want_nulls.push_back(text);
        } else if (kPrefixTexts[i]->starts_with(prefix)) {
          want.push_back(text);
        }
      }
      if (got->kind == SearchResult::Kind::kAtMost) {
        for (const auto& text : want) {
          EXPECT_NE(std::find(selected.begin(), selected.end(), text), selected.end()) << text;
        }
        continue;
      }
      EXPECT_EQ(selected, want);
      EXPECT_EQ(nulls, want_nulls);
      EXPECT_EQ(*got->rows.selected.len() + *got->rows.nulls.len(),
                want.size() + want_nulls.size());
    }
  }
}

// A prefix search selects exactly the texts that begin with the prefix, whatever the text type
// and even when the prefix holds a character that patterns treat as a wildcard.
TEST(BTreeIndexTest, PrefixSearchesSelectTheTextsThatBeginWithThePrefix) {
  check_prefix_searches([](const TrainingColumns& rows) -> Result<ScalarIndexRef> {
    TRY_ASSIGN(auto index, small_page_btree(rows));
    return index;
  });
}

std::unique_ptr<BatchStream> addr_stream(const TrainingColumns& rows, int64_t batch_rows) {
  auto schema = arrow::Schema::make({arrow::Field("value", rows.values->type(), true),
                                     arrow::Field("_rowaddr", arrow::DataType::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  for (int64_t s = 0; s < rows.values->length(); s += batch_rows) {
    const int64_t n = std::min(batch_rows, rows.values->length() - s);
    batches.push_back(
        *arrow::RecordBatch::make(schema, {rows.values->slice(s, n), rows.ids->slice(s, n)}));
  }
  return query::exec::MemoryStream::make(schema, batches);
}

// The bitmap answers a prefix from its distinct keys, the zone map from its bounds per zone: each
// over any text type and whatever characters the prefix holds.
TEST(PrefixSearchTest, BitmapAndZoneMapSelectTheTextsThatBeginWithThePrefix) {
  {
    SCOPED_TRACE("bitmap");
    check_prefix_searches([](const TrainingColumns& rows) -> Result<ScalarIndexRef> {
      auto store = new_store(io::ObjectStore::memory(), "t/_indices/bm");
      auto stream = training_stream(rows, 7);
      TRY(train_bitmap_index(*stream, *store));
      TRY_ASSIGN(auto index, BitmapIndex::load(store, TorvoCache::with_capacity(1 << 20)));
      return index;
    });
  }
  {
    SCOPED_TRACE("zone map");
    check_prefix_searches([](const TrainingColumns& rows) -> Result<ScalarIndexRef> {
      auto store = new_store(io::ObjectStore::memory(), "t/_indices/zm");
      auto stream = addr_stream(rows, 7);
      TRY(train_zone_map_index(*stream, *store, 2));
      TRY_ASSIGN(auto index, ZoneMapIndex::load(store));
      return index;
    });
  }
}

bool is_subset(const RowAddrTreeMap& a, const RowAddrTreeMap& b) {
  return RowAddrTreeMap::difference(a, b).inner.empty();
}

// Zone maps answer with candidates: every matching row must be among them, and zones whose
// values can't match are left out.
TEST(ZoneMapIndexTest, CandidatesCoverEveryMatchingRow) {
  auto os = io::ObjectStore::memory();
  for (const auto& type :
       {arrow::DataType::int64(), arrow::DataType::float64(), arrow::DataType::utf8()}) {
    SCOPED_TRACE(type.to_string());
    const int cardinality = 120;
    Table t = make_table(type, {0, 2, 5}, 700, 31, cardinality);
    // Sorted values make narrow zones, so pruning shows.
    auto sorted = *sort_training_columns(t.rows);
    TrainingColumns clustered{sorted.values, t.rows.ids};
    std::vector<uint64_t> ids(t.rows.ids->values().begin(), t.rows.ids->values().end());
    std::sort(ids.begin(), ids.end());
    clustered.ids = arrow::UInt64Array::from_values(ids);
    auto store = *TorvoIndexStore::make(os, "zm/" + type.to_string(), TorvoCache::disabled());
    auto stream = addr_stream(clustered, 333);
    ASSERT_TRUE(train_zone_map_index(*stream, *store, 64).has_value());
    auto index = ZoneMapIndex::load(store);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    uint64_t candidates = 0, matches = 0;
    for (const auto& q : queries_for(type, cardinality)) {
      auto got = (*index)->search(*q, nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->kind, SearchResult::Kind::kAtMost);
      const auto want = brute_force(*q, clustered);
      EXPECT_TRUE(is_subset(want.selected, got->rows.selected)) << q->debug_string();
      candidates += got->rows.selected.len().value_or(0);
      matches += want.selected.len().value_or(0);
    }
    EXPECT_LT(candidates, matches * 3 + 20000) << "zones are hardly pruned";

    // Appended rows of a new fragment are found after an update.
    Table extra = make_table(type, {8}, 100, 32, cardinality);
    auto updated_store =
        *TorvoIndexStore::make(os, "zm2/" + type.to_string(), TorvoCache::disabled());
    auto more = addr_stream(extra.rows, 50);
    ASSERT_TRUE((*index)->update(*more, *updated_store).has_value());
    auto updated = ZoneMapIndex::load(updated_store);
    ASSERT_TRUE(updated.has_value());
    const auto all = concat_rows(clustered, extra.rows);
    for (const auto& q : queries_for(type, cardinality)) {
      auto got = (*updated)->search(*q, nullptr);
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(is_subset(brute_force(*q, all).selected, got->rows.selected))
          << q->debug_string();
    }
    EXPECT_FALSE((*updated)->remap({}, *updated_store).has_value());
  }
}

// Half floats are ordered and told NaN like the wider floats: a zone of 2 and NaN has NaN as its
// maximum and counts it, so a search above 1 keeps it; a zone of -0 alone answers = 0.
TEST(ZoneMapIndexTest, HalfFloatZonesKnowTheirNaNAndZeros) {
  const auto h = [](uint16_t bits) -> std::optional<arrow::Float16> {
    return arrow::Float16::from_bits(bits);
  };
  const auto value = [](uint16_t bits) {
    return query::ScalarValue::from<arrow::Float16Type>(arrow::Float16::from_bits(bits),
                                                        arrow::DataType::float16());
  };
  // 2, NaN | NaN, 2 | -0, -0 | null, 1 ; NaN arrives first in the second zone's second chunk.
  arrow::Float16Builder values;
  for (auto v : {h(0x4000), h(0x7E00), h(0x7E00), h(0x4000), h(0x8000), h(0x8000),
                 std::optional<arrow::Float16>{}, h(0x3C00)}) {
    v ? values.append(*v) : values.append_null();
  }
  ASSERT_OK_AND_ASSIGN(auto column, values.finish());
  std::vector<uint64_t> ids(8);
  std::iota(ids.begin(), ids.end(), make_row_addr(1, 0));
  TrainingColumns rows{column, arrow::UInt64Array::from_values(ids)};
  auto os = io::ObjectStore::memory();
  auto store = new_store(os, "zm-half");
  auto stream = addr_stream(rows, 3);
  ASSERT_OK(train_zone_map_index(*stream, *store, 2));
  ASSERT_OK_AND_ASSIGN(auto index, ZoneMapIndex::load(store));
  ASSERT_EQ(index->zones().size(), 4u);
  for (size_t z : {0u, 1u}) {
    SCOPED_TRACE(z);
    EXPECT_EQ(index->zones()[z].nan_count, 1u);
    EXPECT_TRUE(is_float_nan(index->zones()[z].max)) << index->zones()[z].max.to_string();
    EXPECT_EQ(index->zones()[z].min.value<arrow::Float16Type>().bits(), 0x4000);
  }
  const auto zones_of = [&](const SargableQuery& q) {
    auto got = index->search(q, nullptr);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<uint32_t> out;
    for (uint32_t z = 0; z < 4; ++z) {
      if (got && got->rows.selected.contains(make_row_addr(1, 2 * z))) out.push_back(z);
    }
    return out;
  };
  using Zones = std::vector<uint32_t>;
  struct Case {
    std::shared_ptr<const SargableQuery> query;
    Zones want;
  };
  const Case cases[] = {
      {SargableQuery::range(RangeBound::excluded(value(0x3C00)), RangeBound::unbounded()), {0, 1}},
      {SargableQuery::equals(value(0x4000)), {0, 1}},
      {SargableQuery::equals(value(0x7E00)), {0, 1}},
      {SargableQuery::equals(value(0x0000)), {2}},
      {SargableQuery::range(RangeBound::included(value(0x0000)), RangeBound::unbounded()),
       {0, 1, 2, 3}},
      {SargableQuery::range(RangeBound::unbounded(), RangeBound::excluded(value(0x0000))), {}},
      {SargableQuery::range(RangeBound::included(value(0x7E00)), RangeBound::unbounded()), {0, 1}},
      {SargableQuery::is_in({value(0x8000), value(0x3C00)}), {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query->debug_string());
    EXPECT_EQ(zones_of(*c.query), c.want);
  }
}

// A list asks each element on its own: a null finds the zones with nulls, a NaN of either sign
// the zones with NaNs, any other value the zones whose bounds hold it. A zone of -NaN alone (the
// NaN x86 arithmetic makes) holds no other value, so no such element keeps it, while a zone that
// mixes NaNs of either sign with values keeps every value it holds. Equals still lets a NaN
// maximum through.
TEST(ZoneMapIndexTest, ListElementsFindTheZonesThatCanHoldThem) {
  const double neg_nan = std::bit_cast<double>(uint64_t{0xFFF8000000000000});
  const double pos_nan = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(std::signbit(neg_nan));
  // -NaN, -NaN | -NaN, 5 | 1, +NaN | -5, 9 | null, -NaN
  std::vector<std::optional<double>> rows_in = {neg_nan, neg_nan, neg_nan, 5.0,          1.0,
                                                pos_nan, -5.0,    9.0,     std::nullopt, neg_nan};
  std::vector<uint64_t> ids(rows_in.size());
  std::iota(ids.begin(), ids.end(), make_row_addr(1, 0));
  TrainingColumns rows{arrow::Float64Array::from(rows_in), arrow::UInt64Array::from_values(ids)};
  auto store = new_store(io::ObjectStore::memory(), "zm-isin-nan");
  auto stream = addr_stream(rows, 3);
  ASSERT_OK(train_zone_map_index(*stream, *store, 2));
  ASSERT_OK_AND_ASSIGN(auto index, ZoneMapIndex::load(store));
  ASSERT_EQ(index->zones().size(), 5u);
  ASSERT_TRUE(is_float_nan(index->zones()[0].max));
  ASSERT_TRUE(std::signbit(index->zones()[0].max.value<arrow::Float64Type>()));
  const auto v = [](double d) {
    return query::ScalarValue::from<arrow::Float64Type>(d, arrow::DataType::float64());
  };
  const auto null = *query::ScalarValue::null_of(arrow::DataType::float64());
  using Zones = std::vector<uint32_t>;
  struct Case {
    std::shared_ptr<const SargableQuery> query;
    Zones want;
  };
  const Case cases[] = {
      {SargableQuery::is_in({v(100)}), {2}},
      {SargableQuery::is_in({v(-3)}), {1, 3}},
      {SargableQuery::is_in({v(5)}), {1, 2, 3}},
      {SargableQuery::is_in({v(7), v(9)}), {2, 3}},
      {SargableQuery::is_in({v(pos_nan)}), {0, 1, 2, 4}},
      {SargableQuery::is_in({v(neg_nan)}), {0, 1, 2, 4}},
      {SargableQuery::is_in({null}), {4}},
      {SargableQuery::is_in({null, v(100)}), {2, 4}},
      {SargableQuery::is_in({}), {}},
      {SargableQuery::equals(v(100)), {0, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query->debug_string());
    auto got = index->search(*c.query, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    Zones zones;
    for (uint32_t z = 0; z < 5; ++z) {
      if (got->rows.selected.contains(make_row_addr(1, 2 * z))) zones.push_back(z);
    }
    EXPECT_EQ(zones, c.want);
    // Every row the list matches is among the candidates.
    EXPECT_TRUE(is_subset(brute_force(*c.query, rows).selected, got->rows.selected));
  }
}

// A zone compares only with values of its own type: over Utf8 zones a LargeUtf8 value of the
// same text is no candidate, where the Utf8 one is (the Range and LikePrefix steps that need no
// comparison still let a zone through).
TEST(ZoneMapIndexTest, ValuesOfAnotherTextTypeCompareWithNoZone) {
  std::vector<std::optional<std::string_view>> texts = {"a", "b", "c", "d"};
  TrainingColumns rows{arrow::StringArray::from(texts),
                       arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2, 3})};
  auto store = new_store(io::ObjectStore::memory(), "zm-types");
  auto stream = addr_stream(rows, 4);
  ASSERT_OK(train_zone_map_index(*stream, *store, 2));
  ASSERT_OK_AND_ASSIGN(auto index, ZoneMapIndex::load(store));
  const auto text = [](const char* s, bool large) {
    return *ScalarValue::from_bytes(
        s, large ? arrow::DataType::large_utf8() : arrow::DataType::utf8());
  };
  struct Case {
    std::string name;
    std::function<std::shared_ptr<const SargableQuery>(bool large)> query;
    uint64_t utf8_rows, large_rows;
  };
  const std::vector<Case> cases = {
      {"equals", [&](bool l) { return SargableQuery::equals(text("b", l)); }, 2, 0},
      {"is in",
       [&](bool l) {
         return SargableQuery::is_in({text("a", l), text("d", l)});
       },
       4, 0},
      {"range",
       [&](bool l) {
         return SargableQuery::range(RangeBound::included(text("b", l)),
                                     RangeBound::excluded(text("c", l)));
       },
       2, 0},
      {"range below",
       [&](bool l) {
         return SargableQuery::range(RangeBound::unbounded(), RangeBound::included(text("a", l)));
       },
       2, 0},
      {"prefix", [&](bool l) { return SargableQuery::like_prefix(text("c", l)); }, 2, 0},
      {"unbounded range",
       [&](bool) { return SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()); },
       4, 4},
      {"empty prefix", [&](bool l) { return SargableQuery::like_prefix(text("", l)); }, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool large : {false, true}) {
      auto got = index->search(*c.query(large), nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->rows.selected.len().value_or(99), large ? c.large_rows : c.utf8_rows) << large;
    }
  }
}

// A zone size of 0 is refused before the training rows are read.
TEST(ZoneMapIndexTest, ZeroRowsPerZoneIsRefusedBeforeAnyRowIsRead) {
  struct CountingStream : BatchStream {
    std::unique_ptr<BatchStream> inner;
    int polls = 0;
    arrow::SchemaRef schema() const override { return inner->schema(); }
    query::Result<std::optional<arrow::RecordBatch>> next() override {
      ++polls;
      return inner->next();
    }
  };
  std::vector<std::optional<int64_t>> values = {1, 2, 3};
  TrainingColumns rows{arrow::Int64Array::from(values),
                       arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2})};
  auto store = new_store(io::ObjectStore::memory(), "zm-zero");
  CountingStream counting;
  counting.inner = addr_stream(rows, 2);
  auto trained = train_zone_map_index(counting, *store, 0);
  ASSERT_FALSE(trained.has_value());
  EXPECT_EQ(trained.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(trained.error().to_string().find("zone capacity must be greater than zero"),
            std::string::npos);
  EXPECT_EQ(counting.polls, 0);
}

// A bitmap lookup by value counts one comparison per value asked for (found or not, a null
// included), and a search for the null rows counts one; with no cache, each key's bitmap and each
// value the index lacks is one part loaded (a key listed twice is fetched once); an integer and a
// float column alike.
TEST(BitmapIndexTest, LookupsByValueCountOneComparisonPerValue) {
  for (bool floats : {false, true}) {
    SCOPED_TRACE(floats ? "Float64" : "Int64");
    std::vector<std::optional<int64_t>> ints;
    std::vector<std::optional<double>> doubles;
    std::vector<uint64_t> ids;
    for (int64_t i = 0; i < 40; ++i) {
      const bool null = i % 9 == 0;
      ints.push_back(null ? std::nullopt : std::optional<int64_t>(i % 10));
      doubles.push_back(null ? std::nullopt : std::optional<double>(i % 10));
      ids.push_back(static_cast<uint64_t>(i));
    }
    arrow::ArrayRef values = floats ? arrow::ArrayRef(arrow::Float64Array::from(doubles))
                                    : arrow::ArrayRef(arrow::Int64Array::from(ints));
    TrainingColumns rows{values, arrow::UInt64Array::from_values(ids)};
    auto os = io::ObjectStore::memory();
    ASSERT_OK_AND_ASSIGN(auto index, train_and_load(Kind::kBitmap, rows, new_store(os, "bm-count"),
                                                    TorvoCache::disabled()));
    const auto v = [&](int64_t x) {
      return floats ? query::ScalarValue::float64(static_cast<double>(x))
                    : query::ScalarValue::int64(x);
    };
    const auto null = *query::ScalarValue::null_of(values->type());
    struct Case {
      ScalarQueryRef query;
      uint64_t comparisons;
      uint64_t parts;
    };
    const Case cases[] = {
        {SargableQuery::equals(v(3)), 1, 1},
        {SargableQuery::equals(v(77)), 1, 1},
        {SargableQuery::equals(null), 1, 0},
        {SargableQuery::is_null(), 1, 0},
        {SargableQuery::is_in({v(1), v(2), v(55)}), 3, 3},
        {SargableQuery::is_in({v(1), v(1), v(55), v(55)}), 4, 3},
        {SargableQuery::is_in({v(1), null}), 2, 1},
        {SargableQuery::is_in({}), 0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query->debug_string());
      IndexSearchMetrics metrics;
      ASSERT_OK_AND_ASSIGN(auto got, index->search(*c.query, &metrics));
      EXPECT_EQ(metrics.index_comparisons.load(), c.comparisons);
      EXPECT_EQ(metrics.parts_loaded.load(), c.parts);
    }
  }
}

// A bitmap range takes the keys between its bounds in key order: only those are compared and
// read, an empty range compares none, and the null rows come as the null set.
TEST(BitmapIndexTest, RangesWalkTheKeysBetweenTheirBounds) {
  std::vector<std::optional<int64_t>> values;
  std::vector<uint64_t> ids;
  for (int64_t i = 0; i < 300; ++i) {
    values.push_back(i % 7 == 0 ? std::nullopt : std::optional<int64_t>(i % 100));
    ids.push_back(make_row_addr(static_cast<uint32_t>(i / 128), static_cast<uint32_t>(i % 128)));
  }
  TrainingColumns rows{arrow::Int64Array::from(values), arrow::UInt64Array::from_values(ids)};
  auto os = io::ObjectStore::memory();
  ASSERT_OK_AND_ASSIGN(auto index, train_and_load(Kind::kBitmap, rows, new_store(os, "bm-walk"),
                                                  TorvoCache::disabled()));
  const auto v = [](int64_t x) { return query::ScalarValue::int64(x); };
  using B = RangeBound;
  struct Case {
    B lower, upper;
    uint64_t keys;  // keys between the bounds
  };
  const Case cases[] = {
      {B::included(v(10)), B::excluded(v(20)), 10}, {B::excluded(v(10)), B::included(v(12)), 2},
      {B::included(v(20)), B::included(v(10)), 0},  {B::included(v(4)), B::excluded(v(4)), 0},
      {B::unbounded(), B::unbounded(), 100},        {B::included(v(95)), B::unbounded(), 5},
      {B::unbounded(), B::excluded(v(-3)), 0},      {B::included(v(99)), B::included(v(99)), 1},
  };
  for (const auto& c : cases) {
    const auto query = SargableQuery::range(c.lower, c.upper);
    SCOPED_TRACE(query->debug_string());
    IndexSearchMetrics metrics;
    ASSERT_OK_AND_ASSIGN(auto got, index->search(*query, &metrics));
    EXPECT_EQ(metrics.index_comparisons.load(), c.keys);
    // Unbounded on both sides is every non-null value, as from the smallest one up.
    const bool everything = !c.lower.bounded() && !c.upper.bounded();
    const auto want = brute_force(
        everything ? *SargableQuery::range(B::included(v(INT64_MIN)), B::unbounded()) : *query,
        rows);
    EXPECT_EQ(got.rows.selected, want.selected);
    EXPECT_EQ(got.rows.nulls, want.nulls);
  }
}

// A null in an IN list. The B-tree answers as the filter does: listed values true, every other
// row null (none false). The bitmap answers as a key lookup: the null rows match too, and no row
// is null.
TEST(ScalarIndexTest, InListsHoldingANull) {
  std::vector<std::optional<int64_t>> values;
  std::vector<uint64_t> ids;
  for (int64_t i = 0; i < 2000; ++i) {
    values.push_back(i % 9 == 0 ? std::nullopt : std::optional<int64_t>(i % 50));
    ids.push_back(make_row_addr(static_cast<uint32_t>(i / 700), static_cast<uint32_t>(i % 700)));
  }
  TrainingColumns rows{arrow::Int64Array::from(values), arrow::UInt64Array::from_values(ids)};
  auto os = io::ObjectStore::memory();
  const auto null = *query::ScalarValue::null_of(arrow::DataType::int64());
  const std::vector<Q> queries = {SargableQuery::is_in({query::ScalarValue::int64(7), null}),
                                  SargableQuery::is_in({null}),
                                  SargableQuery::is_in({null, query::ScalarValue::int64(49),
                                                        query::ScalarValue::int64(-1)})};
  for (Kind kind : {Kind::kBTree, Kind::kBitmap}) {
    ASSERT_OK_AND_ASSIGN(auto index,
                         train_and_load(kind, rows, new_store(os, kind == Kind::kBTree ? "in-bt" : "in-bm"),
                                        TorvoCache::disabled()));
    for (const auto& q : queries) {
      SCOPED_TRACE(q->debug_string());
      ASSERT_OK_AND_ASSIGN(auto got, index->search(*q, nullptr));
      auto want = brute_force(*q, rows);
      if (kind == Kind::kBitmap) {
        for (int64_t i = 0; i < rows.values->length(); ++i) {
          if (rows.values->is_null(i)) want.selected.insert(rows.ids->value(i));
        }
        want.nulls = {};
      }
      EXPECT_EQ(got.rows.selected, want.selected);
      EXPECT_EQ(got.rows.nulls, want.nulls);
    }
  }
}

// Half floats in IEEE total order, as the wider floats: -NaN < -inf < -1 < -0 < +0 < 1 < inf < NaN.
TEST(OrderableScalarTest, HalfFloatsInTotalOrder) {
  const std::vector<uint16_t> ascending = {0xFE00, 0xFC00, 0xBC00, 0x8000,
                                           0x0000, 0x3C00, 0x7C00, 0x7E00};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const auto a = query::ScalarValue::from<arrow::Float16Type>(
          arrow::Float16::from_bits(ascending[i]), arrow::DataType::float16());
      const auto b = query::ScalarValue::from<arrow::Float16Type>(
          arrow::Float16::from_bits(ascending[j]), arrow::DataType::float16());
      ASSERT_OK_AND_ASSIGN(int c, OrderableScalarValue::cmp(a, b));
      EXPECT_EQ(c, i < j ? -1 : (i > j ? 1 : 0)) << i << " vs " << j;
    }
  }
}

// Values of different kinds are never ordered: the refusal names the left value's kind as the
// index layer names it; a typed null against a present value orders first.
TEST(OrderableScalarTest, ValuesOfOtherKindsAreRefusedByName) {
  using arrow::DataType;
  using arrow::TimeUnit;
  using query::ScalarValue;
  auto typed_null = [](const DataType& t) { return *ScalarValue::null_of(t); };
  // A one-row fixed-size list of the given values.
  auto fixed_list = [](std::vector<int32_t> values) {
    const auto width = static_cast<int32_t>(values.size());
    auto array = arrow::FixedSizeListArray::make(arrow::Field("item", DataType::int32(), true),
                                                 width, arrow::Int32Array::from_values(values))
                     .value();
    return *ScalarValue::from_array(*array, 0);
  };
  struct Case {
    ScalarValue left, right;
    std::string refusal;  // "" when ordered
  };
  const std::vector<Case> cases = {
      {fixed_list({1, 2}), fixed_list({1, 2}), "not yet implemented"},
      {fixed_list({1, 2}), fixed_list({1, 3}),
       "Attempt to compare fixed size list elements with different widths/fields"},
      {fixed_list({1, 2}), fixed_list({1, 2, 3}),
       "Attempt to compare fixed size list elements with different widths/fields"},
      {fixed_list({1, 2}), ScalarValue::int64(1),
       "Attempt to compare FixedSizeList with non-FixedSizeList"},
      {ScalarValue::int64(1), ScalarValue::float64(1), "Attempt to compare Int64 with non-Int64"},
      {ScalarValue::float64(1), ScalarValue::int64(1), "Attempt to compare f64 with non-f64"},
      {ScalarValue::boolean(true), ScalarValue::int64(1),
       "Attempt to compare boolean with non-boolean"},
      {ScalarValue::utf8("a"), ScalarValue::binary("a"), "Attempt to compare Utf8 with non-Utf8"},
      {typed_null(DataType::timestamp(TimeUnit::kSecond)),
       typed_null(DataType::timestamp(TimeUnit::kMillisecond)),
       "Attempt to compare TimestampSecond with non-TimestampSecond"},
      {typed_null(DataType::decimal128(10, 2)), typed_null(DataType::decimal128(10, 3)),
       "Attempt to compare decimals with unequal precision / scale"},
      {typed_null(DataType::decimal128(10, 2)), ScalarValue::int64(1),
       "Attempt to compare decimal with non-decimal"},
      {ScalarValue(), ScalarValue::int64(1), "not yet implemented"},
      {typed_null(DataType::time32(TimeUnit::kSecond)),
       typed_null(DataType::time32(TimeUnit::kMillisecond)),
       "Attempt to compare Time32Second with non-Time32Second"},
      {typed_null(DataType::duration(TimeUnit::kNanosecond)), ScalarValue::int64(1),
       "Attempt to compare DurationNanosecond with non-DurationNanosecond"},
      {typed_null(DataType::interval(arrow::IntervalUnit::kDayTime)), ScalarValue::int64(1),
       "Attempt to compare IntervalDayTime with non-IntervalDayTime"},
      {typed_null(DataType::interval(arrow::IntervalUnit::kMonthDayNano)), ScalarValue::int64(1),
       "Attempt to compare IntervalMonthDayNano with non-IntervalMonthDayNano"},
      {typed_null(DataType::date32()), typed_null(DataType::date64()),
       "Attempt to compare Date32 with non-Date32"},
      {typed_null(DataType::large_list(DataType::int32())), ScalarValue(), "not yet implemented"},
      {ScalarValue::int64(1), ScalarValue(), ""},
      {typed_null(DataType::int64()), ScalarValue::int64(1), ""},
      {ScalarValue::utf8("a"), *ScalarValue::from_bytes("b", DataType::large_utf8()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.to_string() + " vs " + c.right.to_string());
    auto got = OrderableScalarValue::cmp(c.left, c.right);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().to_string();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInternal);
    EXPECT_NE(got.error().to_string().find(c.refusal), std::string::npos)
        << got.error().to_string();
  }
}

// Ordered pairs of one family: timestamps by their instant whatever their zones, text across its
// three types by bytes, fixed-size bytes by bytes whatever their widths.
TEST(OrderableScalarTest, OrderedPairsCompareByTheirFamilysRule) {
  using arrow::DataType;
  using arrow::TimeUnit;
  using query::ScalarValue;
  auto micros = [](int64_t v, std::optional<std::string> zone) {
    return ScalarValue::from<arrow::TimestampType>(
        v, DataType::timestamp(TimeUnit::kMicrosecond, std::move(zone)));
  };
  auto bytes_of = [](std::string b, DataType t) { return *ScalarValue::from_bytes(b, t); };
  struct Case {
    ScalarValue left, right;
    int want;
  };
  const std::vector<Case> cases = {
      {micros(10, "UTC"), micros(10, std::nullopt), 0},
      {micros(9, "UTC"), micros(10, "+01:00"), -1},
      {micros(11, std::nullopt), micros(10, "UTC"), 1},
      {ScalarValue::utf8("ab"), bytes_of("abc", DataType::large_utf8()), -1},
      {ScalarValue::utf8("\xc3\xa9"), ScalarValue::utf8("z"), 1},
      {bytes_of("ab", DataType::fixed_size_binary(2)),
       bytes_of("abc", DataType::fixed_size_binary(3)), -1},
      {ScalarValue::int64(-1), ScalarValue::int64(0), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.to_string() + " vs " + c.right.to_string());
    ASSERT_OK_AND_ASSIGN(int got, OrderableScalarValue::cmp(c.left, c.right));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ScalarIndexTest, EmptyAndAllNullIndexes) {
  auto os = io::ObjectStore::memory();
  auto cache = TorvoCache::with_capacity(1 << 20);
  for (Kind kind : {Kind::kBTree, Kind::kBitmap}) {
    for (bool all_null : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + (all_null ? " all null" : " empty"));
      TrainingColumns rows;
      if (all_null) {
        rows.values = arrow::Int64Array::from({std::nullopt, std::nullopt, std::nullopt});
        rows.ids =
            arrow::UInt64Array::from_values(std::vector<uint64_t>{3, 1, make_row_addr(2, 0)});
      } else {
        rows.values = arrow::new_empty_array(arrow::DataType::int64());
        rows.ids = arrow::UInt64Array::from_values(std::vector<uint64_t>{});
      }
      auto index = train_and_load(kind, rows, new_store(os, all_null ? "n" : "e"), cache);
      ASSERT_TRUE(index.has_value()) << index.error().to_string();
      expect_matches(**index, rows, arrow::DataType::int64(), 10, "");
    }
  }
}

// A value of another type than the keys is refused by name, never matched against the smallest
// key by a comparison that has no answer: over Int64 keys 0..9 a text, a float 2.0 or an Int32 2
// finds no row of key 0 (or any other), by equality, in a list or as a range bound.
TEST(ScalarIndexTest, ValuesOfAnotherTypeThanTheKeysAreRefused) {
  std::vector<std::optional<int64_t>> values;
  std::vector<uint64_t> ids;
  for (int64_t i = 0; i < 60; ++i) {
    values.push_back(i % 13 == 5 ? std::nullopt : std::optional<int64_t>(i % 10));
    ids.push_back(static_cast<uint64_t>(i));
  }
  TrainingColumns rows{arrow::Int64Array::from(values), arrow::UInt64Array::from_values(ids)};
  auto os = io::ObjectStore::memory();
  const std::vector<ScalarValue> others = {ScalarValue::utf8("x"), ScalarValue::float64(2.0),
                                           ScalarValue::from<arrow::Int32Type>(2, arrow::DataType::int32()),
                                           ScalarValue::utf8("")};
  using B = RangeBound;
  for (Kind kind : {Kind::kBitmap, Kind::kBTree}) {
    SCOPED_TRACE(kind == Kind::kBitmap ? "bitmap" : "btree");
    ASSERT_OK_AND_ASSIGN(auto index,
                         train_and_load(kind, rows, new_store(os, kind == Kind::kBitmap ? "ot/m" : "ot/b"),
                                        TorvoCache::with_capacity(1 << 20)));
    for (const auto& other : others) {
      const std::vector<Q> queries = {
          SargableQuery::equals(other),
          SargableQuery::is_in({other}),
          SargableQuery::is_in({ScalarValue::int64(3), other}),
          SargableQuery::range(B::included(other), B::unbounded()),
          SargableQuery::range(B::included(ScalarValue::int64(1)), B::excluded(other)),
      };
      for (const auto& q : queries) {
        SCOPED_TRACE(q->debug_string());
        auto got = index->search(*q, nullptr);
        ASSERT_FALSE(got.has_value()) << got->rows.selected.debug_string();
        EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
        EXPECT_NE(got.error().to_string().find("on Int64 values cannot be searched for a " +
                                               other.data_type().to_string()),
                  std::string::npos)
            << got.error().to_string();
      }
    }
    // A value of the keys' own type is answered as before, and a null is no value to refuse.
    const auto two = SargableQuery::equals(ScalarValue::int64(2));
    ASSERT_OK_AND_ASSIGN(auto got, index->search(*two, nullptr));
    EXPECT_EQ(got.rows.selected, brute_force(*two, rows).selected);
    ASSERT_OK(index->search(
        *SargableQuery::is_in({ScalarValue::int64(2), ScalarValue::int64(std::nullopt)}), nullptr));
  }
}

// A full-text search put to a comparison index is refused, without reading a page.
TEST(ScalarIndexTest, FullTextSearchIsRefused) {
  const auto fts = SargableQuery::full_text_search(
      {FtsQuery(MatchQuery::from_text("x", std::nullopt)), std::nullopt, std::nullopt});
  Table t = make_table(arrow::DataType::utf8(), {0, 1}, 200, 4, 20);
  auto os = io::ObjectStore::memory();
  struct Case {
    std::string name;
    Result<ScalarIndexRef> index;
    TorvoErrorKind kind;
    std::string message;
  };
  auto zoned = [&](const TrainingColumns& rows, const std::string& dir) -> Result<ScalarIndexRef> {
    auto store = new_store(os, dir);
    auto stream = addr_stream(rows, 100);
    TRY(train_zone_map_index(*stream, *store, 64));
    TRY_ASSIGN(auto index, ZoneMapIndex::load(store));
    return index;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"btree", train_and_load(Kind::kBTree, t.rows, new_store(os, "f/b"), TorvoCache::disabled()),
       TorvoErrorKind::kInvalidInput,
       "full text search is not supported for BTree index, build a inverted index "
       "for it"});
  cases.push_back(
      {"bitmap",
       train_and_load(Kind::kBitmap, t.rows, new_store(os, "f/m"), TorvoCache::disabled()),
       TorvoErrorKind::kNotSupported, "full text search is not supported for bitmap indexes"});
  auto sorted = *sort_training_columns(t.rows);
  std::vector<uint64_t> ids(t.rows.ids->values().begin(), t.rows.ids->values().end());
  std::sort(ids.begin(), ids.end());
  cases.push_back({"zonemap", zoned({sorted.values, arrow::UInt64Array::from_values(ids)}, "f/z"),
                   TorvoErrorKind::kNotSupported,
                   "full text search is not supported for zonemap indexes"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.index.has_value()) << c.index.error().to_string();
    IndexSearchMetrics metrics;
    auto got = (*c.index)->search(*fts, &metrics);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos)
        << got.error().to_string();
    EXPECT_EQ(metrics.parts_loaded.load(), 0u);
  }
  // A zone map without zones has nothing to refuse with.
  TrainingColumns none{arrow::new_empty_array(arrow::DataType::utf8()),
                       arrow::UInt64Array::from_values(std::vector<uint64_t>{})};
  ASSERT_OK_AND_ASSIGN(auto empty, zoned(none, "f/e"));
  ASSERT_OK_AND_ASSIGN(auto nothing, empty->search(*fts, nullptr));
  EXPECT_EQ(nothing.rows.selected.len(), 0u);
}

// A value's bitmap is cached under the value's display text, beside the index's other entries:
// one read on first use, hits after, nothing for nulls and absent values, all of it after a
// prewarm, and an index opened again over the same cache reads nothing.
TEST(BitmapIndexTest, BitmapsAreCachedUnderTheValueText) {
  for (const auto& type :
       {arrow::DataType::int64(), arrow::DataType::float64(), arrow::DataType::utf8()}) {
    SCOPED_TRACE(type.to_string());
    Table t = make_table(type, {0, 2}, 300, 11, 12);
    auto os = io::ObjectStore::memory();
    auto store = new_store(os, "c/_indices/b");
    const TorvoCache cache = TorvoCache::with_capacity(64 << 20);
    ASSERT_OK_AND_ASSIGN(auto index, train_and_load(Kind::kBitmap, t.rows, store, cache));
    const TorvoCache entries = cache.with_key_prefix(store->index_dir());
    const ScalarValue present = value_of(type, type.id() == arrow::TypeId::kUtf8 ? 13 : 1);
    IndexSearchMetrics metrics;

    const uint64_t misses = cache.misses();
    ASSERT_OK_AND_ASSIGN(auto nulls, index->search(*SargableQuery::is_null(), &metrics));
    EXPECT_EQ(nulls.rows.selected, brute_force(*SargableQuery::is_null(), t.rows).selected);
    EXPECT_EQ(cache.misses(), misses) << "the null rows are not looked up";
    auto& bitmaps = dynamic_cast<BitmapIndex&>(*index);
    // Every lookup of a null value shares the null rows the index holds; none copies them.
    const ScalarValue null = *ScalarValue::null_of(type);
    ASSERT_OK_AND_ASSIGN(auto null_rows, bitmaps.load_bitmap(null, &metrics));
    ASSERT_OK_AND_ASSIGN(auto null_again, bitmaps.load_bitmap(null, &metrics));
    EXPECT_EQ(null_rows->rows, nulls.rows.selected);
    EXPECT_EQ(null_rows.get(), null_again.get());
    EXPECT_EQ(&null_rows->rows, &bitmaps.null_map());
    EXPECT_EQ(cache.misses(), misses);
    const ScalarValue missing = value_of(type, 1000);
    // A value the index lacks is looked up, and misses, like any other; nothing is cached.
    ASSERT_OK_AND_ASSIGN(auto absent, bitmaps.load_bitmap(missing, &metrics));
    EXPECT_EQ(absent->rows.len(), 0u);
    EXPECT_EQ(cache.misses(), misses + 1) << "a value the index lacks is looked up";
    EXPECT_EQ(metrics.parts_loaded.load(), 1u) << "a missed lookup counts a part load";
    EXPECT_EQ(entries.get_keyed(BitmapValueKey{missing.to_string()}), nullptr);
    EXPECT_EQ(cache.misses(), misses + 2);
    if (!type.is_floating()) {
      // A search looks its values up the same way (floats are matched by comparison instead).
      ASSERT_OK_AND_ASSIGN(auto none, index->search(*SargableQuery::equals(missing), &metrics));
      EXPECT_EQ(none.rows.selected.len(), 0u);
      EXPECT_EQ(cache.misses(), misses + 3);
      EXPECT_EQ(metrics.parts_loaded.load(), 2u);
      metrics.parts_loaded = 1;
    }

    EXPECT_EQ(entries.get_keyed(BitmapValueKey{present.to_string()}), nullptr);
    ASSERT_OK_AND_ASSIGN(auto first, index->search(*SargableQuery::equals(present), &metrics));
    EXPECT_EQ(metrics.parts_loaded.load(), 2u);
    auto cached = entries.get_keyed(BitmapValueKey{present.to_string()});
    ASSERT_NE(cached, nullptr) << "cached under \"" << present.to_string() << "\"";
    EXPECT_EQ(cached->rows, first.rows.selected);
    EXPECT_EQ(first.rows.selected, brute_force(*SargableQuery::equals(present), t.rows).selected);
    ASSERT_OK(index->search(*SargableQuery::equals(present), &metrics));
    EXPECT_EQ(metrics.parts_loaded.load(), 2u) << "the second search reads nothing";

    ASSERT_OK(index->prewarm());
    ASSERT_OK_AND_ASSIGN(auto again, BitmapIndex::load(store, cache));
    IndexSearchMetrics warm;
    const uint64_t hits_before = cache.hits(), misses_before = cache.misses();
    for (const auto& q : queries_for(type, 12)) {
      ASSERT_OK_AND_ASSIGN(auto got, again->search(*q, &warm));
      EXPECT_EQ(got.rows.selected, index_answer(Kind::kBitmap, *q, t.rows).selected)
          << q->debug_string();
    }
    EXPECT_GT(cache.hits(), hits_before);
    // Every bitmap was prewarmed: only values the index lacks miss, and none of them is read.
    EXPECT_EQ(warm.parts_loaded.load(), cache.misses() - misses_before);
  }
}

// A cached bitmap weighs one shared handle, the map's record and the stored bitmaps of the
// fragments it does not hold whole: a whole fragment costs nothing.
TEST(BitmapIndexTest, ACachedBitmapWeighsItsPartialFragments) {
  const uint64_t base = sizeof(std::shared_ptr<const CachedBitmap>) + sizeof(RowAddrTreeMap);
  RowAddrTreeMap whole;
  whole.inner.emplace(4, FragmentSelection::full());
  // Portable Roaring form of {1, 5, 9}: 8 header bytes, 4 for the container's key and count,
  // 4 for its offset and 2 per value.
  const RowAddrTreeMap three = RowAddrTreeMap::from_addrs(
      {make_row_addr(2, 1), make_row_addr(2, 5), make_row_addr(2, 9)});
  RowAddrTreeMap both = three;
  both.inner.emplace(4, FragmentSelection::full());
  const std::pair<const RowAddrTreeMap*, uint64_t> kCases[] = {
      {nullptr, base}, {&whole, base}, {&three, base + 22}, {&both, base + 22}};
  for (const auto& [rows, weight] : kCases) {
    const CachedBitmap bitmap{rows ? *rows : RowAddrTreeMap()};
    EXPECT_EQ(TorvoCache::size_of_record<CachedBitmap>(&bitmap), weight)
        << bitmap.rows.debug_string();
  }
}

std::vector<std::string> file_names(IndexStore& store) {
  auto files = store.list_files_with_sizes();
  EXPECT_TRUE(files.has_value());
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.path);
  std::sort(names.begin(), names.end());
  return names;
}

// Partitions trained apart over ascending value ranges, merged, answer as one index.
TEST(BTreeIndexTest, MergedRangePartitionsAnswerLikeAFilter) {
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "parts", TorvoCache::disabled());
  const Table t = make_table(arrow::DataType::int64(), {0, 1, 3}, 700, 77, 300);
  auto sorted = *sort_training_columns(t.rows);
  // Uneven cuts: the first partition holds the nulls and a partial last page.
  const std::vector<std::pair<uint64_t, int64_t>> cuts = {{5, 0}, {9, 333}, {40, 1200}};
  for (size_t i = 0; i < cuts.size(); ++i) {
    const int64_t start = cuts[i].second;
    const int64_t end = i + 1 < cuts.size() ? cuts[i + 1].second : sorted.values->length();
    TrainingColumns part{
        sorted.values->slice(start, end - start),
        std::static_pointer_cast<const arrow::UInt64Array>(sorted.ids->slice(start, end - start))};
    auto stream = training_stream(part, 100);
    ASSERT_TRUE(train_btree(*stream, *store, 64, cuts[i].first << 32).has_value());
  }
  ASSERT_TRUE(merge_btree_partitions(*store).has_value());
  auto files = *store->list_files_with_sizes();
  for (const auto& f : files) EXPECT_FALSE(f.path.ends_with("_page_lookup.torvo")) << f.path;
  auto index = BTreeIndex::load(store, TorvoCache::with_capacity(1 << 24));
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  expect_matches(**index, t.rows, arrow::DataType::int64(), 300, "merged");
  // Updating rewrites it as one plain index with the new rows.
  const Table extra = make_table(arrow::DataType::int64(), {6}, 200, 78, 300);
  auto dest = *TorvoIndexStore::make(os, "parts2", TorvoCache::disabled());
  auto more = training_stream(extra.rows);
  ASSERT_TRUE((*index)->update(*more, *dest).has_value());
  auto updated = BTreeIndex::load(dest, TorvoCache::disabled());
  ASSERT_TRUE(updated.has_value());
  expect_matches(**updated, concat_rows(t.rows, extra.rows), arrow::DataType::int64(), 300,
                 "updated");
  // Remapping keeps the partitions, renumbered from 0 in page order.
  auto [mapping, remapped_rows] = remap_rows(t.rows);
  auto remapped_store = *TorvoIndexStore::make(os, "parts3", TorvoCache::disabled());
  ASSERT_TRUE((*index)->remap(mapping, *remapped_store).has_value());
  EXPECT_EQ(file_names(*remapped_store),
            (std::vector<std::string>{"page_lookup.torvo", "part_0_page_data.torvo",
                                      "part_4294967296_page_data.torvo",
                                      "part_8589934592_page_data.torvo"}));
  auto remapped = BTreeIndex::load(remapped_store, TorvoCache::disabled());
  ASSERT_TRUE(remapped.has_value()) << remapped.error().to_string();
  expect_matches(**remapped, remapped_rows, arrow::DataType::int64(), 300, "remapped");
  // With one partition file gone, a search that reaches it fails with the store's error as it
  // stands, and a walk over every file (update, remap) names the file it could not open.
  const auto value_at = [&](int64_t i) {
    return ScalarValue::int64(sorted.values->as<arrow::Int64Array>().value(i));
  };
  // Values of the middle partition only; its candidates come before the null pages of the
  // first partition.
  auto middle = SargableQuery::range(RangeBound::included(value_at(600)),
                                     RangeBound::included(value_at(900)));
  ASSERT_TRUE(remapped_store->delete_index_file("part_4294967296_page_data.torvo").has_value());
  auto broken = *BTreeIndex::load(remapped_store, TorvoCache::disabled());
  auto searched = broken->search(*middle, nullptr);
  ASSERT_FALSE(searched.has_value());
  const std::string store_text = searched.error().to_string();
  EXPECT_EQ(store_text.find("Cannot open page file"), std::string::npos) << store_text;
  auto walked = *TorvoIndexStore::make(os, "parts4", TorvoCache::disabled());
  auto rows = training_stream(extra.rows);
  auto updating = broken->update(*rows, *walked);
  ASSERT_FALSE(updating.has_value());
  EXPECT_TRUE(updating.error().to_string().starts_with(
      "TorvoError(IO): Cannot open page file part_4294967296_page_data.torvo.,"))
      << updating.error().to_string();
  EXPECT_EQ(updating.error().kind(), TorvoErrorKind::kIO);
  auto remapping = broken->remap(mapping, *walked);
  ASSERT_FALSE(remapping.has_value());
  EXPECT_TRUE(remapping.error().to_string().starts_with(
      "TorvoError(IO): Cannot open page file part_4294967296_page_data.torvo.,"))
      << remapping.error().to_string();
  // With the first partition's file gone too, the search still fails at its first candidate,
  // though the null pages come first in page order.
  ASSERT_TRUE(remapped_store->delete_index_file("part_0_page_data.torvo").has_value());
  broken = *BTreeIndex::load(remapped_store, TorvoCache::disabled());
  auto nulls = broken->search(*SargableQuery::is_null(), nullptr);
  ASSERT_FALSE(nulls.has_value());
  EXPECT_NE(nulls.error().to_string(), store_text);
  searched = broken->search(*middle, nullptr);
  ASSERT_FALSE(searched.has_value());
  EXPECT_EQ(searched.error().to_string(), store_text);
}

// A merge removes only the files it was given that are named as partition files: a file of
// another name stays, whichever way the partitions are joined.
TEST(BTreeIndexTest, PartitionMergeRemovesOnlyPartitionFiles) {
  auto os = io::ObjectStore::memory();
  const Table t = make_table(arrow::DataType::int64(), {0}, 300, 3, 50);
  auto sorted = *sort_training_columns(t.rows);
  for (const bool range_partitioned : {true, false}) {
    SCOPED_TRACE(range_partitioned);
    auto store =
        *TorvoIndexStore::make(os, range_partitioned ? "odd/r" : "odd/f", TorvoCache::disabled());
    auto stream = training_stream(sorted);
    ASSERT_OK(train_btree(*stream, *store, 64, uint64_t{7} << 32, range_partitioned));
    // The partition's files, under names of another form.
    const std::string id = std::to_string(uint64_t{7} << 32);
    const std::pair<std::string, std::string> renamed[] = {
        {"part_" + id + "_page_data.torvo", "part_" + id + "_pages.torvo"},
        {"part_" + id + "_page_lookup.torvo", "part_" + id + "_lookup.torvo"}};
    for (const auto& [from, to] : renamed) {
      const std::string bytes = os->read_one_all(*store->path_of(from))->to_string();
      ASSERT_OK(os->put(*store->path_of(to),
                        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
      ASSERT_OK(store->delete_index_file(from));
    }
    ASSERT_OK(merge_btree_partitions(*store, {renamed[0].second}, {renamed[1].second}));
    const auto names = file_names(*store);
    for (const auto& [_, to] : renamed) {
      EXPECT_NE(std::find(names.begin(), names.end(), to), names.end()) << to;
    }
  }
}

// Partitions over interleaving values (trained per fragment) merge by value into one plain
// index and leave no partition file behind.
TEST(BTreeIndexTest, MergedFragmentPartitionsAnswerLikeAFilter) {
  auto os = io::ObjectStore::memory();
  for (const auto& type : {arrow::DataType::int64(), arrow::DataType::float64()}) {
    SCOPED_TRACE(type.to_string());
    auto store = *TorvoIndexStore::make(os, "frag/" + type.to_string(), TorvoCache::disabled());
    std::vector<TrainingColumns> parts;
    for (uint32_t f : {4u, 1u, 2u}) {
      // Fragment 2 holds no rows at all.
      const Table t = make_table(type, {f}, f == 2 ? 0 : 300 + f * 50, 90 + f, 40);
      auto sorted = *sort_training_columns(t.rows);
      auto stream = training_stream(sorted, 70);
      // Builds may cut their pages apart: each partition is read at its own page size, and the
      // merge writes at the first lookup's (fragment 4's, first by name).
      const uint64_t page_rows = f == 4 ? 32 : f == 1 ? 16 : 48;
      ASSERT_TRUE(train_btree(*stream, *store, page_rows, uint64_t{f} << 32, false).has_value());
      parts.push_back(t.rows);
    }
    ASSERT_TRUE(merge_btree_partitions(*store).has_value());
    EXPECT_EQ(file_names(*store),
              (std::vector<std::string>{"page_data.torvo", "page_lookup.torvo"}));
    auto index = BTreeIndex::load(store, TorvoCache::disabled());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    EXPECT_EQ((*index)->batch_size(), 32u);
    expect_matches(**index, concat_rows(concat_rows(parts[0], parts[1]), parts[2]), type, 40,
                   "merged");
  }
}

// Each page of the index is one page of every column of its page file, however large the
// arrays it was cut from, so a search that reads one page decodes no other: trained whole,
// merged from fragment partitions, and updated. A small page-byte cap makes a page cut from a
// large array count that array's bytes, as a table of millions of rows does at the default.
TEST(BTreeIndexTest, EachPageIsOneFilePagePerColumn) {
  ::setenv("TORVO_FILE_WRITER_MAX_PAGE_BYTES", "2048", 1);
  auto os = io::ObjectStore::memory();
  auto config = *io::SchedulerConfig::for_io_parallelism(*os);
  auto scheduler = *io::ScanScheduler::make(os, config);
  constexpr uint64_t kPage = 64;
  auto expect_one_file_page_per_page = [&](const std::string& dir, uint64_t rows) {
    io::CachedFileSize size(0);
    auto file = scheduler->open_file(io::ObjectPath::from_lenient(dir + "/page_data.torvo"), size);
    ASSERT_TRUE(file.has_value());
    auto reader = file::FileReader::open(*file, std::nullopt, TorvoCache::disabled());
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    const file::ColumnRecords& columns = *(*reader)->metadata()->columns;
    const uint64_t pages = (rows + kPage - 1) / kPage;
    for (uint32_t c = 0; c < columns.size(); ++c) {
      SCOPED_TRACE(fmt::format("{} column {}", dir, c));
      EXPECT_EQ(columns.num_pages(c), pages);
    }
    // The row ids, the last column, in pages of the index's page size.
    const uint32_t ids = columns.size() - 1;
    for (size_t p = 0; p < columns.num_pages(ids); ++p) {
      EXPECT_EQ(columns.page_rows(ids, p), std::min(kPage, rows - p * kPage)) << dir << " " << p;
    }
  };
  for (const auto& type : {arrow::DataType::int64(), arrow::DataType::utf8()}) {
    SCOPED_TRACE(type.to_string());
    const std::string name = type.to_string();
    const Table t = make_table(type, {0, 3}, 450, 5, 60);
    auto store = *TorvoIndexStore::make(os, "whole/" + name, TorvoCache::disabled());
    auto stream = training_stream(t.rows, 1000);
    ASSERT_TRUE(train_btree_index(*stream, *store, kPage).has_value());
    expect_one_file_page_per_page("whole/" + name, 900);
    auto index = BTreeIndex::load(store, TorvoCache::disabled());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    expect_matches(**index, t.rows, type, 60, "whole");

    auto parts = *TorvoIndexStore::make(os, "parts/" + name, TorvoCache::disabled());
    std::vector<TrainingColumns> trained;
    for (uint32_t f : {2u, 1u}) {
      const Table part = make_table(type, {f}, 500, 20 + f, 60);
      auto sorted = *sort_training_columns(part.rows);
      auto part_stream = training_stream(sorted, 500);
      ASSERT_TRUE(train_btree(*part_stream, *parts, kPage, uint64_t{f} << 32, false).has_value());
      trained.push_back(part.rows);
    }
    ASSERT_TRUE(merge_btree_partitions(*parts).has_value());
    expect_one_file_page_per_page("parts/" + name, 1000);
    auto merged = BTreeIndex::load(parts, TorvoCache::disabled());
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    expect_matches(**merged, concat_rows(trained[0], trained[1]), type, 60, "merged");

    const Table extra = make_table(type, {7}, 300, 6, 60);
    auto dest = *TorvoIndexStore::make(os, "updated/" + name, TorvoCache::disabled());
    auto more = training_stream(extra.rows);
    ASSERT_TRUE((*index)->update(*more, *dest).has_value());
    expect_one_file_page_per_page("updated/" + name, 1200);
    auto updated = BTreeIndex::load(dest, TorvoCache::disabled());
    ASSERT_TRUE(updated.has_value());
    expect_matches(**updated, concat_rows(t.rows, extra.rows), type, 60, "updated");
  }
  ::unsetenv("TORVO_FILE_WRITER_MAX_PAGE_BYTES");
}

TEST(BTreeIndexTest, PartitionMergeChecksItsFiles) {
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "bad", TorvoCache::disabled());
  struct Case {
    std::vector<std::string> pages, lookups;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, {"part_1_page_lookup.torvo"}, "No partition files provided for merging"},
      {{"part_1_page_data.torvo", "part_2_page_data.torvo"},
       {"part_1_page_lookup.torvo"},
       "Number of partition lookup files (1) does not match number of partition page files (2)"},
      {{"part_1_page_data.torvo", "part_3_page_data.torvo"},
       {"part_1_page_lookup.torvo", "part_2_page_lookup.torvo"},
       "No corresponding page file found for lookup file: part_2_page_lookup.torvo "
       "(partition_id: 2)"},
      {{"part_1_page_data.torvo"}, {"page_lookup.torvo"}, "Invalid partition file name format"},
      // One partition named twice, in two spellings of its id.
      {{"part_3_page_data.torvo", "part_03_page_data.torvo"},
       {"part_3_page_lookup.torvo", "part_4_page_lookup.torvo"},
       "Two partition page files name partition 3: part_3_page_data.torvo and "
       "part_03_page_data.torvo"},
      {{"part_3_page_data.torvo", "part_4_page_data.torvo"},
       {"part_3_page_lookup.torvo", "part_+3_page_lookup.torvo"},
       "Two partition lookup files name partition 3: part_3_page_lookup.torvo and "
       "part_+3_page_lookup.torvo"},
  };
  for (const auto& c : cases) {
    auto merged = merge_btree_partitions(*store, c.pages, c.lookups);
    ASSERT_FALSE(merged.has_value()) << c.error;
    EXPECT_NE(merged.error().to_string().find(c.error), std::string::npos)
        << merged.error().to_string();
  }
  // A range-partitioned lookup is renumbered through its column named page_idx, which must be
  // of 32-bit page numbers.
  const auto lookup_of = [](std::string_view pages_name, const arrow::DataType& pages_type) {
    auto values = arrow::Int64Array::from({1, 5});
    arrow::ArrayRef pages = arrow::UInt32Array::from_values(std::vector<uint32_t>{0, 1});
    if (pages_type != arrow::DataType::uint32()) {
      pages = arrow::Int64Array::from({0, 1});
    }
    auto schema = arrow::Schema::make({arrow::Field("min", values->type(), true),
                                       arrow::Field("max", values->type(), true),
                                       arrow::Field("null_count", arrow::DataType::uint32(), false),
                                       arrow::Field(std::string(pages_name), pages_type, false),
                                       arrow::Field("checksum", arrow::DataType::uint64(), false)});
    return *arrow::RecordBatch::make(
        schema, {values, values, arrow::UInt32Array::from_values(std::vector<uint32_t>{0, 0}),
                 pages, arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 0})});
  };
  const std::pair<arrow::RecordBatch, std::string> renumbered[] = {
      {lookup_of("page", arrow::DataType::uint32()),
       "Column 'page_idx' not found in RecordBatch schema"},
      {lookup_of("page_idx", arrow::DataType::int64()),
       "Failed to downcast 'page_idx' column to UInt32Array"},
  };
  int n = 0;
  for (const auto& [lookup, error] : renumbered) {
    auto parts =
        *TorvoIndexStore::make(os, "renumbered" + std::to_string(n++), TorvoCache::disabled());
    ASSERT_OK_AND_ASSIGN(auto writer,
                         parts->new_index_file("part_7_page_lookup.torvo", lookup.schema()));
    ASSERT_OK(writer->write_record_batch(lookup));
    ASSERT_OK(writer->finish({{"batch_size", "64"}, {"range_partitioned", "true"}}));
    auto merged =
        merge_btree_partitions(*parts, {"part_7_page_data.torvo"}, {"part_7_page_lookup.torvo"});
    ASSERT_FALSE(merged.has_value()) << error;
    EXPECT_EQ(merged.error().kind(), TorvoErrorKind::kInternal);
    EXPECT_EQ(merged.error().message(), error);
  }
  // Range partitions trained at two page sizes are refused before anything is written: the
  // joined lookup names one size, at which the loader would look for both files' pages.
  auto sizes = *TorvoIndexStore::make(os, "sizes", TorvoCache::disabled());
  for (const auto& [f, page] : {std::pair<uint32_t, uint64_t>{1, 64}, {2, 32}}) {
    const Table part = make_table(arrow::DataType::int64(), {f}, 200, 30 + f, 50);
    auto part_sorted = *sort_training_columns(part.rows);
    auto part_stream = training_stream(part_sorted);
    ASSERT_OK(train_btree(*part_stream, *sizes, page, uint64_t{f} << 32, true));
  }
  auto mixed = merge_btree_partitions(*sizes);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(mixed.error().to_string().find("B-tree partitions differ in page size"),
            std::string::npos)
      << mixed.error().to_string();
  EXPECT_FALSE(sizes->open_index_file("page_lookup.torvo").has_value());
  // A damaged partition page fails the merge and leaves the partitions in place.
  const Table t = make_table(arrow::DataType::int64(), {0}, 300, 3, 50);
  auto sorted = *sort_training_columns(t.rows);
  auto stream = training_stream(sorted);
  ASSERT_TRUE(train_btree(*stream, *store, 64, 0, false).has_value());
  const auto path = *store->path_of("part_0_page_data.torvo");
  std::string bytes = os->read_one_all(path)->to_string();
  bytes[bytes.size() / 3] ^= 0x40;
  ASSERT_TRUE(
      os->put(path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}).has_value());
  EXPECT_FALSE(merge_btree_partitions(*store).has_value());
  EXPECT_TRUE(store->open_index_file("part_0_page_lookup.torvo").has_value());
}

TEST(BTreeLookupTest, CandidatePages) {
  // Pages 0: [1..5], 1: [5..9], 2: [10..12].
  auto batch = arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("min", arrow::DataType::int64(), true),
                           arrow::Field("max", arrow::DataType::int64(), true),
                           arrow::Field("null_count", arrow::DataType::uint32(), false),
                           arrow::Field("page_idx", arrow::DataType::uint32(), false)}),
      {arrow::Int64Array::from({1, 5, 10}), arrow::Int64Array::from({5, 9, 12}),
       arrow::UInt32Array::from({0, 0, 0}), arrow::UInt32Array::from({0, 1, 2})});
  ASSERT_TRUE(batch.has_value());
  auto lookup = BTreeLookup::from_lookup_batch(*batch);
  ASSERT_TRUE(lookup.has_value());
  auto v = [](int64_t x) { return ScalarValue::int64(x); };
  using RB = RangeBound;
  using PC = PageCandidate;
  struct C {
    RB lower, upper;
    std::vector<PC> want;
  };
  const std::vector<C> cases = {
      {RB::included(v(5)), RB::included(v(9)), {{false, 0}, {true, 1}}},
      {RB::excluded(v(5)), RB::unbounded(), {{false, 0}, {false, 1}, {true, 2}}},
      {RB::unbounded(), RB::excluded(v(10)), {{true, 0}, {true, 1}, {false, 2}}},
      {RB::included(v(20)), RB::included(v(3)), {}},
      {RB::included(v(0)), RB::excluded(v(0)), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup->candidate_pages_in_range(c.lower, c.upper), c.want);
  }
  EXPECT_EQ(lookup->candidate_pages_equal(v(5)), (std::vector<PC>{{false, 0}, {false, 1}}));
}

// The lookup's page numbers must follow its rows: the first row that does not is named. Pages
// holding nulls are listed apart, and pages of nulls alone (no bounds) apart from those.
TEST(BTreeLookupTest, PageNumbersAndNullPages) {
  auto make = [](std::vector<std::optional<int64_t>> maxs, std::vector<uint32_t> nulls,
                 std::vector<uint32_t> pages) {
    arrow::Int64Builder mins, bounds;
    for (const auto& m : maxs) {
      if (m) {
        mins.append(*m);
        bounds.append(*m);
      } else {
        mins.append_null();
        bounds.append_null();
      }
    }
    auto batch = arrow::RecordBatch::make(
        arrow::Schema::make({arrow::Field("min", arrow::DataType::int64(), true),
                             arrow::Field("max", arrow::DataType::int64(), true),
                             arrow::Field("null_count", arrow::DataType::uint32(), false),
                             arrow::Field("page_idx", arrow::DataType::uint32(), false)}),
        {*mins.finish(), *bounds.finish(), arrow::UInt32Array::from_values(nulls),
         arrow::UInt32Array::from_values(pages)});
    return BTreeLookup::from_lookup_batch(*batch);
  };
  struct C {
    std::string name;
    std::vector<std::optional<int64_t>> maxs;
    std::vector<uint32_t> nulls, pages;
    std::string error;  // empty: loads
    std::vector<uint32_t> null_pages, all_null_pages;
  };
  const std::optional<int64_t> none;
  const std::vector<C> cases = {
      {"no nulls", {1, 2, 3, 4}, {0, 0, 0, 0}, {0, 1, 2, 3}, "", {}, {}},
      {"nulls in some pages", {1, 2, 3, 4}, {0, 5, 0, 1}, {0, 1, 2, 3}, "", {1, 3}, {}},
      {"a page of nulls alone", {none, 2, 3}, {7, 1, 0}, {0, 1, 2}, "", {1}, {0}},
      {"a page out of place",
       {1, 2, 3, 4},
       {0, 0, 0, 0},
       {0, 1, 5, 3},
       "lookup row 2 describes page 5",
       {},
       {}},
      {"pages out of place twice",
       {1, 2, 3},
       {0, 0, 0},
       {1, 0, 2},
       "lookup row 0 describes page 1",
       {},
       {}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = make(c.maxs, c.nulls, c.pages);
    if (!c.error.empty()) {
      ASSERT_FALSE(lookup.has_value());
      EXPECT_NE(lookup.error().to_string().find(c.error), std::string::npos)
          << lookup.error().to_string();
      continue;
    }
    ASSERT_TRUE(lookup.has_value()) << lookup.error().to_string();
    EXPECT_EQ(lookup->num_pages(), c.pages.size());
    EXPECT_EQ(lookup->null_pages(), c.null_pages);
    EXPECT_EQ(lookup->all_null_pages(), c.all_null_pages);
  }
}

// A lookup measured twice in one measurement adds nothing the second time, its page lists
// included; a copy shares its columns and bounds with the original and adds only its own page
// lists; a fresh measurement counts everything again.
TEST(BTreeLookupTest, DeepSizeCountsALookupOncePerMeasurement) {
  auto batch = arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("min", arrow::DataType::int64(), true),
                           arrow::Field("max", arrow::DataType::int64(), true),
                           arrow::Field("null_count", arrow::DataType::uint32(), false),
                           arrow::Field("page_idx", arrow::DataType::uint32(), false)}),
      {arrow::Int64Array::from({std::nullopt, 2, 3}), arrow::Int64Array::from({std::nullopt, 2, 9}),
       arrow::UInt32Array::from({4, 1, 0}), arrow::UInt32Array::from({0, 1, 2})});
  ASSERT_TRUE(batch.has_value());
  auto lookup = BTreeLookup::from_lookup_batch(*batch);
  ASSERT_TRUE(lookup.has_value()) << lookup.error().to_string();
  ASSERT_FALSE(lookup->null_pages().empty());
  DeepSizeContext ctx;
  const uint64_t first = lookup->deep_size_within(ctx);
  EXPECT_GT(first, 0u);
  EXPECT_EQ(lookup->deep_size_within(ctx), 0u);
  const BTreeLookup copy = *lookup;
  const uint64_t lists =
      (copy.null_pages().capacity() + copy.all_null_pages().capacity()) * sizeof(uint32_t);
  EXPECT_GT(lists, 0u);
  EXPECT_EQ(copy.deep_size_within(ctx), lists);
  DeepSizeContext fresh;
  EXPECT_EQ(lookup->deep_size_within(fresh), first);
}

// A lookup whose pages are not in value order, or repeat a first value, still finds every page
// that may hold a value.
TEST(BTreeLookupTest, PagesOutOfValueOrder) {
  auto make = [](std::vector<int64_t> mins, std::vector<int64_t> maxs) {
    std::vector<uint32_t> pages;
    for (size_t i = 0; i < mins.size(); ++i) pages.push_back(static_cast<uint32_t>(i));
    const std::vector<uint32_t> no_nulls(mins.size(), 0);
    auto batch = arrow::RecordBatch::make(
        arrow::Schema::make({arrow::Field("min", arrow::DataType::int64(), true),
                             arrow::Field("max", arrow::DataType::int64(), true),
                             arrow::Field("null_count", arrow::DataType::uint32(), false),
                             arrow::Field("page_idx", arrow::DataType::uint32(), false)}),
        {arrow::Int64Array::from_values(mins), arrow::Int64Array::from_values(maxs),
         arrow::UInt32Array::from_values(no_nulls), arrow::UInt32Array::from_values(pages)});
    return BTreeLookup::from_lookup_batch(*batch);
  };
  auto v = [](int64_t x) { return ScalarValue::int64(x); };
  using PC = PageCandidate;
  struct C {
    std::string name;
    std::vector<int64_t> mins, maxs;
    int64_t value;
    std::vector<PC> want;
  };
  const std::vector<C> cases = {
      {"descending", {10, 1, 5}, {12, 5, 9}, 5, {{false, 1}, {false, 2}}},
      {"descending, a value in one page", {10, 1, 5}, {12, 5, 9}, 11, {{false, 0}}},
      {"a first value repeated after others", {5, 1, 5}, {7, 3, 6}, 6, {{false, 0}, {false, 2}}},
      {"every page starting alike", {4, 4, 4}, {4, 4, 8}, 4, {{false, 0}, {false, 1}, {false, 2}}},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = make(c.mins, c.maxs);
    ASSERT_TRUE(lookup.has_value()) << lookup.error().to_string();
    EXPECT_EQ(lookup->candidate_pages_equal(v(c.value)), c.want);
  }
}

// A lookup of 64-bit integers is searched in its arrays; one of 32-bit integers through its tree.
// Over the same pages both give the same candidates for every bound: values on page boundaries,
// values between pages that hold none, before the first value and past the last.
TEST(BTreeLookupTest, IntegerArraysSearchLikeTheTree) {
  auto make = [](const arrow::DataType& type, const std::vector<int64_t>& mins,
                 const std::vector<int64_t>& maxs) {
    std::vector<uint32_t> pages;
    for (size_t i = 0; i < mins.size(); ++i) pages.push_back(static_cast<uint32_t>(i));
    const std::vector<uint32_t> no_nulls(mins.size(), 0);
    auto column = [&](const std::vector<int64_t>& v) -> arrow::ArrayRef {
      if (type == arrow::DataType::int64()) return arrow::Int64Array::from_values(v);
      std::vector<int32_t> narrow(v.begin(), v.end());
      return arrow::Int32Array::from_values(narrow);
    };
    auto batch = arrow::RecordBatch::make(
        arrow::Schema::make({arrow::Field("min", type, true), arrow::Field("max", type, true),
                             arrow::Field("null_count", arrow::DataType::uint32(), false),
                             arrow::Field("page_idx", arrow::DataType::uint32(), false)}),
        {column(mins), column(maxs), arrow::UInt32Array::from_values(no_nulls),
         arrow::UInt32Array::from_values(pages)});
    return BTreeLookup::from_lookup_batch(*batch);
  };
  struct C {
    std::string name;
    std::vector<int64_t> mins, maxs;
  };
  const std::vector<C> cases = {
      {"gaps between pages", {-20, -5, 10, 30}, {-10, 4, 25, 41}},
      {"pages sharing their ends", {1, 5, 5, 5, 9}, {5, 5, 5, 9, 9}},
      {"last page of one value", {0, 3, 7}, {2, 6, 7}},
      {"one page", {4}, {11}},
  };
  using RB = RangeBound;
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    auto arrays = make(arrow::DataType::int64(), c.mins, c.maxs);
    auto tree = make(arrow::DataType::int32(), c.mins, c.maxs);
    ASSERT_TRUE(arrays.has_value() && tree.has_value());
    const int64_t lo = c.mins.front() - 2, hi = c.maxs.back() + 2;
    auto bounds = [](int64_t v, auto scalar) {
      return std::vector<RB>{RB::included(scalar(v)), RB::excluded(scalar(v))};
    };
    auto i64 = [](int64_t v) { return ScalarValue::int64(v); };
    auto i32 = [](int64_t v) {
      return ScalarValue::from<arrow::Int32Type>(static_cast<int32_t>(v), arrow::DataType::int32());
    };
    for (int64_t a = lo; a <= hi; ++a) {
      EXPECT_EQ(arrays->candidate_pages_equal(i64(a)), tree->candidate_pages_equal(i32(a))) << a;
      auto la = bounds(a, i64), ta = bounds(a, i32);
      la.push_back(RB::unbounded());
      ta.push_back(RB::unbounded());
      for (int64_t b = lo; b <= hi; ++b) {
        auto lb = bounds(b, i64), tb = bounds(b, i32);
        lb.push_back(RB::unbounded());
        tb.push_back(RB::unbounded());
        for (size_t i = 0; i < la.size(); ++i) {
          for (size_t j = 0; j < lb.size(); ++j) {
            ASSERT_EQ(arrays->candidate_pages_in_range(la[i], lb[j]),
                      tree->candidate_pages_in_range(ta[i], tb[j]))
                << "[" << a << ", " << b << "] kinds " << i << ", " << j;
          }
        }
      }
    }
    // The bounds and the tree are made on demand, alike.
    for (uint32_t p = 0; p < c.mins.size(); ++p) {
      EXPECT_EQ(arrays->page_bound(p).first, i64(c.mins[p]));
      EXPECT_EQ(arrays->page_bound(p).second, i64(c.maxs[p]));
      EXPECT_EQ(arrays->page_bounds()[p], arrays->page_bound(p));
    }
    ASSERT_EQ(arrays->tree().size(), tree->tree().size());
    EXPECT_EQ(arrays->tree().rbegin()->first.value(), i64(c.maxs.back()));
  }
}

// Statistics name the lookup tree's first and last keys and count its keys: page minimums
// (equal ones once) plus the last page's maximum when no page starts there.
TEST(BTreeIndexTest, StatisticsDescribeTheLookupTree) {
  auto os = io::ObjectStore::memory();
  struct Case {
    std::vector<std::optional<int64_t>> values;
    std::string want;
  };
  std::vector<std::optional<int64_t>> ramp;  // 130 rows: pages [0..63], [64..127], [128..129]
  for (int64_t i = 0; i < 130; ++i) ramp.emplace_back(i);
  std::vector<std::optional<int64_t>> sevens(130, 7);  // three pages starting at 7
  std::vector<std::optional<int64_t>> nulls_then(70, std::nullopt);
  nulls_then.emplace_back(3);
  const std::vector<Case> cases = {
      {{}, R"({"max":"N/A","min":"N/A","num_pages":0})"},
      {ramp, R"({"max":"129","min":"0","num_pages":4})"},
      {sevens, R"({"max":"7","min":"7","num_pages":1})"},
      // Page 0 holds nulls only and stays out of the tree; page 1 starts with the last nulls.
      {nulls_then, R"({"max":"3","min":"NULL","num_pages":2})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    TrainingColumns rows;
    rows.values = arrow::Int64Array::from(c.values);
    std::vector<uint64_t> ids(c.values.size());
    std::iota(ids.begin(), ids.end(), 0u);
    rows.ids = arrow::UInt64Array::from_values(ids);
    auto index = train_and_load(Kind::kBTree, rows, new_store(os, "s" + std::to_string(n++)),
                                TorvoCache::disabled());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    auto stats = (*index)->statistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(*stats, c.want);
  }
}

TEST(BTreeNamesTest, PartitionFileNames) {
  EXPECT_EQ(partition_file_name(0, kBTreePagesFile), "part_0_page_data.torvo");
  EXPECT_EQ(partition_file_name(UINT64_MAX, "x"), "part_18446744073709551615_x");
  for (auto [name, id] : std::vector<std::pair<std::string, uint64_t>>{
           {"part_3_page_lookup.torvo", 3}, {"part_03_x", 3}, {"part_+3_y", 3}}) {
    auto got = parse_partition_id(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, id);
  }
  for (auto [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"part_3", "Invalid partition file name format: part_3"},
           {"part", "Invalid partition file name format: part"},
           {"part_-3_y", "Failed to parse partition ID from filename: part_-3_y"},
           {"part__y", "Failed to parse partition ID from filename: part__y"},
           {"part_18446744073709551616_y", "Failed to parse partition ID"}}) {
    auto got = parse_partition_id(name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_NE(got.error().to_string().find(message), std::string::npos) << got.error().to_string();
  }
}

// Ids added as one sorted list give the set that inserting them one by one gives: long runs of
// consecutive rows (added as ranges) running into the next fragment, short runs, repeats, ids
// out of order, and a fragment already selected whole, which stays whole.
TEST(AddSortedRowIdsTest, SameSetAsSingleInserts) {
  std::vector<uint64_t> ids;
  for (uint32_t i = 4000; i < 4200; ++i) ids.push_back(make_row_addr(1, i));
  ids.push_back(make_row_addr(1, 0xFFFFFFFFu));
  for (uint32_t i = 0; i < 70; ++i) ids.push_back(make_row_addr(2, i));
  for (uint32_t i = 100; i < 163; ++i) ids.push_back(make_row_addr(2, i));  // one short of a run
  ids.push_back(make_row_addr(2, 500));
  ids.push_back(make_row_addr(2, 500));
  ids.push_back(make_row_addr(0, 7));  // out of order: sorted first
  ids.push_back(make_row_addr(3, 9));
  RowAddrTreeMap expected;
  for (uint64_t id : ids) expected.insert(id);

  RowAddrTreeMap got;
  auto copy = ids;
  add_sorted_row_ids(got, copy);
  EXPECT_TRUE(std::is_sorted(copy.begin(), copy.end()));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.len(), expected.len());
  for (uint64_t id : ids) EXPECT_TRUE(got.contains(id)) << id;
  EXPECT_FALSE(got.contains(make_row_addr(1, 3999)));
  EXPECT_FALSE(got.contains(make_row_addr(1, 4200)));
  EXPECT_FALSE(got.contains(make_row_addr(2, 70)));
  EXPECT_EQ(got.serialize().size(), got.serialized_size());

  RowAddrTreeMap whole;
  whole.inner.emplace(3, FragmentSelection::full());
  std::vector<uint64_t> more = {make_row_addr(3, 1), make_row_addr(3, 2)};
  add_sorted_row_ids(whole, more);
  ASSERT_EQ(whole.inner.size(), 1u);
  EXPECT_TRUE(whole.inner.at(3).is_full());
}

// Whole-index rewrites stream: remapping, updating and merging the partitions of an index of
// 240,000 rows in pages of 256 hold a few pages' rows at any time, not the index.
TEST(BTreeIndexTest, RewritesHoldAFewPagesWhateverTheIndexSize) {
  constexpr uint64_t kPage = 256;
  constexpr uint32_t kPerFragment = 60'000;
  // Pages of every input in flight, the merge's output batch and the page being filled.
  constexpr uint64_t kBound = 8 * kPage + 2 * 8192;
  auto os = io::ObjectStore::memory();
  const Table t = make_table(arrow::DataType::int64(), {0, 1, 2, 3}, kPerFragment, 3, 5000);
  auto sorted = *sort_training_columns(t.rows);
  auto store = new_store(os, "big/a");
  auto stream = training_stream(sorted, 10'000);
  ASSERT_OK(train_btree(*stream, *store, kPage));
  ASSERT_OK_AND_ASSIGN(auto index, BTreeIndex::load(store, TorvoCache::disabled()));
  ASSERT_GT(t.rows.values->length(), static_cast<int64_t>(10 * kBound));  // 240,000 rows

  // A search over every page holds a window of them at a time, not all of them.
  reset_btree_search_peak_pages();
  ASSERT_OK(index->search(
      *SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()), nullptr));
  ASSERT_OK_AND_ASSIGN(const size_t threads, cpu_thread_count());
  EXPECT_LE(btree_search_peak_pages(), threads);
  EXPECT_GT(btree_search_peak_pages(), 0u);

  reset_btree_rewrite_peak_rows();
  auto [mapping, remapped_rows] = remap_rows(t.rows);
  auto remapped_store = new_store(os, "big/b");
  ASSERT_OK(index->remap(mapping, *remapped_store));
  EXPECT_LE(btree_rewrite_peak_rows(), kBound) << "remap";
  EXPECT_GT(btree_rewrite_peak_rows(), 0u);
  ASSERT_OK_AND_ASSIGN(auto remapped, BTreeIndex::load(remapped_store, TorvoCache::disabled()));
  expect_matches(*remapped, remapped_rows, arrow::DataType::int64(), 5000, "remapped");

  // The new rows are sorted whole; the old ones stream past them.
  const Table extra = make_table(arrow::DataType::int64(), {7}, 2000, 4, 5000);
  RetainedRowFilter retained;
  retained.kept_fragments = RoaringBitmap::bitmapOf(3, 0, 1, 3);
  reset_btree_rewrite_peak_rows();
  auto updated_store = new_store(os, "big/c");
  auto more = training_stream(extra.rows, 500);
  ASSERT_OK(index->update(*more, *updated_store, &retained));
  EXPECT_LE(btree_rewrite_peak_rows(), 2000 + kBound) << "update";
  ASSERT_OK_AND_ASSIGN(auto updated, BTreeIndex::load(updated_store, TorvoCache::disabled()));
  expect_matches(*updated, concat_rows(kept_rows(t.rows, retained), extra.rows),
                 arrow::DataType::int64(), 5000, "updated");

  // Partitions over interleaving values, one per fragment, merged by value.
  auto parts = new_store(os, "big/d");
  for (uint32_t f : {0u, 1u, 2u, 3u}) {
    std::vector<uint32_t> keep;
    for (int64_t i = 0; i < sorted.ids->length(); ++i) {
      if (row_addr_fragment(sorted.ids->value(i)) == f) keep.push_back(static_cast<uint32_t>(i));
    }
    auto take = *arrow::UInt32Array::from_values(keep);
    TrainingColumns part{*arrow::compute::take(*sorted.values, take),
                         std::static_pointer_cast<const arrow::UInt64Array>(
                             *arrow::compute::take(*sorted.ids, take))};
    auto part_stream = training_stream(part, 4096);
    ASSERT_OK(train_btree(*part_stream, *parts, kPage, uint64_t{f} << 32, false));
  }
  reset_btree_rewrite_peak_rows();
  ASSERT_OK(merge_btree_partitions(*parts));
  EXPECT_LE(btree_rewrite_peak_rows(), kBound) << "partition merge";
  ASSERT_OK_AND_ASSIGN(auto merged, BTreeIndex::load(parts, TorvoCache::disabled()));
  expect_matches(*merged, t.rows, arrow::DataType::int64(), 5000, "merged");
}

// Remapping an index trained in range partitions reads its pages from the page files, past the
// index cache: the cache neither answers nor keeps them.
TEST(BTreeIndexTest, RemapOfPartitionsPassesTheIndexCache) {
  auto os = io::ObjectStore::memory();
  auto store = new_store(os, "rp/a");
  const Table t = make_table(arrow::DataType::int64(), {0, 1}, 800, 8, 300);
  auto sorted = *sort_training_columns(t.rows);
  for (int64_t start : {0, 900}) {
    const int64_t len = start == 0 ? 900 : sorted.values->length() - 900;
    TrainingColumns part{
        sorted.values->slice(start, len),
        std::static_pointer_cast<const arrow::UInt64Array>(sorted.ids->slice(start, len))};
    auto stream = training_stream(part, 100);
    ASSERT_OK(train_btree(*stream, *store, 64, static_cast<uint64_t>(start) << 32));
  }
  ASSERT_OK(merge_btree_partitions(*store));
  const TorvoCache cache = TorvoCache::with_capacity(64 << 20);
  ASSERT_OK_AND_ASSIGN(auto index, BTreeIndex::load(store, cache));
  const uint64_t hits = cache.hits(), misses = cache.misses();
  auto [mapping, remapped_rows] = remap_rows(t.rows);
  auto dest = new_store(os, "rp/b");
  ASSERT_OK(index->remap(mapping, *dest));
  EXPECT_EQ(cache.hits(), hits);
  EXPECT_EQ(cache.misses(), misses);
  EXPECT_EQ(cache.with_key_prefix(store->index_dir()).get<FlatPage>(BTreePageKey{0}.key_text()),
            nullptr);
  ASSERT_OK_AND_ASSIGN(auto remapped, BTreeIndex::load(dest, TorvoCache::disabled()));
  expect_matches(*remapped, remapped_rows, arrow::DataType::int64(), 300, "remapped");
}

// New data without a `value` or `_rowid` column, or with values of another type, is refused
// before the old pages are read, naming the field and the fields there are, or both types.
TEST(BTreeIndexTest, UpdateWithoutValueColumnFailsFirst) {
  auto os = io::ObjectStore::memory();
  const Table t = make_table(arrow::DataType::int64(), {0}, 300, 2, 50);
  auto store = new_store(os, "nv/a");
  ASSERT_OK_AND_ASSIGN(auto index,
                       train_and_load(Kind::kBTree, t.rows, store, TorvoCache::disabled()));
  // The old pages are gone: a read would fail with the store's error instead.
  ASSERT_OK(store->delete_index_file(std::string(kBTreePagesFile)));
  const auto field = [](std::string name, arrow::DataType type) {
    return arrow::Field(std::move(name), std::move(type), true);
  };
  struct Case {
    std::vector<arrow::Field> fields;
    TorvoErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {{field("v", arrow::DataType::int64()), field("_rowid", arrow::DataType::uint64())},
       TorvoErrorKind::kArrow,
       R"(Unable to get field named "value". Valid fields: ["v", "_rowid"])"},
      {{field("value", arrow::DataType::int64()), field("id", arrow::DataType::uint64())},
       TorvoErrorKind::kArrow,
       R"(Unable to get field named "_rowid". Valid fields: ["value", "id"])"},
      {{field("value", arrow::DataType::int32()), field("_rowid", arrow::DataType::uint64())},
       TorvoErrorKind::kInvalidInput, "cannot update a B-tree index on Int64 with Int32 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto empty = query::exec::MemoryStream::make(arrow::Schema::make(c.fields), {});
    auto dest = new_store(os, "nv/b");
    auto got = index->update(*empty, *dest);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().to_string();
    EXPECT_NE(got.error().to_string().find(c.text), std::string::npos) << got.error().to_string();
    EXPECT_TRUE(dest->list_files_with_sizes()->empty());
  }
}

TEST(ScalarIndexTest, UpdateCriteriaOfEachKind) {
  auto os = io::ObjectStore::memory();
  const Table t = make_table(arrow::DataType::int64(), {0}, 200, 2, 20);
  ASSERT_OK_AND_ASSIGN(auto btree, train_and_load(Kind::kBTree, t.rows, new_store(os, "uc/b"),
                                                  TorvoCache::disabled()));
  ASSERT_OK_AND_ASSIGN(auto bitmap, train_and_load(Kind::kBitmap, t.rows, new_store(os, "uc/m"),
                                                   TorvoCache::disabled()));
  auto zone_store = new_store(os, "uc/z");
  auto sorted_ids = t.rows;
  std::vector<uint64_t> ids(t.rows.ids->values().begin(), t.rows.ids->values().end());
  std::sort(ids.begin(), ids.end());
  sorted_ids.ids = arrow::UInt64Array::from_values(ids);
  auto stream = addr_stream(sorted_ids, 100);
  ASSERT_OK(train_zone_map_index(*stream, *zone_store, 64));
  ASSERT_OK_AND_ASSIGN(auto zones, ZoneMapIndex::load(zone_store));
  using O = TrainingOrdering;
  const std::pair<ScalarIndex*, UpdateCriteria> cases[] = {
      {btree.get(), {false, {true, false, O::kValues}}},
      {bitmap.get(), {false, {true, false, O::kNone}}},
      {zones.get(), {false, {false, true, O::kAddresses}}},
  };
  for (const auto& [index, want] : cases) {
    SCOPED_TRACE(index_type_name(index->index_type()));
    const UpdateCriteria got = index->update_criteria();
    EXPECT_EQ(got.requires_old_data, want.requires_old_data);
    EXPECT_EQ(got.data_criteria.needs_row_ids, want.data_criteria.needs_row_ids);
    EXPECT_EQ(got.data_criteria.needs_row_addrs, want.data_criteria.needs_row_addrs);
    EXPECT_EQ(got.data_criteria.ordering, want.data_criteria.ordering);
  }
}

// A bitmap index prints its keys with their file rows, its null rows and the handles it holds;
// a JSON index wraps its target's text with the path.
TEST(BitmapIndexTest, TextFormsNameEachField) {
  auto os = io::ObjectStore::memory();
  TrainingColumns rows{arrow::Int64Array::from({3, 1, std::nullopt, 3}),
                       arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2, 1ull << 32})};
  auto store = new_store(os, "bt/a");
  ASSERT_OK_AND_ASSIGN(auto index,
                       train_and_load(Kind::kBitmap, rows, store, TorvoCache::disabled()));
  const std::string handles =
      fmt::format("store: {}, index_cache: {}, frag_reuse_index: None, lazy_reader: "
                  "LazyIndexReader {{ store: {} }} }}",
                  store->debug_string(),
                  WeakTorvoCache::from_cache(
                      TorvoCache::disabled().with_key_prefix(store->index_dir()))
                      .debug_string(),
                  store->debug_string());
  const std::string text = index->debug_string();
  EXPECT_TRUE(text.starts_with("BitmapIndex { index_map: {OrderableScalarValue(Int64(1)): "))
      << text;
  EXPECT_NE(text.find(", OrderableScalarValue(Int64(3)): "), std::string::npos) << text;
  EXPECT_NE(text.find("}, null_map: RowAddrTreeMap { inner: {0: Partial({2})} }, value_type: "
                      "Int64, " + handles),
            std::string::npos)
      << text;
  JsonIndex json(index, "$.a");
  EXPECT_EQ(static_cast<const ScalarIndex&>(json).debug_string(),
            "JsonIndex { target_index: " + text + ", path: \"$.a\" }");
}

// New rows whose values are of another type than the keys are refused by both types before an
// old bitmap is read, and nothing is written; rows of the keys' own type still update.
TEST(BitmapIndexTest, UpdateWithValuesOfAnotherTypeIsRefusedFirst) {
  auto os = io::ObjectStore::memory();
  TrainingColumns rows{arrow::Int64Array::from({3, 1, std::nullopt}),
                       arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2})};
  auto store = new_store(os, "bu/a");
  ASSERT_OK_AND_ASSIGN(auto index,
                       train_and_load(Kind::kBitmap, rows, store, TorvoCache::disabled()));
  const std::pair<arrow::ArrayRef, std::string> cases[] = {
      {arrow::StringArray::from({"3"}), "cannot update a bitmap index on Int64 with Utf8 values"},
      {arrow::Int32Array::from({3}), "cannot update a bitmap index on Int64 with Int32 values"},
      {arrow::UInt64Array::from({3}), "cannot update a bitmap index on Int64 with UInt64 values"},
      {arrow::Float64Array::from({3.0}),
       "cannot update a bitmap index on Int64 with Float64 values"},
  };
  // With the old bitmaps gone, an update that read them would fail with the store's error.
  ASSERT_OK(store->delete_index_file(std::string(kBitmapLookupFile)));
  for (const auto& [values, text] : cases) {
    SCOPED_TRACE(text);
    TrainingColumns fresh{
        values, arrow::UInt64Array::from_values(std::vector<uint64_t>{make_row_addr(7, 0)})};
    auto stream = training_stream(fresh, 1);
    auto dest = new_store(os, "bu/b");
    auto got = index->update(*stream, *dest);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput) << got.error().to_string();
    EXPECT_NE(got.error().to_string().find(text), std::string::npos) << got.error().to_string();
    EXPECT_TRUE(dest->list_files_with_sizes()->empty());
  }
}

// A lookup file of another writer may hold a value's rows as a whole fragment. A remap keeps the
// whole fragment while the mapping names none of its rows, moving the value's other rows, and
// refuses, writing nothing, once the mapping moves or deletes a row of it.
TEST(BitmapIndexTest, RemapKeepsAWholeFragmentItDoesNotTouch) {
  auto os = io::ObjectStore::memory();
  BitmapState state;
  state.value_type = arrow::DataType::int64();
  RowAddrTreeMap seven;
  seven.inner.emplace(5, FragmentSelection::full());
  seven.insert(make_row_addr(0, 1));
  seven.insert(make_row_addr(0, 2));
  RowAddrTreeMap three;
  three.insert(make_row_addr(0, 3));
  state.entries.emplace(OrderableScalarValue(ScalarValue::int64(7)), seven);
  state.entries.emplace(OrderableScalarValue(ScalarValue::int64(3)), three);
  auto store = new_store(os, "rw/a");
  ASSERT_OK(write_bitmap_lookup({}, std::move(state), *store));
  ASSERT_OK_AND_ASSIGN(auto index, BitmapIndex::load(store, TorvoCache::disabled()));
  const auto rows_of = [](ScalarIndex& idx, int64_t v) {
    auto got = idx.search(*SargableQuery::equals(ScalarValue::int64(v)), nullptr);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    return got ? got->rows.selected : RowAddrTreeMap{};
  };
  ASSERT_EQ(rows_of(*index, 7), seven);

  // Fragment 0 is rewritten into fragment 9; fragment 5 is not touched.
  const RowAddrMapping untouched = {{make_row_addr(0, 1), make_row_addr(9, 0)},
                                    {make_row_addr(0, 2), std::nullopt},
                                    {make_row_addr(0, 3), make_row_addr(9, 1)}};
  auto moved_store = new_store(os, "rw/b");
  ASSERT_OK(index->remap(untouched, *moved_store));
  ASSERT_OK_AND_ASSIGN(auto moved, BitmapIndex::load(moved_store, TorvoCache::disabled()));
  RowAddrTreeMap want_seven;
  want_seven.inner.emplace(5, FragmentSelection::full());
  want_seven.insert(make_row_addr(9, 0));
  EXPECT_EQ(rows_of(*moved, 7), want_seven);
  EXPECT_EQ(rows_of(*moved, 3), RowAddrTreeMap::from_addrs({make_row_addr(9, 1)}));

  const std::pair<std::string, RowAddrMapping> touching[] = {
      {"a row of the whole fragment moved", {{make_row_addr(5, 4), make_row_addr(9, 0)}}},
      {"a row of the whole fragment deleted", {{make_row_addr(5, 0), std::nullopt}}},
  };
  for (const auto& [name, mapping] : touching) {
    SCOPED_TRACE(name);
    auto dest = new_store(os, "rw/c");
    auto got = index->remap(mapping, *dest);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInternal) << got.error().to_string();
    EXPECT_NE(got.error().to_string().find("whole of fragment 5 cannot be remapped"),
              std::string::npos)
        << got.error().to_string();
    EXPECT_TRUE(dest->list_files_with_sizes()->empty());
  }
}

// The text forms name the record and its fields in order: three pages of 1..4, 5..8 and 9..12
// make a tree of the minimums 1, 5, 9 and the closing maximum 12.
TEST(BTreeIndexTest, TextFormsNameEachField) {
  auto os = io::ObjectStore::memory();
  std::vector<int64_t> values(12);
  std::vector<uint64_t> ids(12);
  std::iota(values.begin(), values.end(), 1);
  std::iota(ids.begin(), ids.end(), 100);
  TrainingColumns rows{arrow::Int64Array::from_values(values),
                       arrow::UInt64Array::from_values(ids)};
  auto store = new_store(os, "tf/a");
  auto stream = training_stream(rows, 5);
  ASSERT_OK(train_btree(*stream, *store, 4));
  ASSERT_OK_AND_ASSIGN(auto index, BTreeIndex::load(store, TorvoCache::disabled()));
  auto key = [](int v) { return fmt::format("OrderableScalarValue(Int64({}))", v); };
  auto record = [&](int max, int page) {
    return fmt::format("PageRecord {{ max: {}, page_number: {} }}", key(max), page);
  };
  const std::string lookup = fmt::format(
      "BTreeLookup {{ tree: {{{}: [{}], {}: [{}], {}: [{}], {}: []}}, null_pages: [], "
      "all_null_pages: [] }}",
      key(1), record(4, 0), key(5), record(8, 1), key(9), record(12, 2), key(12));
  EXPECT_EQ(index->lookup().debug_string(), lookup);
  const ScalarIndex& as_scalar = *index;
  EXPECT_EQ(as_scalar.debug_string(),
            fmt::format("BTreeIndex {{ page_lookup: {}, index_cache: {}, store: {}, data_type: "
                        "Int64, batch_size: 4, ranges_to_files: None, frag_reuse_index: None }}",
                        lookup,
                        WeakTorvoCache::from_cache(
                            TorvoCache::disabled().with_key_prefix(store->index_dir()))
                            .debug_string(),
                        store->debug_string()));
  EXPECT_EQ(scalar_debug_string(ScalarValue::utf8("a\"b")), R"(Utf8("a\"b"))");
  EXPECT_EQ(scalar_debug_string(*ScalarValue::null_of(arrow::DataType::int64())), "Int64(NULL)");

  // Partitions show their page ranges and files.
  auto parts = new_store(os, "tf/p");
  for (uint64_t id : {0ull, 1ull << 32}) {
    TrainingColumns half{
        rows.values->slice(id ? 6 : 0, 6),
        std::static_pointer_cast<const arrow::UInt64Array>(rows.ids->slice(id ? 6 : 0, 6))};
    auto s = training_stream(half, 6);
    ASSERT_OK(train_btree(*s, *parts, 4, id));
  }
  ASSERT_OK(merge_btree_partitions(*parts));
  ASSERT_OK_AND_ASSIGN(auto partitioned, BTreeIndex::load(parts, TorvoCache::disabled()));
  EXPECT_NE(partitioned->debug_string().find(
                R"(ranges_to_files: Some({0..=1: ("part_0_page_data.torvo", 0), )"
                R"(2..=3: ("part_4294967296_page_data.torvo", 2)}))"),
            std::string::npos)
      << partitioned->debug_string();
}
}  // namespace
}  // namespace torvo::index
