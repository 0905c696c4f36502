// Builds a table from appends and deletes, then answers a list of scan requests on its latest
// version and prints every answer, for comparison with an exact model (see scan_requests.py).
//
// Input (JSON file named by argv[1]):
//   {"columns": [{"name": "id", "type": "int64|int32|float64|utf8|bool|date32"}, ...],
//    "appends": [{"id": [...], ...}, ...] (one append per item; float64 values are numbers or
//    the texts "nan", "inf", "-inf", "-0"; date32 values are days since 1970-01-01),
//    "deletes": ["filter", ...], "max_rows_per_file": 7, "stable_row_ids": true,
//    "version": "0.1|2.0|2.1",
//    "requests": [{"columns": [...], "expressions": [["name", "sql"], ...], "filter": "...",
//                  "ordering": [["column", ascending, nulls_first], ...], "limit": n,
//                  "offset": n, "with_row_id": b, "with_row_address": b,
//                  "include_deleted_rows": b, "batch_size": n, "strict_batch_size": b,
//                  "fragment_readahead": n, "io_buffer_size": n,
//                  "early_read": "all|filter_columns|by_width|all_except",
//                  "late_columns": ["name", ...] (all_except: their field ids),
//                  "fragments": [position in the version's fragment list, ...] (positions
//                  past its end left out),
//                  "aggregate": {"group_by": ["column", ...],
//                                "calls": [["count|min|max", "column" or null, "alias"], ...]},
//                  "reader_options": {"validate_on_decode": b, "read_chunk_size": n,
//                                     "cache_repetition_index": b,
//                                     "page_checks": "at_open|on_first_read"},
//                  "use_scalar_index": b, "allow_pushdown_scan": b}
//                 or a take: {"take": "row_ids|row_addrs", "values": [...],
//                             "columns": [["name", "sql"], ...]}, ...],
//    "indexes": [["column", "btree|bitmap|zonemap"], ...] (built after the deletes, or before
//    them with "index_first": true)}
// Output: one line {"fragments": [[id, physical_rows], ...]} after the appends, one line with
// the same after the deletes, then one line per request: {"names": [...], "rows": [[...], ...],
// "batches": [rows of each batch, ...]} or {"error": "..."}. Floats are printed as texts that
// read back exactly ("nan", "inf", "-inf", "-0", "1.5"), dates as their day numbers.
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "platform/arrow/builder.h"
#include "platform/query/exec/stream.h"
#include "platform/query/logical/expr.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/sql/query_error.h"

namespace {

using arrow::DataType;
using nlohmann::json;

// Turns a type name from the input into the Arrow type that the schema, the builders and the
// printing all follow. Any name not listed here, "utf8" included, gives a utf8 column.
DataType type_named(const std::string& t) {
  if (t == "int64") return DataType::int64();
  if (t == "int32") return DataType::int32();
  if (t == "float64") return DataType::float64();
  if (t == "bool") return DataType::boolean();
  if (t == "date32") return DataType::date32();
  return DataType::utf8();
}

// Reads one non-null float cell. JSON has no literal for NaN or the infinities, so these come as
// texts, and "-0" is matched by name to keep its sign. Any other text goes through std::stod, so
// "1.5" gives 1.5 and a text that isn't a number throws.
double float_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  const std::string s = v.get<std::string>();
  if (s == "nan") return std::nan("");
  if (s == "inf") return HUGE_VAL;
  if (s == "-inf") return -HUGE_VAL;
  if (s == "-0") return -0.0;
  return std::stod(s);
}

// The reverse of float_of. Floats leave as texts because the JSON library dumps NaN and infinities
// as null, which would look like a missing value. Every NaN gives the same "nan", whatever its
// sign bit.
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Both zeros compare equal to 0, so only the sign bit tells -0.0 from 0.0.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  return fmt::format("{}", d);  // the shortest text that reads back as d
}

// Builds an array of one type from a JSON list, with one slot per item in list order. `of`
// converts a single cell and is called only for non-null ones, so converters such as float_of need
// no null case.
template <class B, class F>
arrow::ArrayRef fill(const json& values, F of) {
  B b;
  for (const auto& v : values) v.is_null() ? b.append_null() : b.append(of(v));
  return *b.finish();
}

// Picks the builder for a column, so that the array's type equals the one type_named gave the
// schema. A type added there needs a case here too, or its cells are read as strings by the
// default branch.
arrow::ArrayRef build_column(const DataType& type, const json& values) {
  switch (type.id()) {
    case arrow::TypeId::kInt64:
      return fill<arrow::Int64Builder>(values, [](const json& v) { return v.get<int64_t>(); });
    case arrow::TypeId::kInt32:
      return fill<arrow::Int32Builder>(values, [](const json& v) { return v.get<int32_t>(); });
    // A date cell is already a day count, so it is read as a plain 32-bit integer.
    case arrow::TypeId::kDate32:
      return fill<arrow::Date32Builder>(values, [](const json& v) { return v.get<int32_t>(); });
    case arrow::TypeId::kFloat64:
      return fill<arrow::Float64Builder>(values, float_of);
    case arrow::TypeId::kBoolean:
      return fill<arrow::BooleanBuilder>(values, [](const json& v) { return v.get<bool>(); });
    default:
      return fill<arrow::StringBuilder>(values, [](const json& v) { return v.get<std::string>(); });
  }
}

// Turns one cell into JSON by trying the array classes in turn. Result types can differ from the
// input's column types, since expressions, aggregates and row ids add their own, so the list is
// wider than the one in build_column.
json value_at(const arrow::Array& a, int64_t i) {
  // Nulls are handled before any typed read, because the value stored in a null slot means
  // nothing.
  if (a.is_null(i)) return nullptr;
  if (const auto* v = a.try_as<arrow::Int64Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::Int32Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::UInt64Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::Date32Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::Float64Array>()) return float_text(v->value(i));
  // The float widens to double before it is printed, so the text shows the widened value: a 32-bit
  // 0.1 prints as "0.10000000149011612".
  if (const auto* v = a.try_as<arrow::Float32Array>()) return float_text(v->value(i));
  if (const auto* v = a.try_as<arrow::BooleanArray>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::StringArray>()) return std::string(v->value(i));
  if (const auto* v = a.try_as<arrow::LargeStringArray>()) return std::string(v->value(i));
  // A type without a branch prints as "?" and its type name, so it shows up as a difference in the
  // output instead of stopping the run.
  return "?" + a.type().to_string();
}

// Lists the fragments in manifest order, the same order that a request's "fragments" positions
// index into. A fragment without a recorded row count prints 0.
json fragment_list(const torvo::Dataset& ds) {
  json out = json::array();
  for (const auto& f : *ds.manifest().fragments) {
    out.push_back(json::array({f.id, f.physical_rows.value_or(0)}));
  }
  return out;
}

// Builds the aggregate part of a scan from its JSON form. Without "group_by" the list of keys
// stays empty.
torvo::Result<torvo::scan::ScanAggregate> aggregate_of(const json& spec) {
  using query::AggregateKind;
  torvo::scan::ScanAggregate out;
  for (const auto& g : spec.value("group_by", json::array())) {
    out.group_by.push_back(query::col(g.get<std::string>()));
  }
  static const std::map<std::string, AggregateKind> kinds = {
      {"count", AggregateKind::kCount}, {"min", AggregateKind::kMin}, {"max", AggregateKind::kMax}};
  for (const auto& c : spec.at("calls")) {
    auto kind = kinds.find(c.at(0).get<std::string>());
    // An unknown function name comes back as an error result, so it ends up as that request's
    // error line and the requests after it still run.
    if (kind == kinds.end()) {
      return torvo::fail(torvo::TorvoError::invalid_input("aggregate " + c.at(0).dump()));
    }
    std::vector<query::ExprRef> args;
    // A null column leaves the argument list empty, as in ["count", null, "n"], which counts rows
    // rather than the values of a column.
    if (!c.at(1).is_null()) args.push_back(query::col(c.at(1).get<std::string>()));
    out.aggregates.push_back(query::alias(
        query::make(query::AggregateFunction{kind->second, std::move(args)}), c.at(2)));
  }
  return out;
}

// Translates one request into a ScanRequest. Most optional settings are assigned only if their key
// is present, so an absent key leaves the scanner's own default in force, and "limit": 0 stays
// distinct from no limit at all.
torvo::Result<torvo::scan::ScanRequest> request_of(const torvo::Dataset& ds, const json& r) {
  torvo::scan::ScanRequest req;
  if (r.contains("columns")) req.columns = r.at("columns").get<std::vector<std::string>>();
  if (r.contains("expressions")) {
    std::vector<std::pair<std::string, std::string>> exprs;
    for (const auto& e : r.at("expressions")) exprs.emplace_back(e.at(0), e.at(1));
    req.expressions = std::move(exprs);
  }
  if (r.contains("filter")) req.filter = r.at("filter").get<std::string>();
  for (const auto& o : r.value("ordering", json::array())) {
    req.ordering.push_back({o.at(0).get<std::string>(), o.at(1).get<bool>(), o.at(2).get<bool>()});
  }
  if (r.contains("limit")) req.limit = r.at("limit").get<uint64_t>();
  if (r.contains("offset")) req.offset = r.at("offset").get<uint64_t>();
  req.with_row_id = r.value("with_row_id", false);
  req.with_row_address = r.value("with_row_address", false);
  req.include_deleted_rows = r.value("include_deleted_rows", false);
  if (r.contains("batch_size")) req.batch_size = r.at("batch_size").get<uint32_t>();
  req.strict_batch_size = r.value("strict_batch_size", false);
  if (r.contains("fragment_readahead")) req.fragment_readahead = r.at("fragment_readahead");
  if (r.contains("io_buffer_size")) req.io_buffer_size = r.at("io_buffer_size");
  static const std::map<std::string, torvo::scan::EarlyRead> early = {
      {"all", torvo::scan::EarlyRead::kAll},
      {"filter_columns", torvo::scan::EarlyRead::kFilterColumns},
      {"by_width", torvo::scan::EarlyRead::kByWidth},
      {"all_except", torvo::scan::EarlyRead::kAllExcept}};
  // The lookup uses at(), so an unknown name throws instead of falling back to "all".
  req.early_read = early.at(r.value("early_read", std::string("all")));
  for (const auto& name : r.value("late_columns", json::array())) {
    // Names are resolved to field ids against the schema of the version being scanned. Only
    // top-level fields are searched, and a name that matches none adds no id.
    for (const auto& f : ds.manifest().schema.fields) {
      if (f.name == name.get<std::string>()) req.late_field_ids.push_back(f.id);
    }
  }
  // With three fragments, [2, 0, 9] selects the third and then the first, and drops 9. The list is
  // set even if nothing is left in it, which differs from leaving the key out.
  if (r.contains("fragments")) {
    std::vector<torvo::table::Fragment> chosen;
    const auto& all = *ds.manifest().fragments;
    for (const auto& i : r.at("fragments")) {
      if (i.get<size_t>() < all.size()) chosen.push_back(all[i.get<size_t>()]);
    }
    req.fragments = std::move(chosen);
  }
  if (r.contains("aggregate")) {
    TRY_ASSIGN(auto aggregate, aggregate_of(r.at("aggregate")));
    req.aggregate = std::move(aggregate);
  }
  if (r.contains("reader_options")) {
    const json& o = r.at("reader_options");
    // Starts from the default options and passes each default as the fallback, so a request
    // changes only the options it names.
    torvo::file::FileReaderOptions options;
    options.validate_on_decode = o.value("validate_on_decode", options.validate_on_decode);
    options.read_chunk_size = o.value("read_chunk_size", options.read_chunk_size);
    options.cache_repetition_index =
        o.value("cache_repetition_index", options.cache_repetition_index);
    if (o.value("page_checks", std::string("at_open")) == "on_first_read") {
      options.page_checks = torvo::file::PageRecordChecks::kOnFirstRead;
    }
    req.reader_options = options;
  }
  req.use_scalar_index = r.value("use_scalar_index", true);
  req.allow_pushdown_scan = r.value("allow_pushdown_scan", true);
  return req;
}

// A take: {"take": "row_ids|row_addrs", "values": [...], "columns": [["name", "sql"], ...]}.
torvo::Result<std::vector<arrow::RecordBatch>> take_of(
    const std::shared_ptr<const torvo::Dataset>& ds, const json& r) {
  std::vector<std::pair<std::string, std::string>> columns;
  for (const auto& c : r.at("columns")) columns.emplace_back(c.at(0), c.at(1));
  TRY_ASSIGN(auto plan, torvo::take::ProjectionSpec::columns(std::move(columns)).into_plan(ds));
  // The plan is held through a shared pointer to const, which is the form both kinds of take
  // request receive.
  auto projection = std::make_shared<const torvo::sql::ProjectionPlan>(std::move(plan));
  auto values = r.at("values").get<std::vector<uint64_t>>();
  auto request = r.at("take") == "row_ids"
                     ? torvo::take::TakeRequest::by_row_ids(ds, std::move(values), projection)
                     : torvo::take::TakeRequest::by_row_addrs(ds, std::move(values), projection);
  TRY_ASSIGN(auto batch, torvo::take::take_rows(std::move(request)));
  // A take gives one batch, wrapped in a vector so that answer() can print it the same way as a
  // scan's batches.
  return std::vector<arrow::RecordBatch>{std::move(batch)};
}

// Runs one request and renders the result. Both paths fill `taken`; only a scan sets `stream`, and
// the null stream later marks a take.
torvo::Result<json> answer(const std::shared_ptr<const torvo::Dataset>& ds, const json& r) {
  std::vector<arrow::RecordBatch> taken;
  query::exec::SendableRecordBatchStream stream;
  if (r.contains("take")) {
    TRY_ASSIGN(taken, take_of(ds, r));
  } else {
    TRY_ASSIGN(auto req, request_of(*ds, r));
    TRY_ASSIGN(stream, torvo::scan::scan_stream(ds, req));
    auto batches = query::exec::collect_stream(*stream);
    // Errors raised while the stream is drained are query errors, so they are converted to the
    // error type the rest of the driver returns.
    if (!batches) return torvo::fail(torvo::sql::from_query_error(batches.error()));
    taken = std::move(*batches);
  }
  json names = json::array();
  // A scan may yield no batches, so its column names come from the stream's schema. A take has no
  // stream but has its one batch to ask.
  const auto schema = stream ? stream->schema() : taken.at(0).schema();
  for (const auto& f : schema->fields()) names.push_back(f.name());
  json rows = json::array();
  json sizes = json::array();
  for (const auto& b : taken) {
    // Batch sizes are kept apart from the rows so that batching can be compared too: batches of 3
    // and 2 rows give five entries in "rows" and [3, 2] in "batches".
    sizes.push_back(b.num_rows());
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      json row = json::array();
      for (int c = 0; c < b.num_columns(); ++c) row.push_back(value_at(*b.column(c), i));
      rows.push_back(std::move(row));
    }
  }
  return json{{"names", names}, {"rows", rows}, {"batches", sizes}};
}

// Ends the run on a setup failure. The message goes to stderr, which keeps stdout to result lines,
// and the returned 2 becomes the exit status.
int fail_with(const torvo::TorvoError& e) {
  std::cerr << e.to_string() << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: torvo_scan_request_driver INPUT.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const json input = json::parse(in);
  std::vector<arrow::Field> fields;
  for (const auto& c : input.at("columns")) {
    // Every column is nullable, since any cell in the input may be null.
    fields.emplace_back(c.at("name").get<std::string>(), type_named(c.at("type")), true);
  }
  const auto schema = arrow::Schema::make(fields);
  auto table_schema = torvo::Schema::try_from_arrow(*schema);
  if (!table_schema) return fail_with(table_schema.error());
  auto version = torvo::encoding::parse_file_version(input.value("version", std::string("2.0")));
  if (!version) return fail_with(version.error());
  // Null until the first append has been written, which is how the loop tells creating from
  // appending. The code after the loop dereferences it, so the input needs at least one append.
  std::shared_ptr<torvo::Dataset> ds;
  for (const auto& values : input.at("appends")) {
    std::vector<arrow::ArrayRef> columns;
    // Columns are built in schema order and looked up by name, so the key order inside an append
    // doesn't matter, but each append must name every column.
    for (const auto& f : fields) columns.push_back(build_column(f.type(), values.at(f.name())));
    auto batch = arrow::RecordBatch::make(schema, columns);
    if (!batch) return fail_with(torvo::TorvoError::invalid_input(batch.error().to_string()));
    torvo::WriteParams params;
    params.max_rows_per_file = input.value("max_rows_per_file", uint64_t{1024});
    params.enable_stable_row_ids = input.value("stable_row_ids", false);
    params.data_storage_version = *version;
    params.mode = ds ? torvo::WriteMode::kAppend : torvo::WriteMode::kCreate;
    auto stream = query::exec::MemoryStream::make(schema, {*batch});
    // The first item creates the table in memory with the converted schema. Later ones insert into
    // the current version using the schema from its manifest.
    auto written = ds ? torvo::InsertBuilder(ds).with_params(params).insert_stream(
                            std::move(stream), ds->manifest().schema)
                      : torvo::InsertBuilder(std::string("memory:///scanreq"))
                            .with_params(params)
                            .insert_stream(std::move(stream), *table_schema);
    if (!written) return fail_with(written.error());
    // Moves on to the version just written, so that the next append builds on it.
    ds = *written;
  }
  std::cout << json{{"fragments", fragment_list(*ds)}}.dump() << "\n";
  // Captures `ds` by reference and reads it when called, so the same lambda serves before or after
  // the deletes and indexes whichever version is current.
  const auto build_indexes = [&]() -> torvo::Result<void> {
    for (const auto& ix : input.value("indexes", json::array())) {
      static const std::map<std::string, torvo::IndexType> kinds = {
          {"btree", torvo::IndexType::kBTree},
          {"bitmap", torvo::IndexType::kBitmap},
          {"zonemap", torvo::IndexType::kZoneMap}};
      TRY_ASSIGN(auto params, torvo::ScalarIndexParameters::for_builtin(kinds.at(ix.at(1))));
      // The builder works on its own copy of the dataset. `ds` is replaced only after execute()
      // succeeds, and the next index then builds on the version that already has this one.
      auto next = std::make_shared<torvo::Dataset>(*ds);
      torvo::CreateIndexBuilder builder(next, {ix.at(0).get<std::string>()}, kinds.at(ix.at(1)),
                                        std::make_shared<torvo::ScalarIndexParameters>(params));
      builder.name = ix.at(0).get<std::string>() + "_idx";
      TRY(builder.execute());
      ds = builder.dataset;
    }
    return {};
  };
  const bool index_first = input.value("index_first", false);
  // Building first means the deletes come later, so the scans meet an index made while the deleted
  // rows were still in the table.
  if (index_first) {
    if (auto built = build_indexes(); !built) return fail_with(built.error());
  }
  for (const auto& filter : input.value("deletes", json::array())) {
    auto deleted = torvo::delete_rows(ds, filter.get<std::string>());
    if (!deleted) return fail_with(deleted.error());
    // Each filter runs on the version the previous delete left behind.
    ds = deleted->new_dataset;
  }
  if (!index_first) {
    if (auto built = build_indexes(); !built) return fail_with(built.error());
  }
  std::cout << json{{"fragments", fragment_list(*ds)}}.dump() << "\n";
  for (const auto& r : input.at("requests")) {
    auto got = answer(ds, r);
    std::cout << (got ? *got : json{{"error", got.error().to_string()}}).dump() << "\n";
  }
  return 0;
}
