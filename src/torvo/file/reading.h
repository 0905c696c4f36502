// Reading record batches from an opened data file (2.0 layout) for a projection and a row
// selection.
//
//   auto stream = read_stream(*reader, ReadBatchParams::Range{10, 20}, 1024, projection);
//   while (auto batch = stream->next()) ...   // Result<std::optional<RecordBatch>>
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/encoding/structural/field_decoder.h"
#include "torvo/file/reader.h"
#include "torvo/io/read_batch_params.h"

namespace torvo::file {

// Which rows a read takes, counted from 0 within the file.
using io::ReadBatchParams;

class BatchStream {
 public:
  virtual ~BatchStream() = default;
  virtual Result<std::optional<arrow::RecordBatch>> next() = 0;
};

// Refuses rows beyond the file ("cannot read ... from file with N rows") and invalid projections
// before any I/O.
Result<std::unique_ptr<BatchStream>> read_stream(const FileReader& reader,
                                                 const ReadBatchParams& params, uint32_t batch_size,
                                                 std::optional<ReaderProjection> projection = {});

// A 2.1+ column's page states, kept in the reader's cache (its prefix is the file's) under the
// column's index, so later reads of the file fetch only values.
struct CachedPageStates {
  encoding::PageStates states;  // in page order
  uint64_t deep_size_within(DeepSizeContext& ctx) const;
};

// The whole selection as a list of batches.
Result<std::vector<arrow::RecordBatch>> read_all(const FileReader& reader,
                                                 const ReadBatchParams& params, uint32_t batch_size,
                                                 std::optional<ReaderProjection> projection = {});

}  // namespace torvo::file

namespace torvo {
template <>
struct CacheValueOf<PageStatesKey> {
  using type = file::CachedPageStates;
};
}  // namespace torvo
