// Preparing input for a write: the engine schema of a batch stream, its dictionary fields
// filled from the first batch, which is read ahead and still yielded first.
//
//   TRY_ASSIGN(auto prepared, sql::prepare_input_stream(std::move(stream)));
//   prepared.schema ... prepared.stream->next()
#pragma once

#include <optional>

#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"

namespace torvo::sql {

// Yields a held first batch, then the rest of a stream.
class PeekedBatchStream final : public query::exec::RecordBatchStream {
 public:
  PeekedBatchStream(std::optional<arrow::RecordBatch> first,
                    query::exec::SendableRecordBatchStream rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}
  arrow::SchemaRef schema() const override { return rest_->schema(); }
  query::Result<std::optional<arrow::RecordBatch>> next() override;
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override;

 private:
  std::optional<arrow::RecordBatch> first_;
  query::exec::SendableRecordBatchStream rest_;
};

struct PreparedInput {
  query::exec::SendableRecordBatchStream stream;
  Schema schema;
};

// Converts the stream's schema, reads its first batch and loads every
// dictionary field's values from it; an error item of the input is the preparation's error.
Result<PreparedInput> prepare_input_stream(query::exec::SendableRecordBatchStream input);

}  // namespace torvo::sql
