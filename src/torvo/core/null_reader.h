// NullReader: stands in for columns a fragment has no data for; every read yields all-null
// batches of exactly the requested row counts.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"

namespace torvo {

// Batches of min(batch size, rows left) rows with an all-null column per field.
class NullBatchStream final : public arrow::RecordBatchReader {
 public:
  NullBatchStream(arrow::SchemaRef schema, uint64_t rows, uint32_t batch_size)
      : schema_(std::move(schema)), remaining_(rows), batch_size_(batch_size) {}
  arrow::SchemaRef schema() const override { return schema_; }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override;

 private:
  arrow::SchemaRef schema_;
  uint64_t remaining_;
  uint32_t batch_size_;
};

class NullReader {
 public:
  NullReader(std::shared_ptr<const Schema> schema, uint32_t num_rows)
      : schema_(std::move(schema)), num_rows_(num_rows) {}

  using Range = std::pair<uint64_t, uint64_t>;  // [start, end)

  Result<std::unique_ptr<NullBatchStream>> read_all(uint32_t batch_size,
                                                    const Schema& projection) const;
  Result<std::unique_ptr<NullBatchStream>> read_ranges(const std::vector<Range>& ranges,
                                                       uint32_t batch_size,
                                                       const Schema& projection) const;
  Result<std::unique_ptr<NullBatchStream>> read_range(Range range, uint32_t batch_size,
                                                      const Schema& projection) const;
  // Only the number of offsets counts.
  Result<std::unique_ptr<NullBatchStream>> take(const std::vector<uint32_t>& offsets,
                                                uint32_t batch_size,
                                                const Schema& projection) const;
  // NullReader { schema: ..., num_rows: n }
  std::string debug_string() const;

 private:
  std::shared_ptr<const Schema> schema_;
  uint32_t num_rows_;
};

}  // namespace torvo
