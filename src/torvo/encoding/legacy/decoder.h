// What every legacy page encoding shares: the fixed widths of the plain layout, the decoder
// interface and the row selection a read takes.
//
// A page holds the values of one column for the rows of one batch. Its position is the byte
// offset the encoding names (plain and dictionary pages: their first byte; binary pages: the
// start of their positions array) and its length the number of rows on it.
//
//   PlainDecoder d(reader, arrow::DataType::int32(), position, rows);
//   TRY_ASSIGN(arrow::ArrayRef values, d.get(io::ReadBatchParams::Range{2, 5}));
//
// Decoders never change after construction, so one decoder may serve several reads at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/runtime/buffered.h"
#include "torvo/core/error.h"
#include "torvo/encoding/data_block.h"
#include "torvo/io/io_runtime.h"
#include "torvo/io/read_batch_params.h"
#include "torvo/io/traits.h"

namespace torvo::encoding::legacy {

using io::ReadBatchParams;

// Bytes of one value of a type in the plain layout are the encodings' fixed widths: none for
// types without one (Null, Boolean, the variable-size, nested and dictionary types,
// Decimal32/64).
using encoding::fixed_byte_width;
// The fixed-stride types a plain page holds and a plain decoder reads back.
bool is_fixed_stride(const arrow::DataType& type);

// write_all with the writer's failure as an IO error.
Result<void> write_bytes(io::PositionedWriter& writer, std::span<const uint8_t> bytes);
// [start, end) of the object, a store failure as an IO error.
Result<io::Bytes> read_bytes(io::RangeReader& reader, uint64_t start, uint64_t end);

// Reads each chunk with `read` and hands the results to `consume` in chunk order. One chunk is
// read on the caller's thread; several cost a request each, up to the reader's parallelism of
// them in flight at once on the I/O pool (finished ones waiting their turn count too). `what`
// names the read in the error of a job that ended abnormally.
template <class Chunk, class Read, class Consume>
Result<void> read_chunks_in_order(io::RangeReader& reader, const std::vector<Chunk>& chunks,
                                  Read read, Consume consume, std::string_view what) {
  if (chunks.size() == 1) {
    TRY_ASSIGN(auto result, read(chunks.front()));
    consume(chunks.front(), std::move(result));
    return {};
  }
  auto reads = runtime::buffered_map(io::io_pool(), std::max<uint64_t>(reader.io_parallelism(), 1),
                                     chunks, read, runtime::BufferedOrder::kOrdered);
  for (const Chunk& c : chunks) {
    auto joined = reads.next();
    if (!joined || !*joined) {
      return fail(TorvoError::internal(std::string(what) + " ended abnormally"));
    }
    auto& result = **joined;
    if (!result) return fail(std::move(result).error());
    consume(c, std::move(*result));
  }
  return {};
}

// Blocking calls, as every read here is (pull streams, no event loop): a read of several chunks
// already spreads them over the I/O pool (read_chunks_in_order), so a future would gain nothing.
class LegacyDecoder {
 public:
  virtual ~LegacyDecoder() = default;
  // Range, RangeFull, RangeTo and RangeFrom read a row range; Indices (non-decreasing, no
  // nulls) take rows; Ranges is refused.
  Result<arrow::ArrayRef> get(const ReadBatchParams& params) const;
  Result<arrow::ArrayRef> decode() const { return get_range(0, length()); }
  // Rows start..end; start >= end gives an empty array.
  virtual Result<arrow::ArrayRef> get_range(uint64_t start, uint64_t end) const = 0;
  // One value per row number, in their order (non-decreasing, repeats allowed).
  virtual Result<arrow::ArrayRef> take(const arrow::UInt32Array& rows) const = 0;
  virtual uint64_t length() const = 0;
};

}  // namespace torvo::encoding::legacy
