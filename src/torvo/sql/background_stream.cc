#include "torvo/sql/background_stream.h"

#include "platform/runtime/thread_pool.h"

namespace torvo::sql {
namespace {

runtime::ThreadPool& blocking_pool() {
  return runtime::blocking_pool_or([]() -> runtime::ThreadPool& {
    // Never destroyed: streams may outlive static destruction order.
    static runtime::ThreadPool* pool =
        runtime::ThreadPool::make_blocking("torvo-bg-read").release();
    return *pool;
  });
}

class BackgroundStream final : public query::exec::RecordBatchStream {
 public:
  explicit BackgroundStream(std::unique_ptr<arrow::RecordBatchReader> reader)
      : schema_(reader->schema()), reader_(std::move(reader)) {}

  arrow::SchemaRef schema() const override { return schema_; }

  query::Result<std::optional<query::exec::RecordBatch>> next() override {
    if (!reader_) return std::nullopt;  // fused after the end
    // One step at a time, on a blocking thread; the consumer waits for it. Streams here are
    // pulled and next() has no "pending" answer, so the caller's thread is held for the read
    // whichever thread makes it; the hop stays so that a reader that throws is caught on the
    // pool's thread and reported as a failed step.
    auto future = blocking_pool().submit([reader = reader_] { return reader->next(); });
    auto done = future.get();
    // A reader that threw is reported like a step that never ran: this engine carries failures
    // as values, and an exception thrown again here would cross code that does not expect one.
    if (!done) {
      return query::fail(
          query::QueryError::execution("Background task failed: " + done.error().to_string()));
    }
    auto& item = *done;
    if (!item) return query::fail(query::QueryError(item.error()));
    if (!*item) {
      // Dropped here, on the consumer's thread: the reader has ended and holds nothing that
      // blocks, and no blocking thread is taken up to release it.
      reader_.reset();
      return std::nullopt;
    }
    return std::move(**item);
  }

  // A reader gives no hint of what it holds; once it has ended, exactly nothing is left.
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override {
    if (!reader_) return {0, 0};
    return RecordBatchStream::size_hint();
  }

 private:
  arrow::SchemaRef schema_;
  std::shared_ptr<arrow::RecordBatchReader> reader_;  // released at the end
};

}  // namespace

query::exec::SendableRecordBatchStream reader_to_background_stream(
    std::unique_ptr<arrow::RecordBatchReader> reader) {
  return std::make_unique<BackgroundStream>(std::move(reader));
}

}  // namespace torvo::sql
