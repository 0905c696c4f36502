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
#include "torvo/sql/input_stream.h"

namespace torvo {

struct ReaderStream {
  std::unique_ptr<sql::PeekedBatchStream> stream;  // yields the batch read ahead first
  Schema schema;  // with the dictionaries of the first batch
};

// An error of the first read fails here; errors of later reads come out of the stream.
Result<ReaderStream> reader_into_stream(std::unique_ptr<arrow::RecordBatchReader> reader);

}  // namespace torvo
