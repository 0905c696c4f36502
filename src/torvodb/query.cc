#include "torvodb/query.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/query/logical/unparse.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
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
  return found.front();
}

// The scanner's form of a vector search, checked against the table.
Result<torvo::scan::Query> scan_query(const torvo::Dataset& dataset, const VectorSearch& search) {
  if (!search.vector) {
    return fail(Error::invalid_input("the nearest-neighbour search has no vector"));
  }
  std::string column = search.column;
  if (column.empty()) {
    TRY_ASSIGN(column, find_vector_column(dataset.manifest().schema,
                                          static_cast<int32_t>(search.vector->length())));
  }
  torvo::scan::ScanRequest scratch;
  auto set = torvo::scan::set_vector_query(scratch, dataset, column, search.vector, search.k);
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

query::Result<std::optional<arrow::RecordBatch>> TimeoutStream::next() {
  if (expired_) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
  if (!deadline_) {
    if (timeout_.count() == 0) {
      return query::fail(query::QueryError::execution("Query timeout after 0 ms"));
    }
    deadline_ = std::chrono::steady_clock::now() + timeout_;
  }
  if (std::chrono::steady_clock::now() >= *deadline_) {
    expired_ = true;
    return query::fail(query::QueryError::execution(fmt::format("Query timeout after {} ms", ms)));
  }
  return inner_->next();
}

Result<query::exec::ExecutionPlanRef> NativeTable::create_plan(
    const TableQuery& request, const QueryRunOptions& options) const {
  TRY_ASSIGN(auto dataset, dataset_.get());
  torvo::scan::ScanRequest scan;
  scan.limit = request.limit;
  scan.offset = request.offset;
  if (const auto* columns = std::get_if<ColumnSelection::Columns>(&request.selection.value)) {
    scan.columns = *columns;
  } else if (const auto* named = std::get_if<ColumnSelection::NamedSql>(&request.selection.value)) {
    scan.expressions = *named;
  } else if (const auto* exprs =
                 std::get_if<ColumnSelection::NamedExprs>(&request.selection.value)) {
    TRY_ASSIGN(scan.expressions, select_exprs_to_sql(*exprs));
  }
  scan.prefilter = request.prefilter;
  scan.with_row_id = request.with_row_id;
  if (request.fragments && request.fragments->version == dataset->manifest_ptr()) {
    scan.fragments = request.fragments->fragments;
  }
  if (options.max_batch_rows != 0) scan.batch_size = options.max_batch_rows;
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
  if (request.nearest) {
    TRY_ASSIGN(scan.nearest, scan_query(*dataset, *request.nearest));
    scan.fast_search = request.nearest->fast_search;
  }
  if (const auto* search = std::get_if<VectorSearch>(&request.query_filter)) {
    TRY_ASSIGN(scan.query_filter, scan_query(*dataset, *search));
  } else if (const auto* text = std::get_if<torvo::index::FullTextSearchQuery>(&request.query_filter)) {
    torvo::scan::ScanRequest scratch;
    auto set = torvo::scan::set_full_text_query(scratch, *dataset, *text);
    if (!set) return fail(from_torvo(set.error()));
    scan.query_filter = std::move(*scratch.full_text_query);
  }
  if (request.full_text) {
    auto set = torvo::scan::set_full_text_query(scan, *dataset, *request.full_text);
    if (!set) return fail(from_torvo(set.error()));
  }
  auto plan = torvo::scan::plan_scan(dataset, scan);
  if (!plan) return fail(from_torvo(plan.error()));
  return std::move(*plan);
}

Result<query::exec::SendableRecordBatchStream> NativeTable::query(
    const TableQuery& request, const QueryRunOptions& options) const {
  TRY_ASSIGN(auto plan, create_plan(request, options));
  auto stream = torvo::sql::execute_plan(std::move(plan), torvo::sql::PlanExecutionOptions{});
  if (!stream) return fail(from_torvo(stream.error()));
  query::exec::SendableRecordBatchStream out = std::move(*stream);
  if (options.max_batch_rows != 0) {
    out = std::make_unique<BatchSizeLimitStream>(std::move(out), options.max_batch_rows);
  }
  if (options.timeout) out = std::make_unique<TimeoutStream>(std::move(out), *options.timeout);
  return out;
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
