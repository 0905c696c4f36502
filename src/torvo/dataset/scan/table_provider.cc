/*
 * Presents a dataset to the query engine as a table whose schema is the dataset's own columns
 * followed by system columns. make() fixes that schema and the positions of the system columns;
 * scan() later reads the engine's projection as positions in the same schema, so the two must
 * agree. A scan is translated into a ScanRequest of column names, one combined filter and a limit,
 * which plan_scan turns into an execution plan. Errors are converted between the dataset's and the
 * engine's types where the two meet.
 */
#include "torvo/dataset/scan/table_provider.h"

#include <fmt/format.h>

#include <limits>

#include "platform/query/exec/filter_projection.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;

// For a table of four columns the row id lands at index 4 and, when asked for, the row address at
// index 5. Without with_row_addr the address index stays empty.
Result<std::shared_ptr<const TorvoTableProvider>> TorvoTableProvider::make(
    std::shared_ptr<const Dataset> dataset, bool with_row_addr, bool ordered) {
  TRY_ASSIGN(arrow::Schema table, dataset->manifest().schema.to_arrow());
  std::vector<arrow::Field> fields = table.fields();
  // The name check runs against the list as it grows, so a system column can clash neither with a
  // table column nor with one appended before it.
  auto append = [&](const arrow::Field& field) -> Result<size_t> {
    for (const auto& f : fields) {
      if (f.name() == field.name()) {
        return fail(TorvoError::invalid_input(
            fmt::format("Table already has a column named {}", field.name())));
      }
    }
    fields.push_back(field);
    return fields.size() - 1;
  };
  TRY_ASSIGN(size_t row_id_idx, append(ROW_ID_FIELD()));
  std::optional<size_t> row_addr_idx;
  if (with_row_addr) {
    TRY_ASSIGN(row_addr_idx, append(ROW_ADDR_FIELD()));
  }
  auto schema = arrow::Schema::make(std::move(fields), table.metadata());
  return std::shared_ptr<const TorvoTableProvider>(new TorvoTableProvider(
      std::move(dataset), std::move(schema), row_id_idx, row_addr_idx, ordered));
}

std::string TorvoTableProvider::debug_string() const {
  return fmt::format(
      "TorvoTableProvider {{ dataset: {}, full_schema: {}, row_id_idx: {}, row_addr_idx: {}, "
      "ordered: {} }}",
      dataset_->uri(), full_schema_->to_string(), row_id_idx_,
      row_addr_idx_ ? std::to_string(*row_addr_idx_) : std::string("None"), ordered_);
}

query::Result<std::vector<query::frame::TableProviderFilterPushDown>>
TorvoTableProvider::supports_filters_pushdown(std::span<const query::ExprRef> filters) const {
  // One answer per filter, in the order given. kExact lets the engine drop its own filter above
  // the scan, so a filter that scan() left out would let wrong rows through.
  return std::vector<query::frame::TableProviderFilterPushDown>(
      filters.size(), query::frame::TableProviderFilterPushDown::kExact);
}

namespace {

// The engine's columns may carry the table's name; the scanner knows the table's columns only.
Result<query::ExprRef> unqualified(const query::ExprRef& expr) {
  // Rewrites a reference such as t.id to plain id wherever it sits in the expression, and returns
  // other nodes as they are.
  auto out =
      query::transform_up(expr, [](const query::ExprRef& e) -> query::Result<query::ExprRef> {
        const auto* column = e->as<query::Column>();
        if (!column || !column->relation) return e;
        return query::col(column->name);
      });
  if (!out) return fail(sql::from_query_error(out.error()));
  return *out;
}

Result<qe::ExecutionPlanRef> plan_table_scan(std::shared_ptr<const Dataset> dataset,
                                             const arrow::Schema& full_schema,
                                             const std::optional<std::vector<size_t>>& projection,
                                             std::span<const query::ExprRef> filters,
                                             std::optional<size_t> limit, bool ordered) {
  ScanRequest request;
  request.ordered = ordered;
  // An empty projection still reads one column for the row count, then drops it.
  bool no_columns = projection && projection->empty();
  // No projection is every column of the table's schema, the system columns included: the
  // engine leaves the projection out when a plan needs every column.
  std::vector<size_t> every_column;
  // Runs only when the projection is absent; an empty projection is a different request and must
  // not widen to all columns.
  for (int i = 0; !projection && i < full_schema.num_fields(); ++i) {
    every_column.push_back(static_cast<size_t>(i));
  }
  // The engine reads the scan's output by the projection's positions, so the columns come in
  // that order, system columns where they stand, and a projection of only system columns
  // outputs only them.
  for (size_t i : projection ? *projection : every_column) {
    // Checked before the index is narrowed to int and used to look up the field.
    if (i >= static_cast<size_t>(full_schema.num_fields())) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Projection index {} is out of range for {} columns", i, full_schema.num_fields())));
    }
    request.columns.push_back(full_schema.field(static_cast<int>(i)).name());
  }
  if (no_columns) request.columns.emplace_back(kRowAddrColumn);
  for (const auto& filter : filters) {
    TRY_ASSIGN(auto expr, unqualified(filter));
    // Filters a, b, c become (a AND b) AND c. With no filters the request's filter stays unset.
    request.filter_expr = request.filter_expr ? query::and_(*request.filter_expr, expr) : expr;
  }
  if (limit) {
    // A size_t can hold values that int64_t cannot: 2^63 is the first one refused here.
    if (*limit > static_cast<size_t>(std::numeric_limits<int64_t>::max())) {
      return fail(TorvoError::invalid_input("Limit must be non-negative"));
    }
    request.limit = *limit;
  }
  TRY_ASSIGN(auto plan, plan_scan(std::move(dataset), request));
  if (no_columns) {
    // A projection without expressions yields batches that have no columns but still carry their
    // row counts, which is what a count over the table needs.
    auto empty = qe::ProjectionExec::make({}, plan);
    if (!empty) return fail(sql::from_query_error(empty.error()));
    return qe::ExecutionPlanRef(*empty);
  }
  return plan;
}

}  // namespace

query::Result<qe::ExecutionPlanRef> TorvoTableProvider::scan(
    const qe::SessionState&, const std::optional<std::vector<size_t>>& projection,
    std::span<const query::ExprRef> filters, std::optional<size_t> limit) const {
  auto plan = plan_table_scan(dataset_, *full_schema_, projection, filters, limit, ordered_);
  if (!plan) return std::unexpected(sql::to_query_error(plan.error()));
  return *plan;
}

}  // namespace torvo::scan
