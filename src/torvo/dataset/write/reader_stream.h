// A blocking record-batch reader as the stream and engine schema that writes consume. The first
// batch is read ahead so that the dictionaries of dictionary columns reach the schema before
// anything is written; every read runs on a blocking worker thread.
//
//   TRY_ASSIGN(ReaderStream in, reader_into_stream(std::move(reader)));
//   write(std::move(in.stream), in.schema);   // the stream yields the peeked batch first
#pragma once

#include <memory>
#include <optional>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"

namespace torvo {

// Yields the batch read ahead, then what the inner stream yields.
class PeekedBatchStream final : public query::exec::RecordBatchStream {
 public:
  PeekedBatchStream(std::optional<query::exec::RecordBatch> peeked,
                    query::exec::SendableRecordBatchStream inner, arrow::SchemaRef schema)
      : peeked_(std::move(peeked)), inner_(std::move(inner)), schema_(std::move(schema)) {}

  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<query::exec::RecordBatch>> next() override;
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override;

 private:
  std::optional<query::exec::RecordBatch> peeked_;
  query::exec::SendableRecordBatchStream inner_;
  arrow::SchemaRef schema_;
};

struct ReaderStream {
  std::unique_ptr<PeekedBatchStream> stream;
  Schema schema;  // with the dictionaries of the first batch
};

// An error of the first read fails here; errors of later reads come out of the stream.
Result<ReaderStream> reader_into_stream(std::unique_ptr<arrow::RecordBatchReader> reader);

}  // namespace torvo
