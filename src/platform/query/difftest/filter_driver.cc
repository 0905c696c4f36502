// Evaluates SQL filters over one table and prints the selected row ids, for comparison with
// another SQL engine (see sqlite_differential_test.py).
//
// Input (JSON file named by argv[1]):
//   {"columns": [{"name": "i", "type": "int64|float64|utf8", "values": [1, null, ...],
//                 "under_nulls": [0, 5, ...]}, ...],   (optional: what a null row's slot holds)
//    "filters": ["i > 1 AND s LIKE 'a%'", ...], "batch_rows": 7}
// Output: one JSON object per filter and line:
//   {"rows": [...], "simplified_rows": [...], "unparsed_rows": [...], ...}  or  {"error": "..."}
// The table is cut into batches of batch_rows rows; "simplified_rows" come from the same filter
// after the expression simplifier, "guaranteed_rows" from it simplified per batch under the
// batch's column guarantees (null kind, min, max), "unparsed_rows" from it written back as SQL and
// read again.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/min_max.h"
#include "platform/arrow/record_batch.h"
#include "platform/query/common/arrow_scalar.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/from_sql.h"
#include "platform/query/logical/simplify.h"
#include "platform/query/logical/unparse.h"
#include "platform/query/physical/expr.h"

namespace {

using nlohmann::json;

query::Result<arrow::ArrayRef> build_slots(const std::string& type, const json& values) {
  if (type == "int64") {
    arrow::Int64Builder b;
    for (const auto& v : values) v.is_null() ? b.append_null() : b.append(v.get<int64_t>());
    return b.finish();
  }
  if (type == "float64") {
    arrow::Float64Builder b;
    for (const auto& v : values) v.is_null() ? b.append_null() : b.append(v.get<double>());
    return b.finish();
  }
  arrow::StringBuilder b;
  for (const auto& v : values) v.is_null() ? b.append_null() : b.append(v.get<std::string>());
  return b.finish();
}

// A column of "values"; with "under_nulls", each null row's slot holds that list's value of the
// row instead of nothing, as a reader or a kernel may leave it: no result may depend on it.
query::Result<arrow::ArrayRef> build_column(const json& c) {
  const std::string type = c.at("type");
  const json& values = c.at("values");
  if (!c.contains("under_nulls")) return build_slots(type, values);
  const json& under = c.at("under_nulls");
  json slots = json::array();
  std::vector<uint8_t> validity((values.size() + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].is_null()) {
      slots.push_back(under.at(i));
    } else {
      slots.push_back(values[i]);
      validity[i / 8] = static_cast<uint8_t>(validity[i / 8] | (1u << (i % 8)));
    }
  }
  TRY_ASSIGN(arrow::ArrayRef filled, build_slots(type, slots));
  std::vector<arrow::BufferRef> buffers = filled->data()->buffers;
  buffers[0] = arrow::Buffer::from_vector(std::move(validity));
  auto data = arrow::ArrayData::make(filled->type(), filled->length(), std::move(buffers));
  if (!data) return std::unexpected(query::QueryError(data.error()));
  return arrow::make_array(*data);
}

arrow::DataType type_of(const std::string& t) {
  if (t == "int64") return arrow::DataType::int64();
  if (t == "float64") return arrow::DataType::float64();
  return arrow::DataType::utf8();
}

query::Result<std::vector<int64_t>> run(const query::ExprRef& filter, const query::DFSchema& schema,
                                        const std::vector<arrow::RecordBatch>& batches) {
  TRY_ASSIGN(query::PhysicalExprRef p, query::create_physical_expr(filter, schema));
  std::vector<int64_t> out;
  int64_t base = 0;
  for (const auto& b : batches) {
    TRY_ASSIGN(std::vector<int64_t> rows, query::selected_rows(*p, b));
    for (int64_t r : rows) out.push_back(base + r);
    base += b.num_rows();
  }
  return out;
}

// What each column of `batch` holds: null kind and value range, as a scan would know them.
query::Result<std::vector<query::Guarantee>> guarantees_of(const arrow::RecordBatch& batch) {
  std::vector<query::Guarantee> out;
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& array = batch.column(c);
    query::Guarantee g;
    g.expr = query::col(batch.schema()->field(c).name());
    if (array->null_count() == array->length()) {
      g.nulls = query::Guarantee::Nulls::kAlwaysNull;
    } else {
      g.nulls = array->null_count() == 0 ? query::Guarantee::Nulls::kNeverNull
                                         : query::Guarantee::Nulls::kPossiblyNull;
      TRY_ASSIGN(arrow::compute::Scalar lo, arrow::compute::min(*array));
      TRY_ASSIGN(arrow::compute::Scalar hi, arrow::compute::max(*array));
      TRY_ASSIGN(g.min, query::from_arrow_scalar(lo));
      TRY_ASSIGN(g.max, query::from_arrow_scalar(hi));
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Each batch filtered by the filter simplified under that batch's guarantees.
query::Result<std::vector<int64_t>> run_guaranteed(const query::ExprRef& filter,
                                                   const query::DFSchema& schema,
                                                   const std::vector<arrow::RecordBatch>& batches) {
  std::vector<int64_t> out;
  int64_t base = 0;
  for (const auto& b : batches) {
    query::SimplifyOptions options;
    options.in_filter = true;
    TRY_ASSIGN(options.guarantees, guarantees_of(b));
    TRY_ASSIGN(query::ExprRef simplified, query::simplify(filter, schema, options));
    TRY_ASSIGN(std::vector<int64_t> rows, run(simplified, schema, {b}));
    for (int64_t r : rows) out.push_back(base + r);
    base += b.num_rows();
  }
  return out;
}

query::Result<json> evaluate(const std::string& text, const query::DFSchema& schema,
                             const query::FunctionRegistry& registry,
                             const std::vector<arrow::RecordBatch>& batches) {
  TRY_ASSIGN(query::ExprRef logical, query::parse_filter(text, schema, registry));
  TRY_ASSIGN(query::ExprRef coerced, query::coerce(logical, schema));
  TRY_ASSIGN(std::vector<int64_t> rows, run(coerced, schema, batches));
  query::SimplifyOptions options;
  options.in_filter = true;
  TRY_ASSIGN(query::ExprRef simplified, query::simplify(coerced, schema, options));
  TRY_ASSIGN(std::vector<int64_t> simplified_rows, run(simplified, schema, batches));
  // The coerced filter written back as SQL must read back to the same rows.
  TRY_ASSIGN(std::string unparsed, query::expr_to_sql(*coerced));
  TRY_ASSIGN(query::ExprRef reparsed, query::parse_filter(unparsed, schema, registry));
  TRY_ASSIGN(reparsed, query::coerce(reparsed, schema));
  TRY_ASSIGN(std::vector<int64_t> unparsed_rows, run(reparsed, schema, batches));
  TRY_ASSIGN(std::vector<int64_t> guaranteed_rows, run_guaranteed(coerced, schema, batches));
  return json{{"rows", rows},
              {"guaranteed_rows", guaranteed_rows},
              {"simplified_rows", simplified_rows},
              {"simplified", simplified->to_string()},
              {"unparsed_rows", unparsed_rows},
              {"unparsed", unparsed}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: query_filter_driver INPUT.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const json input = json::parse(in);
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns;
  for (const auto& c : input.at("columns")) {
    auto array = build_column(c);
    if (!array) {
      std::cerr << array.error().to_string() << "\n";
      return 2;
    }
    fields.emplace_back(c.at("name").get<std::string>(), type_of(c.at("type")), true);
    columns.push_back(*array);
  }
  const auto schema = arrow::Schema::make(fields);
  auto table = arrow::RecordBatch::make(schema, columns);
  if (!table) {
    std::cerr << table.error().to_string() << "\n";
    return 2;
  }
  const int64_t step = input.value("batch_rows", int64_t{1024});
  std::vector<arrow::RecordBatch> batches;
  for (int64_t off = 0; off < table->num_rows(); off += step) {
    batches.push_back(table->slice(off, std::min(step, table->num_rows() - off)));
  }
  const query::DFSchema df(*schema);
  const auto registry = query::FunctionRegistry::with_builtins();
  for (const auto& f : input.at("filters")) {
    auto r = evaluate(f.get<std::string>(), df, registry, batches);
    std::cout << (r ? *r : json{{"error", r.error().to_string()}}).dump() << "\n";
  }
  return 0;
}
