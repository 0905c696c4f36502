#include "torvo/dataset/write/reader_stream.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "torvo/sql/background_stream.h"
#include "torvo/sql/query_error.h"

namespace torvo {

query::Result<std::optional<query::exec::RecordBatch>> PeekedBatchStream::next() {
  if (peeked_) {
    std::optional<query::exec::RecordBatch> out = std::move(peeked_);
    peeked_.reset();
    return out;
  }
  return inner_->next();
}

std::pair<int64_t, std::optional<int64_t>> PeekedBatchStream::size_hint() const {
  auto [low, high] = inner_->size_hint();
  if (!peeked_) return {low, high};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t lower = low == kMax ? kMax : low + 1;
  std::optional<int64_t> upper;
  if (high && *high < kMax) upper = *high + 1;
  return {lower, upper};
}

Result<ReaderStream> reader_into_stream(std::unique_ptr<arrow::RecordBatchReader> reader) {
  arrow::SchemaRef arrow_schema = reader->schema();
  query::exec::SendableRecordBatchStream inner =
      sql::reader_to_background_stream(std::move(reader));
  TRY_ASSIGN(Schema schema, Schema::try_from_arrow(*arrow_schema));
  auto first = inner->next();
  if (!first) return fail(sql::from_query_error(first.error()));
  std::optional<query::exec::RecordBatch> peeked = std::move(*first);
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
      std::make_unique<PeekedBatchStream>(std::move(peeked), std::move(inner), arrow_schema),
      std::move(schema)};
}

}  // namespace torvo
