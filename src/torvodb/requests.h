// The requests through which the store reaches the database layer: each is filled by the
// caller and then run; running keeps the database or table alive until its operation is done.
//
//   TRY_ASSIGN(auto names, TableNamesQuery{db}.execute());
//   TRY(AddDataRequest{table, {.data = source}}.execute());
//   TRY(IndexRequest::for_column(table, "rt", {.kind = IndexKind::Kind::kBTree}).execute());
//   TableQueryRequest q{table, query};
//   TRY_ASSIGN(auto stream, q.execute(QueryRunOptions{}));   // q can be run again
//   while (auto item = stream->next(); ...)                  // an error item does not end it
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/exec/stream.h"
#include "torvodb/database.h"
#include "torvodb/error.h"
#include "torvodb/query.h"
#include "torvodb/table.h"

namespace torvodb {

struct TableNamesQuery {
  std::shared_ptr<const Database> database;
  TableNamesRequest request{};

  // The database's sorted names after start-after and limit.
  Result<std::vector<std::string>> execute() &&;
};

struct AddDataRequest {
  std::shared_ptr<const NativeTable> table;
  // A request without an embedding registry is given the table's (its connection's).
  AddRequest request{};

  // A write parallelism of 0 is refused before anything is read or written.
  Result<AddOutcome> execute() &&;
};

// An index on one column of a table, as the store asks for its default indexes: the engine's
// default name, replacing an index of that name, trained on the rows present.
struct IndexRequest {
  std::shared_ptr<const NativeTable> table;
  CreateIndexRequest request{};
  // Carried with the request; creating the index does not wait on it.
  std::optional<std::chrono::nanoseconds> wait_timeout{};

  static IndexRequest for_column(std::shared_ptr<const NativeTable> table, std::string column,
                                 IndexKind index);
  Result<void> execute() &&;
};

// The batches of a query with the schema reported before the first one. Errors arrive as
// items of this layer's error type; the stream goes on after one.
class QueryResultStream {
 public:
  QueryResultStream(arrow::SchemaRef schema, query::exec::SendableRecordBatchStream inner)
      : schema_(std::move(schema)), inner_(std::move(inner)) {}

  Result<std::optional<arrow::RecordBatch>> next();
  // How many batches are still to come is not known.
  std::pair<uint64_t, std::optional<uint64_t>> size_hint() const { return {0, std::nullopt}; }
  const arrow::SchemaRef &schema() const { return schema_; }

 private:
  arrow::SchemaRef schema_;
  query::exec::SendableRecordBatchStream inner_;
};

struct TableQueryRequest {
  std::shared_ptr<const NativeTable> table;
  TableQuery query{};

  // Runs a copy of the query; every run gives a stream of its own.
  Result<std::unique_ptr<QueryResultStream>> execute(const QueryRunOptions &options) const;
};

}  // namespace torvodb
