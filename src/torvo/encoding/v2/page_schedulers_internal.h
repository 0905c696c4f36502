// Pieces the 2.0 page schedulers share across their files. Flat values, bitmaps and nullable
// pages live in page_schedulers.cc with page_scheduler_for; binary, FSST and dictionary pages in
// binary_page_schedulers.cc; fixed-size lists, fixed-size binary and packed structs in
// fixed_page_schedulers.cc. page_scheduler_for builds the latter two families through the
// factories below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/encoding/compression/compression.h"
#include "torvo/encoding/v2/array_encoding.h"
#include "torvo/encoding/v2/page_schedulers.h"

namespace torvo::encoding::detail {

// An array's buffers, moved in (a braced list would copy each one).
template <class... Buffers>
std::vector<arrow::BufferRef> buffers_of(Buffers&&... buffers) {
  std::vector<arrow::BufferRef> out;
  out.reserve(sizeof...(Buffers));
  (out.emplace_back(std::forward<Buffers>(buffers)), ...);
  return out;
}

// A copy of `ranges` for work that outlives the call.
inline std::vector<RowRange> owned(std::span<const RowRange> ranges) {
  return {ranges.begin(), ranges.end()};
}

uint64_t total_rows(std::span<const RowRange> ranges);

// The bytes that hold `bits` bits, rounded up without the sum that wraps near 2^64.
inline uint64_t bytes_for_bits(uint64_t bits) { return bits / 8 + (bits % 8 != 0); }

Result<BufferPosition> buffer_at(std::span<const BufferPosition> buffers, uint32_t index);

// A scheduled row range whose end comes before its start, as a damaged page gives it.
TorvoError backwards(const RowRange& r);

// Rows [skip, skip + n) lie within `available`.
Result<void> check_window(uint64_t skip, uint64_t n, uint64_t available);

// The scheduler of a nested part that must be present.
Result<PageSchedulerRef> required(const ArrayEncodingRef& e, std::span<const BufferPosition> b,
                                  const arrow::DataType& type);

// ---- flat values --------------------------------------------------------------------------

class LoadedValuePage final : public PhysicalPageDecoder {
 public:
  LoadedValuePage(uint64_t bytes_per_value, std::vector<arrow::BufferRef> buffers);
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override;

 private:
  uint64_t bytes_per_value_;
  std::vector<arrow::BufferRef> buffers_;
  uint64_t total_ = 0;
};

class ValuePageScheduler final : public PageScheduler {
 public:
  ValuePageScheduler(uint64_t bytes_per_value, BufferPosition buffer, CompressionConfig config)
      : bytes_per_value_(bytes_per_value), buffer_(buffer), compression_config_(config) {}
  std::string debug_string() const override;
  uint64_t bits_per_value() const { return bytes_per_value_ * 8; }

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override;

  // The values of `ranges` laid end to end, when the buffer is plain and its bytes are held:
  // found as schedule_ranges would find them, so counted alike; nullopt (nothing counted)
  // otherwise, and for anything schedule_ranges would report.
  std::optional<arrow::BufferRef> held_values(std::span<const RowRange> ranges,
                                              const EncodingsIoRef& io) const;

 private:
  Result<PhysicalPageDecoderRef> decompress(std::span<const RowRange> ranges,
                                            std::vector<arrow::BufferRef> buffers) const;

  uint64_t bytes_per_value_;
  BufferPosition buffer_;
  CompressionConfig compression_config_;
};

// ---- the other families, built by page_scheduler_for ---------------------------------------

Result<PageSchedulerRef> binary_scheduler(const BinaryEncoding& encoding,
                                          std::span<const BufferPosition> buffers,
                                          const arrow::DataType& type);
Result<PageSchedulerRef> fsst_scheduler(const FsstEncoding& encoding,
                                        std::span<const BufferPosition> buffers,
                                        const arrow::DataType& type);
Result<PageSchedulerRef> dictionary_scheduler(const DictionaryEncoding& encoding,
                                              std::span<const BufferPosition> buffers,
                                              const arrow::DataType& type);
Result<PageSchedulerRef> fixed_size_list_scheduler(const FixedSizeListEncoding& encoding,
                                                   std::span<const BufferPosition> buffers,
                                                   const arrow::DataType& type);
Result<PageSchedulerRef> fixed_size_binary_scheduler(const FixedSizeBinaryEncoding& encoding,
                                                     std::span<const BufferPosition> buffers,
                                                     const arrow::DataType& type);
Result<PageSchedulerRef> packed_struct_scheduler(const PackedStructEncoding& encoding,
                                                 std::span<const BufferPosition> buffers,
                                                 const arrow::DataType& type);

}  // namespace torvo::encoding::detail
