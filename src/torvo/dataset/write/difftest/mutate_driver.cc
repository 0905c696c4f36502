// Runs a script of row and column changes against a new table and prints, after each step,
// what it reports, the version it made, the schema and every live row, for comparison with
// SQLite (see sqlite_mutate_test.py).
//
// Input (JSON file named by argv[1]):
//   {"columns": [{"name": "rid", "type": "int64|int32|float64|utf8", "values": [...]}, ...],
//    "max_rows_per_file": 7, "stable_row_ids": true, "version": "2.1",
//    "uri": "/tmp/dir" (default: an in-memory table),
//    "indexes": [["i", "btree"], ...] (trained right after the table is created),
//    "ops": [{"kind": "delete", "filter": "..."},
//            {"kind": "update", "filter": "..." or null, "set": [["i", "j + 1"], ...]},
//            {"kind": "add_expr", "name": "x", "expr": "i * 2"},
//            {"kind": "add_null", "name": "n", "type": "int64"},
//            {"kind": "drop", "columns": ["x"]},
//            {"kind": "rename", "column": "x", "to": "y"},
//            {"kind": "cast", "column": "i", "type": "int32"},
//            {"kind": "append", "rows": {"rid": [...], "i": [...], ...}}]}
//   With "reopen": true nothing is created or run: the table at "uri" is opened cold and only the
//   history is printed.
// Output: one JSON object per step and line: {"count": n, "version": v, "schema": [[name, type],
// ...], "rows": [[...], ...]} (rows in "rid" order, columns in schema order, then, with stable
// row ids, _rowid, _row_created_at_version and _row_last_updated_at_version) or {"error": "...",
// ...}. Then one line {"history": [{"version": v, "schema": ..., "rows": ...}, ...]} with every
// version of the table checked out.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/arrow/builder.h"
#include "platform/query/exec/stream.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"

namespace {

using arrow::DataType;
using nlohmann::json;

DataType type_named(const std::string& t) {
  if (t == "int64") return DataType::int64();
  if (t == "int32") return DataType::int32();
  if (t == "float64") return DataType::float64();
  return DataType::utf8();
}

template <class B, class T>
arrow::ArrayRef fill(const json& values, size_t rows) {
  B b;
  for (size_t r = 0; r < rows; ++r) {
    const json& v = r < values.size() ? values[r] : json();
    v.is_null() ? b.append_null() : b.append(v.get<T>());
  }
  return *b.finish();
}

arrow::ArrayRef build_column(const DataType& type, const json& values, size_t rows) {
  switch (type.id()) {
    case arrow::TypeId::kInt64: return fill<arrow::Int64Builder, int64_t>(values, rows);
    case arrow::TypeId::kInt32: return fill<arrow::Int32Builder, int32_t>(values, rows);
    case arrow::TypeId::kFloat64: return fill<arrow::Float64Builder, double>(values, rows);
    default: return fill<arrow::StringBuilder, std::string>(values, rows);
  }
}

json value_at(const arrow::Array& a, int64_t i) {
  if (a.is_null(i)) return nullptr;
  if (const auto* v = a.try_as<arrow::Int64Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::Int32Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::UInt64Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::Float64Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::StringArray>()) return std::string(v->value(i));
  return "?" + a.type().to_string();
}

torvo::Result<arrow::Schema> arrow_schema(const torvo::Dataset& ds) {
  return ds.manifest().schema.to_arrow();
}

// The version's schema and live rows, ordered by the first column ("rid").
json snapshot(const torvo::Dataset& ds, bool row_versions) {
  json out{{"version", ds.version()}};
  auto schema = arrow_schema(ds);
  if (!schema) return json{{"error", schema.error().to_string()}};
  json fields = json::array();
  std::vector<std::string> names;
  for (const auto& f : schema->fields()) {
    fields.push_back(json::array({f.name(), f.type().to_string()}));
    names.push_back(f.name());
  }
  out["schema"] = std::move(fields);
  torvo::ReadOptions options;
  options.with_row_id = row_versions;
  options.with_row_created_at_version = row_versions;
  options.with_row_last_updated_at_version = row_versions;
  auto batch = ds.read_all(names, options);
  if (!batch) return json{{"error", batch.error().to_string()}};
  std::vector<std::pair<int64_t, json>> rows;
  const auto& rid = batch->column(0)->as<arrow::Int64Array>();
  // The read gives _rowid, _row_last_updated_at_version, _row_created_at_version; rows list
  // the created version before the last-updated one.
  std::vector<int> order;
  for (int c = 0; c < batch->num_columns(); ++c) order.push_back(c);
  if (row_versions) std::swap(order[order.size() - 1], order[order.size() - 2]);
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    json row = json::array();
    for (int c : order) row.push_back(value_at(*batch->column(c), r));
    rows.emplace_back(rid.value(r), std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json list = json::array();
  for (auto& [_, row] : rows) list.push_back(std::move(row));
  out["rows"] = std::move(list);
  return out;
}

json history(const torvo::Dataset& ds, bool row_versions) {
  json out = json::array();
  for (uint64_t v = 1; v <= ds.version(); ++v) {
    auto old = ds.checkout_version(v);
    out.push_back(old ? snapshot(**old, row_versions)
                      : json{{"version", v}, {"error", old.error().to_string()}});
  }
  return out;
}

torvo::Result<std::shared_ptr<torvo::Dataset>> append(std::shared_ptr<torvo::Dataset> ds,
                                                      const json& values) {
  TRY_ASSIGN(auto schema, arrow_schema(*ds));
  size_t rows = 0;
  for (const auto& [_, v] : values.items()) rows = std::max(rows, v.size());
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : schema.fields()) {
    columns.push_back(
        build_column(f.type(), values.contains(f.name()) ? values.at(f.name()) : json::array(), rows));
  }
  auto shared = std::make_shared<arrow::Schema>(schema);
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(shared, columns));
  torvo::WriteParams params;
  params.mode = torvo::WriteMode::kAppend;
  return torvo::InsertBuilder(ds).with_params(params).insert_stream(
      query::exec::MemoryStream::make(shared, {batch}), ds->manifest().schema);
}

// Runs one step; its count, or none for the changes that report none.
torvo::Result<std::optional<uint64_t>> run(std::shared_ptr<torvo::Dataset>& ds, const json& op) {
  const std::string kind = op.at("kind");
  std::optional<std::string> filter;
  if (op.contains("filter") && !op.at("filter").is_null()) filter = op.at("filter");
  std::shared_ptr<torvo::Dataset> next;
  std::optional<uint64_t> count;
  if (kind == "delete") {
    TRY_ASSIGN(auto out, torvo::delete_rows(ds, filter.value_or("true")));
    next = out.new_dataset;
    count = out.num_deleted_rows;
  } else if (kind == "update") {
    std::vector<std::pair<std::string, std::string>> set;
    for (const auto& s : op.at("set")) set.emplace_back(s.at(0), s.at(1));
    TRY_ASSIGN(auto plan, torvo::plan_update(*ds, filter, set));
    TRY_ASSIGN(auto out, torvo::update_rows(ds, std::move(plan)));
    next = out.new_dataset;
    count = out.num_updated_rows;
  } else if (kind == "add_expr") {
    TRY_ASSIGN(next, torvo::add_columns(ds, {{op.at("name"), op.at("expr")}}));
  } else if (kind == "add_null") {
    TRY_ASSIGN(next, torvo::add_null_columns(
                         ds, {arrow::Field(op.at("name"), type_named(op.at("type")), true)}));
  } else if (kind == "drop") {
    TRY_ASSIGN(next, torvo::drop_columns(ds, op.at("columns").get<std::vector<std::string>>()));
  } else if (kind == "rename") {
    torvo::ColumnAlteration a;
    a.path = op.at("column");
    a.rename = op.at("to").get<std::string>();
    TRY_ASSIGN(next, torvo::alter_columns(ds, {a}));
  } else if (kind == "cast") {
    torvo::ColumnAlteration a;
    a.path = op.at("column");
    a.data_type = type_named(op.at("type"));
    TRY_ASSIGN(next, torvo::alter_columns(ds, {a}));
  } else if (kind == "append") {
    TRY_ASSIGN(next, append(ds, op.at("rows")));
  } else {
    return torvo::fail(torvo::TorvoError::invalid_input("unknown step " + kind));
  }
  ds = std::move(next);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: torvo_mutate_driver INPUT.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const json input = json::parse(in);
  const std::string uri = input.value("uri", std::string("memory:///mutate"));
  const bool row_versions = input.value("stable_row_ids", false);
  if (input.value("reopen", false)) {
    auto opened = torvo::Dataset::open(uri);
    if (!opened) {
      std::cerr << opened.error().to_string() << "\n";
      return 2;
    }
    std::cout << json{{"history", history(**opened, row_versions)}}.dump() << "\n";
    return 0;
  }
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns;
  for (const auto& c : input.at("columns")) {
    const auto type = type_named(c.at("type"));
    fields.emplace_back(c.at("name").get<std::string>(), type, true);
    columns.push_back(build_column(type, c.at("values"), c.at("values").size()));
  }
  const auto schema = arrow::Schema::make(fields);
  auto table = arrow::RecordBatch::make(schema, columns);
  if (!table) {
    std::cerr << table.error().to_string() << "\n";
    return 2;
  }
  torvo::WriteParams params;
  params.mode = torvo::WriteMode::kCreate;
  params.max_rows_per_file = input.value("max_rows_per_file", uint64_t{1024});
  params.enable_stable_row_ids = row_versions;
  auto version = torvo::encoding::parse_file_version(input.value("version", std::string("2.0")));
  if (!version) {
    std::cerr << version.error().to_string() << "\n";
    return 2;
  }
  params.data_storage_version = *version;
  auto created = torvo::InsertBuilder(uri).with_params(params).insert_stream(
      query::exec::MemoryStream::make(schema, {*table}), *torvo::Schema::try_from_arrow(*schema));
  if (!created) {
    std::cerr << created.error().to_string() << "\n";
    return 2;
  }
  std::shared_ptr<torvo::Dataset> ds = *created;
  if (input.contains("indexes")) {
    for (const auto& ix : input.at("indexes")) {
      const std::string column = ix.at(0);
      auto indexed = torvo::testing::create_scalar_index(ds, column, ix.at(1), column + "_idx");
      if (!indexed) {
        std::cerr << indexed.error().to_string() << "\n";
        return 2;
      }
      ds = *indexed;
    }
  }
  for (const auto& op : input.at("ops")) {
    auto out = run(ds, op);
    json line = snapshot(*ds, row_versions);
    if (!out) {
      line["error"] = out.error().to_string();
    } else if (*out) {
      line["count"] = **out;
    }
    std::cout << line.dump() << "\n";
  }
  std::cout << json{{"history", history(*ds, row_versions)}}.dump() << "\n";
  return 0;
}
