#include "torvodb/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/arrow/elementwise/cast.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/filter_projection.h"
#include "platform/query/logical/unparse.h"
#include "platform/query/physical/expr.h"
#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/json_read.h"
#include "torvo/sql/analyze.h"
#include "torvo/sql/session.h"
#include "torvodb/table.h"

namespace torvodb {

namespace {

bool plain_identifier(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The list size of a vector column's type: a fixed-size list, or a list of fixed-size lists.
std::optional<int64_t> column_dimension(const arrow::DataType& type) {
  if (type.id() == arrow::TypeId::kFixedSizeList) return type.list_size();
  if (type.id() == arrow::TypeId::kList || type.id() == arrow::TypeId::kLargeList) {
    const auto& item = type.value_type();
    if (item.id() == arrow::TypeId::kFixedSizeList) return item.list_size();
  }
  return std::nullopt;
}

// A name as a quoted string, quotes, backslashes and control characters escaped.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The one top-level vector column whose vectors have `dimension` values, for a search that
// names no column.
Result<std::string> find_vector_column(const torvo::Schema& schema, int32_t dimension) {
  std::vector<std::string> found;
  for (const auto& field : schema.fields) {
    auto type = field.data_type();
    if (!type) continue;
    if (column_dimension(*type) == int64_t{dimension}) found.push_back(field.name);
  }
  if (found.empty()) {
    return fail(Error::invalid_input(fmt::format(
        "No vector column found to match with the query vector dimension: {}", dimension)));
  }
  if (found.size() > 1) {
    std::string names;
    for (const auto& name : found) names += (names.empty() ? "" : ", ") + quoted_name(name);
    return fail(Error::schema(fmt::format(
        "More than one vector columns found, please specify which column to create index or "
        "query: [{}]",
        names)));
  }
  // The search takes a field path: a name that is no plain identifier is quoted in it.
  return torvo::format_field_path(std::span(&found.front(), 1));
}

// A query vector's length as the column choice reads it: its array length, so the number of
// values of a flat vector and the number of lists of vectors packed as fixed-size lists.
int32_t query_dimension(const arrow::ArrayRef& vector) {
  return static_cast<int32_t>(vector->length());
}

// A query for a column of UInt8 vectors holds whole numbers from 0 to 255, as a failed cast
// refuses them: the cast's own safe mode would turn 300 or -1 into a null (refused later as a
// value that is not finite, which it is) and cut 1.5 to 1, searching for another vector than the
// one asked. Nulls pass on, to the scanner's refusal.
Result<void> check_byte_query(const arrow::Array& key) {
  if (const auto* lists = key.try_as<arrow::FixedSizeListArray>()) {
    return check_byte_query(*lists->values());
  }
  if (key.type().id() == arrow::TypeId::kUInt8) return {};
  auto wide = arrow::compute::cast(key.slice(0, key.length()), arrow::DataType::float64());
  if (!wide) return fail(from_arrow(wide.error()));
  const auto& values = (*wide)->as<arrow::Float64Array>();
  for (int64_t i = 0; i < values.length(); ++i) {
    if (values.is_null(i)) continue;
    const double v = values.value(i);
    if (!(v >= 0 && v <= 255)) {
      return fail(from_arrow(arrow::ArrowError::cast(fmt::format(
          "Query vector value {} of type {} does not fit UInt8, the column's vector element type",
          v, key.type().to_string()))));
    }
    if (v != std::trunc(v)) {
      return fail(from_arrow(arrow::ArrowError::cast(fmt::format(
          "Query vector value {} of type {} is not a whole number, as UInt8 vectors hold", v,
          key.type().to_string()))));
    }
  }
  return {};
}

// The scanner's form of a vector search for its one query vector `key` and k, checked against
// the table. A column of UInt8 vectors is searched with the query cast to UInt8.
Result<torvo::scan::Query> scan_query(const torvo::Dataset& dataset, const VectorSearch& search,
                                      const arrow::ArrayRef& key, size_t k) {
  if (!key) return fail(Error::invalid_input("the nearest-neighbour search has no vector"));
  std::string column = search.column;
  if (column.empty()) {
    TRY_ASSIGN(column, find_vector_column(dataset.manifest().schema, query_dimension(key)));
  }
  auto types = torvo::scan::vector_element_type_of_column(dataset.manifest().schema, column);
  if (!types) return fail(from_torvo(types.error()));
  arrow::ArrayRef vector = key;
  if (types->second.id() == arrow::TypeId::kUInt8) {
    TRY(check_byte_query(*key));
    auto cast = arrow::compute::cast(key, arrow::DataType::uint8(),
                                     arrow::compute::CastOptions::strict());
    if (!cast) return fail(from_arrow(cast.error()));
    vector = std::move(*cast);
  }
  torvo::scan::ScanRequest scratch;
  auto set = torvo::scan::set_vector_query(scratch, dataset, column, vector, k);
  if (!set) return fail(from_torvo(set.error()));
  torvo::scan::Query q = std::move(*scratch.nearest);
  if (search.metric) {
    auto metric = torvo::linalg::parse_distance_type(*search.metric);
    if (!metric) return fail(Error::invalid_input(metric.error().to_string()));
    q.metric_type = *metric;
  }
  q.minimum_nprobes = search.minimum_nprobes;
  q.maximum_nprobes = search.maximum_nprobes;
  q.ef = search.ef;
  q.refine_factor = search.refine_factor;
  q.lower_bound = search.lower_bound;
  q.upper_bound = search.upper_bound;
  q.use_index = search.use_index;
  return q;
}

// The query vectors as one multivector query: a fixed-size list per vector, of the first
// vector's length, holding their Float32 values in order.
Result<arrow::ArrayRef> multivector_query(const std::vector<arrow::ArrayRef>& vectors) {
  const int64_t dim = vectors.front()->length();
  std::vector<float> values;
  values.reserve(static_cast<size_t>(dim) * vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    const auto* floats = vectors[i]->try_as<arrow::Float32Array>();
    if (!floats) {
      return fail(Error::invalid_input(
          fmt::format("query vector {} of a multivector query must be Float32, not {}", i,
                      vectors[i]->type().to_string())));
    }
    if (floats->length() != dim) {
      return fail(Error::invalid_input(
          fmt::format("query vector {} of a multivector query has {} values where the first has {}",
                      i, floats->length(), dim)));
    }
    for (int64_t j = 0; j < dim; ++j) values.push_back(floats->value(j));
  }
  auto out = arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float32(), true),
                                             static_cast<int32_t>(dim),
                                             arrow::Float32Array::from_values(values));
  if (!out) return fail(from_arrow(out.error()));
  return arrow::ArrayRef(std::move(*out));
}

// k of a table's vector search: its limit (10 without one) plus its offset, at most the largest
// count (which the search then refuses).
size_t search_k(const TableQuery& request) {
  uint64_t k = 0;
  if (__builtin_add_overflow(request.limit.value_or(10), request.offset.value_or(0), &k)) {
    return std::numeric_limits<size_t>::max();
  }
  return k;
}

}  // namespace

Result<std::string> expr_to_sql(const query::Expr& expr) {
  query::UnparseDialect dialect{[](std::string_view name) {
    if (name.empty()) return false;
    const bool capital =
        std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return capital || !plain_identifier(name);
  }};
  auto sql = query::expr_to_sql(expr, dialect);
  if (!sql) {
    return fail(
        Error::invalid_input("failed to serialize expression to SQL: " + sql.error().to_string()));
  }
  return std::move(*sql);
}

Result<ColumnSelection::NamedSql> select_exprs_to_sql(const ColumnSelection::NamedExprs& exprs) {
  ColumnSelection::NamedSql out;
  for (const auto& [name, expr] : exprs) {
    TRY_ASSIGN(auto sql, torvodb::expr_to_sql(*expr));
    out.emplace_back(name, std::move(sql));
  }
  return out;
}

query::Result<std::optional<arrow::RecordBatch>> BatchSizeLimitStream::next() {
  while (true) {
    if (pending_) {
      if (offset_ < pending_->num_rows()) {
        int64_t n = std::min(limit_, pending_->num_rows() - offset_);
        auto slice = pending_->slice(offset_, n);
        offset_ += n;
        if (offset_ >= pending_->num_rows()) {
          pending_.reset();
          offset_ = 0;
        }
        return std::optional<arrow::RecordBatch>(std::move(slice));
      }
      pending_.reset();
      offset_ = 0;
    }
    TRY_ASSIGN(auto item, inner_->next());
    if (!item || item->num_rows() <= limit_) return item;
    pending_ = std::move(item);
  }
}

// Pulls of the inner stream block, so the limit is looked at before each pull: a pull already
// under way runs to its end, and the expiry is reported on the next one.
query::Result<std::optional<arrow::RecordBatch>> TimeoutStream::next() {
  if (expired_) return std::nullopt;
  if (!deadline_) {
    if (timeout_.is_zero()) {
      return query::fail(query::QueryError::execution("Query timeout after 0 ms"));
    }
    // A timeout past the clock's last time point can never be reached: it never fires.
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    const unsigned __int128 wait = timeout_.total_nanoseconds();
    deadline_ = wait >= static_cast<unsigned __int128>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(room).count())
                    ? std::chrono::steady_clock::time_point::max()
                    : now + std::chrono::nanoseconds(static_cast<int64_t>(wait));
  }
  if (*deadline_ != std::chrono::steady_clock::time_point::max() &&
      std::chrono::steady_clock::now() >= *deadline_) {
    expired_ = true;
    // Whole milliseconds; the largest timeout's count has 23 digits, past 64 bits.
    unsigned __int128 ms = static_cast<unsigned __int128>(timeout_.whole_seconds()) * 1000 +
                           timeout_.subsec_nanoseconds() / 1'000'000;
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ms % 10)));
      ms /= 10;
    } while (ms != 0);
    return query::fail(
        query::QueryError::execution(fmt::format("Query timeout after {} ms", digits)));
  }
  return inner_->next();
}

namespace {

// Output columns are named for what they select: a name given twice names one column twice.
Result<void> check_distinct_names(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail(Error::invalid_input(fmt::format("Duplicate column name: {}", names[i])));
    }
  }
  return {};
}

}  // namespace

Result<query::exec::ExecutionPlanRef> NativeTable::create_plan(
    const TableQuery& request, const QueryRunOptions& options) const {
  TRY_ASSIGN(auto dataset, dataset_.get());
  const torvo::Schema& schema = dataset->manifest().schema;
  // The search's one query vector: the first, or several packed into a multivector query.
  arrow::ArrayRef key;
  std::optional<VectorSearch> search = request.nearest;
  if (search && !search->query_vectors.empty()) {
    const auto& vectors = search->query_vectors;
    key = vectors.front();
    if (!key) return fail(Error::invalid_input("the nearest-neighbour search has no vector"));
    if (vectors.size() >= 2) {
      // The column is chosen by the vectors' dimension, once: the packed query that follows is
      // searched on that column.
      if (search->column.empty()) {
        TRY_ASSIGN(search->column, find_vector_column(schema, query_dimension(key)));
      }
      auto types = torvo::scan::vector_element_type_of_column(schema, search->column);
      if (!types) return fail(from_torvo(types.error()));
      if (types->first.id() != arrow::TypeId::kList) return plan_each_vector(request, options);
      TRY_ASSIGN(key, multivector_query(vectors));
    }
  }
  torvo::scan::ScanRequest scan;
  if (key) {
    TRY_ASSIGN(scan.nearest, scan_query(*dataset, *search, key, search_k(request)));
  }
  scan.limit = request.limit;
  scan.offset = request.offset;
  scan.prefilter = request.prefilter;
  if (const auto* columns = std::get_if<ColumnSelection::Columns>(&request.selection.value)) {
    TRY(check_distinct_names(*columns));
    // A field path below a top-level column (a nested field, a quoted component) is the value
    // of that path, named for it: the scan resolves such names on every road.
    scan.columns = *columns;
  } else if (const auto* named = std::get_if<ColumnSelection::NamedSql>(&request.selection.value)) {
    scan.expressions = *named;
  } else if (const auto* exprs =
                 std::get_if<ColumnSelection::NamedExprs>(&request.selection.value)) {
    TRY_ASSIGN(scan.expressions, select_exprs_to_sql(*exprs));
  }
  scan.with_row_id = request.with_row_id;
  if (request.fragments && request.fragments->version == dataset->manifest_ptr()) {
    scan.fragments = request.fragments->fragments;
  }
  if (options.max_batch_rows != 0) scan.batch_size = options.max_batch_rows;
  if (request.indexed_only) {
    if (scan.nearest) scan.nearest->use_index = true;
    scan.fast_search = true;
    // _rowid joins the output where the selection put it, not last as with_row_id does.
    if (!request.with_row_id) {
      const bool plain_names =
          std::all_of(schema.fields.begin(), schema.fields.end(), [](const torvo::Field& f) {
            return torvo::format_field_path(std::span(&f.name, 1)) == f.name;
          });
      if (scan.columns.empty() && !scan.expressions && !plain_names) {
        // A scan names a column as the request writes it, and a name that is no plain
        // identifier is written quoted: each column is given its own name as an expression's.
        scan.expressions.emplace();
        for (const auto& field : schema.fields) {
          scan.expressions->emplace_back(field.name,
                                         torvo::format_field_path(std::span(&field.name, 1)));
        }
      }
      if (scan.expressions) {
        scan.expressions->emplace_back(torvo::kRowIdColumn, torvo::kRowIdColumn);
      } else {
        if (scan.columns.empty()) {
          for (const auto& field : schema.fields) scan.columns.push_back(field.name);
        }
        if (std::find(scan.columns.begin(), scan.columns.end(), torvo::kRowIdColumn) ==
            scan.columns.end()) {
          scan.columns.emplace_back(torvo::kRowIdColumn);
        }
      }
    }
  }
  if (request.filter) {
    if (const auto* sql = std::get_if<std::string>(&request.filter->value)) {
      scan.filter = *sql;
    } else if (const auto* expr = std::get_if<query::ExprRef>(&request.filter->value)) {
      scan.filter_expr = *expr;
    } else if (const auto* shaped = std::get_if<std::shared_ptr<const torvo::scan::FilterShape>>(
                   &request.filter->value)) {
      if (!*shaped) return fail(Error::invalid_input("the filter's shape is missing"));
      scan.shaped_filter = *shaped;
    } else {
      scan.substrait_filter = std::string();  // the scanner refuses it with its own text
    }
    // The filter's columns and narrow fixed-width ones are decoded for every row; wide ones
    // such as lists and strings are read for the matching rows alone.
    scan.early_read = torvo::scan::EarlyRead::kByWidth;
  }
  if (request.full_text) {
    auto set = torvo::scan::set_full_text_query(scan, *dataset, *request.full_text);
    if (!set) return fail(from_torvo(set.error()));
  }
  if (const auto* filter = std::get_if<NearestFilter>(&request.query_filter)) {
    const auto& vectors = filter->search.query_vectors;
    if (vectors.size() != 1) {
      return fail(Error::invalid_input(fmt::format(
          "a vector search restricting a full-text search takes one query vector, not {}",
          vectors.size())));
    }
    TRY_ASSIGN(scan.query_filter, scan_query(*dataset, filter->search, vectors.front(), filter->k));
  } else if (const auto* text =
                 std::get_if<torvo::index::FullTextSearchQuery>(&request.query_filter)) {
    torvo::scan::ScanRequest scratch;
    auto set = torvo::scan::set_full_text_query(scratch, *dataset, *text);
    if (!set) return fail(from_torvo(set.error()));
    scan.query_filter = std::move(*scratch.full_text_query);
  }
  scan.score_columns = !request.no_auto_score_columns;
  auto plan = torvo::scan::plan_scan(dataset, scan);
  if (!plan) return fail(from_torvo(plan.error()));
  return std::move(*plan);
}

Result<query::exec::ExecutionPlanRef> NativeTable::plan_each_vector(
    const TableQuery& request, const QueryRunOptions& options) const {
  namespace qe = query::exec;
  const auto& vectors = request.nearest->query_vectors;
  std::vector<qe::ExecutionPlanRef> plans;
  plans.reserve(vectors.size());
  // One after another on the caller's thread, the first failure ending them: planning here is
  // synchronous, and a plan's work is done when it runs, where the union reads them together.
  for (const auto& vector : vectors) {
    TableQuery one = request;
    one.nearest->query_vectors = {vector};
    TRY_ASSIGN(auto plan, create_plan(one, options));
    plans.push_back(std::move(plan));
  }
  const arrow::SchemaRef first = plans.front()->schema();
  std::vector<qe::ExecutionPlanRef> tagged;
  tagged.reserve(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    std::vector<qe::ProjectionExec::NamedExpr> exprs;
    exprs.emplace_back(query::literal_expr(query::ScalarValue::from<arrow::Int32Type>(
                           static_cast<int32_t>(i), arrow::DataType::int32())),
                       "query_index");
    for (int j = 0; j < first->num_fields(); ++j) {
      const std::string& name = first->field(j).name();
      exprs.emplace_back(query::column_expr(name, j), name);
    }
    auto projected = qe::ProjectionExec::make(std::move(exprs), plans[i]);
    if (!projected) return fail(from_query(projected.error()));
    tagged.push_back(std::move(*projected));
  }
  auto all = qe::UnionExec::make(std::move(tagged));
  if (!all) return fail(Error::runtime(all.error().to_string()));
  auto one = qe::RepartitionExec::make(std::move(*all), qe::Partitioning::round_robin_batch(1));
  if (!one) return fail(from_query(one.error()));
  return qe::ExecutionPlanRef(std::move(*one));
}

Result<query::exec::SendableRecordBatchStream> NativeTable::query(
    const TableQuery& request, const QueryRunOptions& options) const {
  if (options.timeout && options.timeout->is_negative()) {
    return fail(Error::invalid_input("timeout must not be negative"));
  }
  query::exec::SendableRecordBatchStream out;
  if (server_side_query_enabled_ && namespace_client_) {
    TRY_ASSIGN(out, run_server_query(*this, request));
  } else {
    TRY_ASSIGN(auto plan, create_plan(request, options));
    auto stream = torvo::sql::execute_plan(std::move(plan), torvo::sql::PlanExecutionOptions{});
    if (!stream) return fail(from_torvo(stream.error()));
    out = std::move(*stream);
    if (options.max_batch_rows != 0) {
      out = std::make_unique<BatchSizeLimitStream>(std::move(out), options.max_batch_rows);
    }
    if (options.timeout) out = std::make_unique<TimeoutStream>(std::move(out), *options.timeout);
  }
  // Whichever way the query ran, stored JSON columns reach the caller as Arrow JSON text.
  return torvo::take::json_stream_converter(std::move(out));
}

Result<std::string> NativeTable::explain_plan(const TableQuery& request, bool verbose) const {
  QueryRunOptions options;
  options.max_batch_rows = 1024;
  TRY_ASSIGN(auto plan, create_plan(request, options));
  return query::exec::display_plan(*plan, verbose ? query::exec::DisplayFormatType::kVerbose
                                                  : query::exec::DisplayFormatType::kDefault);
}

Result<std::string> NativeTable::analyze_plan(const TableQuery& request,
                                              const QueryRunOptions& options) const {
  TRY_ASSIGN(auto plan, create_plan(request, options));
  auto report = torvo::sql::analyze_plan(std::move(plan), torvo::sql::PlanExecutionOptions{});
  if (!report) return fail(from_torvo(report.error()));
  return std::move(*report);
}

Result<uint64_t> NativeTable::count_rows(const std::optional<std::string>& filter) const {
  TRY_ASSIGN(auto dataset, dataset_.get());
  auto rows = torvo::scan::count_rows(dataset, filter);
  if (!rows) return fail(from_torvo(rows.error()));
  return *rows;
}

Result<uint64_t> NativeTable::count_rows(const query::ExprRef&) const {
  TRY(dataset_.get());
  return fail(
      Error::not_supported("count_rows with a filter given as an expression is not yet supported"));
}

}  // namespace torvodb
