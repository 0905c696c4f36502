// Read side of 2.0 columns: field schedulers and decoders, the decode scheduler that builds them
// from a file's columns, and the batch decode stream.
//
//   auto sched = DecodeBatchScheduler::make(schema, columns);
//   BatchDecodeStream stream(sched, io, {{0, 100}, {250, 300}}, 8192);
//   while (auto batch = stream.next()) ...   // Result<std::optional<RecordBatch>>
// Each batch is scheduled on its own, so a read holds only the pages of the current batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/encoding/v2/array_encoding.h"
#include "torvo/encoding/v2/page_io.h"
#include "torvo/encoding/v2/page_schedulers.h"

namespace torvo::encoding {

struct PageInfo {
  uint64_t num_rows = 0;
  ArrayEncodingRef encoding;
  std::vector<BufferPosition> buffers;
};

struct ColumnInfo {
  std::vector<PageInfo> pages;
};

class FieldDecoder {
 public:
  virtual ~FieldDecoder() = default;
  // The next `n` scheduled rows.
  virtual Result<arrow::ArrayRef> drain(uint64_t n) = 0;
};

class FieldScheduler {
 public:
  virtual ~FieldScheduler() = default;
  virtual Result<std::unique_ptr<FieldDecoder>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                                PageIo& io,
                                                                uint64_t priority) const = 0;
  virtual uint64_t num_rows() const = 0;
};
using FieldSchedulerRef = std::shared_ptr<const FieldScheduler>;

// Builds the scheduler of `field` from the columns starting at `*column` (advanced past them).
Result<FieldSchedulerRef> field_scheduler_for(const arrow::Field& field,
                                              const std::vector<ColumnInfo>& columns,
                                              size_t* column, bool should_validate);

class DecodeBatchScheduler {
 public:
  static Result<std::shared_ptr<const DecodeBatchScheduler>> make(
      arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns, bool should_validate = true);
  const arrow::SchemaRef& schema() const { return schema_; }
  uint64_t num_rows() const { return num_rows_; }
  const std::vector<FieldSchedulerRef>& fields() const { return fields_; }

 private:
  arrow::SchemaRef schema_;
  std::vector<FieldSchedulerRef> fields_;
  uint64_t num_rows_ = 0;
};

class BatchDecodeStream {
 public:
  BatchDecodeStream(std::shared_ptr<const DecodeBatchScheduler> scheduler, PageIo& io,
                    std::vector<RowRange> ranges, uint32_t batch_size);
  Result<std::optional<arrow::RecordBatch>> next();

 private:
  std::shared_ptr<const DecodeBatchScheduler> scheduler_;
  PageIo& io_;
  std::vector<RowRange> ranges_;
  uint32_t batch_size_;
  size_t range_idx_ = 0;
  uint64_t range_pos_ = 0;  // rows of ranges_[range_idx_] already returned
};

}  // namespace torvo::encoding
