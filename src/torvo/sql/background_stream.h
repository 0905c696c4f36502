// A blocking record-batch reader turned into a stream whose every read runs on a blocking
// worker thread, so the consumer's thread can be a CPU worker that must not stall on I/O.
//
//   SendableRecordBatchStream s = reader_to_background_stream(std::move(reader));
// One read at a time, none ahead of the consumer; reader errors are items (Arrow errors) and do
// not end the stream; after its end the stream keeps answering the end.
#pragma once

#include <memory>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"

namespace torvo::sql {

// Each `next` of the reader runs on the blocking pool. Built for batch readers alone rather than
// over a general background iterator: they are its only users.
query::exec::SendableRecordBatchStream reader_to_background_stream(
    std::unique_ptr<arrow::RecordBatchReader> reader);

}  // namespace torvo::sql
