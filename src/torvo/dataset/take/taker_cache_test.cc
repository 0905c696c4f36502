#include "torvo/dataset/take/taker_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "torvo/core/system_columns.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/take/take_exec.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/update.h"
#include "torvo/sql/exec_nodes.h"

namespace torvo::take {
namespace {

using testing::mixed_batch;
using DatasetRef = std::shared_ptr<Dataset>;

const std::vector<std::string> kColumns = {"id", "name", "values"};

Projection project(const DatasetRef& ds) {
  std::vector<Field> fields;
  for (const auto& f : ds->manifest().schema.fields) {
    if (std::find(kColumns.begin(), kColumns.end(), f.name) != kColumns.end()) {
      fields.push_back(f);
    }
  }
  return Projection(dataset_projection_base(ds)).union_fields(fields);
}

Schema take_schema(const DatasetRef& ds) { return project(ds).to_schema(); }

// The take node over one batch naming `addrs` by _rowaddr: its single output batch or error.
Result<arrow::RecordBatch> take_node(const DatasetRef& ds, const std::vector<uint64_t>& addrs) {
  auto schema = arrow::Schema::make({ROW_ADDR_FIELD()});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::UInt64Array::from_values(addrs)},
      arrow::RecordBatchOptions{true, static_cast<int64_t>(addrs.size())});
  auto input = std::make_shared<sql::OneShotExec>(
      query::exec::MemoryStream::make(schema, {std::move(batch)}));
  auto node = TakeExec::try_new(ds, input, project(ds));
  if (!node || !*node) return fail(TorvoError::internal("no take node"));
  auto stream = (**node)->execute(0, query::exec::TaskContext::make_default());
  if (!stream) return fail(TorvoError::internal(stream.error().to_string()));
  auto item = (*stream)->next();
  if (!item) return fail(TorvoError::internal(item.error().to_string()));
  if (!*item) return fail(TorvoError::internal("no batch"));
  return std::move(**item);
}

std::vector<int64_t> ids_of(const arrow::RecordBatch& batch) {
  auto values = batch.column_by_name("id")->as<arrow::Int64Array>().values();
  return {values.begin(), values.end()};
}

// Every check of one handle against its own version: the take node over the version's live
// rows equals the plain read (twice: the second take is served by the kept readers), and for
// each fragment the kept taker equals a freshly opened one over every stored offset (so deleted
// rows are left out by the version's own deletions).
void check_version(const DatasetRef& ds, const std::vector<int64_t>& want_ids) {
  SCOPED_TRACE("version " + std::to_string(ds->version()));
  auto truth = ds->read_all(kColumns, {.with_row_address = true});
  ASSERT_TRUE(truth.has_value()) << truth.error().to_string();
  ASSERT_EQ(ids_of(*truth), want_ids);
  auto addr_values = truth->column_by_name(kRowAddrColumn)->as<arrow::UInt64Array>().values();
  std::vector<uint64_t> addrs(addr_values.begin(), addr_values.end());
  // Descending, so that the node reorders what it reads.
  std::reverse(addrs.begin(), addrs.end());
  for (int round = 0; round < 2; ++round) {
    auto taken = take_node(ds, addrs);
    ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
    ASSERT_EQ(taken->num_rows(), truth->num_rows());
    for (const auto& name : kColumns) {
      auto want = truth->column_by_name(name);
      for (int64_t i = 0; i < taken->num_rows(); ++i) {
        const int64_t j = truth->num_rows() - 1 - i;
        ASSERT_TRUE(taken->column_by_name(name)->slice(i, 1)->equals(*want->slice(j, 1)))
            << name << " row " << i;
      }
    }
  }
  const Schema projection = take_schema(ds);
  for (const auto& fragment : *ds->manifest().fragments) {
    std::vector<uint32_t> all(*fragment.physical_rows);
    std::iota(all.begin(), all.end(), 0u);
    auto fresh = FragmentTaker::open(*ds, fragment, projection, {.with_row_addr = true});
    auto kept = cached_fragment_taker(*ds, fragment, projection, {.with_row_addr = true}, {});
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    auto a = (*fresh)->take_offsets(all);
    auto b = (*kept)->take_offsets(all);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_TRUE(a->equals(*b)) << "fragment " << fragment.id;
  }
}

commit::InsertParams four_per_file(WriteMode mode) {
  commit::InsertParams params;
  params.write.mode = mode;
  params.write.max_rows_per_file = 4;
  return params;
}

std::vector<int64_t> range(int64_t from, int64_t to, std::vector<int64_t> without = {}) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; ++i) {
    if (std::find(without.begin(), without.end(), i) == without.end()) out.push_back(i);
  }
  return out;
}

// After each change the new version's takes see only its own rows, and the handles of the
// versions before it still see theirs, taken between the changes so that every earlier
// version's readers are kept when the next one is read.
TEST(TakerCacheTest, NeverServesAnotherVersionsRows) {
  auto session = Session::make_default();
  const std::string uri = "memory:///taker-cache";
  auto created = commit::insert_batches(uri, nullptr, {mixed_batch(0, 12)},
                                        four_per_file(WriteMode::kCreate), session);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();

  struct Step {
    std::string what;
    std::function<Result<DatasetRef>(const DatasetRef&)> change;
    std::vector<int64_t> ids;  // the new version's live ids, in fragment order
  };
  const std::vector<Step> steps = {
      {"append",
       [&](const DatasetRef& ds) {
         return commit::insert_batches(uri, ds, {mixed_batch(12, 3)},
                                       four_per_file(WriteMode::kAppend));
       },
       range(0, 15)},
      {"delete in a kept fragment",
       [](const DatasetRef& ds) -> Result<DatasetRef> {
         TRY_ASSIGN(auto out, delete_rows(ds, "id = 5 OR id = 13"));
         return out.new_dataset;
       },
       range(0, 15, {5, 13})},
      {"update (rewrites the row, deletes its old copy)",
       [](const DatasetRef& ds) -> Result<DatasetRef> {
         TRY_ASSIGN(auto plan, plan_update(*ds, "id = 6", {{"id", "id + 100"}}));
         TRY_ASSIGN(auto out, update_rows(ds, plan));
         return out.new_dataset;
       },
       [] {
         auto ids = range(0, 15, {5, 6, 13});
         ids.push_back(106);
         return ids;
       }()},
      {"compaction",
       [](const DatasetRef& ds) -> Result<DatasetRef> {
         DatasetRef compacted = ds;
         TRY(optimize::compact_dataset(compacted, optimize::CompactionSettings{}));
         return compacted;
       },
       [] {
         auto ids = range(0, 15, {5, 6, 13});
         ids.push_back(106);
         return ids;
       }()},
      {"overwrite (fragment ids start again)",
       [&](const DatasetRef& ds) {
         return commit::insert_batches(uri, ds, {mixed_batch(200, 8)},
                                       four_per_file(WriteMode::kOverwrite));
       },
       range(200, 208)},
  };

  std::vector<std::pair<DatasetRef, std::vector<int64_t>>> handles = {{*created, range(0, 12)}};
  check_version(*created, range(0, 12));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto next = step.change(handles.back().first);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    ASSERT_GT((*next)->version(), handles.back().first->version());
    check_version(*next, step.ids);
    // The version before is unchanged for its own handle.
    check_version(handles.back().first, handles.back().second);
    handles.emplace_back(*next, step.ids);
  }
  // Checked-out versions, opened again from the latest, read as they were.
  const DatasetRef latest = handles.back().first;
  for (size_t i = 0; i + 1 < handles.size(); ++i) {
    auto old = latest->checkout_version(handles[i].first->version());
    ASSERT_TRUE(old.has_value()) << old.error().to_string();
    check_version(*old, handles[i].second);
  }

  // A row deleted in a later version: still taken through the version that holds it, refused
  // through the one that deleted it, whichever was read first.
  const DatasetRef& before = handles[1].first;  // ids 0-14
  const DatasetRef& after = handles[2].first;   // 5 and 13 deleted
  const uint64_t addr_of_5 = (1ull << 32) | 1;
  for (int round = 0; round < 2; ++round) {
    auto kept = take_node(before, {addr_of_5});
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    EXPECT_EQ(ids_of(*kept), (std::vector<int64_t>{5}));
    auto gone = take_node(after, {addr_of_5});
    ASSERT_FALSE(gone.has_value());
    EXPECT_NE(gone.error().to_string().find("different sizes"), std::string::npos)
        << gone.error().to_string();
  }
}

// One opened taker serves every take of a version's fragment for one projection; another
// version, another projection or other columns get their own.
TEST(TakerCacheTest, KeepsOneTakerPerVersionFragmentAndProjection) {
  auto session = Session::make_default();
  const std::string uri = "memory:///taker-cache-reuse";
  auto v1 = commit::insert_batches(uri, nullptr, {mixed_batch(0, 8)},
                                   four_per_file(WriteMode::kCreate), session);
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  auto v2 = commit::insert_batches(uri, *v1, {mixed_batch(8, 4)}, four_per_file(WriteMode::kAppend));
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  const DatasetRef ds = *v1;
  const table::Fragment& f0 = (*ds->manifest().fragments)[0];
  const Schema all = take_schema(ds);
  Schema id_only = all;
  id_only.fields.resize(1);
  auto taker = [&](const DatasetRef& d, const Schema& p, TakeColumns c) {
    auto t = cached_fragment_taker(*d, *d->fragment(f0.id), p, c, {});
    EXPECT_TRUE(t.has_value()) << t.error().to_string();
    return t ? *t : nullptr;
  };
  auto first = taker(ds, all, {});
  EXPECT_EQ(taker(ds, all, {}), first);
  EXPECT_NE(taker(*v2, all, {}), first);
  EXPECT_NE(taker(ds, id_only, {}), first);
  EXPECT_NE(taker(ds, all, {.with_row_addr = true}), first);
  // The taker of the id column alone reads only that column.
  auto narrow = taker(ds, id_only, {});
  ASSERT_TRUE(narrow);
  auto rows = narrow->take_offsets(std::vector<uint32_t>{0, 3});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(rows->num_columns(), 1);
  EXPECT_EQ(ids_of(*rows), (std::vector<int64_t>{0, 3}));
}

}  // namespace
}  // namespace torvo::take
