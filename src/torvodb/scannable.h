// Where the rows of a new table, or of an add, come from: a list of batches or one batch.
// Scans yield query-engine streams whose errors carry the database layer's Error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"
#include "torvodb/error.h"

namespace torvodb {

class RecordBatchSource {
 public:
  virtual ~RecordBatchSource() = default;
  virtual arrow::SchemaRef schema() const = 0;
  virtual query::exec::SendableRecordBatchStream scan() const = 0;
  virtual std::optional<uint64_t> num_rows() const = 0;
  virtual bool rescannable() const = 0;
};

// Batches in order; the schema is the first batch's. An empty list has an empty schema and its
// scan yields one InvalidInput error.
class BatchListSource final : public RecordBatchSource {
 public:
  explicit BatchListSource(std::vector<arrow::RecordBatch> batches)
      : batches_(std::move(batches)) {}
  arrow::SchemaRef schema() const override;
  query::exec::SendableRecordBatchStream scan() const override;
  std::optional<uint64_t> num_rows() const override;
  bool rescannable() const override { return true; }

 private:
  std::vector<arrow::RecordBatch> batches_;
};

class SingleBatchSource final : public RecordBatchSource {
 public:
  explicit SingleBatchSource(arrow::RecordBatch batch) : batch_(std::move(batch)) {}
  arrow::SchemaRef schema() const override { return batch_.schema(); }
  query::exec::SendableRecordBatchStream scan() const override;
  std::optional<uint64_t> num_rows() const override {
    return static_cast<uint64_t>(batch_.num_rows());
  }
  bool rescannable() const override { return true; }

 private:
  arrow::RecordBatch batch_;
};

// The caller's source behind a guard: its schema, row count and rescannability are asked once,
// here, and a throw from any of them fails this call; a throw from its scan or from its stream's
// next becomes an error item of the stream, which then ends. Our writes take every caller's
// source through here, so that the caller's code cannot unwind through a write.
Result<std::shared_ptr<const RecordBatchSource>> guard_source(
    std::shared_ptr<const RecordBatchSource> source);

}  // namespace torvodb
