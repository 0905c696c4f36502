/*
 * Builds a small table of five fragments, commits hand-made index entries to it, and checks how
 * covered_fragments_per_delta and optimize_index_deltas read and rewrite those entries. No real
 * index is merged: each test supplies its own merge step as a lambda, which picks the consumed
 * deltas and the merged uuid, so grouping, bookkeeping and commit are exercised alone. Entries are
 * told apart by uuid and by position, so the order in which a fixture lists them matters to the
 * expectations. Success is seen as the dataset pointer moving to the next version, refusal as
 * pointer and version staying put.
 */
#include "torvo/dataset/index/delta.h"

#include <gtest/gtest.h>

#include "platform/arrow/array.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/table_test_util.h"

namespace torvo {
namespace {

using testing::TestTable;

// Both columns carry the same values, first up to first + n - 1; x differs from id only in being
// nullable.
arrow::RecordBatch rows(int64_t first, int64_t n) {
  std::vector<std::optional<int64_t>> ids;
  for (int64_t i = first; i < first + n; ++i) ids.push_back(i);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("x", arrow::DataType::int64(), true)});
  return *arrow::RecordBatch::make(schema,
                                   {arrow::Int64Array::from(ids), arrow::Int64Array::from(ids)});
}

// Without a fragment list the bitmap pointer stays null, which is not the same as an empty bitmap:
// covered_fragments_per_delta fails on null, but would report an empty list for an empty bitmap.
table::IndexMetadata delta(const Dataset& ds, const std::string& name, int32_t field,
                           std::optional<std::vector<uint32_t>> fragments) {
  table::IndexMetadata entry;
  entry.uuid = table::new_uuid();
  entry.name = name;
  entry.fields = {field};
  entry.dataset_version = ds.version();
  if (fragments) {
    RoaringBitmap bitmap;
    for (uint32_t f : *fragments) bitmap.add(f);
    entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bitmap));
  }
  auto details = std::make_shared<google::protobuf::Any>();
  details->set_type_url("/torvo.table.BTreeIndexDetails");
  entry.index_details = details;
  return entry;
}

// Fragments 0-4 of 10 rows, and the given index entries committed in one version.
std::shared_ptr<Dataset> with_deltas(
    TestTable& table,
    const std::function<std::vector<table::IndexMetadata>(const Dataset&)>& entries) {
  // 50 rows at 10 per fragment give the five fragment ids that the tests' bitmaps refer to.
  EXPECT_TRUE(table.append({rows(0, 50)}, 10).has_value());
  auto ds = *table.open();
  table::op::CreateIndex op;
  op.new_indices = entries(*ds);
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(ds)};
  builder.session = ds->session();
  auto committed = std::move(builder).execute(table::Transaction::create(ds->version(), op));
  // A failed commit is recorded and the dataset without the entries is returned, so the caller
  // never dereferences an error result.
  if (!committed) {
    ADD_FAILURE() << committed.error().to_string();
    return ds;
  }
  return *committed;
}

// Keeps the order of the input, so comparing the ids also checks the order of the fragments.
std::vector<uint64_t> ids_of(const std::vector<table::Fragment>& fragments) {
  std::vector<uint64_t> ids;
  for (const auto& f : fragments) ids.push_back(f.id);
  return ids;
}

TEST(DeltaIndicesTest, CoveredFragmentsFollowTheDatasetOrder) {
  TestTable table = testing::memory_table("covered");
  auto ds = with_deltas(table, [](const Dataset& d) {
    return std::vector{delta(d, "x_idx", 1, std::vector<uint32_t>{3, 0, 9}),
                       delta(d, "other", 0, std::vector<uint32_t>{1}),
                       delta(d, "x_idx", 1, std::vector<uint32_t>{4, 2})};
  });
  auto covered = covered_fragments_per_delta(*ds, "x_idx");
  ASSERT_TRUE(covered.has_value()) << covered.error().to_string();
  // The entry named other sits between the two x_idx entries and is skipped by name, so the result
  // has one list per matching entry, not per manifest position.
  ASSERT_EQ(covered->size(), 2u);
  // Fragment 9 is not in the dataset; the lists follow the dataset's fragment order.
  EXPECT_EQ(ids_of((*covered)[0]), (std::vector<uint64_t>{0, 3}));
  // Added as 4 then 2, yet listed as 2, 4, because the function walks the dataset's fragments and
  // asks the bitmap about each.
  EXPECT_EQ(ids_of((*covered)[1]), (std::vector<uint64_t>{2, 4}));
  // An unknown name is a success with no lists, not an error.
  EXPECT_TRUE(covered_fragments_per_delta(*ds, "none")->empty());
}

// Three deltas of x_idx (the last on field 0) around one of id_idx.
std::vector<table::IndexMetadata> three_x_deltas_and_one_id(const Dataset& d) {
  return std::vector{delta(d, "x_idx", 1, std::vector<uint32_t>{0, 1}),
                     delta(d, "id_idx", 0, std::vector<uint32_t>{0, 1, 2, 3, 4}),
                     delta(d, "x_idx", 1, std::vector<uint32_t>{2}),
                     delta(d, "x_idx", 0, std::vector<uint32_t>{3})};
}

TEST(DeltaIndicesTest, MergedDeltasReplaceWhatTheMergeConsumed) {
  TestTable table = testing::memory_table("merge");
  auto ds = with_deltas(table, three_x_deltas_and_one_id);
  // Taken before the call, because optimize_index_deltas makes ds point to the new version.
  const auto before = *commit::load_indices(*ds);
  const uint64_t version = ds->version();
  const table::Uuid merged_uuid = table::new_uuid();
  std::vector<std::string> seen;
  // Merges the last two deltas of x_idx; nothing to do for the others.
  DeltaMergeStep merge =
      [&](const std::shared_ptr<const Dataset>& snapshot,
          const std::vector<const table::IndexMetadata*>& group,
          const IndexOptimizeOptions&) -> Result<std::optional<DeltaMergeOutcome>> {
    EXPECT_EQ(snapshot->version(), version);
    seen.push_back(group.front()->name);
    if (group.front()->name != "x_idx") return std::nullopt;
    EXPECT_EQ(group.size(), 3u);
    DeltaMergeOutcome outcome;
    // The consumed pointers must come from the group, as their entries are copied into the
    // transaction's removals. Here they are manifest positions 2 and 3; position 0 is kept.
    outcome.consumed_deltas = {group[1], group[2]};
    // The union of the consumed deltas' fragments, {2} and {3}.
    outcome.merged_fragment_bitmap.add(2);
    outcome.merged_fragment_bitmap.add(3);
    outcome.merged_details.set_type_url("/torvo.table.BTreeIndexDetails");
    outcome.merged_uuid = merged_uuid;
    outcome.merged_index_version = 0;
    return outcome;
  };
  ASSERT_TRUE(optimize_index_deltas(ds, {}, merge).has_value());
  // One call per name, ordered by where the name first appears: x_idx at position 0, id_idx at 1.
  EXPECT_EQ(seen, (std::vector<std::string>{"x_idx", "id_idx"}));
  EXPECT_EQ(ds->version(), version + 1);
  auto after = *commit::load_indices(*ds);
  // Four entries less two consumed plus one merged. The survivors keep their places and the merged
  // entry comes last.
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ((*after)[0].uuid, (*before)[0].uuid);
  EXPECT_EQ((*after)[1].uuid, (*before)[1].uuid);
  const auto& merged = (*after)[2];
  EXPECT_EQ(merged.uuid, merged_uuid);
  EXPECT_EQ(merged.name, "x_idx");
  EXPECT_EQ(merged.fields, std::vector<int32_t>{0});  // the last delta's
  EXPECT_EQ(merged.index_version, 0);
  // The version the merge read, one below the version its commit produced.
  EXPECT_EQ(merged.dataset_version, version);
  EXPECT_EQ(merged.fragment_bitmap->cardinality(), 2u);

  // Filters: a name no index has, or an empty list, optimize nothing and commit nothing.
  for (const auto& filter : {std::vector<std::string>{"nope"}, std::vector<std::string>{}}) {
    IndexOptimizeOptions options;
    // An empty list is still a present filter, so it selects no index; only an absent filter
    // selects them all.
    options.index_name_filter = filter;
    // Drops the names left by the earlier run, so an empty list proves that the step was not
    // called.
    seen.clear();
    ASSERT_TRUE(optimize_index_deltas(ds, options, merge).has_value());
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(ds->version(), version + 1);
  }

  // A failing merge commits nothing, also of the groups merged before it.
  DeltaMergeStep failing =
      [&](const std::shared_ptr<const Dataset>&,
          const std::vector<const table::IndexMetadata*>& group,
          const IndexOptimizeOptions&) -> Result<std::optional<DeltaMergeOutcome>> {
    // x_idx comes first and merges successfully. Its entry exists only in the pending operation
    // when this error returns, so it is dropped with it.
    if (group.front()->name == "id_idx") {
      return std::unexpected(
          TorvoError::index("Append index: invalid index deltas: " + index_list_debug_text(group)));
    }
    DeltaMergeOutcome outcome;
    outcome.consumed_deltas = {group.front()};
    outcome.merged_uuid = table::new_uuid();
    return outcome;
  };
  auto failed = optimize_index_deltas(ds, {}, failing);
  ASSERT_FALSE(failed.has_value());
  // The step's own error text reaches the caller through optimize_index_deltas.
  EXPECT_NE(failed.error().to_string().find("[IndexMetadata { uuid: "), std::string::npos)
      << failed.error().to_string();
  EXPECT_EQ(ds->version(), version + 1);
}

// The merged entry must take a uuid no entry holds: under the uuid of another index, of a delta
// it keeps or of one it consumes (whose files are removed with it), or under the same uuid as
// another group's merged entry, it would replace or shadow an entry the commit does not mean to
// drop. Each is refused before the commit, the table left at its version and its entries.
TEST(DeltaIndicesTest, AMergedEntryUnderAUuidAlreadyListedIsRefused) {
  TestTable table = testing::memory_table("taken");
  auto ds = with_deltas(table, three_x_deltas_and_one_id);
  const auto before = *commit::load_indices(*ds);
  const uint64_t version = ds->version();
  // Used for both groups in the last case: x_idx takes it first, then id_idx finds it held.
  const table::Uuid fresh = table::new_uuid();
  const struct {
    const char* name;
    table::Uuid x_uuid;                 // the merged x_idx entry's
    std::optional<table::Uuid> id_uuid;  // id_idx merged too, under this uuid
  } cases[] = {
      {"another index's", (*before)[1].uuid, std::nullopt},
      {"a delta the merge keeps", (*before)[0].uuid, std::nullopt},
      {"a delta the merge consumes", (*before)[3].uuid, std::nullopt},
      {"another group's merged entry's", fresh, fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaMergeStep merge =
        [&](const std::shared_ptr<const Dataset>&,
            const std::vector<const table::IndexMetadata*>& group,
            const IndexOptimizeOptions&) -> Result<std::optional<DeltaMergeOutcome>> {
      DeltaMergeOutcome outcome;
      if (group.front()->name == "x_idx") {
        // These are before[2] and before[3], while group[0] is before[0]. That is how the table
        // above names a consumed delta by index 3 and a kept one by index 0.
        outcome.consumed_deltas = {group[1], group[2]};
        outcome.merged_uuid = c.x_uuid;
      } else {
        // Only the last case needs a merged id_idx; in the others the refusal already comes at
        // x_idx, the group handled first.
        if (!c.id_uuid) return std::nullopt;
        outcome.consumed_deltas = {group[0]};
        outcome.merged_uuid = *c.id_uuid;
      }
      outcome.merged_fragment_bitmap.add(2);
      return outcome;
    };
    // The same ds serves every case, which works because a refused call leaves it unchanged.
    auto refused = optimize_index_deltas(ds, {}, merge);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInternal) << refused.error().to_string();
    EXPECT_NE(refused.error().to_string().find("is already listed"), std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(ds->version(), version);
    // Opened afresh, so the check covers the stored table and not just the pointer held here.
    auto reopened = table.open();
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ((*reopened)->version(), version);
    auto after = *commit::load_indices(**reopened);
    ASSERT_EQ(after->size(), before->size());
    for (size_t i = 0; i < before->size(); ++i) EXPECT_EQ((*after)[i].uuid, (*before)[i].uuid);
  }
}

}  // namespace
}  // namespace torvo
