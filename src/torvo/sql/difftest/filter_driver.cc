// Evaluates filter texts through the filter planner over one table and prints the selected row
// ids, for comparison with SQLite (see sqlite_filter_test.py).
//
// Input (JSON file named by argv[1]):
//   {"columns": [{"name": "i", "type": "int64|int32|float64|float32|utf8|jsonb|timestamp_us",
//                 "values": [...]},
//                {"name": "st", "type": "struct", "valid": [true, ...], "fields": [columns]}],
//    "filters": ["..."], "batch_rows": 7}
// Output: one JSON object per filter and line: {"rows": [...], "unoptimized_rows": [...]} or
// {"error": "..."}. "rows" come from the optimized filter, "unoptimized_rows" from the parsed
// filter with only the types reconciled.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/physical/expr.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/planner.h"

namespace {

using arrow::DataType;
using nlohmann::json;

// Maps a column description to its Arrow type, calling itself for struct fields. An unlisted type
// name falls through to utf8, and build_column ends the same way; a type added to one has to be
// added to the other, or the schema and the array disagree.
DataType type_of(const json& c) {
  const std::string t = c.at("type");
  if (t == "int64") return DataType::int64();
  if (t == "int32") return DataType::int32();
  if (t == "float64") return DataType::float64();
  if (t == "float32") return DataType::float32();
  if (t == "jsonb") return DataType::large_binary();
  if (t == "timestamp_us") return DataType::timestamp(arrow::TimeUnit::kMicrosecond);
  if (t == "struct") {
    std::vector<arrow::Field> fields;
    for (const auto& f : c.at("fields")) fields.emplace_back(f.at("name"), type_of(f), true);
    return DataType::struct_(fields);
  }
  return DataType::utf8();
}

// B is the Arrow builder and T the type each JSON value is read as. A JSON null becomes a null
// slot, so row positions stay as in the input.
template <class B, class T>
arrow::ArrayRef fill(const json& values) {
  B b;
  for (const auto& v : values) v.is_null() ? b.append_null() : b.append(v.get<T>());
  return *b.finish();
}

arrow::ArrayRef build_column(const json& c) {
  const std::string t = c.at("type");
  // A struct column carries "valid" and "fields" in place of "values", so the missing key becomes
  // an empty array.
  const json& values = c.contains("values") ? c.at("values") : json::array();
  if (t == "int64") return fill<arrow::Int64Builder, int64_t>(values);
  if (t == "int32") return fill<arrow::Int32Builder, int32_t>(values);
  if (t == "float64") return fill<arrow::Float64Builder, double>(values);
  if (t == "float32") return fill<arrow::Float32Builder, float>(values);
  if (t == "timestamp_us") {
    // Built apart from fill because this builder needs its type when it is constructed. The values
    // are plain integers in microseconds.
    arrow::TimestampBuilder b(0, DataType::timestamp(arrow::TimeUnit::kMicrosecond));
    for (const auto& v : values) v.is_null() ? b.append_null() : b.append(v.get<int64_t>());
    return *b.finish();
  }
  if (t == "jsonb") {
    arrow::LargeBinaryBuilder b;
    for (const auto& v : values) {
      if (v.is_null()) {
        b.append_null();
      } else {
        // Each value is a string holding JSON text, which is encoded to binary here. The string
        // "null" therefore goes through the encoder, while a bare JSON null makes a null slot
        // above.
        auto bytes = jsonb::encode_json_text(v.get<std::string>());
        b.append(std::string(bytes->begin(), bytes->end()));
      }
    }
    return *b.finish();
  }
  if (t == "struct") {
    const DataType type = type_of(c);
    std::vector<arrow::ArrayRef> children;
    // The children are built as whole columns first and then copied row by row into the struct
    // builder.
    for (const auto& f : c.at("fields")) children.push_back(build_column(f));
    std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders;
    for (const auto& f : type.fields()) builders.push_back(*arrow::make_builder(f.type()));
    arrow::StructBuilder sb(type.fields(), std::move(builders));
    const json& valid = c.at("valid");
    // One index serves "valid" and the children, so a child needs an entry even where the struct
    // is null. With valid [true, false, true] and a child [1, 2, 3] the rows are {1}, null and
    // {3}; the 2 is skipped.
    for (size_t r = 0; r < valid.size(); ++r) {
      if (!valid[r].get<bool>()) {
        sb.append_null();
        continue;
      }
      for (int i = 0; i < sb.num_fields(); ++i) {
        (void)sb.field_builder(i).append_array(*children[static_cast<size_t>(i)],
                                               static_cast<int64_t>(r), 1);
      }
      sb.append(true);
    }
    return *sb.finish();
  }
  return fill<arrow::StringBuilder, std::string>(values);
}

// Runs one filter over all batches and returns row ids that count from the start of the table. The
// first batch that fails ends the run, and the rows found so far are dropped with it.
torvo::Result<std::vector<int64_t>> run(const torvo::sql::FilterPlanner& planner,
                                        const query::ExprRef& filter,
                                        const std::vector<arrow::RecordBatch>& batches) {
  TRY_ASSIGN(query::PhysicalExprRef p, planner.create_physical_expr(filter));
  std::vector<int64_t> out;
  int64_t base = 0;
  for (const auto& b : batches) {
    auto rows = query::selected_rows(*p, b);
    if (!rows) return std::unexpected(torvo::sql::from_query_error(rows.error()));
    // Selected rows are numbered within their batch. With batches of 7 rows, row 2 of the second
    // batch becomes 7 + 2 = 9.
    for (int64_t r : *rows) out.push_back(base + r);
    base += b.num_rows();
  }
  return out;
}

// Runs the same parsed filter in two forms over the same batches. An error in either form is the
// answer for the whole filter, so rows are printed only when both succeeded.
torvo::Result<json> evaluate(const torvo::sql::FilterPlanner& planner, const std::string& text,
                             const std::vector<arrow::RecordBatch>& batches) {
  TRY_ASSIGN(query::ExprRef parsed, planner.parse_filter(text));
  // Type coercion is the only step applied to this form; without optimization it serves as the
  // reference for the other.
  auto coerced = query::coerce(parsed, query::DFSchema(*planner.schema()));
  if (!coerced) return std::unexpected(torvo::sql::from_query_error(coerced.error()));
  TRY_ASSIGN(std::vector<int64_t> unoptimized, run(planner, *coerced, batches));
  // Starts from the parsed filter again, not from the coerced one, so optimize_expr gets the
  // expression as the parser made it.
  TRY_ASSIGN(query::ExprRef optimized, planner.optimize_expr(parsed));
  TRY_ASSIGN(std::vector<int64_t> rows, run(planner, optimized, batches));
  // The text of the optimized filter goes along with the two row lists.
  return json{{"rows", rows}, {"unoptimized_rows", unoptimized}, {"optimized", optimized->to_string()}};
}

}  // namespace

// Exits with 2 for a wrong argument count or a table that cannot be built. A filter that fails is
// reported in its own output line and leaves the exit code at 0.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: torvo_filter_driver INPUT.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const json input = json::parse(in);
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns;
  for (const auto& c : input.at("columns")) {
    fields.emplace_back(c.at("name").get<std::string>(), type_of(c), true);
    columns.push_back(build_column(c));
  }
  const auto schema = arrow::Schema::make(fields);
  auto table = arrow::RecordBatch::make(schema, columns);
  if (!table) {
    std::cerr << table.error().to_string() << "\n";
    return 2;
  }
  const int64_t step = input.value("batch_rows", int64_t{1024});
  std::vector<arrow::RecordBatch> batches;
  // The last slice takes what is left: 20 rows in steps of 7 give batches of 7, 7 and 6. The
  // offset moves by `step`, so "batch_rows" has to be at least 1. An empty table gives no batches,
  // and its filters are still planned.
  for (int64_t off = 0; off < table->num_rows(); off += step) {
    batches.push_back(table->slice(off, std::min(step, table->num_rows() - off)));
  }
  const torvo::sql::FilterPlanner planner(schema);
  for (const auto& f : input.at("filters")) {
    // Lines come out in the order of "filters", one for each, errors included, so a reader can
    // match them by position.
    auto r = evaluate(planner, f.get<std::string>(), batches);
    std::cout << (r ? *r : json{{"error", r.error().to_string()}}).dump() << "\n";
  }
  return 0;
}
