#include "torvodb/query.h"

#include <fmt/format.h>

#include "torvo/dataset/scan/scanner.h"
#include "torvo/sql/analyze.h"
#include "torvo/sql/session.h"
#include "torvodb/table.h"

namespace torvodb {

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
  }
  scan.with_row_id = request.with_row_id;
  if (options.max_batch_rows != 0) scan.batch_size = options.max_batch_rows;
  if (request.filter) {
    if (const auto* sql = std::get_if<std::string>(&request.filter->value)) {
      scan.filter = *sql;
      // The filter's columns and narrow fixed-width ones are decoded for every row; wide ones
      // such as lists and strings are read for the matching rows alone.
      scan.early_read = torvo::scan::EarlyRead::kByWidth;
    } else {
      scan.substrait_filter = std::string();  // the scanner refuses it with its own text
    }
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

}  // namespace torvodb
