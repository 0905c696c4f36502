#include "torvo/dataset/write/merge_insert/merge_insert.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/json_array.h"
#include "platform/query/common/scalar_value.h"
#include "platform/query/exec/hash_join.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/faulty_store_test_util.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert_test_util.h"
#include "torvo/dataset/write/merge_insert/merge_plan.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

Result<MergeInsertOutcome> engine_merge(const Layout& l, const std::shared_ptr<Dataset>& ds,
                                        const std::vector<Row>& source, const Case& c,
                                        SourceDedupeBehavior dedupe = SourceDedupeBehavior::kFail,
                                        MergeStrategy strategy = MergeStrategy::kChoose,
                                        bool streamed = false) {
  TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(ds, l.keys()));
  WhenMatched matched{c.matched, {}};
  if (c.matched == WhenMatched::Kind::kUpdateIf) matched.condition = kUpdateCondition;
  builder.when_matched(matched)
      .when_not_matched(c.insert ? WhenNotMatched::kInsertAll : WhenNotMatched::kDoNothing)
      .source_dedupe_behavior(dedupe);
  switch (c.by_source) {
    case WhenNotMatchedBySource::Kind::kKeep:
      break;
    case WhenNotMatchedBySource::Kind::kDelete:
      builder.when_not_matched_by_source(WhenNotMatchedBySource::remove());
      break;
    case WhenNotMatchedBySource::Kind::kDeleteIf: {
      TRY_ASSIGN(auto cond, delete_if_condition(*ds, kDeleteCondition));
      builder.when_not_matched_by_source(std::move(cond));
      break;
    }
  }
  TRY_ASSIGN(auto job, builder.try_build());
  job.with_strategy(strategy);
  const auto batch = batch_of(l, source, true);
  const int64_t first = std::min<int64_t>(10, batch.num_rows());
  std::vector<arrow::RecordBatch> batches{batch.slice(0, first),
                                          batch.slice(first, batch.num_rows() - first)};
  // A stream is read once; the source of batches may be read again by each attempt.
  if (streamed) return job.execute_stream(query::exec::MemoryStream::make(batch.schema(), batches));
  return job.execute(MergeInsertSource::of(batch.schema(), std::move(batches)));
}

struct MergeDifferentialTest : ::testing::TestWithParam<Layout> {};

// Every combination of the three behaviours against SQLite's UPSERT and DELETE, on every layout
// (one or two key columns, whole rows or the keys and one column, stable row ids or not), run
// as the job chooses, through the direct join, and as a query plan wherever the plan serves the
// merge. A partial source can delete rows (matched, or not matched by the source) only when the
// merge does nothing else. The merge's rows and counts are what SQLite's merge gave.
void expect_merged_like(const Layout& l, const MergeInsertOutcome& out, const Expected& e) {
  EXPECT_EQ(engine_rows(l, out.new_dataset), e.rows);
  EXPECT_EQ(out.stats.num_inserted_rows, e.inserted);
  EXPECT_EQ(out.stats.num_updated_rows, e.updated);
  EXPECT_EQ(out.stats.num_deleted_rows, e.deleted);
}

TEST_P(MergeDifferentialTest, AgreesWithSqlite) {
  const Layout l = GetParam();
  int n = 0;
  int planned = 0;
  for (const Case& c : all_cases())
    for (const MergeStrategy strategy :
         {MergeStrategy::kChoose, MergeStrategy::kDirect, MergeStrategy::kQueryPlan}) {
      SCOPED_TRACE(fmt::format("{} strategy {}", c.name(), static_cast<int>(strategy)));
      const bool delete_only = c.matched == WhenMatched::Kind::kDelete && !c.insert;
      // Refused partial merges: those deleting target rows the source does not match, then
      // those deleting matched rows as well as inserting.
      const bool refused_by_source =
          l.partial && c.by_source != WhenNotMatchedBySource::Kind::kKeep && !delete_only;
      const bool refused = refused_by_source ||
                           (l.partial && c.matched == WhenMatched::Kind::kDelete && !delete_only);
      if (strategy == MergeStrategy::kQueryPlan) {
        // The plan serves whole-row sources and delete-only merges, unless the key's index is
        // used instead.
        const bool fits =
            c.matched != WhenMatched::Kind::kDoNothing && (!l.partial || delete_only) && !l.indexed;
        if (!fits) continue;
        ++planned;
      }
      auto ds = make_target(l, fmt::format("memory:///diff_{}_{}", l.name(), n++));
      ASSERT_TRUE(ds);
      const uint64_t before = ds->version();
      auto out =
          engine_merge(l, ds, storable(l, source_rows()), c, SourceDedupeBehavior::kFail, strategy);
      const Expected e =
          sqlite_merge(storable(l, target_rows(false)), storable(l, source_rows()), c, l.partial);
      if (refused || e.fails) {
        ASSERT_FALSE(out.has_value());
        EXPECT_THAT(out.error().to_string(),
                    HasSubstr(refused_by_source
                                  ? "Not supported: Deleting rows from the target table when "
                                    "there is no match in the source table is not supported "
                                    "when the source data has a different schema than the "
                                    "target data"
                              : refused
                                  ? "only some of the table's columns"
                                  : "Merge insert failed: found matching row with key values: "));
        auto latest = ds->checkout_latest();
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ((*latest)->version(), before);
        continue;
      }
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(out->new_dataset->version(), before + 1);
      expect_merged_like(l, *out, e);
      EXPECT_EQ(out->stats.num_attempts, 1u);
      EXPECT_EQ(out->stats.num_skipped_duplicates, 0u);
    }
  if (!l.indexed) {
    EXPECT_GT(planned, 0);
  }
}

// A source of only some columns cannot delete the target rows it does not match, whatever the
// matched rows get, whether the source is read once or may be read again, and however the merge
// runs: refused as not supported before the table's store holds one object more.
TEST(MergeInsertTest, PartialSourceRefusesDeletingRowsItDoesNotMatch) {
  using MK = WhenMatched::Kind;
  using NK = WhenNotMatchedBySource::Kind;
  const Layout l{false, true, false};
  const std::vector<Case> cases = {
      {MK::kUpdateAll, true, NK::kDelete}, {MK::kUpdateIf, false, NK::kDelete},
      {MK::kDoNothing, true, NK::kDeleteIf}, {MK::kFail, true, NK::kDelete},
      {MK::kDelete, true, NK::kDelete},
  };
  int n = 0;
  for (const Case& c : cases)
    for (const bool streamed : {false, true})
      for (const MergeStrategy strategy : {MergeStrategy::kChoose, MergeStrategy::kDirect}) {
        SCOPED_TRACE(fmt::format("{}{} strategy {}", c.name(), streamed ? " streamed" : "",
                                 static_cast<int>(strategy)));
        auto ds = make_target(l, fmt::format("memory:///partial_by_source{}", n++));
        ASSERT_TRUE(ds);
        const auto before = testing::list_objects(*ds->store());
        auto out = engine_merge(l, ds, storable(l, source_rows()), c, SourceDedupeBehavior::kFail,
                                strategy, streamed);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), TorvoError::Kind::kNotSupported);
        EXPECT_THAT(out.error().to_string(),
                    ::testing::StartsWith(
                        "Not supported: Deleting rows from the target table when there is no "
                        "match in the source table is not supported when the source data has a "
                        "different schema than the target data, "));
        EXPECT_EQ(testing::list_objects(*ds->store()), before);
      }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MergeDifferentialTest,
                         ::testing::Values(Layout{false, false, false}, Layout{false, false, true},
                                           Layout{true, false, false}, Layout{true, false, true},
                                           Layout{false, true, false}, Layout{false, true, true},
                                           Layout{true, true, true},
                                           Layout{false, false, true, true},
                                           Layout{false, true, false, true},
                                           Layout{false, true, false, false, true},
                                           Layout{true, true, true, false, true},
                                           Layout{false, false, true, false, true}),
                         [](const auto& info) { return info.param.name(); });

// Rewriting a struct column in place leaves no index on one of its children answering for the
// old values of the rewritten fragment.
TEST(MergeInsertTest, AnIndexOnARewrittenStructChildStopsCoveringTheFragment) {
  using arrow::DataType;
  const arrow::Field x("x", DataType::int32(), true), y("y", DataType::int32(), true);
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("s", DataType::struct_({x, y}), true),
                                     arrow::Field("v", DataType::int64(), true)});
  auto s = *arrow::StructArray::make(
      {x, y}, {arrow::Int32Array::from({1, 2, 3}), arrow::Int32Array::from({4, 5, 6})});
  auto table = testing::memory_table("struct_child_index");
  ASSERT_TRUE(table
                  .append({*arrow::RecordBatch::make(
                      schema,
                      {arrow::Int64Array::from({0, 1, 2}), s, arrow::Int64Array::from({7, 8, 9})},
                      arrow::RecordBatchOptions{true, 3})})
                  .has_value());
  CreateIndexBuilder index(table.open().value(), {"s.x"}, IndexType::kBTree,
                           std::make_shared<ScalarIndexParameters>(
                               *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
  ASSERT_TRUE(index.execute().has_value());

  auto source_schema = arrow::Schema::make({schema->fields()[0], schema->fields()[1]});
  auto source = *arrow::RecordBatch::make(
      source_schema,
      {arrow::Int64Array::from({1}),
       *arrow::StructArray::make({x, y}, {arrow::Int32Array::from({20}),
                                          arrow::Int32Array::from({50})})},
      arrow::RecordBatchOptions{true, 1});
  auto builder = MergeInsertBuilder::try_new(index.dataset, {"id"});
  ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
  builder->when_matched({WhenMatched::Kind::kUpdateAll, {}})
      .when_not_matched(WhenNotMatched::kDoNothing);
  auto job = builder->try_build();
  ASSERT_TRUE(job.has_value()) << job.error().to_string();
  auto out = job->execute(MergeInsertSource::of(source_schema, {source}));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  for (const auto& [filter, rows] :
       std::vector<std::pair<std::string, uint64_t>>{{"s.x = 2", 0}, {"s.x = 20", 1}}) {
    auto counted = scan::count_rows(out->new_dataset, filter);
    ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
    EXPECT_EQ(*counted, rows) << filter;
  }
}

TEST(MergeInsertBuilderTest, ResolvesKeys) {
  const Layout l = plain_layout();
  auto ds = make_table(l, "memory:///keys", {{1, 1, "a"}});
  auto upper = MergeInsertBuilder::try_new(ds, {"K"});
  ASSERT_TRUE(upper.has_value()) << upper.error().to_string();
  EXPECT_EQ(upper->params().on, std::vector<std::string>{"k"});
  auto missing = MergeInsertBuilder::try_new(ds, {"Nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().to_string(),
              HasSubstr("Merge insert key column 'Nope' does not exist in schema, "
                        "torvo/src/dataset/write/merge_insert:420:29"));
  // A key that is no field path at all names no column either.
  for (const char* key : {"", "`k", "k.", "k..x"}) {
    auto malformed = MergeInsertBuilder::try_new(ds, {key});
    ASSERT_FALSE(malformed.has_value()) << key;
    EXPECT_EQ(malformed.error().kind(), TorvoErrorKind::kInvalidInput) << key;
    EXPECT_THAT(malformed.error().to_string(),
                HasSubstr(fmt::format("Merge insert key column '{}' does not exist in schema", key)));
  }
  auto none = MergeInsertBuilder::try_new(ds, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().to_string(), HasSubstr("A merge insert operation requires join keys"));
  EXPECT_THAT(none.error().to_string(), HasSubstr(", torvo/src/dataset/write/merge_insert:401:28"));
  // Without inserts or any other change the job would do nothing.
  upper->when_not_matched(WhenNotMatched::kDoNothing);
  auto idle = upper->try_build();
  ASSERT_FALSE(idle.has_value());
  EXPECT_THAT(idle.error().to_string(),
              HasSubstr("The merge insert job is not configured to change the data in any way, "
                        "torvo/src/dataset/write/merge_insert:547:24"));
  upper->when_matched(WhenMatched::fail());
  EXPECT_TRUE(upper->try_build().has_value());

  auto pk = make_table(l, "memory:///keys_pk", {{1, 1, "a"}}, 32, true);
  auto from_pk = MergeInsertBuilder::try_new(pk, {});
  ASSERT_TRUE(from_pk.has_value()) << from_pk.error().to_string();
  EXPECT_EQ(from_pk->params().on, std::vector<std::string>{"k"});
  // A deletion condition is checked when it is made, not when the job runs.
  for (const char* bad : {"v <", "nope > 1", "v > 'x' +"}) {
    auto refused = delete_if_condition(*ds, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput) << bad;
  }
  EXPECT_THAT(delete_if_condition(*ds, "nope > 1").error().to_string(),
              HasSubstr("No field named nope"));
  EXPECT_THAT(delete_if_condition(*ds, "v <").error().to_string(),
              HasSubstr("torvo/src/dataset/write/merge_insert:230:14"));
  // So is its type: a deletion condition gives Booleans.
  auto number = delete_if_condition(*ds, "v + 1");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_THAT(number.error().to_string(),
              HasSubstr("Merge insert conditions must be expressions that return a boolean "
                        "value, received expression ("));
  EXPECT_THAT(number.error().to_string(), HasSubstr(") which has data type Int64"));
}

TEST(MergeInsertBuilderTest, RefusesKeysInsideStructs) {
  auto schema = arrow::Schema::make({arrow::Field(
      "s", arrow::DataType::struct_({arrow::Field("id", arrow::DataType::int64(), true)}), true)});
  auto child = arrow::Int64Array::from_values(std::vector<int64_t>{1});
  auto column = *arrow::StructArray::make(schema->fields()[0].type().fields(), {child});
  WriteParams p;
  p.mode = WriteMode::kCreate;
  auto ds = InsertBuilder("memory:///nested")
                .with_params(p)
                .insert_stream(query::exec::MemoryStream::make(
                                   schema, {*arrow::RecordBatch::make(schema, {column})}),
                               *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  auto nested = MergeInsertBuilder::try_new(*ds, {"s.id"});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().kind(), TorvoErrorKind::kNotSupported);
}

// A condition over the source and the target is planned over both sides as nullable structs,
// where a primary-key field (top-level, or inside a struct that cannot be null) has no place:
// a table with a primary key merges with a condition as any other does, on either path.
TEST(MergeInsertTest, ConditionsRunOnTablesWithAPrimaryKey) {
  const auto i64 = arrow::DataType::int64();
  const arrow::Metadata first{{std::string(kPrimaryKeyPositionKey), "1"}};
  for (const bool nested : {false, true}) {
    for (const MergeStrategy strategy : {MergeStrategy::kQueryPlan, MergeStrategy::kDirect}) {
      SCOPED_TRACE(
          fmt::format("key {}, strategy {}", nested ? "p.k" : "k", static_cast<int>(strategy)));
      const auto inner = arrow::DataType::struct_(
          {arrow::Field("k", i64, false, nested ? first : arrow::Metadata{})});
      auto schema =
          arrow::Schema::make({arrow::Field("k", i64, nested, nested ? arrow::Metadata{} : first),
                               arrow::Field("p", inner, false), arrow::Field("v", i64, true)});
      const auto batch = [&](std::vector<int64_t> keys, std::vector<int64_t> values) {
        auto p = *arrow::StructArray::make(inner.fields(), {arrow::Int64Array::from_values(keys)});
        return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(keys), p,
                                                  arrow::Int64Array::from_values(values)});
      };
      auto table = testing::memory_table(
          fmt::format("pk_condition_{}_{}", nested, static_cast<int>(strategy)));
      ASSERT_TRUE(table.append({batch({1, 2}, {10, 20})}).has_value());
      auto ds = table.open();
      ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
      ASSERT_EQ((*ds)->manifest().schema.unenforced_primary_key().size(), 1u);
      auto builder = MergeInsertBuilder::try_new(*ds, {"k"});
      ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
      builder->when_matched(WhenMatched::update_if("source.v > target.v"));
      auto job = builder->try_build();
      ASSERT_TRUE(job.has_value()) << job.error().to_string();
      job->with_strategy(strategy);
      auto out = job->execute(MergeInsertSource::of(schema, {batch({1, 2, 3}, {5, 25, 30})}));
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(out->stats.num_updated_rows, 1u);
      EXPECT_EQ(out->stats.num_inserted_rows, 1u);
      auto rows = out->new_dataset->read_all({"k", "v"});
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      std::map<int64_t, int64_t> by_key;
      for (int64_t r = 0; r < rows->num_rows(); ++r) {
        by_key[rows->column(0)->as<arrow::Int64Array>().value(r)] =
            rows->column(1)->as<arrow::Int64Array>().value(r);
      }
      EXPECT_EQ(by_key, (std::map<int64_t, int64_t>{{1, 10}, {2, 25}, {3, 30}}));
    }
  }
}

// More than one write batch of joined rows, updates and inserts interleaved in the source:
// updated rows keep their ids, inserted rows written after them get new ones.
TEST(MergeInsertTest, StableRowIdsAcrossManyBatches) {
  const Layout l = plain_layout(true);
  // The 20,000 source rows outnumber the rows of the smaller table (the plan hashes the table)
  // and not those of the larger one (the plan hashes the source).
  for (const int64_t table_rows : {12000, 40000})
    for (const MergeStrategy strategy : {MergeStrategy::kDirect, MergeStrategy::kQueryPlan}) {
      SCOPED_TRACE(fmt::format("{} rows, strategy {}", table_rows, static_cast<int>(strategy)));
      std::vector<Row> target;
      for (int64_t k = 0; k < table_rows; ++k) target.push_back({k, k, "t"});
      auto ds =
          make_table(l, fmt::format("memory:///many{}_{}", table_rows, static_cast<int>(strategy)),
                     target, 5000);
      auto ids_by_key = [](const std::shared_ptr<const Dataset>& d) {
        scan::ScanRequest r;
        r.columns = {"k", "v"};
        r.with_row_id = true;
        auto out = scan::scan_all(d, r);
        EXPECT_TRUE(out.has_value());
        std::map<int64_t, std::pair<uint64_t, int64_t>> m;
        const auto& k = out->column_by_name("k")->as<arrow::Int64Array>();
        const auto& v = out->column_by_name("v")->as<arrow::Int64Array>();
        const auto& id = out->column_by_name("_rowid")->as<arrow::UInt64Array>();
        for (int64_t i = 0; i < out->num_rows(); ++i) m[k.value(i)] = {id.value(i), v.value(i)};
        return m;
      };
      const auto before = ids_by_key(ds);
      std::vector<Row> source;
      for (int64_t i = 0; i < 10000; ++i) {
        source.push_back({i * 2, -i, "s"});         // even keys below 20000: half match
        source.push_back({100000 + i, -i, "new"});  // never matched
      }
      auto builder = MergeInsertBuilder::try_new(ds, {"k"});
      ASSERT_TRUE(builder.has_value());
      builder->when_matched(WhenMatched::update_all());
      auto job = builder->try_build();
      ASSERT_TRUE(job.has_value());
      job->with_strategy(strategy);
      const auto batch = batch_of(l, source, true);
      auto out = job->execute(MergeInsertSource::of(batch.schema(), {batch}));
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      // The even keys below both 20,000 and the table's size match.
      const auto updated = static_cast<uint64_t>(std::min<int64_t>(table_rows, 20000) / 2);
      EXPECT_EQ(out->stats.num_updated_rows, updated);
      EXPECT_EQ(out->stats.num_inserted_rows, 20000u - updated);
      const auto after = ids_by_key(out->new_dataset);
      ASSERT_EQ(after.size(), static_cast<size_t>(table_rows) + 20000u - updated);
      uint64_t max_before = 0;
      for (const auto& [k, e] : before) max_before = std::max(max_before, e.first);
      std::set<uint64_t> fresh;
      for (const auto& [k, e] : after) {
        if (k < table_rows) {
          EXPECT_EQ(e.first, before.at(k).first) << "key " << k;
          EXPECT_EQ(e.second, k % 2 == 0 && k < 20000 ? -(k / 2) : k) << "key " << k;
        } else {
          EXPECT_GT(e.first, max_before) << "key " << k;
          EXPECT_TRUE(fresh.insert(e.first).second) << "row id " << e.first << " twice";
        }
      }
      // The updated and the inserted rows are written together, into one new fragment.
      uint64_t last_before = 0;
      for (const auto& f : *ds->manifest().fragments) last_before = std::max(last_before, f.id);
      size_t written = 0;
      for (const auto& f : *out->new_dataset->manifest().fragments) written += f.id > last_before;
      EXPECT_EQ(written, 1u);
    }
}

// A source larger than the table, and a large source into an empty table, agree with SQLite
// in every combination, as the job chooses to run them; inserted rows get distinct row ids.
TEST(MergeInsertTest, SourcesLargerThanTheTable) {
  std::vector<Row> few;
  for (const Row& r : target_rows(false)) {
    if (!r.k || *r.k < 14) few.push_back(r);
  }
  std::vector<Row> many;
  for (int64_t k = 0; k < 9000; ++k) {
    Row r{k % 7 == 3 ? std::nullopt : std::optional<int64_t>(k), k % 11, "s" + std::to_string(k)};
    many.push_back(r);
  }
  struct SizeCase {
    std::string name;
    std::vector<Row> target;
    std::vector<Row> source;
  };
  const std::vector<SizeCase> sizes = {{"31 rows into 8", few, source_rows()},
                                       {"9,000 rows into none", {}, many}};
  int n = 0;
  for (const SizeCase& size : sizes) {
    for (const bool stable : {false, true}) {
      const Layout l = plain_layout(stable);
      for (const Case& c : all_cases()) {
        SCOPED_TRACE(fmt::format("{}, stable {}, {}", size.name, stable, c.name()));
        auto ds = make_table(l, fmt::format("memory:///larger_{}", n++), size.target);
        ASSERT_TRUE(ds);
        const uint64_t before = ds->version();
        auto out = engine_merge(l, ds, size.source, c);
        const Expected e = sqlite_merge(size.target, size.source, c, false);
        if (e.fails) {
          ASSERT_FALSE(out.has_value());
          EXPECT_THAT(out.error().to_string(), HasSubstr("Merge insert failed"));
          EXPECT_EQ(latest_version(ds), before);
          continue;
        }
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        expect_merged_like(l, *out, e);
        if (!stable) continue;
        scan::ScanRequest r;
        r.with_row_id = true;
        auto rows = scan::scan_all(out->new_dataset, r);
        ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
        const auto& ids = rows->column_by_name("_rowid")->as<arrow::UInt64Array>();
        std::set<uint64_t> distinct;
        for (int64_t i = 0; i < ids.length(); ++i) distinct.insert(ids.value(i));
        EXPECT_EQ(distinct.size(), static_cast<size_t>(rows->num_rows()));
      }
    }
  }
}

// On a table with a B-tree on the key, a source of few keys is joined through the index (the
// merge is no query), and one of more keys than that is planned as a query; both agree with
// SQLite in every combination that keeps the rows the source does not name.
TEST(MergeInsertTest, LargeSourcesOfAnIndexedTableRunAsAQuery) {
  const Layout l{false, false, true, true};
  std::vector<Row> target;
  for (int64_t k = 0; k < 6000; k += 2) target.push_back({k, k % 13, "t"});
  auto source_of = [](int64_t rows) {
    std::vector<Row> out;
    for (int64_t i = 0; i < rows; ++i) {
      out.push_back({6000 - rows + 2 * i, i % 11, "s"});  // the first half matches
    }
    return out;
  };
  int n = 0;
  for (const int64_t rows : {500, 2000}) {
    const std::vector<Row> source = source_of(rows);
    for (const Case& c : all_cases()) {
      if (c.by_source != WhenNotMatchedBySource::Kind::kKeep) continue;
      for (const MergeStrategy strategy : {MergeStrategy::kChoose, MergeStrategy::kQueryPlan}) {
        SCOPED_TRACE(
            fmt::format("{} rows, {}, strategy {}", rows, c.name(), static_cast<int>(strategy)));
        auto plain = make_table(l, fmt::format("memory:///indexed_large_{}", n++), target);
        CreateIndexBuilder builder(plain, {"k"}, IndexType::kBTree,
                                   std::make_shared<ScalarIndexParameters>(
                                       *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
        ASSERT_TRUE(builder.execute().has_value());
        auto ds = builder.dataset;
        auto out = engine_merge(l, ds, source, c, SourceDedupeBehavior::kFail, strategy);
        const Expected e = sqlite_merge(target, source, c, false);
        const bool planned = c.matched != WhenMatched::Kind::kDoNothing && rows > 1024;
        if (strategy == MergeStrategy::kQueryPlan && !planned) {
          ASSERT_FALSE(out.has_value());
          EXPECT_THAT(out.error().to_string(), HasSubstr("cannot run as a query plan"));
          continue;
        }
        if (e.fails) {
          ASSERT_FALSE(out.has_value());
          EXPECT_THAT(out.error().to_string(), HasSubstr("Merge insert failed"));
          continue;
        }
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        expect_merged_like(l, *out, e);
      }
    }
  }
}

// A merge that fails names the first offending source row in source order, also when the
// source is the smaller side: the first matched row when matches fail, the first repeat of a
// key when repeats fail.
TEST(MergeInsertTest, FailuresNameTheFirstSourceRow) {
  const Layout l = plain_layout();
  struct FailCase {
    Case merge;
    std::vector<Row> source;
    std::string error;
    TorvoErrorKind kind;  // a match under Fail is an execution error of the query
    bool whole;           // `error` is the whole text, its fixed location included
  };
  const Case update{WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kKeep};
  const Case fail_on_match{WhenMatched::Kind::kFail, true, WhenNotMatchedBySource::Kind::kKeep};
  const std::vector<FailCase> cases = {
      {fail_on_match,
       {{81, 1, "new"}, {60, 1, "a"}, {20, 2, "b"}, {40, 3, "c"}},
       "Merge insert failed: found matching row with key values: k = 60",
       TorvoErrorKind::kExecution, false},
      {update,
       {{30, 1, "a"}, {70, 2, "b"}, {83, 0, "new"}, {70, 3, "c"}, {30, 4, "d"}},
       "Invalid user input: Ambiguous merge inserts are prohibited: multiple source rows match "
       "the same target row on (k = 70). Please ensure each target row is matched by at most one "
       "source row., torvo/src/dataset/write/merge_insert:195:40",
       TorvoErrorKind::kInvalidInput, true},
  };
  int n = 0;
  for (const FailCase& f : cases) {
    for (const MergeStrategy strategy : {MergeStrategy::kChoose, MergeStrategy::kQueryPlan}) {
      SCOPED_TRACE(fmt::format("{} strategy {}", f.merge.name(), static_cast<int>(strategy)));
      auto ds = make_target(l, fmt::format("memory:///first_failure_{}", n++));
      const uint64_t before = ds->version();
      auto out = engine_merge(l, ds, f.source, f.merge, SourceDedupeBehavior::kFail, strategy);
      ASSERT_FALSE(out.has_value());
      if (f.whole) {
        EXPECT_EQ(out.error().to_string(), f.error);
      } else {
        EXPECT_THAT(out.error().to_string(), HasSubstr(f.error));
      }
      EXPECT_EQ(out.error().kind(), f.kind);
      EXPECT_EQ(latest_version(ds), before);
    }
  }
}

// Source rows repeating a key: the ambiguous-merge error and no new version, or only each
// key's first row applied, as SQLite applies the deduplicated source.
TEST(MergeInsertTest, DuplicateSourceKeys) {
  const Layout l = plain_layout();
  std::vector<Row> source = source_rows();
  std::vector<Row> repeated = source;
  repeated.push_back({0, 12, "again0"});    // matched
  repeated.push_back({87, 11, "again87"});  // not matched
  repeated.push_back({87, 10, "third87"});
  repeated.push_back({std::nullopt, 9, "null again"});  // null keys never repeat one another
  std::vector<Row> first_rows = source;
  first_rows.push_back({std::nullopt, 9, "null again"});
  const Case c{WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kKeep};

  // Through the direct join and as a query plan.
  for (const MergeStrategy strategy : {MergeStrategy::kDirect, MergeStrategy::kQueryPlan}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    auto ds = make_target(l, fmt::format("memory:///dups_fail{}", static_cast<int>(strategy)));
    const uint64_t before = ds->version();
    auto failed = engine_merge(l, ds, repeated, c, SourceDedupeBehavior::kFail, strategy);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().to_string(),
                HasSubstr("Ambiguous merge inserts are prohibited: multiple source rows match the "
                          "same target row on (k = 0). Please ensure each target row is matched by "
                          "at most one source row."));
    EXPECT_EQ(latest_version(ds), before);

    auto first = engine_merge(
        l, make_target(l, fmt::format("memory:///dups_first{}", static_cast<int>(strategy))),
        repeated, c, SourceDedupeBehavior::kFirstSeen, strategy);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    const Expected e = sqlite_merge(target_rows(false), first_rows, c, false);
    EXPECT_EQ(engine_rows(l, first->new_dataset), e.rows);
    EXPECT_EQ(first->stats.num_skipped_duplicates, 3u);
    EXPECT_EQ(first->stats.num_updated_rows, e.updated);
    EXPECT_EQ(first->stats.num_inserted_rows, e.inserted);
  }
}

// One rule for repeated source keys, whichever way the merge runs and whatever the table's size
// or indexes: under fail, the ambiguous-merge error and no new version when two rows of a key
// would change the table, and the one that would when only one would; under first-seen, each
// key's first row alone acts. Target rows 2 and 6 hold v = 1 and v = 3; the update condition is
// source.v > target.v.
TEST(MergeInsertTest, RepeatedKeysFollowOneRuleOnEveryPath) {
  using MK = WhenMatched::Kind;
  using SD = SourceDedupeBehavior;
  struct RuleCase {
    std::string name;
    MK matched;
    SD dedupe;
    std::vector<Row> source;
    std::string error;                // what the error says of the rows and their key, or none
    std::vector<std::string> present;  // rows of the merged table
    uint64_t updated, inserted, deleted, skipped;
  };
  const std::vector<RuleCase> cases = {
      {"fail, one of two passes the condition", MK::kUpdateIf, SD::kFail,
       {{2, 0, "low"}, {2, 5, "high"}}, "", {"2|5|high"}, 1, 0, 0, 0},
      {"fail, both pass the condition", MK::kUpdateIf, SD::kFail,
       {{2, 0, "low"}, {6, 9, "a"}, {2, 5, "high"}, {6, 8, "b"}},
       "match the same target row on (k = 6).", {}, 0, 0, 0, 0},
      {"fail, repeated new key", MK::kUpdateAll, SD::kFail,
       {{87, 1, "x"}, {2, 5, "high"}, {87, 2, "y"}}, "insert the same new key on (k = 87).", {}, 0,
       0, 0, 0},
      {"fail, a row deleted twice", MK::kDelete, SD::kFail, {{2, 0, "low"}, {2, 5, "high"}}, "",
       {}, 0, 0, 1, 0},
      {"first-seen, the first fails the condition", MK::kUpdateIf, SD::kFirstSeen,
       {{2, 0, "low"}, {2, 5, "high"}}, "", {"2|1|t2"}, 0, 0, 0, 1},
      {"first-seen, the first passes the condition", MK::kUpdateIf, SD::kFirstSeen,
       {{2, 5, "high"}, {2, 0, "low"}}, "", {"2|5|high"}, 1, 0, 0, 1},
      {"first-seen, update and insert", MK::kUpdateAll, SD::kFirstSeen,
       {{87, 1, "x"}, {2, 0, "low"}, {87, 2, "y"}, {2, 5, "high"}, {std::nullopt, 4, "n"},
        {std::nullopt, 5, "m"}},
       "", {"87|1|x", "2|0|low", "N|4|n", "N|5|m"}, 1, 3, 0, 2},
  };
  struct Path {
    std::string name;
    Layout layout;
    MergeStrategy strategy;
  };
  const std::vector<Path> paths = {
      {"direct join", plain_layout(), MergeStrategy::kDirect},
      {"query plan", plain_layout(), MergeStrategy::kQueryPlan},
      {"key index", Layout{.indexed = true}, MergeStrategy::kChoose},
  };
  int n = 0;
  for (const RuleCase& rc : cases) {
    for (const Path& path : paths) [&] {
      SCOPED_TRACE(rc.name + " through the " + path.name);
      auto ds = make_target(path.layout, fmt::format("memory:///one_rule_{}", n++));
      const uint64_t before = ds->version();
      const Case c{rc.matched, true, WhenNotMatchedBySource::Kind::kKeep};
      auto out = engine_merge(path.layout, ds, rc.source, c, rc.dedupe, path.strategy);
      if (!rc.error.empty()) {
        ASSERT_FALSE(out.has_value());
        EXPECT_THAT(out.error().to_string(),
                    HasSubstr("Ambiguous merge inserts are prohibited: multiple source rows " +
                              rc.error));
        EXPECT_EQ(latest_version(ds), before);
        return;
      }
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      const std::vector<std::string> rows = engine_rows(path.layout, out->new_dataset);
      for (const std::string& row : rc.present) {
        EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row;
      }
      EXPECT_EQ(out->stats.num_updated_rows, rc.updated);
      EXPECT_EQ(out->stats.num_inserted_rows, rc.inserted);
      EXPECT_EQ(out->stats.num_deleted_rows, rc.deleted);
      EXPECT_EQ(out->stats.num_skipped_duplicates, rc.skipped);
      const size_t target_size = engine_rows(path.layout, ds).size();
      EXPECT_EQ(rows.size(), target_size + rc.inserted - rc.deleted);
    }();
  }
}

// A table of uid, a, b (null every fourth row), f (Int32), s and m {x, y}.
std::shared_ptr<Dataset> changing_table(const std::string& uri) {
  std::vector<std::optional<int64_t>> uid, a, b, x;
  std::vector<std::optional<int32_t>> f;
  std::vector<std::string> text;
  for (int64_t r = 0; r < 10; ++r) {
    uid.push_back(r);
    a.push_back(r % 3 * 4);
    b.push_back(r % 4 == 0 ? std::nullopt : std::optional<int64_t>(r * 7));
    f.push_back(static_cast<int32_t>(6 - r % 2));
    x.push_back(100 + r);
    text.push_back("t" + std::to_string(r));
  }
  std::vector<std::optional<std::string_view>> words(text.begin(), text.end());
  const std::vector<arrow::Field> inner{arrow::Field("x", arrow::DataType::int64(), true),
                                        arrow::Field("y", arrow::DataType::utf8(), true)};
  auto m = arrow::StructArray::make(
      inner, {arrow::Int64Array::from(x), arrow::StringArray::from(words)}, 10, std::nullopt);
  EXPECT_TRUE(m.has_value());
  auto schema = arrow::Schema::make({arrow::Field("uid", arrow::DataType::int64(), true),
                                     arrow::Field("a", arrow::DataType::int64(), true),
                                     arrow::Field("b", arrow::DataType::int64(), true),
                                     arrow::Field("f", arrow::DataType::int32(), true),
                                     arrow::Field("s", arrow::DataType::utf8(), true),
                                     arrow::Field("m", arrow::DataType::struct_(inner), true)});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from(uid), arrow::Int64Array::from(a),
               arrow::Int64Array::from(b), arrow::Int32Array::from(f),
               arrow::StringArray::from(words), *m});
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  WriteParams p;
  p.mode = WriteMode::kCreate;
  p.max_rows_per_file = 4;
  auto ds = InsertBuilder(uri).with_params(p).insert_stream(
      query::exec::MemoryStream::make(schema, {*batch}), *Schema::try_from_arrow(*schema));
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  return *ds;
}

// Every row as text, sorted.
std::vector<std::string> rows_as_text(const std::shared_ptr<const Dataset>& ds) {
  auto all = scan::scan_all(ds, {});
  EXPECT_TRUE(all.has_value()) << all.error().to_string();
  std::vector<std::string> out;
  for (int64_t r = 0; all && r < all->num_rows(); ++r) {
    std::string row;
    for (int c = 0; c < all->num_columns(); ++c) {
      auto value = query::ScalarValue::from_array(*all->column(c), r);
      row += (value ? value->to_string() : "?") + "|";
    }
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A merge after a change of the table's columns acts as on a table made with the new columns:
// whichever way it runs, the same rows and counts. Source rows are the table's rows 5 to 8 under
// the keys 3, 3 (a repeat, skipped), 4 and 20 (inserted); whole-row sources delete the target
// rows no source row holds when (uid > f OR (b IS NULL OR uid < a)), a source of the key and one
// column (which cannot delete them) keeps them.
TEST(MergeInsertTest, MergesAfterColumnChanges) {
  using Change = std::function<Result<std::shared_ptr<Dataset>>(std::shared_ptr<Dataset>)>;
  auto alter = [](std::string path, std::optional<std::string> rename,
                  std::optional<arrow::DataType> type) {
    ColumnAlteration a;
    a.path = std::move(path);
    a.rename = std::move(rename);
    a.data_type = std::move(type);
    return [a](std::shared_ptr<Dataset> ds) { return alter_columns(ds, {a}); };
  };
  const std::vector<std::pair<std::string, Change>> changes = {
      {"drop s", [](auto ds) { return drop_columns(ds, {"s"}); }},
      {"drop m.y", [](auto ds) { return drop_columns(ds, {"m.y"}); }},
      {"drop s and m", [](auto ds) { return drop_columns(ds, {"s", "m"}); }},
      {"add null n",
       [](auto ds) {
         return add_null_columns(ds, {arrow::Field("n", arrow::DataType::int64(), true)});
       }},
      {"add a + 1", [](auto ds) { return add_columns(ds, {{"g", "a + 1"}}); }},
      {"rename s", alter("s", "t", std::nullopt)},
      {"rename m.x", alter("m.x", "z", std::nullopt)},
      {"cast f", alter("f", std::nullopt, arrow::DataType::int64())},
  };
  int n = 0;
  for (const auto& [name, change] : changes) {
    // Whole rows both ways; a source of the key and one column rewrites it in place.
    const std::vector<std::pair<MergeStrategy, bool>> ways = {
        {MergeStrategy::kDirect, false}, {MergeStrategy::kQueryPlan, false},
        {MergeStrategy::kDirect, true}};
    for (const auto& [strategy, subset] : ways) {
      SCOPED_TRACE(fmt::format("{} strategy {}{}", name, static_cast<int>(strategy),
                               subset ? ", uid and a" : ""));
      auto changed = change(changing_table(fmt::format("memory:///changed_{}", n)));
      ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
      auto all = scan::scan_all(*changed, {});
      ASSERT_TRUE(all.has_value()) << all.error().to_string();
      // The same rows in a table made with the new columns.
      WriteParams p;
      p.mode = WriteMode::kCreate;
      p.max_rows_per_file = 4;
      const auto made = InsertBuilder(fmt::format("memory:///made_{}", n++))
                            .with_params(p)
                            .insert_stream(query::exec::MemoryStream::make(all->schema(), {*all}),
                                           *Schema::try_from_arrow(*all->schema()));
      ASSERT_TRUE(made.has_value()) << made.error().to_string();
      auto taken = arrow::compute::take_record_batch(
          *all, *arrow::UInt32Array::from_values(std::vector<uint32_t>{5, 6, 7, 8}));
      ASSERT_TRUE(taken.has_value());
      std::vector<arrow::ArrayRef> columns = taken->columns();
      columns[0] = arrow::Int64Array::from(std::vector<std::optional<int64_t>>{3, 3, 4, 20});
      auto source = arrow::RecordBatch::make_unchecked(taken->schema(), columns, 4);
      if (subset) {
        source = arrow::RecordBatch::make_unchecked(
            arrow::Schema::make({source.schema()->field(0), source.schema()->field(1)}),
            {columns[0], columns[1]}, 4);
      }
      std::vector<std::vector<std::string>> rows;
      std::vector<MergeStats> stats;
      for (const std::shared_ptr<Dataset>& ds : {*changed, *made}) {
        auto builder = MergeInsertBuilder::try_new(ds, {"uid"});
        ASSERT_TRUE(builder.has_value());
        auto condition = delete_if_condition(*ds, "(uid > f OR (b IS NULL OR uid < a))");
        ASSERT_TRUE(condition.has_value()) << condition.error().to_string();
        builder->when_matched(WhenMatched::update_all())
            .source_dedupe_behavior(SourceDedupeBehavior::kFirstSeen);
        if (!subset) builder->when_not_matched_by_source(*condition);
        auto job = builder->try_build();
        ASSERT_TRUE(job.has_value());
        job->with_strategy(strategy);
        auto out = job->execute(MergeInsertSource::of(source.schema(), {source}));
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        rows.push_back(rows_as_text(out->new_dataset));
        stats.push_back(out->stats);
      }
      EXPECT_EQ(rows[0], rows[1]);
      // Deleted: 0 and 8 (b null), 7 and 9 (above f), 1, 2 and 5 (below a); 6 stays.
      for (const MergeStats& s : stats) {
        EXPECT_EQ(s.num_updated_rows, 2u);
        EXPECT_EQ(s.num_inserted_rows, 1u);
        EXPECT_EQ(s.num_skipped_duplicates, 1u);
        EXPECT_EQ(s.num_deleted_rows, subset ? 0u : 7u);
      }
      EXPECT_EQ(rows[0].size(), subset ? 11u : 4u);
    }
  }
}

// A merge planned before another writer dropped a column and added one of its name again, and
// indexed it: the merge runs again on that version and ends as if it had started there, its
// conditions and values reading the new column, the index answering for the rewritten rows.
TEST(MergeInsertTest, ARetryAfterAColumnWasAddedAgainEndsAsAMergeStartedAfterIt) {
  const std::vector<std::pair<MergeStrategy, bool>> ways = {{MergeStrategy::kDirect, false},
                                                            {MergeStrategy::kQueryPlan, false},
                                                            {MergeStrategy::kDirect, true}};
  int n = 0;
  for (const bool stable : {false, true}) {
    for (const auto& [strategy, subset] : ways) {
      SCOPED_TRACE(fmt::format("strategy {}{}{}", static_cast<int>(strategy),
                               subset ? ", id and score" : "", stable ? ", stable ids" : ""));
      auto table = [&]() {
        WriteParams p;
        p.mode = WriteMode::kCreate;
        p.max_rows_per_file = 10;
        p.enable_stable_row_ids = stable;
        auto ds = InsertBuilder(fmt::format("memory:///readded_{}", n++))
                      .with_params(p)
                      .insert_stream(testing::stream_of(testing::mixed_schema(),
                                                        {testing::mixed_batch(0, 30)}),
                                     *Schema::try_from_arrow(*testing::mixed_schema()));
        EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
        return *ds;
      };
      auto change = [](std::shared_ptr<Dataset> ds) -> Result<std::shared_ptr<Dataset>> {
        TRY_ASSIGN(auto dropped, drop_columns(ds, {"score"}));
        TRY_ASSIGN(auto added, add_columns(dropped, {{"score", "CAST(id AS DOUBLE) * 10"}}));
        return testing::create_scalar_index(added, "score", "btree", "score_idx");
      };
      auto plan = [&](const std::shared_ptr<Dataset>& ds) -> Result<MergeInsertJob> {
        TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(ds, {"id"}));
        builder.when_matched(WhenMatched::update_if("target.score >= 40"));
        if (!subset) {
          TRY_ASSIGN(auto condition, delete_if_condition(*ds, "score > 250"));
          builder.when_not_matched_by_source(condition);
        }
        TRY_ASSIGN(auto job, builder.try_build());
        job.with_strategy(strategy);
        return job;
      };
      auto source = testing::mixed_batch(2, 5);  // ids 2 to 6
      std::vector<arrow::ArrayRef> columns = source.columns();
      columns[2] =
          arrow::Float64Array::from(std::vector<std::optional<double>>{-1, -1, -1, -1, -1});
      source = arrow::RecordBatch::make_unchecked(source.schema(), columns, 5);
      if (subset) {
        source = arrow::RecordBatch::make_unchecked(
            arrow::Schema::make({source.schema()->field(0), source.schema()->field(2)}),
            {columns[0], columns[2]}, 5);
      }

      auto racing = table();
      auto job = plan(racing);
      ASSERT_TRUE(job.has_value()) << job.error().to_string();
      auto changed = change(racing);
      ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
      auto raced = job->execute(MergeInsertSource::of(source.schema(), {source}));
      ASSERT_TRUE(raced.has_value()) << raced.error().to_string();
      EXPECT_EQ(raced->stats.num_attempts, 2u);

      auto after = change(table());
      ASSERT_TRUE(after.has_value()) << after.error().to_string();
      auto serial_job = plan(*after);
      ASSERT_TRUE(serial_job.has_value()) << serial_job.error().to_string();
      auto serial = serial_job->execute(MergeInsertSource::of(source.schema(), {source}));
      ASSERT_TRUE(serial.has_value()) << serial.error().to_string();

      EXPECT_EQ(rows_as_text(raced->new_dataset), rows_as_text(serial->new_dataset));
      // Rows 4 to 6 (score 40 to 60 in the new column) are updated; 26 to 29 are deleted.
      EXPECT_EQ(raced->stats.num_updated_rows, 3u);
      EXPECT_EQ(raced->stats.num_deleted_rows, subset ? 0u : 4u);
      EXPECT_EQ(testing::ids_where(raced->new_dataset, "score = -1"),
                (std::vector<int64_t>{4, 5, 6}));
      EXPECT_EQ(testing::ids_where(raced->new_dataset, "score = 50"), std::vector<int64_t>{});
      EXPECT_EQ(testing::ids_where(raced->new_dataset, "score = 30"), std::vector<int64_t>{3});
    }
  }
}

Result<MergeInsertOutcome> upsert(const std::shared_ptr<Dataset>& ds, const std::vector<Row>& rows,
                                  std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
  TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(ds, {"k"}));
  builder.when_matched(WhenMatched::update_all()).retry_timeout(timeout);
  TRY_ASSIGN(auto job, builder.try_build());
  const auto batch = batch_of(plain_layout(), rows, true, true);
  return job.execute(MergeInsertSource::of(batch.schema(), {batch}));
}

// Two merges read the same version. Inserting the same new key: the second is retried and
// finds the key, so the table ends with one row for it. Disjoint new keys: both commit at once.
TEST(MergeInsertTest, ConcurrentMerges) {
  auto ds = make_table(plain_layout(), "memory:///race", {{1, 1, "a"}, {2, 2, "b"}}, 32, true);
  auto a = upsert(ds, {{1000, 1, "first"}});
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->stats.num_attempts, 1u);
  auto b = upsert(ds, {{1000, 2, "second"}});
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->stats.num_attempts, 2u);
  EXPECT_EQ(b->stats.num_updated_rows, 1u);
  EXPECT_EQ(b->stats.num_inserted_rows, 0u);
  EXPECT_EQ(engine_rows(plain_layout(), b->new_dataset),
            (std::vector<std::string>{"1000|2|second", "1|1|a", "2|2|b"}));

  auto c = upsert(ds, {{2000, 1, "x"}});
  auto d = upsert(ds, {{3000, 1, "y"}});
  ASSERT_TRUE(c.has_value() && d.has_value());
  EXPECT_EQ(c->stats.num_attempts, 1u);
  EXPECT_EQ(d->stats.num_attempts, 1u);
  auto latest = d->new_dataset->checkout_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(engine_rows(plain_layout(), *latest),
            (std::vector<std::string>{"1000|2|second", "1|1|a", "2000|1|x", "2|2|b", "3000|1|y"}));
}

// A merge that deletes every row its source lacks acts on the version it read. Against a merge
// that committed meanwhile and only inserted rows, it commits at once and leaves them: the
// outcome of running it first. Against one that also replaced a row it deletes, its commit
// conflicts and it runs again on the newer version: the outcome of running it second.
TEST(MergeInsertTest, ConcurrentDeleteBySourceFollowsASerialOrder) {
  std::vector<Row> old_rows;
  for (int64_t k = 0; k < 10; ++k) old_rows.push_back({k, k, "old"});
  std::vector<Row> inserted;
  for (int64_t k = 100; k < 146; ++k) inserted.push_back({k, 1, "new"});
  std::vector<Row> with_update = inserted;
  with_update.push_back({3, 30, "updated"});
  struct RaceCase {
    std::string name;
    std::vector<Row> first;  // the merge that commits first
    uint32_t attempts;       // of the deleting merge
    uint64_t deleted;
    size_t rows_left;
  };
  const std::vector<RaceCase> cases = {
      {"inserts only", inserted, 1, 10, 46},
      {"inserts and an update", with_update, 2, 56, 0},
  };
  int n = 0;
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = make_table(plain_layout(), fmt::format("memory:///race_delete{}", n++), old_rows, 4,
                         true);
    auto builder = MergeInsertBuilder::try_new(ds, {"k"});
    ASSERT_TRUE(builder.has_value());
    builder->when_matched(WhenMatched::update_all())
        .when_not_matched_by_source(WhenNotMatchedBySource::remove());
    auto deleting = builder->try_build();
    ASSERT_TRUE(deleting.has_value());
    auto first = upsert(ds, c.first);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    const auto empty = batch_of(plain_layout(), {}, true, true);
    auto second = deleting->execute(MergeInsertSource::of(empty.schema(), {empty}));
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ(second->stats.num_attempts, c.attempts);
    EXPECT_EQ(second->stats.num_deleted_rows, c.deleted);
    const auto rows = engine_rows(plain_layout(), second->new_dataset);
    EXPECT_EQ(rows.size(), c.rows_left);
    for (const auto& row : rows) EXPECT_THAT(row, ::testing::EndsWith("|new"));
  }
}

// A merge that read a version a delete has since changed runs again on the delete's result:
// the outcome is the serial order delete, then merge.
TEST(MergeInsertTest, RacingDeleteEqualsSerialOrder) {
  const Layout l = plain_layout(true);
  auto ds = make_table(l, "memory:///race_delete", target_rows(false));
  auto deleted = delete_rows(ds, "k < 30");
  ASSERT_TRUE(deleted.has_value());
  const Case c{WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kDelete};
  auto out = engine_merge(l, ds, source_rows(), c);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stats.num_attempts, 2u);
  std::vector<Row> remaining;
  for (const auto& r : target_rows(false)) {
    if (!r.k || *r.k >= 30) remaining.push_back(r);
  }
  const Expected e = sqlite_merge(remaining, source_rows(), c, false);
  EXPECT_EQ(engine_rows(l, out->new_dataset), e.rows);
  EXPECT_EQ(out->stats.num_updated_rows, e.updated);
  EXPECT_EQ(out->stats.num_deleted_rows, e.deleted);
}

// A merge that read a version an update of the same rows has since changed runs again on the
// update's result: the outcome is the serial order update, then merge, whether the merge rewrites
// whole rows or only the source's columns, and whether its condition reads the updated values.
TEST(MergeInsertTest, RacingUpdateEqualsSerialOrder) {
  const std::vector<Case> cases = {
      {WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kDelete},
      {WhenMatched::Kind::kUpdateIf, true, WhenNotMatchedBySource::Kind::kKeep},
      {WhenMatched::Kind::kDoNothing, true, WhenNotMatchedBySource::Kind::kDeleteIf},
      {WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kKeep},
  };
  int n = 0;
  for (const Layout& l :
       {Layout{false, false, true}, Layout{false, false, false}, Layout{false, true, true}}) {
    for (const Case& c : cases) {
      // A partial source cannot delete the rows it does not match.
      if (l.partial && c.by_source != WhenNotMatchedBySource::Kind::kKeep) continue;
      SCOPED_TRACE(l.name() + " " + c.name());
      auto ds = make_table(l, fmt::format("memory:///race_update_{}", n++), target_rows(false));
      auto plan = plan_update(*ds, "k < 30", {{"v", "v + 100"}, {"w", "'u'"}});
      ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
      auto updated = update_rows(ds, std::move(*plan));
      ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
      auto out = engine_merge(l, ds, source_rows(), c);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(out->stats.num_attempts, 2u);
      EXPECT_EQ(out->new_dataset->version(), updated->new_dataset->version() + 1);
      std::vector<Row> after_update = target_rows(false);
      for (auto& r : after_update) {
        if (!r.k || *r.k >= 30) continue;
        if (r.v) *r.v += 100;
        r.w = "u";
      }
      const Expected e = sqlite_merge(after_update, source_rows(), c, l.partial);
      expect_merged_like(l, *out, e);
    }
  }
}

// A merge whose source holds only some columns rewrites them in place. Read on the version a
// delete of other rows of the same fragment has since changed, it commits on top of the delete
// (one attempt) and keeps the rows it rewrote, under stable row ids or not; when the delete took
// a row the merge rewrote, the merge runs again on the delete's result.
TEST(MergeInsertTest, InPlaceMergeOverAConcurrentDeleteKeepsItsRows) {
  struct RaceCase {
    std::string name;
    std::string deleted;  // the filter of the delete that commits first
    uint32_t attempts;
    std::vector<std::string> rows;
  };
  const std::vector<RaceCase> cases = {
      {"other rows", "k >= 3", 1, {"0|0|a", "1|10|b", "2|20|c"}},
      {"a rewritten row", "k = 1", 2, {"0|0|a", "2|20|c", "3|3|d"}},
  };
  int n = 0;
  for (bool stable : {false, true}) {
    const Layout l{false, true, stable};
    for (const RaceCase& c : cases) {
      SCOPED_TRACE(c.name + (stable ? " stable" : ""));
      auto ds = make_table(l, fmt::format("memory:///in_place_race{}", n++),
                           {{0, 0, "a"}, {1, 1, "b"}, {2, 2, "c"}, {3, 3, "d"}});
      ASSERT_TRUE(delete_rows(ds, c.deleted).has_value());
      const Case update{WhenMatched::Kind::kUpdateAll, false, WhenNotMatchedBySource::Kind::kKeep};
      auto out = engine_merge(l, ds, {{1, 10, {}}, {2, 20, {}}}, update);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(out->stats.num_attempts, c.attempts);
      EXPECT_EQ(engine_rows(l, out->new_dataset), c.rows);
    }
  }
}

// A merge that fails on a match, from a source of the keys and some columns: new keys are
// inserted with null in the columns the source lacks; a key the table holds fails the merge,
// naming that key, and leaves no new version.
TEST(MergeInsertTest, FailOnMatchFromSomeColumns) {
  struct FailCase {
    std::string name;
    std::vector<Row> source;
    std::vector<std::string> rows;  // empty: the merge fails
  };
  const std::vector<FailCase> cases = {
      {"new keys", {{5, 50, {}}, {6, 60, {}}}, {"0|0|a", "1|1|b", "5|50|N", "6|60|N"}},
      {"a key the table holds", {{7, 70, {}}, {1, 10, {}}}, {}},
  };
  const Case insert_or_fail{WhenMatched::Kind::kFail, true, WhenNotMatchedBySource::Kind::kKeep};
  int n = 0;
  for (bool stable : {false, true}) {
    const Layout l{false, true, stable};
    for (const FailCase& c : cases) {
      SCOPED_TRACE(c.name + (stable ? " stable" : ""));
      auto ds = make_table(l, fmt::format("memory:///fail_partial{}", n++),
                           {{0, 0, "a"}, {1, 1, "b"}});
      auto out = engine_merge(l, ds, c.source, insert_or_fail);
      if (c.rows.empty()) {
        ASSERT_FALSE(out.has_value());
        EXPECT_THAT(out.error().to_string(),
                    HasSubstr("Merge insert failed: found matching row with key values: k = 1"));
        auto latest = ds->checkout_latest();
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ((*latest)->version(), ds->version());
        continue;
      }
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(out->stats.num_inserted_rows, 2u);
      EXPECT_EQ(engine_rows(l, out->new_dataset), c.rows);
    }
  }
}

// A source with a column the table lacks, or of another type, is refused with the differences
// of its schema from the table's, whatever the order or number of its columns.
TEST(MergeInsertTest, SourcesOutsideTheTablesSchemaNameTheDifferences) {
  using arrow::DataType;
  using arrow::testing::json_array;
  const arrow::Field k("k", DataType::int64(), true);
  struct SchemaCase {
    std::string name;
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayRef> columns;
    std::string text;
  };
  const std::vector<SchemaCase> cases = {
      {"a column the table lacks",
       {arrow::Field("zz", DataType::int64(), true), k},
       {json_array(DataType::int64(), "[1]"), json_array(DataType::int64(), "[0]")},
       "fields did not match, missing=[], unexpected=[zz]"},
      {"a column of another type",
       {k, arrow::Field("v", DataType::utf8(), true)},
       {json_array(DataType::int64(), "[0]"), json_array(DataType::utf8(), R"(["x"])")},
       "`v` should have type int64 but type was string"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout l = plain_layout();
    auto ds = make_table(l, fmt::format("memory:///foreign_source{}", n++), {{0, 0, "a"}});
    ASSERT_TRUE(ds);
    auto builder = MergeInsertBuilder::try_new(ds, {"k"});
    ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
    builder->when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kInsertAll);
    auto job = builder->try_build();
    ASSERT_TRUE(job.has_value()) << job.error().to_string();
    const auto schema = arrow::Schema::make(c.fields);
    auto out = job->execute(
        MergeInsertSource::of(schema, {arrow::RecordBatch::make_unchecked(schema, c.columns, 1)}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), TorvoErrorKind::kSchemaMismatch);
    EXPECT_THAT(out.error().to_string(), HasSubstr(c.text));
    EXPECT_EQ(latest_version(ds), ds->version());
  }
}

// What the direct join commits: inserts alone add fragments and touch no existing one; a merge
// that deletes every row of a fragment removes it rather than listing it as updated; the fields
// that keep index coverage are top-level ones.
TEST(MergeInsertTest, DirectMergesCommitTheFragmentsTheyChanged) {
  struct ShapeCase {
    std::string name;
    Case behaviour;
    std::vector<Row> source;
    std::vector<uint64_t> removed;
    size_t updated;
    bool adds;
  };
  const std::vector<ShapeCase> cases = {
      {"inserts only",
       Case{WhenMatched::Kind::kDoNothing, true, WhenNotMatchedBySource::Kind::kKeep},
       {{100, 1, "x"}, {101, 2, "y"}},
       {},
       0,
       true},
      {"every row of the first fragment deleted",
       Case{WhenMatched::Kind::kDelete, false, WhenNotMatchedBySource::Kind::kKeep},
       {{0, 0, "a"}, {1, 1, "b"}},
       {0},
       0,
       false},
      {"one row of each fragment updated",
       Case{WhenMatched::Kind::kUpdateAll, false, WhenNotMatchedBySource::Kind::kKeep},
       {{1, 10, "b"}, {2, 20, "c"}},
       {},
       2,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout l = plain_layout();
    auto ds = make_table(l, fmt::format("memory:///direct_shape{}", n++),
                         {{0, 0, "a"}, {1, 1, "b"}, {2, 2, "c"}, {3, 3, "d"}}, 2);
    ASSERT_TRUE(ds);
    auto out = engine_merge(l, ds, c.source, c.behaviour, SourceDedupeBehavior::kFail,
                            MergeStrategy::kDirect);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    auto stored = out->new_dataset->read_transaction();
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    auto txn = table::Transaction::from_pb(**stored);
    ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
    const auto* update = txn->as<table::op::Update>();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->removed_fragment_ids, c.removed);
    EXPECT_EQ(update->updated_fragments.size(), c.updated);
    for (const auto& f : update->updated_fragments) {
      EXPECT_EQ(std::ranges::count(c.removed, f.id), 0) << f.id;
    }
    EXPECT_EQ(!update->new_fragments.empty(), c.adds);
    const auto& schema = ds->manifest().schema;
    for (uint32_t id : update->fields_for_preserving_frag_bitmap) {
      EXPECT_TRUE(std::ranges::any_of(schema.fields, [&](const Field& f) {
        return f.id == static_cast<int32_t>(id);
      })) << id;
    }
  }
}

// A new table holding `initial`, and a builder of update-all merges into it on `k`.
struct KeyedUpdate {
  std::shared_ptr<Dataset> dataset;
  std::optional<MergeInsertBuilder> builder;
};
KeyedUpdate keyed_update(const std::string& uri, const arrow::RecordBatch& initial) {
  WriteParams p;
  p.mode = WriteMode::kCreate;
  auto ds = InsertBuilder(uri).with_params(p).insert_stream(
      query::exec::MemoryStream::make(initial.schema(), {initial}),
      *Schema::try_from_arrow(*initial.schema()));
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  if (!ds) return {};
  auto builder = MergeInsertBuilder::try_new(*ds, {"k"});
  EXPECT_TRUE(builder.has_value());
  if (!builder) return {*ds, std::nullopt};
  builder->when_matched(WhenMatched::update_all());
  return {*ds, std::move(*builder)};
}

// `job` run over `source`, which must update one row and insert one, and the table read after.
struct MergedRows {
  std::shared_ptr<Dataset> dataset;
  arrow::RecordBatch rows;
};
std::optional<MergedRows> update_one_insert_one(const MergeInsertJob& job,
                                                const arrow::RecordBatch& source) {
  auto out = job.execute(MergeInsertSource::of(source.schema(), {source}));
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  if (!out) return std::nullopt;
  EXPECT_EQ(out->stats.num_updated_rows, 1u);
  EXPECT_EQ(out->stats.num_inserted_rows, 1u);
  auto read = scan::scan_all(out->new_dataset, {});
  EXPECT_TRUE(read.has_value()) << read.error().to_string();
  if (!read) return std::nullopt;
  return MergedRows{out->new_dataset, std::move(*read)};
}

// A source whose nested columns differ from the table's only in the nullability or metadata
// of their children is merged as the table's own columns: whole rows through either strategy,
// and some columns rewritten in place. Nulls the table's columns cannot hold still fail.
TEST(MergeInsertTest, NestedNullabilityAndMetadataOfTheSourceAreIgnored) {
  using arrow::DataType;
  using arrow::Field;
  auto nested = [](bool nullable, arrow::Metadata metadata) {
    return DataType::struct_({Field("x", DataType::int64(), nullable, std::move(metadata))});
  };
  const auto table_type = nested(true, {});
  auto rows = [](const DataType& s, bool with_v, std::string_view keys, std::string_view xs) {
    std::vector<Field> fields{Field("k", DataType::int64(), true)};
    std::vector<arrow::ArrayRef> columns{arrow::testing::json_array(DataType::int64(), keys)};
    if (with_v) {
      fields.emplace_back("v", DataType::int64(), true);
      columns.push_back(arrow::testing::json_array(DataType::int64(), keys));
    }
    fields.emplace_back("s", s, true);
    columns.push_back(arrow::testing::json_array(s, xs));
    return *arrow::RecordBatch::make(arrow::Schema::make(fields), std::move(columns));
  };
  struct SourceCase {
    std::string name;
    DataType type;
    bool with_v;
    MergeStrategy strategy;
  };
  const std::vector<SourceCase> cases = {
      {"stricter child, query plan", nested(false, {}), true, MergeStrategy::kQueryPlan},
      {"stricter child, direct join", nested(false, {}), true, MergeStrategy::kDirect},
      {"child metadata, direct join", nested(true, {{"unit", "s"}}), true, MergeStrategy::kDirect},
      {"stricter child, some columns", nested(false, {}), false, MergeStrategy::kChoose},
  };
  int n = 0;
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto initial = rows(table_type, true, "[1, 2]", R"([{"x": 10}, {"x": 20}])");
    auto made = keyed_update(fmt::format("memory:///nested_nullability{}", n++), initial);
    ASSERT_TRUE(made.builder.has_value());
    auto job = made.builder->try_build();
    ASSERT_TRUE(job.has_value());
    job->with_strategy(c.strategy);
    const auto source = rows(c.type, c.with_v, "[2, 3]", R"([{"x": 21}, {"x": 31}])");
    auto merged = update_one_insert_one(*job, source);
    ASSERT_TRUE(merged.has_value());
    const arrow::RecordBatch* read = &merged->rows;
    const auto& s = read->column_by_name("s")->as<arrow::StructArray>();
    const auto& k = read->column_by_name("k")->as<arrow::Int64Array>();
    std::map<int64_t, int64_t> x_by_k;
    for (int64_t i = 0; i < read->num_rows(); ++i) {
      x_by_k[k.value(i)] = s.fields()[0]->as<arrow::Int64Array>().value(i);
    }
    EXPECT_EQ(x_by_k, (std::map<int64_t, int64_t>{{1, 10}, {2, 21}, {3, 31}}));
    EXPECT_EQ(read->column_by_name("s")->type(), table_type);
  }
  // Into a table whose nested field holds no nulls, a source whose field may hold them merges
  // while it holds none; a null there fails the write and leaves no new version.
  const auto strict = rows(nested(false, {}), true, "[1]", R"([{"x": 10}])");
  auto ds = InsertBuilder("memory:///nested_nullability_strict")
                .insert_stream(query::exec::MemoryStream::make(strict.schema(), {strict}),
                               *Schema::try_from_arrow(*strict.schema()));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  auto builder = MergeInsertBuilder::try_new(*ds, {"k"});
  ASSERT_TRUE(builder.has_value());
  builder->when_matched(WhenMatched::update_all());
  const auto loose = rows(table_type, true, "[1]", R"([{"x": 11}])");
  auto merged = builder->try_build()->execute(MergeInsertSource::of(loose.schema(), {loose}));
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  EXPECT_EQ(merged->stats.num_updated_rows, 1u);
  const auto with_null = rows(table_type, true, "[1]", R"([{"x": null}])");
  auto refused =
      builder->try_build()->execute(MergeInsertSource::of(with_null.schema(), {with_null}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("marked non-null"));
  auto latest = (*ds)->checkout_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)->version(), merged->new_dataset->version());
}

// The strategy is chosen by the columns' names and types alone: a source whose list items or
// struct children differ from the table's only in nullability or metadata runs as a query, as
// one with the table's own types does, and its rows read back exactly, under the table's types.
// A null where the table's nested field holds none is refused through the query as well.
TEST(MergeInsertTest, NestedNullabilityAndMetadataLeaveTheStrategyToTheColumns) {
  using arrow::DataType;
  using arrow::Field;
  auto list_of = [](bool nullable, arrow::Metadata metadata = {}) {
    return DataType::list(Field("item", DataType::float64(), nullable, std::move(metadata)));
  };
  auto struct_of = [](bool nullable) {
    return DataType::struct_({Field("x", DataType::int64(), nullable)});
  };
  auto rows = [](const DataType& l, const DataType& s, std::string_view keys, std::string_view ls,
                 std::string_view ss) {
    auto schema = arrow::Schema::make({Field("k", DataType::int64(), true), Field("l", l, true),
                                       Field("s", s, true)});
    return *arrow::RecordBatch::make(
        schema, {arrow::testing::json_array(DataType::int64(), keys), arrow::testing::json_array(l, ls),
                 arrow::testing::json_array(s, ss)});
  };
  struct Case {
    std::string name;
    DataType table_list, table_struct, source_list, source_struct;
    bool planned;
  };
  const std::vector<Case> cases = {
      {"the table's types", list_of(true), struct_of(true), list_of(true), struct_of(true), true},
      {"stricter list item", list_of(true), struct_of(true), list_of(false), struct_of(true), true},
      {"looser list item", list_of(false), struct_of(false), list_of(true), struct_of(true), true},
      {"item metadata", list_of(true), struct_of(true), list_of(true, {{"unit", "mz"}}),
       struct_of(true), true},
      {"another item type", list_of(true), struct_of(true),
       DataType::list(Field("item", DataType::float32(), true)), struct_of(true), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto initial = rows(c.table_list, c.table_struct, "[1, 2]", "[[1.5], [2.5, 2.25]]",
                              R"([{"x": 10}, {"x": 20}])");
    auto made = keyed_update(fmt::format("memory:///nested_choice{}", n++), initial);
    ASSERT_TRUE(made.builder.has_value());
    auto job = made.builder->try_build();
    ASSERT_TRUE(job.has_value());
    const auto source = rows(c.source_list, c.source_struct, "[2, 3]", "[[0.125], [3.5, 0.1]]",
                             R"([{"x": 21}, {"x": 31}])");
    auto planned =
        can_use_merge_plan(*made.dataset, job->params(), *source.schema(), std::nullopt);
    ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
    EXPECT_EQ(*planned, c.planned);
    if (!c.planned) continue;
    job->with_strategy(MergeStrategy::kChoose);
    auto merged = update_one_insert_one(*job, source);
    ASSERT_TRUE(merged.has_value());
    const arrow::RecordBatch* read = &merged->rows;
    EXPECT_EQ(read->column_by_name("l")->type(), c.table_list);
    EXPECT_EQ(read->column_by_name("s")->type(), c.table_struct);
    std::map<int64_t, std::string> by_key;
    const auto& k = read->column_by_name("k")->as<arrow::Int64Array>();
    for (int64_t i = 0; i < read->num_rows(); ++i) {
      by_key[k.value(i)] = read->column_by_name("l")->slice(i, 1)->to_string() + " " +
                           read->column_by_name("s")->slice(i, 1)->to_string();
    }
    const auto want = rows(c.table_list, c.table_struct, "[1, 2, 3]",
                           "[[1.5], [0.125], [3.5, 0.1]]", R"([{"x": 10}, {"x": 21}, {"x": 31}])");
    for (int64_t i = 0; i < want.num_rows(); ++i) {
      const int64_t key = want.column(0)->as<arrow::Int64Array>().value(i);
      EXPECT_EQ(by_key[key], want.column(1)->slice(i, 1)->to_string() + " " +
                                 want.column(2)->slice(i, 1)->to_string())
          << key;
    }
    if (c.table_list == list_of(false)) {
      // Into items that hold no nulls, a null item fails the write and leaves no new version.
      const auto with_null = rows(c.source_list, c.source_struct, "[1]", "[[null]]",
                                  R"([{"x": 11}])");
      auto again = made.builder->try_build();
      ASSERT_TRUE(again.has_value());
      auto refused = again->execute(MergeInsertSource::of(with_null.schema(), {with_null}));
      ASSERT_FALSE(refused.has_value());
      EXPECT_THAT(refused.error().to_string(), HasSubstr("marked non-null"));
      auto latest = made.dataset->checkout_latest();
      ASSERT_TRUE(latest.has_value());
      EXPECT_EQ((*latest)->version(), merged->dataset->version());
    }
  }
}

// Rows of k (int64) and l (a list of texts, null for none); with `v`, a null v column between.
arrow::RecordBatch list_rows(
    const std::vector<std::pair<int64_t, std::optional<std::string>>>& rows, bool with_v) {
  arrow::Int64Builder k;
  arrow::ListBuilder l(std::make_unique<arrow::StringBuilder>());
  for (const auto& [key, item] : rows) {
    k.append(key);
    if (!item) {
      l.append_null();
      continue;
    }
    l.values_as<arrow::StringBuilder>().append(*item);
    l.append(true);
  }
  std::vector<arrow::Field> fields{arrow::Field("k", arrow::DataType::int64(), true)};
  std::vector<arrow::ArrayRef> columns{*k.finish()};
  if (with_v) {
    fields.emplace_back("v", arrow::DataType::int64(), true);
    arrow::Int64Builder v;
    for (size_t i = 0; i < rows.size(); ++i) v.append_null();
    columns.push_back(*v.finish());
  }
  fields.emplace_back("l", arrow::DataType::list(arrow::DataType::utf8()), true);
  columns.push_back(*l.finish());
  auto batch = arrow::RecordBatch::make(arrow::Schema::make(fields), std::move(columns));
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  return *batch;
}

// A merge of some columns rewrites a list column in place. A merge that read the version
// before it and inserts whole rows commits after it: the rows it inserted keep their lists, so
// the rewrite gave the list's items no new field id under the other writer's files.
TEST(MergeInsertTest, InPlaceListRewriteKeepsFieldIdsForAConcurrentInsert) {
  const auto table = list_rows({{1, "a"}, {2, "b"}}, true);
  WriteParams create;
  create.mode = WriteMode::kCreate;
  auto ds = InsertBuilder("memory:///in_place_list")
                .with_params(create)
                .insert_stream(query::exec::MemoryStream::make(table.schema(), {table}),
                               *Schema::try_from_arrow(*table.schema()));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  auto merge = [&](const arrow::RecordBatch& source) -> Result<MergeInsertOutcome> {
    TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(*ds, {"k"}));
    builder.when_matched(WhenMatched::update_all());
    TRY_ASSIGN(auto job, builder.try_build());
    return job.execute(MergeInsertSource::of(source.schema(), {source}));
  };
  auto rewrite = merge(list_rows({{1, "x"}}, false));
  ASSERT_TRUE(rewrite.has_value()) << rewrite.error().to_string();
  auto insert = merge(list_rows({{3, "c"}}, true));
  ASSERT_TRUE(insert.has_value()) << insert.error().to_string();
  EXPECT_EQ(insert->stats.num_attempts, 1u);
  auto all = scan::scan_all(insert->new_dataset, {});
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  std::map<int64_t, std::string> lists;
  const auto& keys = all->column_by_name("k")->as<arrow::Int64Array>();
  const auto& items = all->column_by_name("l")->as<arrow::ListArray>();
  for (int64_t i = 0; i < all->num_rows(); ++i) {
    std::string text = "null";
    if (!items.is_null(i)) {
      auto slot = items.value(i);
      text = slot->length() == 1 ? std::string(slot->as<arrow::StringArray>().value(0)) : "?";
    }
    lists[keys.value(i)] = text;
  }
  EXPECT_EQ(lists, (std::map<int64_t, std::string>{{1, "x"}, {2, "b"}, {3, "c"}}));
}

// Every store call of a merge may fail before it reaches the store: a failed call leaves the
// table as it was (no new version, no rows half changed) and the same merge succeeds when run
// again; a merge that succeeded despite a failure (a cleanup after the commit) left the merged
// table.
TEST(MergeInsertTest, AFailedStoreCallCommitsNothingAndARerunSucceeds) {
  struct FaultCase {
    Layout layout;
    Case merge;
  };
  const std::vector<FaultCase> cases = {
      {Layout{false, false, true},
       {WhenMatched::Kind::kUpdateAll, true, WhenNotMatchedBySource::Kind::kDelete}},
      {Layout{false, true, false},
       {WhenMatched::Kind::kUpdateIf, true, WhenNotMatchedBySource::Kind::kKeep}},
  };
  struct State {
    uint64_t version = 0;
    std::vector<std::string> rows;
    bool operator==(const State&) const = default;
  };
  for (const auto& [l, c] : cases) {
    SCOPED_TRACE(l.name() + " " + c.name());
    const Expected e = sqlite_merge(target_rows(false), source_rows(), c, l.partial);
    const auto target = batch_of(l, target_rows(false), false);
    // A call may fail before the store does its work, or after it (the answer is lost): the
    // merge reports success exactly when its version is there, whole.
    for (const bool after : {false, true})
      for (int fail_at = 1;; ++fail_at) {
        SCOPED_TRACE(
            fmt::format("call {} fails {} the store's work", fail_at, after ? "after" : "before"));
        auto store = io::ObjectStore::memory();
        auto faulty = std::make_shared<testing::FaultyStore>(store->inner);
        store->inner = faulty;
        testing::TestTable t;
        t.store = store;
        t.base = *io::ObjectPath::parse("t");
        t.uri = "memory:///t";
        t.stable_row_ids = l.stable;
        ASSERT_TRUE(t.append({target.slice(0, 20)}, 16).has_value());
        ASSERT_TRUE(t.append({target.slice(20, target.num_rows() - 20)}, 16).has_value());
        auto before_ds = t.open();
        ASSERT_TRUE(before_ds.has_value()) << before_ds.error().to_string();
        const State before{(*before_ds)->version(), engine_rows(l, *before_ds)};

        faulty->arm(fail_at, after);
        auto result = engine_merge(l, *before_ds, source_rows(), c);
        const bool tripped = faulty->tripped();
        faulty->fail_at = 0;

        OpenOptions fresh;
        fresh.session = Session::make_default();
        auto now = t.open(fresh);
        ASSERT_TRUE(now.has_value()) << now.error().to_string();
        const State merged{before.version + 1, e.rows};
        if (result) {
          EXPECT_EQ((State{(*now)->version(), engine_rows(l, *now)}), merged);
          EXPECT_EQ(result->stats.num_inserted_rows, e.inserted);
          EXPECT_EQ(result->stats.num_updated_rows, e.updated);
        } else {
          EXPECT_EQ((State{(*now)->version(), engine_rows(l, *now)}), before)
              << result.error().to_string();
          auto rerun = engine_merge(l, *now, source_rows(), c);
          ASSERT_TRUE(rerun.has_value()) << rerun.error().to_string();
          auto reopened = t.open(fresh);
          ASSERT_TRUE(reopened.has_value());
          EXPECT_EQ((State{(*reopened)->version(), engine_rows(l, *reopened)}), merged);
        }
        if (!tripped) break;  // every call of the merge has had its turn
      }
  }
}

// Errors leave the table at its version.
TEST(MergeInsertTest, ErrorsCommitNothing) {
  const Layout l = plain_layout();
  auto ds = make_target(l, "memory:///errors");
  const uint64_t before = ds->version();
  struct ErrorCase {
    std::string name;
    std::function<Result<MergeInsertOutcome>()> run;
    std::string message;
  };
  const std::vector<ErrorCase> cases = {
      {"bad condition",
       [&]() -> Result<MergeInsertOutcome> {
         TRY_ASSIGN(auto b, MergeInsertBuilder::try_new(ds, {"k"}));
         b.when_matched(WhenMatched::update_if("source.nope > target.v"));
         TRY_ASSIGN(auto job, b.try_build());
         const auto batch = batch_of(l, source_rows(), true);
         return job.execute(MergeInsertSource::of(batch.schema(), {batch}));
       },
       "nope"},
      {"condition not boolean",
       [&]() -> Result<MergeInsertOutcome> {
         TRY_ASSIGN(auto b, MergeInsertBuilder::try_new(ds, {"k"}));
         b.when_matched(WhenMatched::update_if("source.v + target.v"));
         TRY_ASSIGN(auto job, b.try_build());
         const auto batch = batch_of(l, source_rows(), true);
         return job.execute(MergeInsertSource::of(batch.schema(), {batch}));
       },
       "Merge insert conditions must be expressions that return a boolean value, received a "
       "'when matched update if' expression ("},
      {"missing key",
       [&]() -> Result<MergeInsertOutcome> {
         TRY_ASSIGN(auto b, MergeInsertBuilder::try_new(ds, {"k"}));
         TRY_ASSIGN(auto job, b.try_build());
         const auto batch = batch_of(l, source_rows(), true).project({1, 2});
         return job.execute(MergeInsertSource::of(batch->schema(), {*batch}));
       },
       "Merge insert key column 'k' is missing from the source data"},
      {"fail on match",
       [&]() {
         return engine_merge(l, ds, source_rows(),
                             {WhenMatched::Kind::kFail, true, WhenNotMatchedBySource::Kind::kKeep});
       },
       "Merge insert failed: found matching row with key values: k = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.run();
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().to_string(), HasSubstr(c.message));
    EXPECT_EQ(latest_version(ds), before);
  }
}

// A merge whose retry would start past its time limit fails without committing.
TEST(MergeInsertTest, TimeOutBeforeTheRetryCommits) {
  auto ds = make_table(plain_layout(), "memory:///timeout", {{1, 1, "a"}}, 32, true);
  ASSERT_TRUE(upsert(ds, {{5, 1, "first"}}).has_value());
  const uint64_t before = latest_version(ds);
  auto late = upsert(ds, {{5, 2, "second"}}, std::chrono::nanoseconds(0));
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late.error().to_string(), HasSubstr("retry_timeout"));
  EXPECT_EQ(latest_version(ds), before);
}

// A merge that has to run again reads its source again, from memory or from its spill file;
// both give the same table, and the spill file is gone once the merge returns.
TEST(MergeInsertTest, SpilledAndInMemoryReplaysAgree) {
  std::vector<std::string> results[2];
  for (int spilled = 0; spilled < 2; ++spilled) {
    SCOPED_TRACE(spilled);
    auto ds = make_table(plain_layout(), fmt::format("memory:///replay{}", spilled),
                         {{1, 1, "a"}, {2, 2, "b"}}, 32, true);
    ASSERT_TRUE(upsert(ds, {{1000, 1, "first"}}).has_value());
    const auto schema = table_schema(plain_layout(), true);
    std::vector<arrow::RecordBatch> batches{
        batch_of(plain_layout(), {{1000, 5, "again"}, {2, 6, "b2"}}, true, true),
        batch_of(plain_layout(), {{3000, 7, "c"}}, true, true)};
    Result<MergeInsertSource> source =
        spilled
            ? MergeInsertSource::spill_stream(query::exec::MemoryStream::make(schema, batches), 1)
            : MergeInsertSource::of(schema, batches);
    ASSERT_TRUE(source.has_value()) << source.error().to_string();
    std::string path;
    if (spilled) {
      path = source->spill->path();
      ASSERT_FALSE(path.empty());
      EXPECT_TRUE(std::filesystem::exists(path));
    }
    auto builder = MergeInsertBuilder::try_new(ds, {"k"});
    ASSERT_TRUE(builder.has_value());
    builder->when_matched(WhenMatched::update_all());
    auto job = builder->try_build();
    ASSERT_TRUE(job.has_value());
    auto out = job->execute(std::move(*source));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->stats.num_attempts, 2u);
    EXPECT_EQ(out->stats.num_updated_rows, 2u);
    EXPECT_EQ(out->stats.num_inserted_rows, 1u);
    results[spilled] = engine_rows(plain_layout(), out->new_dataset);
    if (spilled) {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], (std::vector<std::string>{"1000|5|again", "1|1|a", "2|6|b2", "3000|7|c"}));
}

// A streamed source is held so that a retry reads it again: in memory when retries are off or
// it announces one batch, spilled otherwise. Only the spill needs a temporary folder; when none
// can be made the merge fails before reading a row, with "Failed to create temp dir: ".
TEST(MergeInsertTest, StreamedSourcesNeedATemporaryFolderOnlyToSpill) {
  struct SourceCase {
    std::string name;
    uint32_t retries;
    size_t batches;
    bool tmp_usable;
    bool fails;
  };
  const std::vector<SourceCase> cases = {
      {"retries on, spilled", 3, 2, true, false},
      {"retries on, no temporary folder", 3, 2, false, true},
      {"retries off, no temporary folder", 0, 2, false, false},
      {"one batch, no temporary folder", 3, 1, false, false},
  };
  const char* saved = std::getenv("TMPDIR");
  const std::string tmpdir = saved ? saved : "";
  int n = 0;
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = make_table(plain_layout(), fmt::format("memory:///tmp_folder{}", n++),
                         {{1, 1, "a"}, {2, 2, "b"}}, 32, true);
    const uint64_t before = ds->version();
    std::vector<arrow::RecordBatch> batches{
        batch_of(plain_layout(), {{1, 5, "a2"}, {7, 6, "g"}}, true, true),
        batch_of(plain_layout(), {{8, 7, "h"}}, true, true)};
    batches.resize(c.batches);
    auto builder = MergeInsertBuilder::try_new(ds, {"k"});
    ASSERT_TRUE(builder.has_value());
    builder->when_matched(WhenMatched::update_all()).conflict_retries(c.retries);
    auto job = builder->try_build();
    ASSERT_TRUE(job.has_value());
    if (!c.tmp_usable) setenv("TMPDIR", "/nonexistent/kevrilon-tmp", 1);
    auto out = job->execute_stream(
        query::exec::MemoryStream::make(table_schema(plain_layout(), true), batches));
    if (saved) {
      setenv("TMPDIR", tmpdir.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    if (c.fails) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), TorvoError::Kind::kInvalidInput);
      EXPECT_THAT(out.error().to_string(), HasSubstr("Failed to create temp dir: "));
      EXPECT_EQ(latest_version(ds), before);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->stats.num_updated_rows, 1u);
    EXPECT_EQ(out->stats.num_inserted_rows, c.batches);
  }
}

// A source that fails, at its first batch or later, ends the merge with its own error, whether
// it is streamed into the one attempt or read whole first; nothing is committed.
TEST(MergeInsertTest, ASourceErrorEndsTheMergeAndCommitsNothing) {
  int n = 0;
  for (const uint32_t retries : {0u, 3u}) {
    for (const bool after_a_batch : {false, true}) {
      SCOPED_TRACE(fmt::format("retries {}, after a batch {}", retries, after_a_batch));
      auto ds = make_table(plain_layout(), fmt::format("memory:///source_error{}", n++),
                           {{1, 1, "a"}, {2, 2, "b"}}, 32, true);
      const uint64_t before = ds->version();
      std::vector<query::Result<arrow::RecordBatch>> items;
      if (after_a_batch) items.push_back(batch_of(plain_layout(), {{1, 5, "a2"}}, true, true));
      items.push_back(query::fail(query::QueryError::execution("source broke")));
      auto builder = MergeInsertBuilder::try_new(ds, {"k"});
      ASSERT_TRUE(builder.has_value());
      builder->when_matched(WhenMatched::update_all()).conflict_retries(retries);
      auto job = builder->try_build();
      ASSERT_TRUE(job.has_value());
      auto out = job->execute_stream(std::make_unique<query::exec::MemoryStream>(
          table_schema(plain_layout(), true), std::move(items)));
      ASSERT_FALSE(out.has_value());
      EXPECT_THAT(out.error().to_string(), HasSubstr("source broke"));
      EXPECT_EQ(latest_version(ds), before);
    }
  }
}

// Without conflict retries the source is read once, by the attempt itself: a merge the query
// plan serves asks for each source batch only once the ones before it are let go; the direct
// join reads them all, and both give the same table.
TEST(MergeInsertTest, WithoutRetriesTheSourceStreamsIntoItsOneAttempt) {
  constexpr int kBatches = 8;
  std::vector<std::vector<std::string>> results;
  int n = 0;
  for (MergeStrategy strategy : {MergeStrategy::kChoose, MergeStrategy::kDirect}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    auto ds = make_table(plain_layout(), fmt::format("memory:///streamed{}", n++),
                         {{1, 1, "a"}, {2, 2, "b"}}, 32, true);
    std::vector<std::weak_ptr<const arrow::Array>> handed;
    size_t most_held = 0;
    auto source = std::make_unique<query::exec::FunctionStream>(
        table_schema(plain_layout(), true),
        [&]() -> query::Result<std::optional<arrow::RecordBatch>> {
          const size_t held = std::count_if(handed.begin(), handed.end(),
                                            [](const auto& a) { return !a.expired(); });
          most_held = std::max(most_held, held);
          if (handed.size() == kBatches) return std::optional<arrow::RecordBatch>();
          const auto i = static_cast<int64_t>(handed.size());
          // The first batch updates key 1; the others insert new keys.
          const Row row = i == 0 ? Row{1, 10, "a2"} : Row{100 + i, i, "new"};
          auto batch = batch_of(plain_layout(), {row}, true, true);
          handed.push_back(batch.column(0));
          return std::optional<arrow::RecordBatch>(std::move(batch));
        });
    auto builder = MergeInsertBuilder::try_new(ds, {"k"});
    ASSERT_TRUE(builder.has_value());
    builder->when_matched(WhenMatched::update_all()).conflict_retries(0);
    auto job = builder->try_build();
    ASSERT_TRUE(job.has_value());
    job->with_strategy(strategy);
    auto out = job->execute_stream(std::move(source));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(handed.size(), static_cast<size_t>(kBatches));
    if (strategy == MergeStrategy::kChoose) {
      EXPECT_LE(most_held, 1u);
    }
    EXPECT_EQ(out->stats.num_attempts, 1u);
    EXPECT_EQ(out->stats.num_updated_rows, 1u);
    EXPECT_EQ(out->stats.num_inserted_rows, static_cast<uint64_t>(kBatches - 1));
    results.push_back(engine_rows(plain_layout(), out->new_dataset));
  }
  EXPECT_EQ(results[0], results[1]);
}

// Rewriting some columns in place keeps rows and their ids where they are; the rows it changed
// carry the merge's version as their last update, the others keep theirs.
TEST(MergeInsertTest, ColumnUpdateKeepsRowsAndMarksTheirVersion) {
  const Layout l{false, true, true};
  std::vector<Row> target;
  for (int64_t k = 0; k < 10; ++k) target.push_back({k, k, "t" + std::to_string(k)});
  auto ds = make_table(l, "memory:///in_place", target);
  auto rows_of = [](const std::shared_ptr<const Dataset>& d) {
    scan::ScanRequest r;
    r.columns = {"k", "v", "w", "_rowid", "_rowaddr", "_row_last_updated_at_version"};
    auto out = scan::scan_all(d, r);
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    std::map<int64_t, std::vector<std::string>> m;
    for (int64_t i = 0; i < out->num_rows(); ++i) {
      std::vector<std::string> row;
      for (int c = 1; c < out->num_columns(); ++c) {
        auto s = query::ScalarValue::from_array(*out->column(c), i);
        row.push_back(s ? s->to_string() : "?");
      }
      m[out->column(0)->as<arrow::Int64Array>().value(i)] = row;
    }
    return m;
  };
  const auto before = rows_of(ds);
  auto builder = MergeInsertBuilder::try_new(ds, {"k"});
  ASSERT_TRUE(builder.has_value());
  builder->when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kDoNothing);
  auto job = builder->try_build();
  ASSERT_TRUE(job.has_value());
  const auto batch = batch_of(l, {{2, 200, std::nullopt}, {5, 500, std::nullopt}}, true);
  auto out = job->execute(MergeInsertSource::of(batch.schema(), {batch}));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stats.num_updated_rows, 2u);
  const auto after = rows_of(out->new_dataset);
  ASSERT_EQ(after.size(), 10u);
  const std::string new_version = std::to_string(out->new_dataset->version());
  for (const auto& [k, row] : after) {
    const auto& old = before.at(k);
    EXPECT_EQ(row[1], old[1]) << k;  // w
    EXPECT_EQ(row[2], old[2]) << k;  // _rowid
    EXPECT_EQ(row[3], old[3]) << k;  // _rowaddr
    if (k == 2 || k == 5) {
      EXPECT_EQ(row[0], std::to_string(k * 100)) << k;
      EXPECT_EQ(row[4], new_version) << k;
    } else {
      EXPECT_EQ(row[0], old[0]) << k;
      EXPECT_EQ(row[4], old[4]) << k;
    }
  }
}

// A merge whose source holds some of the columns matches keys by equality, and float keys
// compare equal across -0 and +0 and across NaN payloads. The key then takes the source's bits,
// as a merge of whole rows writes them, and so it is rewritten with the source's other columns;
// a key whose equal values are the same bits is left where it is, and its index keeps serving
// the fragment.
TEST(MergeInsertTest, EqualKeysOfOtherBitsAreWrittenAsTheSourceHoldsThem) {
  using arrow::DataType;
  struct Case {
    std::string name;
    DataType type;
    uint64_t stored;  // the key's bits in the table
    uint64_t given;   // the equal key's bits in the source
    bool rewritten;   // the key is among the rewritten columns
  };
  const std::vector<Case> cases = {
      {"float64 +0 and -0", DataType::float64(), std::bit_cast<uint64_t>(0.0),
       std::bit_cast<uint64_t>(-0.0), true},
      {"float64 NaN payloads", DataType::float64(), 0x7ff8000000000001ULL, 0x7ff8000000000002ULL,
       true},
      {"float32 +0 and -0", DataType::float32(), std::bit_cast<uint32_t>(0.0f),
       std::bit_cast<uint32_t>(-0.0f), true},
      {"float16 +0 and -0", DataType::float16(), 0x0000, 0x8000, true},
      {"int64", DataType::int64(), 7, 7, false},
  };
  auto keys_of = [](const DataType& type, const std::vector<uint64_t>& bits) -> arrow::ArrayRef {
    std::vector<double> f64;
    std::vector<float> f32;
    std::vector<arrow::Float16> f16;
    std::vector<int64_t> i64;
    for (uint64_t b : bits) {
      f64.push_back(std::bit_cast<double>(b));
      f32.push_back(std::bit_cast<float>(static_cast<uint32_t>(b)));
      f16.push_back(arrow::Float16::from_bits(static_cast<uint16_t>(b)));
      i64.push_back(static_cast<int64_t>(b));
    }
    switch (type.id()) {
      case arrow::TypeId::kFloat64: return arrow::Float64Array::from_values(f64);
      case arrow::TypeId::kFloat32: return arrow::Float32Array::from_values(f32);
      case arrow::TypeId::kFloat16: return arrow::Float16Array::from_values(f16);
      default: return arrow::Int64Array::from_values(i64);
    }
  };
  auto bits_at = [](const arrow::Array& keys, int64_t row) -> uint64_t {
    switch (keys.type().id()) {
      case arrow::TypeId::kFloat64:
        return std::bit_cast<uint64_t>(keys.as<arrow::Float64Array>().value(row));
      case arrow::TypeId::kFloat32:
        return std::bit_cast<uint32_t>(keys.as<arrow::Float32Array>().value(row));
      case arrow::TypeId::kFloat16: return keys.as<arrow::Float16Array>().value(row).bits();
      default: return static_cast<uint64_t>(keys.as<arrow::Int64Array>().value(row));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const arrow::Field k("k", c.type, false), v("v", DataType::int64(), true),
        w("w", DataType::utf8(), true);
    auto schema = arrow::Schema::make({k, v, w});
    auto table = testing::memory_table("equal_key_bits");
    ASSERT_TRUE(table
                    .append({*arrow::RecordBatch::make(
                        schema, {keys_of(c.type, {c.stored, 1, 2}), arrow::Int64Array::from({0, 1, 2}),
                                 arrow::StringArray::from_values({"a", "b", "c"})})})
                    .has_value());
    const auto start = table.open().value();
    const int32_t key_id = start->manifest().schema.fields[0].id;
    // The same merge from a source of the key and v, and from one of every column.
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(whole ? "whole rows" : "some columns");
      auto source_schema = whole ? schema : arrow::Schema::make({k, v});
      std::vector<arrow::ArrayRef> columns{keys_of(c.type, {c.given}),
                                           arrow::Int64Array::from({100})};
      if (whole) columns.push_back(arrow::StringArray::from_values({"a"}));
      auto source = *arrow::RecordBatch::make(source_schema, std::move(columns));
      auto builder = MergeInsertBuilder::try_new(start, {"k"});
      ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
      builder->when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kDoNothing);
      auto job = builder->try_build();
      ASSERT_TRUE(job.has_value()) << job.error().to_string();
      auto out = job->execute(MergeInsertSource::of(source_schema, {source}));
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      ASSERT_EQ(out->stats.num_updated_rows, 1u);
      scan::ScanRequest r;
      r.columns = {"k", "v", "w"};
      auto rows = scan::scan_all(out->new_dataset, r);
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      ASSERT_EQ(rows->num_rows(), 3);
      int64_t updated = -1;
      for (int64_t i = 0; i < rows->num_rows(); ++i) {
        if (rows->column(1)->as<arrow::Int64Array>().value(i) == 100) updated = i;
      }
      ASSERT_GE(updated, 0);
      EXPECT_EQ(bits_at(*rows->column(0), updated), c.given);
      EXPECT_EQ(rows->column(2)->as<arrow::StringArray>().value(updated), "a");
      if (whole) continue;
      const auto& fragment = out->new_dataset->manifest().fragments->front();
      const auto& newest = fragment.files.back().fields;
      EXPECT_EQ(std::ranges::count(newest, key_id), c.rewritten ? 1 : 0);
      EXPECT_EQ(std::ranges::count(fragment.files.front().fields, key_id), c.rewritten ? 0 : 1);
    }
  }
}

// Float keys of a merge, each as the join compares them: every NaN equals every NaN, -0 equals
// +0, each infinity only itself, and a null key nothing.
struct FloatKeyMerge {
  arrow::DataType type;
  std::optional<IndexType> index;           // the key's index, over the first fragment
  std::vector<std::optional<double>> target;    // keys of the first fragment, values 10, 20, ...
  std::vector<std::optional<double>> appended;  // keys of a later fragment, values 1000, ...
  std::vector<std::optional<double>> source;    // keys of the source, values 100, 200, ...
  WhenMatched matched = WhenMatched::update_all();
  bool insert = true;
  bool use_index = true;
  MergeStrategy strategy = MergeStrategy::kChoose;
};

arrow::ArrayRef float_keys(const arrow::DataType& type,
                           const std::vector<std::optional<double>>& keys) {
  if (type.id() == arrow::TypeId::kFloat64) {
    arrow::Float64Builder b;
    for (const auto& k : keys) k ? b.append(*k) : b.append_null();
    return b.finish().value();
  }
  arrow::Float32Builder b;
  for (const auto& k : keys) k ? b.append(static_cast<float>(*k)) : b.append_null();
  return b.finish().value();
}

arrow::ArrayRef values_from(size_t n, int64_t step) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(step * static_cast<int64_t>(i + 1));
  return arrow::Int64Array::from_values(out);
}

// The text of a key as the rows are compared: "nan" for every NaN, "-0" and "0" apart.
std::string float_key_text(std::optional<double> key) {
  if (!key) return "null";
  return std::isnan(*key) ? "nan" : fmt::format("{}", *key);
}

// The live rows as "value:key" texts, sorted (a source row's values may update several rows).
std::vector<std::string> float_key_rows(const std::shared_ptr<Dataset>& ds) {
  scan::ScanRequest r;
  r.columns = {"k", "v"};
  auto rows = scan::scan_all(ds, r);
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  std::vector<std::string> out;
  if (!rows) return out;
  for (int64_t i = 0; i < rows->num_rows(); ++i) {
    const auto& k = *rows->column(0);
    std::optional<double> key;
    if (!k.is_null(i)) {
      key = k.type().id() == arrow::TypeId::kFloat64
                ? k.as<arrow::Float64Array>().value(i)
                : static_cast<double>(k.as<arrow::Float32Array>().value(i));
    }
    out.push_back(fmt::format("{}:{}", rows->column(1)->as<arrow::Int64Array>().value(i),
                              float_key_text(key)));
  }
  std::ranges::sort(out);
  return out;
}

Result<MergeInsertOutcome> run_float_key_merge(const FloatKeyMerge& m, const std::string& name) {
  auto schema = arrow::Schema::make({arrow::Field("k", m.type, true),
                                     arrow::Field("v", arrow::DataType::int64(), true)});
  auto table = testing::memory_table(name);
  TRY(table.append({*arrow::RecordBatch::make(
      schema, {float_keys(m.type, m.target), values_from(m.target.size(), 10)})}));
  TRY_ASSIGN(auto ds, table.open());
  if (m.index) {
    CreateIndexBuilder builder(
        ds, {"k"}, *m.index,
        std::make_shared<ScalarIndexParameters>(*ScalarIndexParameters::for_builtin(*m.index)));
    TRY(builder.execute());
  }
  if (!m.appended.empty()) {
    TRY(table.append({*arrow::RecordBatch::make(
        schema, {float_keys(m.type, m.appended), values_from(m.appended.size(), 1000)})}));
  }
  TRY_ASSIGN(ds, table.open());
  auto source = *arrow::RecordBatch::make(
      schema, {float_keys(m.type, m.source), values_from(m.source.size(), 100)});
  TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(ds, {"k"}));
  builder.when_matched(m.matched)
      .when_not_matched(m.insert ? WhenNotMatched::kInsertAll : WhenNotMatched::kDoNothing)
      .use_index(m.use_index);
  TRY_ASSIGN(auto job, builder.try_build());
  job.with_strategy(m.strategy);
  return job.execute(MergeInsertSource::of(schema, {source}));
}

// Every way the table's rows can be found for a float-key merge: with no index, or a B-tree, a
// bitmap, a zone map or a bloom filter on the key, each used or not, and through the direct join
// or as the job chooses.
std::vector<FloatKeyMerge> every_key_path(const FloatKeyMerge& m) {
  std::vector<FloatKeyMerge> out;
  for (const std::optional<IndexType> index :
       {std::optional<IndexType>(), std::optional(IndexType::kBTree),
        std::optional(IndexType::kBitmap), std::optional(IndexType::kZoneMap),
        std::optional(IndexType::kBloomFilter)}) {
    for (const bool use_index : {true, false}) {
      for (const MergeStrategy strategy : {MergeStrategy::kChoose, MergeStrategy::kDirect}) {
        FloatKeyMerge path = m;
        path.index = index;
        path.use_index = use_index;
        path.strategy = strategy;
        out.push_back(std::move(path));
      }
    }
  }
  return out;
}

std::string key_path_name(const FloatKeyMerge& m) {
  return fmt::format("{}, index {}, use_index {}, strategy {}", m.type.to_string(),
                     m.index ? index_type_debug_name(*m.index) : "none", m.use_index,
                     static_cast<int>(m.strategy));
}

// The same merge of float keys gives the same rows and counts whether the table's rows are
// found through an index on the key, through the scan of a fragment written after the index,
// or by reading every key.
TEST(MergeInsertTest, FloatKeysMatchAlikeWithAndWithoutAKeyIndex) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<std::optional<double>> target, appended, source;
    uint64_t updated;
    uint64_t inserted;
  };
  const std::vector<Case> cases = {
      {"NaN, and +0 against -0", {nan, 1.5, 0.0}, {}, {nan, 1.5, -0.0}, 3, 0},
      {"-0 against +0", {-0.0, 2.0}, {}, {0.0}, 1, 0},
      {"infinities", {inf, -inf, 3.0}, {}, {-inf, inf, 4.0}, 2, 1},
      {"only NaN asked", {nan, 1.0}, {}, {nan}, 1, 0},
      {"NaN of another payload", {std::bit_cast<double>(0x7ff8000000000001ULL)}, {},
       {std::bit_cast<double>(0x7ff8000000000002ULL)}, 1, 0},
      {"NaN in the indexed and the appended fragment", {nan, 5.0}, {nan, 6.0}, {nan, 6.0}, 3, 0},
      {"NaN new to the table", {1.0, 2.0}, {3.0}, {nan, 2.0}, 1, 1},
      {"null keys match nothing", {std::nullopt, nan}, {}, {std::nullopt, nan}, 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const arrow::DataType& type : {arrow::DataType::float64(), arrow::DataType::float32()}) {
      FloatKeyMerge m{.type = type, .index = {}, .target = c.target, .appended = c.appended,
                      .source = c.source};
      std::optional<std::vector<std::string>> first;
      for (const FloatKeyMerge& path : every_key_path(m)) {
        SCOPED_TRACE(c.name + ", " + key_path_name(path));
        auto out = run_float_key_merge(path, fmt::format("float_keys_{}", n++));
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        EXPECT_EQ(out->stats.num_updated_rows, c.updated);
        EXPECT_EQ(out->stats.num_inserted_rows, c.inserted);
        const auto rows = float_key_rows(out->new_dataset);
        if (!first) first = rows;
        EXPECT_EQ(rows, *first);
      }
    }
  }
}

// Random merges of float keys drawn among NaN (of two payloads), both zeros, the infinities, a
// few plain numbers and null, over an indexed fragment and an appended one, checked on every
// path against the join's rule: a key matches the target rows of an equal key, NaN any NaN and
// -0 +0, null nothing.
TEST(MergeInsertTest, RandomFloatKeyMergesFollowTheJoinsEqualityOnEveryPath) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::optional<double>> pool = {
      nan, std::bit_cast<double>(0x7ff8000000000005ULL), 0.0, -0.0, inf, -inf, 1.5, -2.5, 4.0,
      std::nullopt};
  // Equal keys share a class; null is in none.
  auto key_class = [](std::optional<double> k) -> std::optional<std::string> {
    if (!k) return std::nullopt;
    if (std::isnan(*k)) return "nan";
    return fmt::format("{}", *k == 0.0 ? 0.0 : *k);
  };
  std::mt19937 rng(1903);
  auto draw = [&](size_t most) {
    std::vector<std::optional<double>> out(rng() % (most + 1));
    for (auto& k : out) k = pool[rng() % pool.size()];
    return out;
  };
  int n = 0;
  for (int round = 0; round < 24; ++round) {
    FloatKeyMerge m{.type = round % 2 == 0 ? arrow::DataType::float64()
                                           : arrow::DataType::float32(),
                    .index = {}, .target = {}, .appended = {}, .source = {}};
    m.target = draw(6);
    m.target.push_back(pool[rng() % pool.size()]);  // an index needs a row to train on
    m.appended = draw(3);
    // Source keys of distinct classes (nulls may repeat), so that no target row is matched twice.
    std::set<std::string> used;
    for (const auto& k : draw(6)) {
      const auto cls = key_class(k);
      if (cls && !used.insert(*cls).second) continue;
      m.source.push_back(k);
    }
    const int shape = static_cast<int>(rng() % 3);
    m.matched = shape == 0 ? WhenMatched::update_all()
                : shape == 1 ? WhenMatched::remove()
                             : WhenMatched::do_nothing();
    m.insert = shape == 2 || rng() % 2 == 0;
    // The model's rows and counts.
    std::vector<std::string> want;
    uint64_t updated = 0, deleted = 0, inserted = 0;
    std::set<size_t> matched_source;
    auto row_text = [](int64_t v, std::optional<double> k) {
      return fmt::format("{}:{}", v, float_key_text(k));
    };
    auto target_row = [&](std::optional<double> k, int64_t v) {
      const auto cls = key_class(k);
      size_t s = 0;
      while (s < m.source.size() && (!cls || key_class(m.source[s]) != cls)) ++s;
      if (s == m.source.size()) {
        want.push_back(row_text(v, k));
        return;
      }
      matched_source.insert(s);
      switch (m.matched.kind) {
        case WhenMatched::Kind::kUpdateAll:
          ++updated;
          want.push_back(row_text(100 * static_cast<int64_t>(s + 1), m.source[s]));
          break;
        case WhenMatched::Kind::kDelete: ++deleted; break;
        default: want.push_back(row_text(v, k));
      }
    };
    for (size_t i = 0; i < m.target.size(); ++i)
      target_row(m.target[i], 10 * static_cast<int64_t>(i + 1));
    for (size_t i = 0; i < m.appended.size(); ++i)
      target_row(m.appended[i], 1000 * static_cast<int64_t>(i + 1));
    for (size_t s = 0; s < m.source.size(); ++s) {
      if (matched_source.count(s) == 0 && m.insert) {
        ++inserted;
        want.push_back(row_text(100 * static_cast<int64_t>(s + 1), m.source[s]));
      }
    }
    std::ranges::sort(want);
    for (const FloatKeyMerge& path : every_key_path(m)) {
      SCOPED_TRACE(fmt::format("round {}, {}", round, key_path_name(path)));
      auto out = run_float_key_merge(path, fmt::format("random_float_keys_{}", n++));
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(out->stats.num_updated_rows, updated);
      EXPECT_EQ(out->stats.num_deleted_rows, deleted);
      EXPECT_EQ(out->stats.num_inserted_rows, inserted);
      EXPECT_EQ(float_key_rows(out->new_dataset), want);
    }
  }
}

// On a table of legacy data files, a column update writes each touched fragment a new file
// batched as the fragment's own files are (batches of 8 rows here, with deleted rows among and
// after them), and the rows read back as updated.
TEST(MergeInsertTest, LegacyColumnUpdateKeepsTheFragmentsBatches) {
  const Layout l{false, true, false, false, true};
  std::vector<Row> target;
  for (int64_t k = 0; k < 60; ++k) target.push_back({k, k, "t" + std::to_string(k)});
  WriteParams p;
  p.mode = WriteMode::kCreate;
  p.max_rows_per_file = 30;
  p.max_rows_per_group = 8;
  p.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  const auto schema = table_schema(l);
  auto created =
      InsertBuilder("memory:///legacy_batches")
          .with_params(p)
          .insert_stream(query::exec::MemoryStream::make(schema, {batch_of(l, target, false)}),
                         *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto deleted = delete_rows(*created, "k IN (3, 9, 28, 29, 45)");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  auto builder = MergeInsertBuilder::try_new(deleted->new_dataset, {"k"});
  ASSERT_TRUE(builder.has_value());
  builder->when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kDoNothing);
  auto job = builder->try_build();
  ASSERT_TRUE(job.has_value());
  std::vector<Row> source;
  for (int64_t k : {1, 8, 16, 27, 40, 59}) source.push_back({k, 1000 + k, std::nullopt});
  const auto batch = batch_of(l, source, true);
  auto out = job->execute(MergeInsertSource::of(batch.schema(), {batch}));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stats.num_updated_rows, source.size());

  const auto& ds = *out->new_dataset;
  int rewritten = 0;
  for (const auto& fragment : *ds.manifest().fragments) {
    SCOPED_TRACE(fragment.id);
    std::vector<std::vector<int32_t>> layouts;
    for (const auto& file : fragment.files) {
      auto reader = open_data_file(ds.files(), file, nullptr, {});
      ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
      ASSERT_TRUE(*reader && (*reader)->legacy);
      layouts.push_back((*reader)->legacy->metadata().batch_offsets);
    }
    ASSERT_FALSE(layouts.empty());
    EXPECT_EQ(layouts.front(), (std::vector<int32_t>{0, 8, 16, 24, 30}));
    for (const auto& layout : layouts) EXPECT_EQ(layout, layouts.front());
    rewritten += fragment.files.size() > 1;
  }
  EXPECT_EQ(rewritten, 2);
  std::vector<std::string> expected;
  for (const auto& r : target) {
    if (*r.k == 3 || *r.k == 9 || *r.k == 28 || *r.k == 29 || *r.k == 45) continue;
    const bool updated = std::ranges::any_of(source, [&](const Row& s) { return s.k == r.k; });
    expected.push_back(fmt::format("{}|{}|{}", *r.k, updated ? 1000 + *r.k : *r.v, *r.w));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(engine_rows(l, out->new_dataset), expected);
}

}  // namespace
}  // namespace torvo
