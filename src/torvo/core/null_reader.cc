#include "torvo/core/null_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/array.h"
#include "platform/base/checked.h"

namespace torvo {

arrow::Result<std::optional<arrow::RecordBatch>> NullBatchStream::next() {
  if (remaining_ == 0) return std::nullopt;
  // A batch size of 0 would yield empty batches without end: such a stream gives a row a batch.
  auto n = static_cast<int64_t>(std::min<uint64_t>(std::max<uint32_t>(batch_size_, 1), remaining_));
  remaining_ -= static_cast<uint64_t>(n);
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : schema_->fields()) columns.push_back(arrow::new_null_array(f.type(), n));
  // The row count is given explicitly so that a projection without columns still counts rows.
  arrow::RecordBatchOptions options;
  options.row_count = n;
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(schema_, std::move(columns), options));
  return batch;
}

Result<std::unique_ptr<NullBatchStream>> NullReader::read_ranges(const std::vector<Range>& ranges,
                                                                 uint32_t batch_size,
                                                                 const Schema& projection) const {
  uint64_t rows = 0;
  // A range that ends before it starts holds no row (rather than wrapping round to 2^64), and
  // the total holds at the largest count rather than wrapping round to a few rows.
  for (const auto& [start, end] : ranges) {
    const uint64_t n = end > start ? end - start : 0;
    rows = base::saturating_add(rows, n);
  }
  TRY_ASSIGN(auto arrow_schema, projection.to_arrow());
  return std::make_unique<NullBatchStream>(
      std::make_shared<const arrow::Schema>(std::move(arrow_schema)), rows, batch_size);
}

Result<std::unique_ptr<NullBatchStream>> NullReader::read_all(uint32_t batch_size,
                                                              const Schema& projection) const {
  return read_ranges({{0, num_rows_}}, batch_size, projection);
}

Result<std::unique_ptr<NullBatchStream>> NullReader::read_range(Range range, uint32_t batch_size,
                                                                const Schema& projection) const {
  return read_ranges({range}, batch_size, projection);
}

Result<std::unique_ptr<NullBatchStream>> NullReader::take(const std::vector<uint32_t>& offsets,
                                                          uint32_t batch_size,
                                                          const Schema& projection) const {
  return read_ranges({{0, offsets.size()}}, batch_size, projection);
}

std::string NullReader::debug_string() const {
  return fmt::format("NullReader {{ schema: {}, num_rows: {} }}", schema_->debug_string(),
                     num_rows_);
}

}  // namespace torvo
