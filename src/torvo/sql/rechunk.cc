#include "torvo/sql/rechunk.h"

#include <optional>
#include <utility>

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
      tail_.reset();
      auto item = source_->next();
      if (!item) return std::unexpected(to_query_error(from_query_error(item.error())));
      if (!item->has_value()) return std::optional<RecordBatch>();
      auto n = static_cast<uint64_t>((*item)->num_rows());
      if (max_rows_ == 0) return std::move(*item);
      rows_seen_ = rows_already_seen_;
      rows_remaining_ = n;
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
  uint64_t rows_seen_ = 0;
  uint64_t rows_remaining_ = 0;
};

}  // namespace

query::exec::SendableRecordBatchStream split_stream_at_row_boundaries(
    query::exec::SendableRecordBatchStream source, uint64_t max_rows) {
  return std::make_unique<BoundarySplitStream>(std::move(source), max_rows);
}

}  // namespace torvo::sql
