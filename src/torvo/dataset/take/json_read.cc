/*
 * Works out the converted schema up front, then decodes batches one at a time as the consumer
 * pulls them, so no batch is read while the converter is being set up.
 */
#include "torvo/dataset/take/json_read.h"

#include <memory>
#include <vector>

#include "torvo/arrow_ext/json_extension.h"

namespace torvo::take {

query::exec::SendableRecordBatchStream json_stream_converter(
    query::exec::SendableRecordBatchStream stream) {
  const arrow::SchemaRef& in = stream->schema();
  bool any = false;
  std::vector<arrow::Field> fields;
  for (const auto& f : in->fields()) {
    if (!arrow_ext::is_torvo_json_field(f)) {
      fields.push_back(f);
      continue;
    }
    any = true;
    arrow::Metadata m = f.metadata();
    // Replaces just the extension name; the field's other metadata entries carry over.
    m.insert_or_assign(std::string(arrow::kExtensionNameKey),
                       std::string(arrow_ext::kArrowJsonExtensionName));
    fields.emplace_back(f.name(), arrow::DataType::utf8(), f.nullable(), std::move(m));
  }
  // Returns before the stream is moved from, so a stream without JSON gains no wrapper.
  if (!any) return stream;
  auto schema = arrow::Schema::make(std::move(fields), in->metadata());
  // Shared ownership keeps the lambda copyable, which capturing a move-only pointer would not.
  auto next = [source = std::shared_ptr<query::exec::RecordBatchStream>(
                   std::move(stream))]() -> query::Result<std::optional<arrow::RecordBatch>> {
    TRY_ASSIGN(std::optional<arrow::RecordBatch> batch, source->next());
    if (!batch) return batch;
    auto decoded = arrow_ext::decode_json_batch(*batch);
    if (!decoded) return query::fail(query::QueryError::arrow(std::move(decoded).error()));
    return std::optional<arrow::RecordBatch>(std::move(*decoded));
  };
  return std::make_unique<query::exec::FunctionStream>(std::move(schema), std::move(next));
}

}  // namespace torvo::take
