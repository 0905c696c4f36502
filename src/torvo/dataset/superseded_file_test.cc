// Fragments that keep an older data file beside the one that rewrote some of its columns (a merge
// insert whose source holds only some columns): every read, in every data-file layout, takes each
// column, its page statistics included, from the file that holds it now, also in a process that
// opens the version with cold caches.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/json_array.h"
#include "platform/query/exec/stream.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

using arrow::DataType;
using encoding::TorvoFileVersion;

struct LayoutCase {
  const char* name;
  TorvoFileVersion version;
};

const LayoutCase kLayouts[] = {{"legacy", TorvoFileVersion::kLegacy},
                               {"v2_0", TorvoFileVersion::kV2_0},
                               {"v2_1", TorvoFileVersion::kV2_1}};

arrow::RecordBatch batch(const arrow::SchemaRef& schema, const std::vector<std::string>& columns) {
  std::vector<arrow::ArrayRef> arrays;
  for (size_t i = 0; i < columns.size(); ++i) {
    arrays.push_back(arrow::testing::json_array(schema->field(static_cast<int>(i)).type(),
                                                columns[i]));
  }
  return *arrow::RecordBatch::make(schema, arrays);
}

// Where the rewritten column b stands among k and s, and so whether its field id is the
// smallest, a middle or the largest one of the first data file.
enum class Place { kFirst, kMiddle, kLast };

std::vector<std::string> column_order(Place place) {
  switch (place) {
    case Place::kFirst:
      return {"b", "k", "s"};
    case Place::kMiddle:
      return {"k", "b", "s"};
    case Place::kLast:
      return {"k", "s", "b"};
  }
  return {};
}

arrow::Field field_of(const std::string& name) {
  if (name == "k") return arrow::Field("k", DataType::int64(), true);
  if (name == "b") return arrow::Field("b", DataType::boolean(), true);
  return arrow::Field("s", DataType::utf8(), true);
}

// The columns `names` with the values `values` (name -> JSON text).
arrow::RecordBatch columns_batch(const std::vector<std::string>& names,
                                 const std::map<std::string, std::string>& values) {
  std::vector<arrow::Field> fields;
  std::vector<std::string> texts;
  for (const auto& name : names) {
    if (!values.contains(name)) continue;
    fields.push_back(field_of(name));
    texts.push_back(values.at(name));
  }
  return batch(arrow::Schema::make(std::move(fields)), texts);
}

// A table of 10 rows (k 0..9, b true, s "a".."j") in one fragment, then a merge on k whose
// source holds k and b only, setting b false for k 0..3: the fragment keeps its first file for
// k and s beside the new one for b. Returns the table's URI.
std::string superseded_table(const testing::ScratchDir& dir, const LayoutCase& layout,
                             Place place, const std::string& name) {
  const std::string uri = (dir.path() / name).string();
  const auto order = column_order(place);
  auto rows = columns_batch(order, {{"k", "[0,1,2,3,4,5,6,7,8,9]"},
                                    {"b", "[true,true,true,true,true,true,true,true,true,true]"},
                                    {"s", R"(["a","b","c","d","e","f","g","h","i","j"])"}});
  WriteParams params;
  params.mode = WriteMode::kCreate;
  params.data_storage_version = layout.version;
  auto created = InsertBuilder(uri).with_params(params).insert_stream(
      query::exec::MemoryStream::make(rows.schema(), {rows}),
      *Schema::try_from_arrow(*rows.schema()));
  EXPECT_TRUE(created.has_value()) << created.error().to_string();
  if (!created) return uri;
  auto builder = MergeInsertBuilder::try_new(*created, {"k"});
  EXPECT_TRUE(builder.has_value());
  builder->when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kDoNothing);
  auto job = builder->try_build();
  EXPECT_TRUE(job.has_value());
  auto source = columns_batch(order, {{"k", "[0,1,2,3]"}, {"b", "[false,false,false,false]"}});
  auto merged = job->execute(MergeInsertSource::of(source.schema(), {source}));
  EXPECT_TRUE(merged.has_value()) << merged.error().to_string();
  if (!merged) return uri;
  EXPECT_EQ(merged->stats.num_updated_rows, 4u);
  // The fixture is what the reads below need: a fragment holding a superseded file.
  const auto& fragments = *merged->new_dataset->manifest().fragments;
  EXPECT_EQ(fragments.size(), 1u);
  if (!fragments.empty()) {
    EXPECT_EQ(fragments.front().files.size(), 2u);
  }
  return uri;
}

// The version opened as a new process would: a session of its own, nothing cached.
std::shared_ptr<Dataset> cold_open(const std::string& uri) {
  auto ds = Dataset::open(uri, OpenOptions{});
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  return ds ? *ds : nullptr;
}

std::vector<int64_t> column_ints(const arrow::RecordBatch& rows, const std::string& name) {
  std::vector<int64_t> out;
  auto column = rows.column_by_name(name);
  if (!column) return out;
  const auto& a = column->as<arrow::Int64Array>();
  for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.value(i));
  return out;
}

std::vector<int64_t> keys_where(const std::shared_ptr<Dataset>& ds,
                                std::optional<std::string> filter, bool pushdown) {
  scan::ScanRequest request;
  request.columns = {"k"};
  request.filter = std::move(filter);
  request.allow_pushdown_scan = pushdown;
  auto rows = scan::scan_all(ds, request);
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  if (!rows) return {};
  auto keys = column_ints(*rows, "k");
  std::sort(keys.begin(), keys.end());
  return keys;
}

class SupersededFileTest : public ::testing::TestWithParam<std::tuple<LayoutCase, Place>> {
 protected:
  const LayoutCase& layout() const { return std::get<0>(GetParam()); }
  Place place() const { return std::get<1>(GetParam()); }
  // A local directory: a new handle reads what an earlier one wrote.
  testing::ScratchDir dir_{"superseded"};
};

TEST_P(SupersededFileTest, ColdReadsTakeEachColumnFromTheFileHoldingItNow) {
  const std::string uri = superseded_table(dir_, layout(), place(), "cold");
  // The very first read of the version in this session: nothing of the old file cached.
  auto ds = cold_open(uri);
  ASSERT_TRUE(ds);
  EXPECT_EQ(keys_where(ds, std::nullopt, true),
            (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  scan::ScanRequest all;
  auto rows = scan::scan_all(ds, all);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(rows->column_by_name("s")->to_string(),
            arrow::testing::json_array(DataType::utf8(),
                                       R"(["a","b","c","d","e","f","g","h","i","j"])")
                ->to_string());
  EXPECT_EQ(rows->column_by_name("b")->to_string(),
            arrow::testing::json_array(DataType::boolean(),
                                       "[false,false,false,false,true,true,true,true,true,true]")
                ->to_string());
  auto taken = take::take(ds, std::vector<uint64_t>{9, 0, 5},
                          take::ProjectionSpec::of_schema(
                              std::make_shared<const Schema>(ds->manifest().schema)));
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  EXPECT_EQ(column_ints(*taken, "k"), (std::vector<int64_t>{9, 0, 5}));

  // The version before the merge, read after the latest in the same session: its first file
  // still serves every column, b included, whatever the later read kept of that file.
  auto before = ds->checkout_version(1);
  ASSERT_TRUE(before.has_value()) << before.error().to_string();
  auto old_rows = scan::scan_all(*before, all);
  ASSERT_TRUE(old_rows.has_value()) << old_rows.error().to_string();
  EXPECT_EQ(column_ints(*old_rows, "k"), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(old_rows->column_by_name("b")->to_string(),
            arrow::testing::json_array(DataType::boolean(),
                                       "[true,true,true,true,true,true,true,true,true,true]")
                ->to_string());
}

TEST_P(SupersededFileTest, FiltersOnARewrittenColumnSeeItsNewValues) {
  const std::string uri = superseded_table(dir_, layout(), place(), "filters");
  const std::vector<int64_t> rewritten{0, 1, 2, 3};
  struct FilterCase {
    const char* filter;
    std::vector<int64_t> keys;
  };
  const FilterCase filters[] = {{"b = false", rewritten},
                                {"NOT b", rewritten},
                                {"b = true AND k < 6", {4, 5}},
                                {"b IS NOT NULL AND b = false AND s < 'c'", {0, 1}}};
  for (const auto& f : filters) {
    SCOPED_TRACE(f.filter);
    for (bool pushdown : {true, false}) {
      SCOPED_TRACE(pushdown);
      EXPECT_EQ(keys_where(cold_open(uri), f.filter, pushdown), f.keys);
    }
    auto counted = scan::count_rows(cold_open(uri), std::string(f.filter));
    ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
    EXPECT_EQ(*counted, f.keys.size());
  }
}

TEST_P(SupersededFileTest, DeletesAndUpdatesFindTheRowsOfARewrittenColumn) {
  const std::string uri = superseded_table(dir_, layout(), place(), "delete");
  auto deleted = delete_rows(cold_open(uri), "b = false");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(deleted->num_deleted_rows, 4u);
  EXPECT_EQ(keys_where(cold_open(uri), std::nullopt, true),
            (std::vector<int64_t>{4, 5, 6, 7, 8, 9}));

  const std::string again = superseded_table(dir_, layout(), place(), "update");
  auto ds = cold_open(again);
  auto plan = plan_update(*ds, std::string("b = false"), {{"s", "'z'"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  auto updated = update_rows(ds, *plan);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_EQ(updated->num_updated_rows, 4u);
  EXPECT_EQ(keys_where(cold_open(again), "s = 'z'", true), (std::vector<int64_t>{0, 1, 2, 3}));
}

// A column added to a table whose files hold batches of 4 rows: its file holds one batch of all
// 10, and the fragment's files then disagree on their batches. Filters over columns of both files
// still find their rows, in every layout, with and without the page statistics.
TEST(SupersededFileLayoutTest, AColumnAddedInBatchesOfItsOwnIsFiltered) {
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    testing::ScratchDir dir("added_column");
    const std::string uri = (dir.path() / "t").string();
    auto rows = columns_batch({"k", "b", "s"},
                              {{"k", "[0,1,2,3,4,5,6,7,8,9]"},
                               {"b", "[true,false,true,false,true,false,true,false,true,false]"},
                               {"s", R"(["a","b","c","d","e","f","g","h","i","j"])"}});
    WriteParams params;
    params.mode = WriteMode::kCreate;
    params.data_storage_version = layout.version;
    params.max_rows_per_group = 4;
    auto created = InsertBuilder(uri).with_params(params).insert_stream(
        query::exec::MemoryStream::make(rows.schema(), {rows}),
        *Schema::try_from_arrow(*rows.schema()));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    auto added = add_columns(*created, {{"x", "k * 2"}});
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    ASSERT_EQ((*added)->manifest().fragments->front().files.size(), 2u);
    for (bool pushdown : {true, false}) {
      SCOPED_TRACE(pushdown);
      EXPECT_EQ(keys_where(cold_open(uri), "x > 9 AND b", pushdown),
                (std::vector<int64_t>{6, 8}));
      EXPECT_EQ(keys_where(cold_open(uri), "x < 4 OR k = 9", pushdown),
                (std::vector<int64_t>{0, 1, 9}));
    }
  }
}

// A struct whose every child changed type: each child's new file holds it inside the struct,
// and the first file still lists the struct with its old children only. Reads take nothing of
// the struct from the first file, in every layout.
TEST(SupersededFileLayoutTest, AStructWhoseEveryChildWasRetypedReadsFromTheNewFiles) {
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    testing::ScratchDir dir("retyped_struct");
    const std::string uri = (dir.path() / "t").string();
    auto st = DataType::struct_({arrow::Field("a", DataType::int32(), true),
                                 arrow::Field("c", DataType::int32(), true)});
    auto schema = arrow::Schema::make(
        {arrow::Field("k", DataType::int64(), true), arrow::Field("st", st, true)});
    auto rows = batch(schema, {"[0,1,2]", R"([{"a":1,"c":5},{"a":2,"c":6},{"a":3,"c":7}])"});
    WriteParams params;
    params.mode = WriteMode::kCreate;
    params.data_storage_version = layout.version;
    auto created = InsertBuilder(uri).with_params(params).insert_stream(
        query::exec::MemoryStream::make(schema, {rows}), *Schema::try_from_arrow(*schema));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    std::shared_ptr<Dataset> ds = *created;
    for (const char* path : {"st.a", "st.c"}) {
      ColumnAlteration retype;
      retype.path = path;
      retype.data_type = DataType::int64();
      auto altered = alter_columns(ds, {retype});
      ASSERT_TRUE(altered.has_value()) << altered.error().to_string();
      ds = *altered;
    }
    auto fresh = cold_open(uri);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->manifest().fragments->front().files.size(), 3u);
    auto got = scan::scan_all(fresh, scan::ScanRequest{});
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    auto want_type = DataType::struct_({arrow::Field("a", DataType::int64(), true),
                                        arrow::Field("c", DataType::int64(), true)});
    EXPECT_TRUE(got->column_by_name("st")->equals(*arrow::testing::json_array(
        want_type, R"([{"a":1,"c":5},{"a":2,"c":6},{"a":3,"c":7}])")))
        << got->column_by_name("st")->to_string();
    for (bool pushdown : {true, false}) {
      EXPECT_EQ(keys_where(fresh, "st.a > 1 AND st.c < 7", pushdown), (std::vector<int64_t>{1}));
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<LayoutCase, Place>>& info) {
  static const char* const kPlaces[] = {"RewrittenFirst", "RewrittenMiddle", "RewrittenLast"};
  return std::string(std::get<0>(info.param).name) + "_" +
         kPlaces[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Layouts, SupersededFileTest,
                         ::testing::Combine(::testing::ValuesIn(kLayouts),
                                            ::testing::Values(Place::kFirst, Place::kMiddle,
                                                              Place::kLast)),
                         case_name);

}  // namespace
}  // namespace torvo
