/*
 * Supplies batches from memory or from a wrapped Arrow reader, and drains a stream into a vector.
 * Data is pulled: a caller repeats next() until it gets an empty optional, and a failed item comes
 * back as an error in its place. MemoryStream keeps its position in pos_, so one stream gives one
 * pass over its items.
 */
#include "platform/query/exec/stream.h"

namespace query::exec {

SendableRecordBatchStream MemoryStream::make(arrow::SchemaRef schema,
                                             std::vector<RecordBatch> batches) {
  std::vector<Result<RecordBatch>> items;
  items.reserve(batches.size());
  for (RecordBatch& b : batches) items.emplace_back(std::move(b));
  return std::make_unique<MemoryStream>(std::move(schema), std::move(items));
}

Result<std::optional<RecordBatch>> MemoryStream::next() {
  if (pos_ >= items_.size()) return std::nullopt;
  // pos_ advances before the item is checked, so the pull after an error continues with the
  // following item.
  Result<RecordBatch>& item = items_[pos_++];
  if (!item) return fail(item.error());
  return std::optional<RecordBatch>(std::move(*item));
}

SendableRecordBatchStream empty_stream(arrow::SchemaRef schema) {
  return std::make_unique<MemoryStream>(std::move(schema), std::vector<Result<RecordBatch>>{});
}

SendableRecordBatchStream stream_from_reader(std::unique_ptr<arrow::RecordBatchReader> reader) {
  arrow::SchemaRef schema = reader->schema();
  // std::function needs a copyable callable, so the reader moves into shared ownership before the
  // lambda captures it.
  std::shared_ptr<arrow::RecordBatchReader> shared(std::move(reader));
  return std::make_unique<FunctionStream>(std::move(schema),
                                          [shared]() -> Result<std::optional<RecordBatch>> {
                                            auto item = shared->next();
                                            if (!item) return fail(QueryError(item.error()));
                                            return std::move(*item);
                                          });
}

Result<std::vector<RecordBatch>> collect_stream(RecordBatchStream& stream) {
  std::vector<RecordBatch> out;
  while (true) {
    TRY_ASSIGN(std::optional<RecordBatch> item, stream.next());
    if (!item) return out;
    out.push_back(std::move(*item));
  }
}

}  // namespace query::exec
