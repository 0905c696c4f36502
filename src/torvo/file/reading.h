// Reading record batches from an opened data file (2.0 layout) for a projection and a row
// selection.
//
//   auto stream = read_stream(*reader, ReadBatchParams::range(10, 20), 1024, projection);
//   while (auto batch = stream->next()) ...   // Result<std::optional<RecordBatch>>
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/file/reader.h"

namespace torvo::file {

struct RowRangeU64 {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Which rows a read takes, counted from 0 within the file.
struct ReadBatchParams {
  struct Range {
    uint64_t start, end;
  };
  struct Ranges {
    std::vector<RowRangeU64> ranges;
  };
  struct RangeFull {};
  struct RangeTo {
    uint64_t end;
  };
  struct RangeFrom {
    uint64_t start;
  };
  struct Indices {
    std::vector<uint32_t> rows;
  };  // in the order listed
  std::variant<Range, Ranges, RangeFull, RangeTo, RangeFrom, Indices> value;

  // "Range(2..7)", "Ranges([0..5, 7..9])", "RangeFull", "RangeTo(..5)", "RangeFrom(5..)", ...
  std::string to_string() const;
};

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

// The whole selection as a list of batches.
Result<std::vector<arrow::RecordBatch>> read_all(const FileReader& reader,
                                                 const ReadBatchParams& params, uint32_t batch_size,
                                                 std::optional<ReaderProjection> projection = {});

}  // namespace torvo::file
