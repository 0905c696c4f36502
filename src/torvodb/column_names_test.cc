// Every table call that takes column names, run with each kind of name: a nested field path,
// quoted components (one naming a child whose name holds a "."), a system column and a path that
// names nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/field_path.h"
#include "torvo/dataset/test_util.h"
#include "torvodb/scannable.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;

// id 0..3; st {b: 20+id, v: [id, 0], "x.y": 30+id}; note "x". Only a child may hold a "." in
// its name, so that child is reached by quoting its component.
std::vector<arrow::RecordBatch> names_rows() {
  auto ints = [](int64_t base) {
    return arrow::Int64Array::from_values(std::vector<int64_t>{base, base + 1, base + 2, base + 3});
  };
  auto v = *arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::float32(), true), 2,
      arrow::Float32Array::from_values(std::vector<float>{0, 0, 1, 0, 2, 0, 3, 0}));
  const std::vector<arrow::Field> inner{arrow::Field("b", arrow::DataType::int64(), true),
                                        arrow::Field("v", v->type(), true),
                                        arrow::Field("x.y", arrow::DataType::int64(), true)};
  auto st = *arrow::StructArray::make(inner, {ints(20), v, ints(30)}, 4, std::nullopt);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("st", arrow::DataType::struct_(inner), true),
                                     arrow::Field("note", arrow::DataType::utf8(), true)});
  auto notes = arrow::StringArray::from_values(std::vector<std::string>{"x", "x", "x", "x"});
  return {*arrow::RecordBatch::make(schema, {ints(0), st, notes})};
}

// The query's rows in one batch.
Result<arrow::RecordBatch> rows_of(const NativeTable& table, const TableQuery& q) {
  TRY_ASSIGN(auto stream, table.query(q, {}));
  auto batches = query::exec::collect_stream(*stream);
  if (!batches) return fail(Error::invalid_input(batches.error().to_string()));
  return torvo::testing::concat(*batches);
}

// A call with one name: the integers it gives (the values of the column it named, the ids of the
// rows it found, the paths of the fields a schema change reached), or its error.
using Call = std::function<Result<std::vector<int64_t>>(NativeTable&, const std::string&)>;

Result<std::vector<int64_t>> selected(NativeTable& table, const std::string& name) {
  TableQuery q;
  q.selection.value = ColumnSelection::Columns{"id", name};
  TRY_ASSIGN(auto rows, rows_of(table, q));
  if (rows.num_columns() != 2 || rows.schema()->field(1).name() != name) {
    return fail(Error::invalid_input("the output is not id and the column named " + name));
  }
  return torvo::testing::integer_values(*rows.column(1));
}

// A full-text search takes its output columns on a road of its own.
Result<std::vector<int64_t>> searched_text(NativeTable& table, const std::string& name) {
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kFTS;
  index.columns = {"note"};
  TRY(table.create_index(index));
  TableQuery q;
  q.full_text = torvo::index::FullTextSearchQuery{torvo::index::MatchQuery::from_text("x", "note"),
                                                  std::nullopt, std::nullopt};
  q.selection.value = ColumnSelection::Columns{name};
  q.no_auto_score_columns = true;
  TRY_ASSIGN(auto rows, rows_of(table, q));
  auto values = torvo::testing::integer_values(*rows.column(0));
  std::sort(values.begin(), values.end());
  return values;
}

Result<std::vector<int64_t>> nearest_ids(NativeTable& table, const std::string& name) {
  TableQuery q;
  q.nearest = VectorSearch{};
  q.nearest->column = name;
  q.nearest->query_vectors = {arrow::Float32Array::from_values(std::vector<float>{3, 0})};
  q.limit = 4;
  q.selection.value = ColumnSelection::Columns{"id"};
  q.no_auto_score_columns = true;
  TRY_ASSIGN(auto rows, rows_of(table, q));
  return torvo::testing::integer_values(*rows.column(0));
}

// The name within its filter: the values of each column differ.
Result<std::vector<int64_t>> filtered_ids(NativeTable& table, const std::string& filter) {
  TableQuery q;
  q.selection.value = ColumnSelection::Columns{"id"};
  q.filter = TableFilter::sql(filter);
  TRY_ASSIGN(auto rows, rows_of(table, q));
  return torvo::testing::integer_values(*rows.column(0));
}

// The table's field paths after a schema change, in pre-order.
Result<std::vector<std::string>> paths_of(NativeTable& table) {
  TRY_ASSIGN(auto schema, table.schema());
  auto engine = torvo::Schema::try_from_arrow(schema);
  if (!engine) return fail(Error::invalid_input(engine.error().to_string()));
  return torvo::all_field_paths(engine->fields);
}

// A drop's result: how many field paths are left.
Result<std::vector<int64_t>> dropped(NativeTable& table, const std::string& name) {
  TRY(table.drop_columns({name}));
  TRY_ASSIGN(auto paths, paths_of(table));
  return std::vector<int64_t>{static_cast<int64_t>(paths.size())};
}

// A rename's result: where the renamed path stands among the table's paths.
Result<std::vector<int64_t>> renamed(NativeTable& table, const std::string& name) {
  TRY(table.alter_columns({{.path = name, .rename = "r", .nullable = {}, .data_type = {}}}));
  TRY_ASSIGN(auto paths, paths_of(table));
  std::vector<int64_t> at;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == "r" || paths[i] == "st.r") at.push_back(static_cast<int64_t>(i));
  }
  return at;
}

Result<std::vector<int64_t>> indexed(NativeTable& table, const std::string& name) {
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kBTree;
  index.columns = {name};
  TRY(table.create_index(index));
  // The index answers a filter on the column it was made for.
  TableQuery q;
  q.selection.value = ColumnSelection::Columns{"id"};
  q.filter = TableFilter::sql(name + " >= 2");
  TRY_ASSIGN(auto rows, rows_of(table, q));
  return torvo::testing::integer_values(*rows.column(0));
}

Result<std::vector<int64_t>> merged_on(NativeTable& table, const std::string& name) {
  MergeInsertRequest request;
  request.on = {name};
  request.when_matched_update_all = true;
  request.when_not_matched_insert_all = true;
  TRY(table.merge_insert(request, std::make_shared<BatchListSource>(names_rows())));
  return testing::ids_of(table);
}

struct Case {
  std::string call;
  Call run;
  std::string name;
  std::vector<int64_t> want;
  std::string error;  // a part of the error's text; empty: the call succeeds
};

TEST(ColumnNamesTest, EachTableCallTakesEachKindOfName) {
  const std::vector<int64_t> b{20, 21, 22, 23}, dotted{30, 31, 32, 33}, rows{0, 1, 2, 3};
  // Paths: id, st, st.b, st.v, st.x.y, note.
  const std::vector<Case> cases = {
      {"select", selected, "st.b", b, ""},
      {"select", selected, "`st`.`b`", b, ""},
      {"select", selected, "st.`x.y`", dotted, ""},
      {"select", selected, "_rowid", rows, ""},
      {"select", selected, "st.x.y", {}, "st.x.y"},
      {"select", selected, "st.z", {}, "st.z"},
      {"full text select", searched_text, "st.b", b, ""},
      {"full text select", searched_text, "st.`x.y`", dotted, ""},
      {"full text select", searched_text, "_rowid", rows, ""},
      {"full text select", searched_text, "st.z", {}, "st.z"},
      {"nearest", nearest_ids, "st.v", {3, 2, 1, 0}, ""},
      {"nearest", nearest_ids, "`st`.v", {3, 2, 1, 0}, ""},
      {"nearest", nearest_ids, "_rowid", {}, "_rowid"},
      {"filter", filtered_ids, "st.b >= 22", {2, 3}, ""},
      {"filter", filtered_ids, "st.`x.y` >= 32", {2, 3}, ""},
      {"filter", filtered_ids, "_rowid >= 2", {2, 3}, ""},
      {"drop", dropped, "st.b", {5}, ""},
      {"drop", dropped, "st.`x.y`", {5}, ""},
      {"drop", dropped, "_rowid", {}, "_rowid"},
      {"rename", renamed, "st.b", {2}, ""},
      {"rename", renamed, "st.`x.y`", {4}, ""},
      {"rename", renamed, "_rowid", {}, "_rowid"},
      // The table indexes top-level columns named exactly (the engine's builder takes paths).
      {"index", indexed, "id", {2, 3}, ""},
      {"index", indexed, "st.b", {}, "Index column 'st.b' is a field path"},
      {"index", indexed, "st.`x.y`", {}, "is a field path"},
      {"index", indexed, "`id`", {}, "is a field path"},
      {"index", indexed, "_rowid", {}, "_rowid"},
      {"merge on", merged_on, "`id`", rows, ""},
      {"merge on", merged_on, "st.b", {}, "st.b"},
      {"merge on", merged_on, "_rowid", {}, "_rowid"},
  };
  const fs::path dir = testing::fresh_test_dir("torvodb_column_names");
  auto db = testing::connect_to(dir);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " " + c.name);
    auto table = testing::create_from(*db, "t" + std::to_string(n++), names_rows());
    ASSERT_TRUE(table);
    auto got = c.run(*table, c.name);
    torvo::testing::expect_integers_or_error(got, c.want, c.error);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvodb
