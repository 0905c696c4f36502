// Every store call of a delete, an update and a schema change may fail: a failed call commits
// nothing (the table reads as before) and the same change succeeds when run again. A call that
// fails after the store has done its work (a lost answer) leaves the table either as before or
// as the change gives it, never half; and a change whose version is there reports success.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "torvo/dataset/faulty_store_test_util.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

using testing::FaultyStore;
using testing::mixed_batch;

using Change = std::function<Result<std::shared_ptr<Dataset>>(std::shared_ptr<Dataset>)>;

struct State {
  uint64_t version = 0;
  std::vector<std::string> columns;
  std::optional<arrow::RecordBatch> rows;
};

State state_of(const Dataset& ds) {
  State s;
  s.version = ds.version();
  for (const auto& f : ds.manifest().schema.fields) s.columns.push_back(f.name);
  auto rows = ds.read_all({});
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  if (rows) s.rows = std::move(*rows);
  return s;
}

bool same(const State& a, const State& b) {
  return a.version == b.version && a.columns == b.columns && a.rows && b.rows &&
         a.rows->equals(*b.rows);
}

TEST(StoreFailureTest, AFailedStoreCallCommitsNothingAndARerunSucceeds) {
  const std::vector<std::pair<const char*, Change>> changes = {
      {"delete",
       [](std::shared_ptr<Dataset> ds) -> Result<std::shared_ptr<Dataset>> {
         TRY_ASSIGN(auto out, delete_rows(std::move(ds), "id < 3 OR id = 7"));
         return out.new_dataset;
       }},
      {"update",
       [](std::shared_ptr<Dataset> ds) -> Result<std::shared_ptr<Dataset>> {
         TRY_ASSIGN(auto plan, plan_update(*ds, "id >= 5", {{"name", "'changed'"}}));
         TRY_ASSIGN(auto out, update_rows(std::move(ds), std::move(plan)));
         return out.new_dataset;
       }},
      {"add by expression",
       [](std::shared_ptr<Dataset> ds) {
         return add_columns(std::move(ds), {{"twice", "id * 2"}});
       }},
      {"add all-null",
       [](std::shared_ptr<Dataset> ds) {
         return add_null_columns(std::move(ds),
                                 {arrow::Field("flag", arrow::DataType::boolean(), true)});
       }},
      {"cast",
       [](std::shared_ptr<Dataset> ds) {
         return alter_columns(
             std::move(ds),
             {{.path = "id", .rename = {}, .nullable = {}, .data_type = arrow::DataType::int32()}});
       }},
      {"drop", [](std::shared_ptr<Dataset> ds) { return drop_columns(std::move(ds), {"values"}); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // What the change gives without faults.
    auto clean = testing::memory_table("clean");
    ASSERT_TRUE(clean.append({mixed_batch(0, 10)}, 4).has_value());
    auto expected_ds = change(*clean.open());
    ASSERT_TRUE(expected_ds.has_value()) << expected_ds.error().to_string();
    const State expected = state_of(**expected_ds);

    for (const bool after : {false, true})
    for (int fail_at = 1;; ++fail_at) {
      SCOPED_TRACE(fmt::format("call {} fails {} the store's work", fail_at,
                               after ? "after" : "before"));
      auto store = io::ObjectStore::memory();
      auto faulty = std::make_shared<FaultyStore>(store->inner);
      store->inner = faulty;
      testing::TestTable t;
      t.store = store;
      t.base = *io::ObjectPath::parse("t");
      t.uri = "memory:///t";
      ASSERT_TRUE(t.append({mixed_batch(0, 10)}, 4).has_value());
      auto before_ds = t.open();
      ASSERT_TRUE(before_ds.has_value());
      const State before = state_of(**before_ds);

      faulty->arm(fail_at, after);
      auto result = change(*before_ds);
      const bool tripped = faulty->tripped();
      faulty->fail_at = 0;

      OpenOptions fresh;
      fresh.session = Session::make_default();
      auto now = t.open(fresh);
      ASSERT_TRUE(now.has_value()) << now.error().to_string();
      if (result) {
        EXPECT_TRUE(same(state_of(**now), expected));
      } else if (after && same(state_of(**now), expected)) {
        // The lost answer was the commit's own: the change is there, whole, and the commit
        // found its own version, so the change reports success.
        ADD_FAILURE() << "committed, but reported " << result.error().to_string();
      } else {
        EXPECT_TRUE(same(state_of(**now), before)) << result.error().to_string();
        auto rerun = change(*now);
        ASSERT_TRUE(rerun.has_value()) << rerun.error().to_string();
        auto reopened = t.open(fresh);
        ASSERT_TRUE(reopened.has_value());
        EXPECT_TRUE(same(state_of(**reopened), expected));
      }
      if (!tripped) break;  // every call of the change has had its turn
    }
  }
}

}  // namespace
}  // namespace torvo
