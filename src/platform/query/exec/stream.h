// Record-batch streams: pull iterators whose items are a batch, an error, or the end.
//
//   SendableRecordBatchStream s = plan->execute(0, ctx).value();
//   while (true) {
//     Result<std::optional<RecordBatch>> item = s->next();
//     if (!item) ...error item (the stream may still yield more)...
//     else if (!*item) break;  // end
//   }
// An error item does not end a stream by itself; a consumer that gives up on the first error
// (collect()) simply stops pulling.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/error.h"

namespace query::exec {

using arrow::RecordBatch;

class RecordBatchStream {
 public:
  virtual ~RecordBatchStream() = default;
  virtual arrow::SchemaRef schema() const = 0;
  virtual Result<std::optional<RecordBatch>> next() = 0;
  // Lower and optional upper bound of the batches still to come.
  virtual std::pair<int64_t, std::optional<int64_t>> size_hint() const { return {0, std::nullopt}; }
};
using SendableRecordBatchStream = std::unique_ptr<RecordBatchStream>;

// A stream over a fixed list of items (batches or errors).
class MemoryStream final : public RecordBatchStream {
 public:
  MemoryStream(arrow::SchemaRef schema, std::vector<Result<RecordBatch>> items)
      : schema_(std::move(schema)), items_(std::move(items)) {}
  static SendableRecordBatchStream make(arrow::SchemaRef schema, std::vector<RecordBatch> batches);
  arrow::SchemaRef schema() const override { return schema_; }
  Result<std::optional<RecordBatch>> next() override;
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override {
    auto left = static_cast<int64_t>(items_.size() - pos_);
    return {left, left};
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<Result<RecordBatch>> items_;
  size_t pos_ = 0;
};

// Adapts a pull function (the adapter over iterators).
class FunctionStream final : public RecordBatchStream {
 public:
  using Next = std::function<Result<std::optional<RecordBatch>>()>;
  FunctionStream(arrow::SchemaRef schema, Next next)
      : schema_(std::move(schema)), next_(std::move(next)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  Result<std::optional<RecordBatch>> next() override { return next_(); }

 private:
  arrow::SchemaRef schema_;
  Next next_;
};

SendableRecordBatchStream empty_stream(arrow::SchemaRef schema);
// Adapts an Arrow reader; its errors become Arrow errors of this engine.
SendableRecordBatchStream stream_from_reader(std::unique_ptr<arrow::RecordBatchReader> reader);

// Pulls to the end; the first error item is returned.
Result<std::vector<RecordBatch>> collect_stream(RecordBatchStream& stream);

}  // namespace query::exec
