// Re-chunking record-batch streams by row count, without looking at the data.
//
//   split_stream_at_row_boundaries(source, max_rows)
//       cuts batches so that a new batch starts every `max_rows` rows counted from the start of
//       the stream; batches are never joined, and a batch that fits is passed on unchanged.
//       Errors of the source are passed on in order (as engine errors carried by the query
//       engine's error) and do not end the stream.
#pragma once

#include <cstdint>

#include "platform/query/exec/stream.h"

namespace torvo::sql {

// A bound of 0 sets no boundary: batches pass unchanged.
query::exec::SendableRecordBatchStream split_stream_at_row_boundaries(
    query::exec::SendableRecordBatchStream source, uint64_t max_rows);

}  // namespace torvo::sql
