/*
 * Regroups the rows of a pull stream by count, in two independent ways. BoundarySplitStream holds
 * one batch at a time and cuts it where the running row count reaches a multiple of the bound.
 * RowChunker queues batches until a target is reached and hands out lists of slices, which
 * RechunkStream joins column by column. The source is read inside next(), and a source error
 * leaves the row counters and the queue as they were, so the following call carries on.
 */
#include "torvo/sql/rechunk.h"

#include <optional>
#include <utility>

#include "platform/arrow/compute/concat.h"
#include "torvo/sql/query_error.h"

namespace torvo::sql {
namespace {

using query::exec::RecordBatch;

class BoundarySplitStream final : public query::exec::RecordBatchStream {
 public:
  BoundarySplitStream(query::exec::SendableRecordBatchStream source, uint64_t max_rows)
      : source_(std::move(source)), max_rows_(max_rows) {}

  arrow::SchemaRef schema() const override { return source_->schema(); }

  query::Result<std::optional<RecordBatch>> next() override {
    while (true) {
      if (tail_ && rows_remaining_ > 0) return emit_slice();
      // An empty batch also ends up here, with rows_remaining_ at 0, and is dropped instead of
      // being emitted.
      tail_.reset();
      auto item = source_->next();
      // An engine stream here, so a failure goes out as the engine's error carrying the engine
      // error converted (to_query_error keeps it whole); asked again, the stream goes on.
      if (!item) return std::unexpected(to_query_error(from_query_error(item.error())));
      if (!item->has_value()) return std::optional<RecordBatch>();
      auto n = static_cast<uint64_t>((*item)->num_rows());
      // Must come before the remainder below, which would divide by zero.
      if (max_rows_ == 0) return std::move(*item);  // no bound: nothing to cut at
      rows_seen_ = rows_already_seen_;
      rows_remaining_ = n;
      // With a bound of 10 and batches of 3, 5 and 8 rows, the third starts at position 8 and
      // leaves (8 + 8) % 10 = 6; emit_slice then cuts it into 2 and 6.
      rows_already_seen_ = (rows_already_seen_ + n) % max_rows_;
      tail_ = std::move(**item);
    }
  }

 private:
  std::optional<RecordBatch> emit_slice() {
    if (rows_seen_ + rows_remaining_ <= max_rows_) {
      rows_seen_ = (rows_seen_ + rows_remaining_) % max_rows_;
      rows_remaining_ = 0;
      RecordBatch out = std::move(*tail_);
      tail_.reset();
      return out;
    }
    // At least 1, since rows_seen_ is either 0 or a remainder of max_rows_, so a cut always makes
    // progress.
    uint64_t take = max_rows_ - rows_seen_;
    RecordBatch head = tail_->slice(0, static_cast<int64_t>(take));
    tail_ = tail_->slice(static_cast<int64_t>(take), static_cast<int64_t>(rows_remaining_ - take));
    rows_remaining_ -= take;
    rows_seen_ = 0;
    return head;
  }

  query::exec::SendableRecordBatchStream source_;
  uint64_t max_rows_;
  uint64_t rows_already_seen_ = 0;  // rows since the last boundary, over all batches received
  // The batch being cut.
  std::optional<RecordBatch> tail_;
  // Position of the first row of tail_ within the current chunk.
  uint64_t rows_seen_ = 0;
  uint64_t rows_remaining_ = 0;
};

}  // namespace

query::exec::SendableRecordBatchStream split_stream_at_row_boundaries(
    query::exec::SendableRecordBatchStream source, uint64_t max_rows) {
  return std::make_unique<BoundarySplitStream>(std::move(source), max_rows);
}

uint64_t RowChunker::buffered_rows() const {
  uint64_t n = 0;
  for (const auto& b : buffered_) n += static_cast<uint64_t>(b.num_rows());
  // offset_ is above 0 only while the front batch has more rows than that, so the subtraction
  // cannot wrap.
  return n - offset_;
}

Result<std::optional<std::vector<RecordBatch>>> RowChunker::next() {
  if (ended_) return std::nullopt;
  while (buffered_rows() < target_rows_) {
    auto item = source_->next();
    if (!item) return std::unexpected(from_query_error(item.error()));
    // The end is not noted here: what is queued goes out as a shorter list, and the next call asks
    // the source again.
    if (!*item) break;
    buffered_.push_back(std::move(**item));
  }
  std::vector<RecordBatch> out;
  uint64_t collected = 0;
  while (collected < target_rows_ && !buffered_.empty()) {
    RecordBatch front = std::move(buffered_.front());
    buffered_.pop_front();
    const auto rows = static_cast<uint64_t>(front.num_rows());
    // offset_ is 0 here, as a partly used front batch has rows, so skipping loses no position.
    if (rows == 0) continue;
    const uint64_t remaining = rows - offset_;
    // Target 5 over batches of 4, 4 and 4: the first list takes 4 and 1, leaving offset_ at 1, so
    // the second takes 3 and 2.
    const uint64_t take = std::min(remaining, target_rows_ - collected);
    if (take == remaining) {
      out.push_back(offset_ == 0 ? std::move(front)
                                 : front.slice(static_cast<int64_t>(offset_), static_cast<int64_t>(take)));
      offset_ = 0;
    } else {
      out.push_back(front.slice(static_cast<int64_t>(offset_), static_cast<int64_t>(take)));
      offset_ += take;
      buffered_.push_front(std::move(front));
    }
    collected += take;
  }
  // Reached when the source has no rows left, and at once for a target of 0, where neither loop
  // runs.
  if (out.empty()) {
    ended_ = true;
    return std::nullopt;
  }
  return out;
}

std::unique_ptr<RowChunker> rechunk_stream_lists(query::exec::SendableRecordBatchStream source,
                                                 uint64_t target_rows) {
  return std::make_unique<RowChunker>(std::move(source), target_rows);
}

namespace {

class RechunkStream final : public query::exec::RecordBatchStream {
 public:
  RechunkStream(query::exec::SendableRecordBatchStream source, uint64_t target_rows)
      : schema_(source->schema()), chunker_(std::move(source), target_rows) {}
  arrow::SchemaRef schema() const override { return schema_; }
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override {
    return chunker_.size_hint();
  }
  query::Result<std::optional<RecordBatch>> next() override {
    auto list = chunker_.next();
    if (!list) return std::unexpected(to_query_error(list.error()));
    if (!*list) return std::optional<RecordBatch>();
    // One piece is already the batch (a slice at most): concatenating it would only copy it.
    if ((*list)->size() == 1) return std::move((**list)[0]);
    int64_t rows = 0;
    for (const auto& b : **list) rows += b.num_rows();
    std::vector<arrow::ArrayRef> columns;
    for (int c = 0; c < schema_->num_fields(); ++c) {
      std::vector<arrow::ArrayRef> parts;
      for (const auto& b : **list) parts.push_back(b.column(c));
      auto joined = arrow::compute::concat(parts);
      if (!joined) return std::unexpected(to_query_error(TorvoError(joined.error())));
      columns.push_back(std::move(*joined));
    }
    arrow::RecordBatchOptions options;
    options.row_count = rows;  // a schema without columns keeps its row count
    auto batch = RecordBatch::make(schema_, std::move(columns), options);
    if (!batch) return std::unexpected(to_query_error(TorvoError(batch.error())));
    return std::move(*batch);
  }

 private:
  // Declared before chunker_ so that it is initialised first: the constructor reads the source's
  // schema before moving the source away.
  arrow::SchemaRef schema_;
  RowChunker chunker_;
};

}  // namespace

query::exec::SendableRecordBatchStream rechunk_stream(query::exec::SendableRecordBatchStream source,
                                                      uint64_t target_rows) {
  return std::make_unique<RechunkStream>(std::move(source), target_rows);
}

}  // namespace torvo::sql
