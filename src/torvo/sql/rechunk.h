// Re-chunking record-batch streams by row count, without looking at the data.
//
//   split_stream_at_row_boundaries(source, max_rows)
//       cuts batches so that a new batch starts every `max_rows` rows counted from the start of
//       the stream; batches are never joined, and a batch that fits is passed on unchanged.
//       Errors of the source are passed on in order (as engine errors carried by the query
//       engine's error) and do not end the stream.
//   rechunk_stream_lists(source, target_rows)
//       lists of zero-copy slices holding exactly `target_rows` rows each (the last fewer)
//   rechunk_stream(source, target_rows)
//       those lists concatenated: every batch has `target_rows` rows except the last
//   Errors of the source are items and do not end the stream; rows buffered before an error
//   come out after it, ahead of the rows read later.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"

namespace torvo::sql {

// A bound of 0 sets no boundary: batches pass unchanged.
query::exec::SendableRecordBatchStream split_stream_at_row_boundaries(
    query::exec::SendableRecordBatchStream source, uint64_t max_rows);

// Pull stream of slice lists; nullopt at the end (and on every later call).
class RowChunker {
 public:
  RowChunker(query::exec::SendableRecordBatchStream source, uint64_t target_rows)
      : source_(std::move(source)), target_rows_(target_rows) {}
  Result<std::optional<std::vector<query::exec::RecordBatch>>> next();
  const arrow::SchemaRef schema() const { return source_->schema(); }
  // Lists still to come: none once ended, otherwise not known.
  std::pair<int64_t, std::optional<int64_t>> size_hint() const {
    if (ended_) return {0, 0};
    return {0, std::nullopt};
  }

 private:
  uint64_t buffered_rows() const;

  query::exec::SendableRecordBatchStream source_;
  std::deque<query::exec::RecordBatch> buffered_;
  uint64_t target_rows_;
  uint64_t offset_ = 0;  // rows of the front batch already handed out
  bool ended_ = false;
};

std::unique_ptr<RowChunker> rechunk_stream_lists(query::exec::SendableRecordBatchStream source,
                                                 uint64_t target_rows);
// Engine errors travel as external errors carrying the TorvoError itself.
query::exec::SendableRecordBatchStream rechunk_stream(query::exec::SendableRecordBatchStream source,
                                                      uint64_t target_rows);

}  // namespace torvo::sql
