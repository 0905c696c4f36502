#include "torvodb/requests.h"

namespace torvodb {

Result<std::vector<std::string>> TableNamesQuery::execute() && {
  return database->table_names(request);
}

Result<AddOutcome> AddDataRequest::execute() && {
  // An add that names no registry computes the table's embedding columns with the functions of
  // the connection the table came from; the table's own add would otherwise store them as nulls.
  if (!request.embedding_registry) request.embedding_registry = table->embedding_registry();
  // The table's add refuses a write parallelism of 0 before it reads or writes anything.
  return table->add(std::move(request));
}

IndexRequest IndexRequest::for_column(std::shared_ptr<const NativeTable> table, std::string column,
                                      IndexKind index) {
  IndexRequest out{std::move(table)};
  out.request.index = std::move(index);
  out.request.columns = {std::move(column)};
  return out;
}

Result<void> IndexRequest::execute() && { return table->create_index(std::move(request)); }

Result<std::optional<arrow::RecordBatch>> QueryResultStream::next() {
  auto item = inner_->next();
  if (!item) return fail(from_query(item.error()));
  return std::move(*item);
}

Result<std::unique_ptr<QueryResultStream>> TableQueryRequest::execute(
    const QueryRunOptions& options) const {
  TableQuery copy = query;
  TRY_ASSIGN(auto stream, table->query(copy, options));
  auto schema = stream->schema();
  return std::make_unique<QueryResultStream>(std::move(schema), std::move(stream));
}

}  // namespace torvodb
