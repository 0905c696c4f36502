// Runs a script of deletes and updates against a new in-memory table and prints, after each
// step, the count it reports and every live row, for comparison with SQLite (see
// sqlite_mutate_test.py).
//
// Input (JSON file named by argv[1]):
//   {"columns": [{"name": "rid", "type": "int64|float64|utf8", "values": [...]}, ...],
//    "max_rows_per_file": 7, "stable_row_ids": true, "version": "2.1",
//    "ops": [{"kind": "delete", "filter": "..."},
//            {"kind": "update", "filter": "..." or null, "set": [["i", "j + 1"], ...]}]}
// Output: one JSON object per step and line: {"count": n, "rows": [[...], ...]} (rows in "rid"
// order, columns in input order) or {"error": "..."}.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/arrow/builder.h"
#include "platform/query/exec/stream.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/update.h"

namespace {

using arrow::DataType;
using nlohmann::json;

DataType type_of(const json& c) {
  const std::string t = c.at("type");
  if (t == "int64") return DataType::int64();
  if (t == "float64") return DataType::float64();
  return DataType::utf8();
}

template <class B, class T>
arrow::ArrayRef fill(const json& values) {
  B b;
  for (const auto& v : values) v.is_null() ? b.append_null() : b.append(v.get<T>());
  return *b.finish();
}

arrow::ArrayRef build_column(const json& c) {
  const std::string t = c.at("type");
  if (t == "int64") return fill<arrow::Int64Builder, int64_t>(c.at("values"));
  if (t == "float64") return fill<arrow::Float64Builder, double>(c.at("values"));
  return fill<arrow::StringBuilder, std::string>(c.at("values"));
}

json value_at(const arrow::Array& a, int64_t i) {
  if (a.is_null(i)) return nullptr;
  if (const auto* v = a.try_as<arrow::Int64Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::Float64Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::StringArray>()) return std::string(v->value(i));
  return "?" + a.type().to_string();
}

json rows_of(const torvo::Dataset& ds, const std::vector<std::string>& names) {
  auto batch = ds.read_all(names);
  if (!batch) return json{{"error", batch.error().to_string()}};
  std::vector<std::pair<int64_t, json>> rows;
  const auto& rid = batch->column(0)->as<arrow::Int64Array>();
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    json row = json::array();
    for (int c = 0; c < batch->num_columns(); ++c) row.push_back(value_at(*batch->column(c), r));
    rows.emplace_back(rid.value(r), std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (auto& [_, row] : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: torvo_mutate_driver INPUT.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const json input = json::parse(in);
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns;
  std::vector<std::string> names;
  for (const auto& c : input.at("columns")) {
    names.push_back(c.at("name").get<std::string>());
    fields.emplace_back(names.back(), type_of(c), true);
    columns.push_back(build_column(c));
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
  params.enable_stable_row_ids = input.value("stable_row_ids", false);
  auto version = torvo::encoding::parse_file_version(input.value("version", std::string("2.0")));
  if (!version) {
    std::cerr << version.error().to_string() << "\n";
    return 2;
  }
  params.data_storage_version = *version;
  auto created = torvo::InsertBuilder("memory:///mutate")
                     .with_params(params)
                     .insert_stream(query::exec::MemoryStream::make(schema, {*table}),
                                    *torvo::Schema::try_from_arrow(*schema));
  if (!created) {
    std::cerr << created.error().to_string() << "\n";
    return 2;
  }
  std::shared_ptr<torvo::Dataset> ds = *created;
  for (const auto& op : input.at("ops")) {
    const std::string kind = op.at("kind");
    std::optional<std::string> filter;
    if (op.contains("filter") && !op.at("filter").is_null()) filter = op.at("filter");
    json line;
    if (kind == "delete") {
      auto out = torvo::delete_rows(ds, filter.value_or("true"));
      if (!out) {
        line = json{{"error", out.error().to_string()}};
      } else {
        ds = out->new_dataset;
        line = json{{"count", out->num_deleted_rows}};
      }
    } else {
      std::vector<std::pair<std::string, std::string>> set;
      for (const auto& s : op.at("set")) set.emplace_back(s.at(0), s.at(1));
      auto plan = torvo::plan_update(*ds, filter, set);
      if (!plan) {
        line = json{{"error", plan.error().to_string()}};
      } else if (auto out = torvo::update_rows(ds, std::move(*plan)); !out) {
        line = json{{"error", out.error().to_string()}};
      } else {
        ds = out->new_dataset;
        line = json{{"count", out->num_updated_rows}};
      }
    }
    line["rows"] = rows_of(*ds, names);
    std::cout << line.dump() << "\n";
  }
  return 0;
}
