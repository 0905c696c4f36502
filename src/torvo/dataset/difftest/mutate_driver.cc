// Runs a script of row and column changes, merges, index builds and maintenance against a new
// table and prints, after each step, what it reports, the version it made, the schema, every live
// row and the answers to the step's filters, for comparison with SQLite (see
// sqlite_mutate_test.py).
//
// Input (JSON file named by argv[1]):
//   {"columns": [{"name": "rid", "type": "int64|int32|float64|utf8|bool|list<utf8>|json|
//                 struct<k:int64,...>", "values": [...]}, ...] (json: JSON texts, stored as
//    binary JSON and printed as compact JSON text; struct: objects by child name, the column and
//    its children not nullable),
//    "primary_key": ["p.k", "a"] (the fields marked as the unenforced primary key, at positions
//    1, 2, ... in this order; they cannot hold nulls),
//    "max_rows_per_file": 7, "max_bytes_per_file": 64, "stable_row_ids": true, "version": "2.1",
//    "auto_cleanup": {"interval": 2, "older_than_seconds": 0} (null: none; absent: the default),
//    "uri": "/tmp/dir" (default: an in-memory table),
//    "indexes": [["i", "btree"], ["s", "zonemap", "{\"rows_per_zone\": 4}"], ...] (built right
//    after the table is created, each named after its column with "_idx"; kinds btree, bitmap,
//    zonemap, bloomfilter, labellist, ngram, json (parameters {"target_index_type": "btree",
//    "path": "$.a"}) and inverted (full text)),
//    "ops": [{"kind": "delete", "filter": "..."},
//            {"kind": "update", "filter": "..." or null, "set": [["i", "j + 1"], ...]},
//            {"kind": "add_expr", "name": "x", "expr": "i * 2"},
//            {"kind": "add_null", "name": "n", "type": "int64"},
//            {"kind": "drop", "columns": ["x"]},
//            {"kind": "rename", "column": "x", "to": "y"} (or "to_hex": "79ff": the new name's
//             bytes in hex, for a name that is not UTF-8 and so no JSON text can hold),
//            {"kind": "cast", "column": "i", "type": "int32"},
//            {"kind": "append", "rows": {"rid": [...], "i": [...], ...}, "batch_rows": 2
//             (written as batches of that many rows; also read at the top level, as is the next
//             one), "max_bytes_per_file": 64, "skip_auto_cleanup": true,
//             "retain_input_arrays": true},
//            {"kind": "overwrite", "rows": {...}} (the rows replace the table's; same options),
//            {"kind": "create_index", "column": "i", "index": "bitmap", "params": "{}",
//             "name": "j" (default: "i_idx"; "name_hex": bytes in hex, as for a rename),
//             "default_name": true (no name given),
//             "train": false (an empty index that later merges fill)},
//            {"kind": "merge", "on": ["k"], "rows": {"k": [...], ...} (the source's columns),
//             "matched": "update_all|update_if|do_nothing|fail", "condition": "source.a > 1",
//             "not_matched": "insert|do_nothing", "by_source": "keep|delete|delete_if",
//             "by_source_condition": "a > 1", "dedupe": "fail|first_seen", "use_index": false,
//             "skip_auto_cleanup": true, "extra_column": "z" (an Int64 source column the
//             table lacks); "on": [] takes the table's primary key},
//            {"kind": "compact", "target_rows": 4, "deletion_ratio": 0.1, "defer_remap": false,
//             "materialize_deletions": false, "max_concurrent_tasks": 1, "batch_size": 3,
//             "max_bytes_per_file": 64, "copy_read_budget": 1, "source_fragment_cap": 2,
//             "mode": "reencode|prefer_binary|require_binary", "allow_binary_copy": true,
//             "require_binary_copy": true (the mode when "mode" is absent)},
//            {"kind": "optimize_indices", "merge_count": 2, "merge_all": true},
//            {"kind": "optimize_all"} (compaction, pruning of week-old versions, index merge),
//            {"kind": "prune"} (every version before the current one),
//            {"kind": "cleanup", "cutoff_step": j (versions before the one step j left) or
//             "older_than_seconds": s, "delete_unverified": true, "error_if_tagged": false},
//            {"kind": "tag", "name": "t", "step": j} (tags the version step j left; -1: the first),
//             "main_as": "name" (the tag is made for the branch "main") or "file" (its file then
//             names the branch "main", as another writer may leave it),
//            {"kind": "config", "set": {"torvo.auto_cleanup.interval": "1", "key": null, ...}}
//             (sets, or with null removes, keys of the table's configuration),
//            {"kind": "checkout", "step": j} (reads the version step j left; -1: the first),
//            {"kind": "restore", "step": j} (makes the version step j left the latest),
//            {"kind": "concurrent", "shared": true, "ops": [op, ...]} (deletes, updates and merges,
//             each on a thread of its own, all started together on the version the step before
//             left: on that one handle, or with "shared": false on a handle each opened from
//             "uri"; an op's "retries" (default 0) is how often it runs again on the latest
//             version after its commit lost to a concurrent one; with "staged": [i, j, ...] the
//             ops named run one after another instead, each on that version, in that order, so
//             a race's outcome is replayed without threads)],
//    Any op may carry "queries": [filter or [filter, ...], ...], answered on the version it
//    leaves. Keys the driver does not read are ignored.}
//   With "reopen": true nothing is created or run: the table at "uri" is opened cold and only the
//   history is printed.
// Output: one JSON object per step and line: {"count": n, "version": v, "schema": [[name, type],
// ...], "rows": [[...], ...], "queries": [...]} (rows in "rid" order, columns in schema order,
// then, with stable row ids, _rowid, _row_created_at_version and _row_last_updated_at_version) or
// {"error": "...", ...}. A merge reports "inserted", "updated" and "deleted" in place of "count";
// a merge also reports "inserted_keys": the paths of the key fields its transaction records the
// inserted keys under, or null when it records none; a checkout lists the old version. Each query's
// answer is {"count": n, "count_noindex": n, "rids": [...], "rids_noindex": [...]} (the matching
// rows' "rid" values, sorted; the first two through the scalar indexes, the others with them off)
// or {"error": "..."}. Then one line
// {"history": [{"version": v, "schema": ..., "rows": ...}, ...]} with every version of the table
// checked out.
// A concurrent step's line also lists, per op, "read": the version each attempt read, and
// "committed": the version it made (null when it failed, with "error").
#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <type_traits>

#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/field.h"
#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/refs.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"
#include "torvo/table/transaction.h"

namespace {

using arrow::DataType;
using nlohmann::json;

DataType type_named(const std::string& t) {
  if (t.rfind("struct<", 0) == 0 && t.back() == '>') {
    // struct<name:type,...> of scalar children, none of them nullable.
    std::vector<arrow::Field> children;
    const std::string inner = t.substr(7, t.size() - 8);
    for (size_t at = 0; at < inner.size();) {
      const size_t end = std::min(inner.find(',', at), inner.size());
      const std::string child = inner.substr(at, end - at);
      const size_t colon = child.find(':');
      children.emplace_back(child.substr(0, colon), type_named(child.substr(colon + 1)), false);
      at = end + 1;
    }
    return DataType::struct_(std::move(children));
  }
  if (t == "int64") return DataType::int64();
  if (t == "int32") return DataType::int32();
  if (t == "float64") return DataType::float64();
  if (t == "bool") return DataType::boolean();
  if (t == "list<utf8>") return DataType::list(DataType::utf8());
  if (t == "json") return DataType::large_binary();
  return DataType::utf8();
}

// The text under `key`, or the bytes spelled in hex under `key` + "_hex".
std::string text_at(const json& op, const std::string& key) {
  const std::string hex_key = key + "_hex";
  if (!op.contains(hex_key)) return op.at(key).get<std::string>();
  const std::string hex = op.at(hex_key).get<std::string>();
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <class B, class T>
arrow::ArrayRef fill(const json& values, size_t rows) {
  B b;
  for (size_t r = 0; r < rows; ++r) {
    const json& v = r < values.size() ? values[r] : json();
    if (v.is_null()) {
      b.append_null();
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // Refused rather than wrapped into the column's type, which would hide what was asked.
      const auto wide = v.get<int64_t>();
      if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) {
        throw std::runtime_error("value out of the column's range: " + v.dump());
      }
      b.append(static_cast<T>(wide));
    } else {
      b.append(v.get<T>());
    }
  }
  return *b.finish();
}

// A list of texts per row (null or a JSON array of texts).
arrow::ArrayRef fill_text_lists(const json& values, size_t rows) {
  arrow::ListBuilder b(std::make_unique<arrow::StringBuilder>());
  for (size_t r = 0; r < rows; ++r) {
    const json& v = r < values.size() ? values[r] : json();
    if (v.is_null()) {
      b.append_null();
      continue;
    }
    for (const auto& item : v) {
      item.is_null() ? b.values().append_null()
                     : b.values_as<arrow::StringBuilder>().append(item.get<std::string>());
    }
    b.append(true);
  }
  return *b.finish();
}

// JSON documents (null or JSON text per row) as binary JSON.
arrow::ArrayRef fill_documents(const json& values, size_t rows) {
  arrow::LargeBinaryBuilder b;
  for (size_t r = 0; r < rows; ++r) {
    const json& v = r < values.size() ? values[r] : json();
    if (v.is_null()) {
      b.append_null();
      continue;
    }
    auto bytes = jsonb::encode_json_text(v.get<std::string>());
    if (!bytes) throw std::runtime_error("not a JSON document: " + v.get<std::string>());
    b.append(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return *b.finish();
}

arrow::ArrayRef build_column(const DataType& type, const json& values, size_t rows);

// Objects by child name per row; a null row (or child) leaves the child null, which a child that
// is not nullable refuses.
arrow::ArrayRef fill_structs(const DataType& type, const json& values, size_t rows) {
  std::vector<arrow::ArrayRef> children;
  for (const auto& f : type.fields()) {
    json items = json::array();
    for (size_t r = 0; r < rows; ++r) {
      const json& v = r < values.size() ? values[r] : json();
      items.push_back(v.is_object() && v.contains(f.name()) ? v.at(f.name()) : json());
    }
    children.push_back(build_column(f.type(), items, rows));
  }
  auto made = arrow::StructArray::make(type.fields(), std::move(children),
                                       static_cast<int64_t>(rows), std::nullopt);
  if (!made) throw std::runtime_error(made.error().to_string());
  return *made;
}

arrow::ArrayRef build_column(const DataType& type, const json& values, size_t rows) {
  switch (type.id()) {
    case arrow::TypeId::kStruct:
      return fill_structs(type, values, rows);
    case arrow::TypeId::kLargeBinary: return fill_documents(values, rows);
    case arrow::TypeId::kList: return fill_text_lists(values, rows);
    case arrow::TypeId::kInt64: return fill<arrow::Int64Builder, int64_t>(values, rows);
    case arrow::TypeId::kInt32: return fill<arrow::Int32Builder, int32_t>(values, rows);
    case arrow::TypeId::kFloat64: return fill<arrow::Float64Builder, double>(values, rows);
    case arrow::TypeId::kBoolean: return fill<arrow::BooleanBuilder, bool>(values, rows);
    default: return fill<arrow::StringBuilder, std::string>(values, rows);
  }
}

json value_at(const arrow::Array& a, int64_t i) {
  if (a.is_null(i)) return nullptr;
  if (const auto* v = a.try_as<arrow::Int64Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::Int32Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::UInt64Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::Float64Array>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::BooleanArray>()) return v->value(i);
  if (const auto* v = a.try_as<arrow::StringArray>()) return std::string(v->value(i));
  if (const auto* v = a.try_as<arrow::LargeBinaryArray>()) {
    const auto bytes = v->value(i);
    return jsonb::binary_json_to_text(
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  if (const auto* v = a.try_as<arrow::StructArray>()) {
    json object = json::object();
    for (int c = 0; c < v->num_fields(); ++c) {
      object[v->struct_fields()[static_cast<size_t>(c)].name()] = value_at(*v->field(c), i);
    }
    return object;
  }
  if (const auto* v = a.try_as<arrow::ListArray>()) {
    json items = json::array();
    auto slot = v->value(i);
    for (int64_t k = 0; k < slot->length(); ++k) items.push_back(value_at(*slot, k));
    return items;
  }
  return "?" + a.type().to_string();
}

torvo::Result<arrow::Schema> arrow_schema(const torvo::Dataset& ds) {
  return ds.manifest().schema.to_arrow();
}

// The sorted "rid" values of the rows a scan with `filter` gives. The scan through the indexes
// also takes read settings that must not change its rows (batch size, read-ahead, I/O buffer),
// drawn from the filter and the version so that a run repeats.
torvo::Result<json> filtered_rids(const std::shared_ptr<const torvo::Dataset>& ds,
                                  const std::string& filter, bool use_index) {
  torvo::scan::ScanRequest request;
  request.columns = {"rid"};
  request.filter = filter;
  request.use_scalar_index = use_index;
  if (use_index) {
    const size_t draw = std::hash<std::string>{}(filter + "@" + std::to_string(ds->version()));
    constexpr uint32_t kBatchSizes[] = {1, 7, 64, 8192};
    constexpr uint64_t kReadAhead[] = {1, 2, 8};
    constexpr uint64_t kBuffers[] = {1, 4096, 1 << 20};
    if (draw % 2) request.batch_size = kBatchSizes[(draw / 2) % 4];
    if ((draw / 8) % 2) request.fragment_readahead = kReadAhead[(draw / 16) % 3];
    if ((draw / 48) % 2) request.io_buffer_size = kBuffers[(draw / 96) % 3];
  }
  TRY_ASSIGN(auto batch, torvo::scan::scan_all(ds, request));
  std::vector<json> rids;
  for (int64_t r = 0; r < batch.num_rows(); ++r) rids.push_back(value_at(*batch.column(0), r));
  std::sort(rids.begin(), rids.end());
  return json(rids);
}

// The count (as count_rows gives it, and by a scan with the indexes off) and the rows of every
// filter of the step.
json answer_queries(const std::shared_ptr<const torvo::Dataset>& ds, const json& op) {
  json out = json::array();
  if (!op.contains("queries")) return out;
  for (const auto& q : op.at("queries")) {
    const std::string filter = q.is_array() ? q.at(0) : q;
    auto count = torvo::scan::count_rows(ds, filter);
    auto rids = filtered_rids(ds, filter, true);
    auto plain = filtered_rids(ds, filter, false);
    json answer;
    if (!count) {
      answer["error"] = count.error().to_string();
    } else if (!rids) {
      answer["error"] = rids.error().to_string();
    } else if (!plain) {
      answer["error"] = plain.error().to_string();
    } else {
      answer["count"] = *count;
      answer["count_noindex"] = plain->size();
      answer["rids"] = std::move(*rids);
      answer["rids_noindex"] = std::move(*plain);
    }
    out.push_back(std::move(answer));
  }
  return out;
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
  std::vector<std::pair<json, json>> rows;
  // The read gives _rowid, _row_last_updated_at_version, _row_created_at_version; rows list
  // the created version before the last-updated one.
  std::vector<int> order;
  for (int c = 0; c < batch->num_columns(); ++c) order.push_back(c);
  if (row_versions) std::swap(order[order.size() - 1], order[order.size() - 2]);
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    json row = json::array();
    for (int c : order) row.push_back(value_at(*batch->column(c), r));
    rows.emplace_back(value_at(*batch->column(0), r), std::move(row));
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

// The given columns as one batch, in the order of `schema`'s fields that `values` names (all of
// them with `every_field`, missing ones null).
torvo::Result<arrow::RecordBatch> batch_of(const arrow::Schema& schema, const json& values,
                                           bool every_field) {
  size_t rows = 0;
  for (const auto& [_, v] : values.items()) rows = std::max(rows, v.size());
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : schema.fields()) {
    if (!every_field && !values.contains(f.name())) continue;
    fields.push_back(f);
    try {
      columns.push_back(build_column(
          f.type(), values.contains(f.name()) ? values.at(f.name()) : json::array(), rows));
    } catch (const std::runtime_error& e) {
      // The step's error, so that the comparison shows where the script and the table parted.
      return std::unexpected(torvo::TorvoError::invalid_input(e.what()));
    }
  }
  return arrow::RecordBatch::make(arrow::Schema::make(fields, schema.metadata()), columns);
}

// The rows as batches of at most "batch_rows" rows (default: one batch), so that a file's byte
// limit, tested between batches, can close it.
std::vector<arrow::RecordBatch> in_batches(const arrow::RecordBatch& batch, const json& op) {
  const int64_t size = op.value("batch_rows", int64_t{0});
  if (size <= 0 || batch.num_rows() <= size) return {batch};
  std::vector<arrow::RecordBatch> out;
  for (int64_t at = 0; at < batch.num_rows(); at += size) {
    out.push_back(batch.slice(at, std::min(size, batch.num_rows() - at)));
  }
  return out;
}

// Appends the step's rows, or with `mode` Overwrite makes them the table's only rows.
torvo::Result<std::shared_ptr<torvo::Dataset>> append(std::shared_ptr<torvo::Dataset> ds,
                                                      const json& op, torvo::WriteMode mode) {
  TRY_ASSIGN(auto schema, arrow_schema(*ds));
  TRY_ASSIGN(auto batch, batch_of(schema, op.at("rows"), true));
  torvo::WriteParams params;
  params.mode = mode;
  if (op.contains("max_bytes_per_file")) params.max_bytes_per_file = op.at("max_bytes_per_file");
  params.skip_auto_cleanup = op.value("skip_auto_cleanup", false);
  params.retain_input_arrays = op.value("retain_input_arrays", false);
  return torvo::InsertBuilder(ds).with_params(params).insert_stream(
      query::exec::MemoryStream::make(batch.schema(), in_batches(batch, op)),
      ds->manifest().schema);
}

// The kind and parameters of a scalar index: a built-in kind, "json" (the JSON plugin, its
// parameters naming the path and the kind it indexes the values with) or "inverted" (full text).
torvo::Result<std::pair<torvo::IndexType, std::shared_ptr<const torvo::IndexParams>>> index_kind(
    const std::string& name, const std::string& params) {
  if (name == "json") {
    return std::pair{torvo::IndexType::kScalar,
                     std::make_shared<torvo::ScalarIndexParameters>(
                         torvo::ScalarIndexParams{"json", params})};
  }
  if (name == "inverted") {
    auto inverted = std::make_shared<torvo::InvertedIndexParameters>();
    inverted->params_json = params;
    return std::pair{torvo::IndexType::kInverted,
                     std::shared_ptr<const torvo::IndexParams>(std::move(inverted))};
  }
  static const std::map<std::string, torvo::IndexType> kinds = {
      {"btree", torvo::IndexType::kBTree},         {"bitmap", torvo::IndexType::kBitmap},
      {"zonemap", torvo::IndexType::kZoneMap},     {"bloomfilter", torvo::IndexType::kBloomFilter},
      {"labellist", torvo::IndexType::kLabelList}, {"ngram", torvo::IndexType::kNGram}};
  auto it = kinds.find(name);
  if (it == kinds.end()) return torvo::fail(torvo::TorvoError::invalid_input("index kind " + name));
  TRY_ASSIGN(auto builtin, torvo::ScalarIndexParameters::for_builtin(it->second));
  builtin.params.params = params;
  return std::pair{it->second, std::shared_ptr<const torvo::IndexParams>(
                                   std::make_shared<torvo::ScalarIndexParameters>(builtin))};
}

// Builds an index on `column` (replacing one of its name) and moves `ds` to its version. Its
// name is `name`; without one, `column`_idx, or with `default_name` none is given and the
// engine names it. Without `train` the index holds no rows until merges of deltas fill it.
torvo::Result<void> create_index(std::shared_ptr<torvo::Dataset>& ds, const std::string& column,
                                 const std::string& kind, const std::string& params,
                                 const std::optional<std::string>& name = std::nullopt,
                                 bool default_name = false, bool train = true) {
  TRY_ASSIGN(auto type, index_kind(kind, params));
  torvo::CreateIndexBuilder builder(ds, {column}, type.first, type.second);
  if (!default_name) builder.name = name.value_or(column + "_idx");
  builder.replace = true;
  builder.train = train;
  TRY(builder.execute());
  ds = builder.dataset;
  return {};
}

struct MergeCounts {
  uint64_t inserted = 0, updated = 0, deleted = 0;
  json inserted_keys;
};

// The paths of the key fields under which the transaction that made `ds` records the keys it
// inserted, or null when it records none.
torvo::Result<json> inserted_keys_record(const torvo::Dataset& ds) {
  TRY_ASSIGN(auto message, ds.read_transaction());
  if (!message) return json();
  TRY_ASSIGN(auto txn, torvo::table::Transaction::from_pb(std::move(*message)));
  const auto* update = txn.as<torvo::table::op::Update>();
  if (update == nullptr || !update->inserted_rows_filter) return json();
  json paths = json::array();
  for (int32_t id : update->inserted_rows_filter->field_ids) {
    TRY_ASSIGN(auto path, ds.manifest().schema.field_path_of_id(id));
    paths.push_back(path);
  }
  return paths;
}

torvo::Result<MergeCounts> merge(std::shared_ptr<torvo::Dataset>& ds, const json& op,
                                 const torvo::RetrySettings& retry) {
  TRY_ASSIGN(auto schema, arrow_schema(*ds));
  TRY_ASSIGN(auto source, batch_of(schema, op.at("rows"), false));
  if (op.contains("extra_column")) {
    // A source column the table lacks, whose refusal must name it.
    std::vector<arrow::Field> fields = source.schema()->fields();
    std::vector<arrow::ArrayRef> columns = source.columns();
    fields.emplace_back(op.at("extra_column").get<std::string>(), arrow::DataType::int64(), true);
    columns.push_back(arrow::Int64Array::from_values(
        std::vector<int64_t>(static_cast<size_t>(source.num_rows()), 7)));
    TRY_ASSIGN(source, arrow::RecordBatch::make(
                           arrow::Schema::make(fields, source.schema()->metadata()), columns));
  }
  TRY_ASSIGN(auto builder, torvo::MergeInsertBuilder::try_new(
                               ds, op.at("on").get<std::vector<std::string>>()));
  const std::string matched = op.value("matched", std::string("do_nothing"));
  if (matched == "update_all") {
    builder.when_matched(torvo::WhenMatched::update_all());
  } else if (matched == "update_if") {
    builder.when_matched(torvo::WhenMatched::update_if(op.at("condition")));
  } else if (matched == "fail") {
    builder.when_matched(torvo::WhenMatched::fail());
  } else {
    builder.when_matched(torvo::WhenMatched::do_nothing());
  }
  builder.when_not_matched(op.value("not_matched", std::string("insert")) == "insert"
                               ? torvo::WhenNotMatched::kInsertAll
                               : torvo::WhenNotMatched::kDoNothing);
  const std::string by_source = op.value("by_source", std::string("keep"));
  if (by_source == "delete") {
    builder.when_not_matched_by_source(torvo::WhenNotMatchedBySource::remove());
  } else if (by_source == "delete_if") {
    TRY_ASSIGN(auto condition,
               torvo::delete_if_condition(*ds, op.at("by_source_condition").get<std::string>()));
    builder.when_not_matched_by_source(std::move(condition));
  }
  if (op.value("dedupe", std::string("fail")) == "first_seen") {
    builder.source_dedupe_behavior(torvo::SourceDedupeBehavior::kFirstSeen);
  }
  builder.conflict_retries(retry.conflict_retries);
  if (op.contains("use_index")) builder.use_index(op.at("use_index").get<bool>());
  builder.skip_auto_cleanup(op.value("skip_auto_cleanup", false));
  TRY_ASSIGN(auto job, builder.try_build());
  TRY_ASSIGN(auto out, job.execute(torvo::MergeInsertSource::of(source.schema(), {source})));
  ds = out.new_dataset;
  TRY_ASSIGN(auto keys, inserted_keys_record(*ds));
  return MergeCounts{out.stats.num_inserted_rows, out.stats.num_updated_rows,
                     out.stats.num_deleted_rows, std::move(keys)};
}

torvo::Result<void> compact(std::shared_ptr<torvo::Dataset>& ds, const json& op) {
  torvo::optimize::CompactionSettings settings;
  if (op.contains("target_rows")) settings.target_rows = op.at("target_rows");
  if (op.contains("max_rows_per_group")) settings.max_rows_per_group = op.at("max_rows_per_group");
  if (op.contains("deletion_ratio")) settings.deletion_ratio_threshold = op.at("deletion_ratio");
  settings.defer_index_remap = op.value("defer_remap", false);
  settings.materialize_deletions = op.value("materialize_deletions", true);
  if (op.contains("max_concurrent_tasks")) {
    settings.max_concurrent_tasks = op.at("max_concurrent_tasks").get<uint64_t>();
  }
  if (op.contains("batch_size")) settings.batch_size = op.at("batch_size").get<uint64_t>();
  if (op.contains("max_bytes_per_file")) {
    settings.max_bytes_per_file = op.at("max_bytes_per_file").get<uint64_t>();
  }
  if (op.contains("copy_read_budget")) {
    settings.copy_read_budget_bytes = op.at("copy_read_budget").get<uint64_t>();
  }
  if (op.contains("source_fragment_cap")) {
    settings.source_fragment_cap = op.at("source_fragment_cap").get<uint64_t>();
  }
  static const std::map<std::string, torvo::optimize::RewriteMode> kModes = {
      {"reencode", torvo::optimize::RewriteMode::kReencode},
      {"prefer_binary", torvo::optimize::RewriteMode::kPreferBinaryCopy},
      {"require_binary", torvo::optimize::RewriteMode::kRequireBinaryCopy}};
  if (op.contains("mode")) settings.mode = kModes.at(op.at("mode").get<std::string>());
  settings.allow_binary_copy = op.value("allow_binary_copy", false);
  settings.require_binary_copy = op.value("require_binary_copy", false);
  TRY(torvo::optimize::compact_dataset(ds, settings));
  return {};
}

// As the database layer's optimize of everything: compaction, pruning of versions older than a
// week, then the indexes.
torvo::Result<void> optimize_all(std::shared_ptr<torvo::Dataset>& ds) {
  TRY(torvo::optimize::compact_dataset(ds, {}));
  torvo::CleanupOptions prune;
  prune.cutoff_time = std::chrono::system_clock::now() - std::chrono::hours(24 * 7);
  TRY(torvo::cleanup_old_versions(*ds, prune));
  return torvo::dsindex::optimize_indices(ds, {});
}

torvo::Result<void> prune_all_but_current(const std::shared_ptr<torvo::Dataset>& ds) {
  torvo::CleanupOptions prune;
  prune.cutoff_version = ds->version();
  prune.remove_recent_files = true;
  TRY(torvo::cleanup_old_versions(*ds, prune));
  return {};
}

// Removes the versions before the one in "cutoff_version" (the version of the script's
// "cutoff_step"), or those older than "older_than_seconds".
// Writes the tag `name` again with its branch named "main" rather than left out.
torvo::Result<void> write_tag_naming_main(const torvo::Dataset& ds, const torvo::Tags& tags,
                                          const std::string& name) {
  TRY_ASSIGN(torvo::TagContents contents, tags.get(name));
  contents.branch = "main";
  TRY_ASSIGN(const std::string text, contents.to_json());
  TRY_ASSIGN(torvo::BranchLocation root, ds.current_branch_location().root_location());
  TRY(ds.store()->put(torvo::tag_file_path(root.path, name),
                      std::vector<uint8_t>(text.begin(), text.end())));
  return {};
}

torvo::Result<void> cleanup(const torvo::Dataset& ds, const json& op) {
  torvo::CleanupOptions options;
  if (op.contains("cutoff_version")) options.cutoff_version = op.at("cutoff_version");
  if (op.contains("older_than_seconds")) {
    options.cutoff_time =
        std::chrono::system_clock::now() - std::chrono::seconds(op.at("older_than_seconds"));
  }
  options.remove_recent_files = op.value("delete_unverified", false);
  options.error_if_tagged_old_versions = op.value("error_if_tagged", true);
  TRY(torvo::cleanup_old_versions(ds, options));
  return {};
}

struct StepOutcome {
  std::optional<uint64_t> count;
  std::optional<MergeCounts> merged;
};

// Runs one step: what it reports, if anything.
torvo::Result<StepOutcome> run(std::shared_ptr<torvo::Dataset>& ds, const json& op,
                               const torvo::RetrySettings& retry = {}) {
  const std::string kind = op.at("kind");
  std::optional<std::string> filter;
  if (op.contains("filter") && !op.at("filter").is_null()) filter = op.at("filter");
  std::shared_ptr<torvo::Dataset> next;
  StepOutcome outcome;
  if (kind == "delete") {
    TRY_ASSIGN(auto out, torvo::delete_rows(ds, filter.value_or("true"), retry));
    next = out.new_dataset;
    outcome.count = out.num_deleted_rows;
  } else if (kind == "update") {
    std::vector<std::pair<std::string, std::string>> set;
    for (const auto& s : op.at("set")) set.emplace_back(s.at(0), s.at(1));
    TRY_ASSIGN(auto plan, torvo::plan_update(*ds, filter, set));
    TRY_ASSIGN(auto out, torvo::update_rows(ds, std::move(plan), retry));
    next = out.new_dataset;
    outcome.count = out.num_updated_rows;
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
    a.rename = text_at(op, "to");
    TRY_ASSIGN(next, torvo::alter_columns(ds, {a}));
  } else if (kind == "cast") {
    torvo::ColumnAlteration a;
    a.path = op.at("column");
    a.data_type = type_named(op.at("type"));
    TRY_ASSIGN(next, torvo::alter_columns(ds, {a}));
  } else if (kind == "append") {
    TRY_ASSIGN(next, append(ds, op, torvo::WriteMode::kAppend));
  } else if (kind == "overwrite") {
    TRY_ASSIGN(next, append(ds, op, torvo::WriteMode::kOverwrite));
  } else {
    // The steps below move a copy of the handle, so a failure leaves `ds` as it was.
    next = std::make_shared<torvo::Dataset>(*ds);
    if (kind == "create_index") {
      std::optional<std::string> name;
      if (op.contains("name") || op.contains("name_hex")) name = text_at(op, "name");
      TRY(create_index(next, op.at("column"), op.at("index"), op.value("params", "{}"), name,
                       op.value("default_name", false), op.value("train", true)));
    } else if (kind == "merge") {
      TRY_ASSIGN(outcome.merged, merge(next, op, retry));
    } else if (kind == "compact") {
      TRY(compact(next, op));
    } else if (kind == "optimize_indices") {
      torvo::IndexOptimizeOptions options;
      if (op.contains("merge_count")) options.merge_count = op.at("merge_count").get<uint64_t>();
      options.merge_all = op.value("merge_all", false);
      TRY(torvo::dsindex::optimize_indices(next, options));
    } else if (kind == "optimize_all") {
      TRY(optimize_all(next));
    } else if (kind == "prune") {
      TRY(prune_all_but_current(next));
    } else if (kind == "cleanup") {
      TRY(cleanup(*next, op));
    } else {
      return torvo::fail(torvo::TorvoError::invalid_input("unknown step " + kind));
    }
  }
  ds = std::move(next);
  return outcome;
}

// Sets (a null value: removes) keys of the table's configuration in a new version.
torvo::Result<StepOutcome> update_config(std::shared_ptr<torvo::Dataset>& ds, const json& set) {
  torvo::table::UpdateMap updates;
  for (const auto& [key, value] : set.items()) {
    updates.update_entries.push_back(
        {key, value.is_null() ? std::nullopt : std::optional(value.get<std::string>())});
  }
  TRY_ASSIGN(ds, torvo::commit::CommitBuilder(ds).execute(torvo::table::Transaction::create(
                     ds->version(), torvo::table::op::UpdateConfig{.config_updates = updates})));
  return StepOutcome{};
}

// Makes version `v` the content of a new latest version.
torvo::Result<StepOutcome> restore(std::shared_ptr<torvo::Dataset>& ds, uint64_t v) {
  TRY_ASSIGN(ds, torvo::commit::CommitBuilder(ds).execute(torvo::table::Transaction::create(
                     ds->version(), torvo::table::op::Restore{v})));
  return StepOutcome{};
}

json outcome_fields(const torvo::Result<StepOutcome>& out) {
  json line = json::object();
  if (!out) {
    line["error"] = out.error().to_string();
  } else if (out->merged) {
    line["inserted"] = out->merged->inserted;
    line["updated"] = out->merged->updated;
    line["deleted"] = out->merged->deleted;
    line["inserted_keys"] = out->merged->inserted_keys;
  } else if (out->count) {
    line["count"] = *out->count;
  }
  return line;
}

// One op of a concurrent step. Each attempt commits once, so the version it read is known: a
// commit that loses to a concurrent one fails the attempt, and the op runs again on the latest
// version while it has retries left.
json run_concurrent_op(std::shared_ptr<torvo::Dataset> ds, const json& op) {
  const int retries = op.value("retries", 0);
  json reads = json::array();
  for (int attempt = 0;; ++attempt) {
    reads.push_back(ds->version());
    auto handle = ds;
    auto out = run(handle, op, torvo::RetrySettings{0, std::chrono::seconds(60)});
    json line = outcome_fields(out);
    line["read"] = reads;
    if (out) {
      line["committed"] = handle->version();
      return line;
    }
    line["committed"] = nullptr;
    if (attempt >= retries ||
        out.error().kind() != torvo::TorvoErrorKind::kTooMuchWriteContention) {
      return line;
    }
    auto latest = ds->checkout_latest();
    if (!latest) {
      line["error"] = latest.error().to_string();
      return line;
    }
    ds = *latest;
  }
}

// The ops of a concurrent step, started together on `ds` (or on a handle each of `uri`); what
// each reports, in the step's order.
json run_concurrent(const std::shared_ptr<torvo::Dataset>& ds, const json& step,
                    const std::string& uri) {
  const json& ops = step.at("ops");
  const bool shared = step.value("shared", true);
  std::vector<std::shared_ptr<torvo::Dataset>> handles;
  json results = json::array();
  for (size_t i = 0; i < ops.size(); ++i) {
    if (shared) {
      handles.push_back(ds);
    } else {
      auto opened = torvo::Dataset::open(uri);
      if (!opened) return json{{"error", opened.error().to_string()}};
      handles.push_back(*opened);
    }
    results.push_back(nullptr);
  }
  if (step.contains("staged")) {
    for (size_t i : step.at("staged").get<std::vector<size_t>>()) {
      results[i] = run_concurrent_op(handles.at(i), ops.at(i));
    }
    return results;
  }
  std::latch start(static_cast<std::ptrdiff_t>(ops.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ops.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = run_concurrent_op(handles[i], ops[i]);
    });
  }
  for (auto& t : threads) t.join();
  return results;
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
  const auto primary_key = input.value("primary_key", std::vector<std::string>{});
  // The primary key's position of the field at `path`, as field metadata (none when it is not
  // a key field).
  const auto key_marks = [&](const std::string& path) {
    arrow::Metadata marks;
    auto at = std::find(primary_key.begin(), primary_key.end(), path);
    if (at != primary_key.end()) {
      marks.emplace(torvo::kPrimaryKeyPositionKey, std::to_string(at - primary_key.begin() + 1));
    }
    return marks;
  };
  for (const auto& c : input.at("columns")) {
    const std::string name = c.at("name");
    auto type = type_named(c.at("type"));
    if (type.id() == arrow::TypeId::kStruct) {
      std::vector<arrow::Field> children;
      for (const auto& f : type.fields()) {
        children.emplace_back(f.name(), f.type(), false, key_marks(name + "." + f.name()));
      }
      type = DataType::struct_(std::move(children));
    }
    const auto marks = key_marks(name);
    fields.emplace_back(name, type, marks.empty() && type.id() != arrow::TypeId::kStruct, marks);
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
  if (input.contains("max_bytes_per_file")) {
    params.max_bytes_per_file = input.at("max_bytes_per_file");
  }
  if (input.contains("auto_cleanup")) {
    const json& a = input.at("auto_cleanup");
    if (a.is_null()) {
      params.auto_cleanup.reset();
    } else {
      params.auto_cleanup = torvo::AutoCleanupParams{a.at("interval").get<uint64_t>(),
                                                     a.at("older_than_seconds").get<int64_t>()};
    }
  }
  auto version = torvo::encoding::parse_file_version(input.value("version", std::string("2.0")));
  if (!version) {
    std::cerr << version.error().to_string() << "\n";
    return 2;
  }
  params.data_storage_version = *version;
  auto created = torvo::InsertBuilder(uri).with_params(params).insert_stream(
      query::exec::MemoryStream::make(schema, in_batches(*table, input)),
      *torvo::Schema::try_from_arrow(*schema));
  if (!created) {
    std::cerr << created.error().to_string() << "\n";
    return 2;
  }
  std::shared_ptr<torvo::Dataset> ds = *created;
  if (input.contains("indexes")) {
    for (const auto& ix : input.at("indexes")) {
      auto indexed = create_index(ds, ix.at(0), ix.at(1), ix.size() > 2 ? ix.at(2) : "{}");
      if (!indexed) {
        std::cerr << indexed.error().to_string() << "\n";
        return 2;
      }
    }
  }
  // The version each step left, for checkouts of older ones.
  std::vector<uint64_t> versions;
  const uint64_t first = ds->version();
  const auto version_of = [&](int64_t step) {
    return step < 0 ? first : versions.at(static_cast<size_t>(step));
  };
  for (const auto& step_op : input.at("ops")) {
    json op = step_op;
    if (op.contains("cutoff_step")) op["cutoff_version"] = version_of(op.at("cutoff_step"));
    if (op.at("kind") == "tag") {
      const uint64_t v = version_of(op.at("step"));
      const std::string main_as = op.value("main_as", "");
      const std::string name = op.at("name").get<std::string>();
      const std::optional<std::string> branch =
          main_as == "name" ? std::optional<std::string>("main") : std::nullopt;
      torvo::Tags tags(ds->store(), ds->current_branch_location());
      auto made = tags.create(name, v, branch);
      if (made && main_as == "file") made = write_tag_naming_main(*ds, tags, name);
      json line = snapshot(*ds, row_versions);
      line["queries"] = answer_queries(ds, op);
      if (!made) line["error"] = made.error().to_string();
      versions.push_back(ds->version());
      std::cout << line.dump() << "\n";
      continue;
    }
    if (op.at("kind") == "checkout") {
      const int64_t step = op.at("step");
      const uint64_t v =
          step < 0 ? first : versions.at(static_cast<size_t>(step));
      auto old = ds->checkout_version(v);
      json line;
      if (!old) {
        line = json{{"version", v}, {"error", old.error().to_string()}};
      } else {
        line = snapshot(**old, row_versions);
        line["queries"] = answer_queries(*old, op);
      }
      versions.push_back(ds->version());
      std::cout << line.dump() << "\n";
      continue;
    }
    if (op.at("kind") == "concurrent") {
      json results = run_concurrent(ds, op, uri);
      json line;
      auto latest = ds->checkout_latest();
      if (!latest) {
        line = json{{"version", ds->version()}, {"error", latest.error().to_string()}};
      } else {
        ds = *latest;
        line = snapshot(*ds, row_versions);
        line["queries"] = answer_queries(ds, op);
      }
      line["ops"] = std::move(results);
      versions.push_back(ds->version());
      std::cout << line.dump() << "\n";
      continue;
    }
    auto out = op.at("kind") == "restore"  ? restore(ds, version_of(op.at("step")))
               : op.at("kind") == "config" ? update_config(ds, op.at("set"))
                                           : run(ds, op);
    json line = snapshot(*ds, row_versions);
    line["queries"] = answer_queries(ds, op);
    line.update(outcome_fields(out));
    versions.push_back(ds->version());
    std::cout << line.dump() << "\n";
  }
  std::cout << json{{"history", history(*ds, row_versions)}}.dump() << "\n";
  return 0;
}
