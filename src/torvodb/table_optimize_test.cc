/*
 * Exercises optimize on a table built from many small appends, and checks that maintenance changes
 * the layout but not the rows that queries return. Each test builds its table first, since the
 * fragment and version counts it expects depend on that history. Ids, and counts over the indexed
 * rt column, are taken before a step and compared after it. Further tests cover the limits of the
 * prune age and the refusal on a checked-out table.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/arrow/array.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using arrow::DataType;

// Every column is computed from the id, so the rows of any range are known in advance. Id 103, for
// example, gets run_id 2, rt 25.75 and ms_level 2.
arrow::RecordBatch spectra(int64_t first, int64_t n) {
  std::vector<std::optional<int64_t>> id, run;
  std::vector<std::optional<double>> rt;
  std::vector<std::optional<int32_t>> level;
  for (int64_t i = first; i < first + n; ++i) {
    id.push_back(i);
    run.push_back(i / 50);
    rt.push_back(static_cast<double>(i) * 0.25);
    level.push_back(i % 4 == 0 ? 1 : 2);
  }
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("run_id", DataType::int64(), false),
                                     arrow::Field("rt", DataType::float64(), true),
                                     arrow::Field("ms_level", DataType::int32(), true)});
  return *arrow::RecordBatch::make(schema,
                                   {arrow::Int64Array::from(id), arrow::Int64Array::from(run),
                                    arrow::Float64Array::from(rt), arrow::Int32Array::from(level)});
}

class TableOptimizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("torvodb_optimize");
    db = testing::connect_to(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Ten appends of 100 rows: ten small fragments, one version each.
  std::shared_ptr<NativeTable> many_small_fragments() {
    // The first batch comes with the creation and nine more follow, which gives ids 0 to 999
    // without gaps.
    auto table = testing::create_from(*db, "spectra", {spectra(0, 100)});
    for (int i = 1; i < 10; ++i) {
      AddRequest add;
      add.data = std::make_shared<BatchListSource>(std::vector{spectra(i * 100, 100)});
      // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
      // returns void.
      EXPECT_TRUE(table->add(std::move(add)).has_value());
    }
    return table;
  }
  // A B-tree index on rt.
  static void index_rt(NativeTable& table) {
    CreateIndexRequest index;
    index.index.kind = IndexKind::Kind::kBTree;
    index.columns = {"rt"};
    // A failure here returns from this helper only; the calling test carries on.
    ASSERT_TRUE(table.create_index(index).has_value());
  }

  fs::path dir;
  std::shared_ptr<ListingDatabase> db;
};

TEST_F(TableOptimizeTest, AllCompactsPrunesAndOptimizesIndexes) {
  auto table = many_small_fragments();
  index_rt(*table);
  AddRequest add;
  // Ids 1000 to 1099 arrive after the index was built, so this eleventh fragment is not covered by
  // it.
  add.data = std::make_shared<BatchListSource>(std::vector{spectra(1000, 100)});
  ASSERT_TRUE(table->add(std::move(add)).has_value());
  // Removes one row in ten, 110 of 1100, so the compaction also has fragments with deleted rows to
  // deal with.
  ASSERT_TRUE(table->delete_rows("id % 10 = 3").has_value());
  // Sorted, so that the comparison does not depend on the order in which rows come back after a
  // compaction.
  auto sorted_ids = [&] {
    auto ids = testing::ids_of(*table);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const auto before = sorted_ids();
  // With rt = id * 0.25 the range covers ids 40 to 799. That is 760 rows, less the 76 deleted
  // ones, so 684.
  const uint64_t count = *table->count_rows("rt >= 10 AND rt < 200");

  auto stats = table->optimize(OptimizeRequest{});
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  ASSERT_TRUE(stats->compaction && stats->prune);
  // The fragment appended after the index was built is not merged with indexed ones.
  EXPECT_EQ(stats->compaction->fragments_replaced, 10u);
  EXPECT_EQ(stats->compaction->fragments_written, 1u);
  EXPECT_EQ(sorted_ids(), before);
  EXPECT_EQ(*table->count_rows("rt >= 10 AND rt < 200"), count);
  auto ds = *table->dataset().get();
  // The one fragment written by the compaction plus the late one it left alone.
  EXPECT_EQ(ds->manifest().fragments->size(), 2u);
  auto index_stats = table->index_stats("rt_idx");
  ASSERT_TRUE(index_stats.has_value() && index_stats->has_value());
  // Index upkeep runs last in a full optimize, so it sees the compacted dataset and also takes in
  // the late fragment.
  EXPECT_EQ((*index_stats)->num_unindexed_rows, 0u);

  // Both fragments are indexed now, so they merge; then nothing is left to do: zero counts and
  // no version.
  auto merged = table->optimize({OptimizeRequest::Compact{}});
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  EXPECT_EQ(merged->compaction->fragments_replaced, 2u);
  EXPECT_EQ(sorted_ids(), before);
  EXPECT_EQ(*table->count_rows("rt >= 10 AND rt < 200"), count);
  const uint64_t v = *table->version();
  auto again = table->optimize({OptimizeRequest::Compact{}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->compaction, torvo::optimize::CompactionCounts{});
  // The optional stays empty for a step that was not asked for, unlike the compaction above, which
  // ran and reported zeros.
  EXPECT_FALSE(again->prune);
  EXPECT_EQ(*table->version(), v);
  auto only_index = table->optimize({OptimizeRequest::Index{}});
  ASSERT_TRUE(only_index.has_value());
  EXPECT_FALSE(only_index->compaction || only_index->prune);
}

// A compaction given an index remapper has the table's indexes follow the moved rows through
// it, for exactly the fragments it replaced.
TEST_F(TableOptimizeTest, CompactionRemapsIndexesThroughTheGivenRemapper) {
  auto table = many_small_fragments();
  index_rt(*table);
  const uint64_t count = *table->count_rows("rt >= 10 AND rt < 200");
  std::vector<uint64_t> affected;
  const auto engine = torvo::optimize::default_address_remapper();
  OptimizeRequest::Compact compact;
  // Records the fragment ids, then hands over to the engine's default remapper so that the index
  // is really updated. The captures are references to locals, which stay alive throughout the
  // optimize call below.
  compact.index_remapper = [&](const torvo::Dataset& dataset,
                               const std::map<uint64_t, std::optional<uint64_t>>& mapping,
                               const std::vector<uint64_t>& fragment_ids) {
    affected = fragment_ids;
    return engine(dataset, mapping, fragment_ids);
  };
  auto stats = table->optimize({compact});
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->compaction->fragments_replaced, 10u);
  std::sort(affected.begin(), affected.end());
  // One id for each of the ten appends. The list is sorted first, as the order of the ids is not
  // what is being tested.
  EXPECT_EQ(affected, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The filter is on the indexed column, so a wrong count here could reveal index entries still
  // pointing at the old row addresses.
  EXPECT_EQ(*table->count_rows("rt >= 10 AND rt < 200"), count);
}

// An age that puts the cutoff past the clock's range is refused with nothing removed, never
// wrapped into a cutoff on the other side of now; the largest ages either way are taken.
TEST_F(TableOptimizeTest, PruneAgesAtTheEdgesOfTheClock) {
  // Ten appends and a compaction leave several old versions, so a cutoff wrapped into the future
  // would have something to remove.
  auto table = many_small_fragments();
  auto compacted = table->optimize({OptimizeRequest::Compact{}});
  ASSERT_TRUE(compacted.has_value()) << compacted.error().to_string();
  using std::chrono::nanoseconds;
  const size_t versions = table->list_versions()->size();
  ASSERT_GT(versions, 1u);
  // Ages far in the past keep every version.
  for (nanoseconds age : {nanoseconds(INT64_MAX), nanoseconds(INT64_MAX / 2)}) {
    // The clock's count is positive today, so subtracting even INT64_MAX gives a negative number
    // that still fits. Half of that is about 146 years, which also puts the cutoff before 1970,
    // earlier than any version here.
    auto kept = table->optimize({OptimizeRequest::Prune{.older_than = age}});
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    EXPECT_EQ(kept->prune->removed_versions, 0u);
  }
  // Subtracting a negative age moves the cutoff forward. Now plus INT64_MAX is already out of
  // range for any time after 1970, and INT64_MIN lies one further.
  for (nanoseconds age : {nanoseconds(INT64_MIN), nanoseconds(-INT64_MAX)}) {
    auto refused = table->optimize({OptimizeRequest::Prune{.older_than = age}});
    // The streamed text is evaluated only if the assertion fails, which is when refused holds a
    // value to read.
    ASSERT_FALSE(refused.has_value()) << "removed " << refused->prune->removed_versions;
    EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("Invalid input, older_than of {} ns puts the cutoff outside the "
                          "representable time range",
                          age.count()));
  }
  EXPECT_EQ(table->list_versions()->size(), versions);
  EXPECT_EQ(testing::ids_of(*table), testing::iota_ids(1000));
}

TEST_F(TableOptimizeTest, PruneRemovesOldVersionsAndPinnedTablesAreRefused) {
  auto table = many_small_fragments();
  // After the compaction the current version no longer needs the ten small data files, so pruning
  // the old versions can delete files as well.
  auto compacted = table->optimize({OptimizeRequest::Compact{}});
  ASSERT_TRUE(compacted.has_value()) << compacted.error().to_string();
  auto pruned =
      table->optimize({OptimizeRequest::Prune{.older_than = std::chrono::nanoseconds(0)}});
  ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
  EXPECT_GT(pruned->prune->removed_versions, 0u);
  EXPECT_GT(pruned->prune->removed_data_files, 0u);
  // All 1000 rows must still be readable from the files that are left.
  EXPECT_EQ(testing::ids_of(*table), testing::iota_ids(1000));

  // Checks out the version the table is already at: the checkout itself blocks writes, even when
  // the pinned version is the newest.
  ASSERT_TRUE(table->checkout(*table->version()).has_value());
  // Covers all four branches of optimize. Each step begins with ensure_mutable, so every kind
  // gives the same error.
  for (auto kind : {OptimizeRequest{}, OptimizeRequest{OptimizeRequest::Compact{}},
                    OptimizeRequest{OptimizeRequest::Prune{}},
                    OptimizeRequest{OptimizeRequest::Index{}}}) {
    auto refused = table->optimize(kind);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "Invalid input, table cannot be modified when a specific version is checked out");
  }
}

}  // namespace
}  // namespace torvodb
