// Queries of a table: a request (columns, SQL filter, limit, offset) becomes a scan plan of
// the table's current dataset, run into a stream of record batches.
//
//   TableQuery q;
//   q.filter = TableFilter::sql("run_id = 'ab''c' AND rt >= 10.5");
//   TRY_ASSIGN(auto stream, table->query(q, QueryRunOptions{}));
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/query/exec/stream.h"

namespace torvodb {

struct TableFilter {
  // SQL text, or a serialized Substrait filter (refused: filters are SQL here).
  std::variant<std::string, std::vector<uint8_t>> value;
  static TableFilter sql(std::string text) { return {std::move(text)}; }
};

struct ColumnSelection {
  struct All {};
  using Columns = std::vector<std::string>;
  using NamedSql = std::vector<std::pair<std::string, std::string>>;
  std::variant<All, Columns, NamedSql> value = All{};
};

struct TableQuery {
  std::optional<uint64_t> limit{};
  std::optional<uint64_t> offset{};
  ColumnSelection selection{};
  std::optional<TableFilter> filter{};
  bool with_row_id = false;
  bool prefilter = true;
};

struct QueryRunOptions {
  // Largest batch handed out; 0 keeps the plan's batches.
  uint32_t max_batch_rows = 1024;
  // From the first pull of the result on.
  std::optional<std::chrono::nanoseconds> timeout{};
};

// Hands out the inner stream's batches in slices of at most `limit` rows (no copies).
class BatchSizeLimitStream final : public query::exec::RecordBatchStream {
 public:
  BatchSizeLimitStream(query::exec::SendableRecordBatchStream inner, uint32_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  arrow::SchemaRef schema() const override { return inner_->schema(); }
  query::Result<std::optional<arrow::RecordBatch>> next() override;

 private:
  query::exec::SendableRecordBatchStream inner_;
  int64_t limit_;
  std::optional<arrow::RecordBatch> pending_;
  int64_t offset_ = 0;
};

// Fails with "Query timeout after N ms" once the timeout has passed since the first pull.
class TimeoutStream final : public query::exec::RecordBatchStream {
 public:
  TimeoutStream(query::exec::SendableRecordBatchStream inner, std::chrono::nanoseconds timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}
  arrow::SchemaRef schema() const override { return inner_->schema(); }
  query::Result<std::optional<arrow::RecordBatch>> next() override;

 private:
  query::exec::SendableRecordBatchStream inner_;
  std::chrono::nanoseconds timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool expired_ = false;
};

}  // namespace torvodb
