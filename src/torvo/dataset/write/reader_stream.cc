/*
 * Turns a batch reader into a stream plus a validated schema, peeking at the first batch to load
 * dictionaries and then handing that batch back in front of the rest.
 */
#include "torvo/dataset/write/reader_stream.h"

#include <fmt/format.h>

#include <utility>

#include "torvo/sql/background_stream.h"
#include "torvo/sql/query_error.h"

namespace torvo {

Result<ReaderStream> reader_into_stream(std::unique_ptr<arrow::RecordBatchReader> reader) {
  // Must come before the reader is moved away below.
  arrow::SchemaRef arrow_schema = reader->schema();
  query::exec::SendableRecordBatchStream inner =
      sql::reader_to_background_stream(std::move(reader));
  TRY_ASSIGN(Schema schema, Schema::try_from_arrow(*arrow_schema));
  auto first = inner->next();
  if (!first) return fail(sql::from_query_error(first.error()));
  std::optional<query::exec::RecordBatch> peeked = std::move(*first);
  // An empty reader yields no batch: dictionary loading is skipped, but the schema is still
  // validated.
  if (peeked) {
    for (Field& field : schema.fields) {
      arrow::ArrayRef column = peeked->column_by_name(field.name);
      if (!column) {
        return fail(TorvoError::schema(
            fmt::format("column '{}' does not exist in the record batch", field.name)));
      }
      TRY(field.load_dictionary(*column));
    }
  }
  TRY(schema.validate());
  return ReaderStream{
      std::make_unique<sql::PeekedBatchStream>(std::move(peeked), std::move(inner)),
      std::move(schema)};
}

}  // namespace torvo
