// Every call that takes column names, run with each kind of name: a nested field path, quoted
// components (one naming a child whose name holds a "."), the same name unquoted, a system
// column and a path that names nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/field_path.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/fragment_updater.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/schema_change.h"

namespace torvo {
namespace {

using encoding::TorvoFileVersion;

// id 0..3; st {a: 10+id, b: 20+id, "x.y": 30+id}. Only a child may hold a "." in its name (a
// top-level name with one is refused), so that child is reached by quoting its component.
std::shared_ptr<Dataset> names_table(const std::string& uri, TorvoFileVersion version) {
  const std::vector<arrow::Field> inner{arrow::Field("a", arrow::DataType::int64(), true),
                                        arrow::Field("b", arrow::DataType::int64(), true),
                                        arrow::Field("x.y", arrow::DataType::int64(), true)};
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("st", arrow::DataType::struct_(inner), true)});
  auto ints = [](int64_t base) {
    return arrow::Int64Array::from_values(std::vector<int64_t>{base, base + 1, base + 2, base + 3});
  };
  auto st = arrow::StructArray::make(inner, {ints(10), ints(20), ints(30)}, 4, std::nullopt);
  EXPECT_TRUE(st.has_value());
  auto batch = *arrow::RecordBatch::make(schema, {ints(0), *st});
  WriteParams params = WriteParams::with_storage_version(version);
  params.mode = WriteMode::kCreate;
  auto arrow_schema = Schema::try_from_arrow(*schema);
  EXPECT_TRUE(arrow_schema.has_value()) << arrow_schema.error().to_string();
  auto created = InsertBuilder(uri).with_params(params).insert_stream(
      testing::stream_of(schema, {batch}), *arrow_schema);
  EXPECT_TRUE(created.has_value()) << created.error().to_string();
  return *created;
}

// A call with one name: the integers it gives (the values it read, the ids of the rows it
// sorted or kept, the field ids it reached), or its error.
using Call = std::function<Result<std::vector<int64_t>>(const std::shared_ptr<Dataset>&,
                                                        const std::string&)>;

Result<std::vector<int64_t>> scan_column(const std::shared_ptr<Dataset>& ds,
                                         const std::string& name) {
  scan::ScanRequest request;
  request.columns = {"id", name};
  TRY_ASSIGN(auto rows, scan::scan_all(ds, request));
  if (rows.num_columns() != 2 || rows.schema()->fields()[1].name() != name) {
    return fail(TorvoError::internal("the output is not id and the column named " + name));
  }
  return testing::integer_values(*rows.column(1));
}

Result<std::vector<int64_t>> sorted_ids(const std::shared_ptr<Dataset>& ds,
                                        const std::string& name) {
  scan::ScanRequest request;
  request.columns = {"id"};
  request.ordering = {{.column = name, .ascending = false}};
  TRY_ASSIGN(auto rows, scan::scan_all(ds, request));
  return testing::integer_values(*rows.column(0));
}

// The name within its filter: the values of each column differ.
Result<std::vector<int64_t>> filtered_ids(const std::shared_ptr<Dataset>& ds,
                                          const std::string& filter) {
  scan::ScanRequest request;
  request.columns = {"id"};
  request.filter = filter;
  TRY_ASSIGN(auto rows, scan::scan_all(ds, request));
  return testing::integer_values(*rows.column(0));
}

Result<std::vector<int64_t>> taken(const std::shared_ptr<Dataset>& ds, const std::string& name) {
  const std::vector<uint64_t> offsets{3, 1};
  TRY_ASSIGN(auto rows, take::take(ds, offsets, take::ProjectionSpec::columns({{name, name}})));
  return testing::integer_values(*rows.column(0));
}

Result<std::vector<int64_t>> updater_read(const std::shared_ptr<Dataset>& ds,
                                          const std::string& name) {
  TRY_ASSIGN(auto updater,
             FragmentUpdater::open(ds, ds->manifest().fragments->front(), {name}, std::nullopt));
  TRY_ASSIGN(const arrow::RecordBatch* rows, updater.next());
  if (rows == nullptr || rows->num_columns() != 1) {
    return fail(TorvoError::internal("the updater's batch is not the one column"));
  }
  return testing::integer_values(*rows->column(0));
}

// The field ids a new version's schema has, in pre-order.
std::vector<int64_t> field_ids(const Dataset& ds) {
  std::vector<int64_t> ids;
  std::function<void(const Field&)> walk = [&](const Field& f) {
    ids.push_back(f.id);
    for (const auto& c : f.children) walk(c);
  };
  for (const auto& f : ds.manifest().schema.fields) walk(f);
  return ids;
}

Result<std::vector<int64_t>> dropped(const std::shared_ptr<Dataset>& ds, const std::string& name) {
  TRY_ASSIGN(auto after, drop_columns(ds, {name}));
  return field_ids(*after);
}

Result<std::vector<int64_t>> renamed(const std::shared_ptr<Dataset>& ds, const std::string& name) {
  TRY_ASSIGN(auto after,
             alter_columns(ds, {{.path = name, .rename = "r", .nullable = {}, .data_type = {}}}));
  std::vector<int64_t> ids;
  for (const auto& path : all_field_paths(after->manifest().schema.fields)) {
    if (path == "r" || path == "st.r") {
      ids.push_back(resolve_field_path(after->manifest().schema.fields, path)->id);
    }
  }
  return ids;
}

Result<std::vector<int64_t>> indexed(const std::shared_ptr<Dataset>& ds, const std::string& name) {
  CreateIndexBuilder builder(ds, {name}, IndexType::kBTree,
                             std::make_shared<ScalarIndexParameters>(
                                 *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
  TRY_ASSIGN(auto entry, builder.execute());
  return std::vector<int64_t>(entry.fields.begin(), entry.fields.end());
}

Result<std::vector<int64_t>> merge_key(const std::shared_ptr<Dataset>& ds,
                                       const std::string& name) {
  TRY(MergeInsertBuilder::try_new(ds, {name}));
  return std::vector<int64_t>();
}

struct Case {
  std::string call;
  Call run;
  std::string name;
  std::vector<int64_t> want;
  std::string error;  // a part of the error's text; empty: the call succeeds
};

// Field ids: id 0, st 1, st.a 2, st.b 3, st.`x.y` 4.
std::vector<Case> cases() {
  const std::vector<int64_t> b{20, 21, 22, 23}, dotted{30, 31, 32, 33}, rows{0, 1, 2, 3};
  return {
      {"scan", scan_column, "st.b", b, ""},
      {"scan", scan_column, "`st`.`b`", b, ""},
      {"scan", scan_column, "st.`x.y`", dotted, ""},
      {"scan", scan_column, "`id`", rows, ""},
      {"scan", scan_column, "_rowid", rows, ""},
      {"scan", scan_column, "st.x.y", {}, "Column st.x.y does not exist"},
      {"scan", scan_column, "st.z", {}, "Column st.z does not exist"},
      {"sort", sorted_ids, "st.b", {3, 2, 1, 0}, ""},
      {"sort", sorted_ids, "st.`x.y`", {3, 2, 1, 0}, ""},
      {"sort", sorted_ids, "_rowid", {3, 2, 1, 0}, ""},
      {"sort", sorted_ids, "st.z", {}, "Column st.z does not exist"},
      {"filter", filtered_ids, "st.b >= 22", {2, 3}, ""},
      {"filter", filtered_ids, "st.`x.y` >= 32", {2, 3}, ""},
      {"filter", filtered_ids, "_rowid >= 2", {2, 3}, ""},
      {"filter", filtered_ids, "st.z >= 2", {}, "st.z"},
      {"take", taken, "st.b", {23, 21}, ""},
      {"take", taken, "st.`x.y`", {33, 31}, ""},
      {"take", taken, "_rowid", {3, 1}, ""},
      {"updater", updater_read, "st.b", b, ""},
      {"updater", updater_read, "`st`.b", b, ""},
      {"updater", updater_read, "st.`x.y`", dotted, ""},
      {"updater", updater_read, "_rowid", rows, ""},
      {"updater", updater_read, "st.z", {}, "st.z"},
      {"drop", dropped, "st.b", {0, 1, 2, 4}, ""},
      {"drop", dropped, "st.`x.y`", {0, 1, 2, 3}, ""},
      {"drop", dropped, "_rowid", {}, "_rowid"},
      {"rename", renamed, "st.b", {3}, ""},
      {"rename", renamed, "st.`x.y`", {4}, ""},
      {"rename", renamed, "_rowid", {}, "_rowid"},
      {"index", indexed, "st.b", {3}, ""},
      {"index", indexed, "st.`x.y`", {4}, ""},
      {"index", indexed, "_rowid", {}, "_rowid"},
      {"merge key", merge_key, "`id`", {}, ""},
      {"merge key", merge_key, "st.b", {}, "st.b"},
      {"merge key", merge_key, "_rowid", {}, "_rowid"},
  };
}

class ColumnNamesTest : public ::testing::TestWithParam<TorvoFileVersion> {};

TEST_P(ColumnNamesTest, EachCallTakesEachKindOfName) {
  int n = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.call + " " + c.name);
    auto ds = names_table("memory:///names_" + std::to_string(n++), GetParam());
    auto got = c.run(ds, c.name);
    testing::expect_integers_or_error(got, c.want, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ColumnNamesTest,
                         ::testing::Values(TorvoFileVersion::kLegacy, TorvoFileVersion::kV2_0,
                                           TorvoFileVersion::kV2_1));

}  // namespace
}  // namespace torvo
