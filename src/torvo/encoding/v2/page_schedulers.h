// Read side of 2.0 pages: the page scheduler tree built from a page's description.
//
//   page_scheduler_for(encoding, page buffer positions, type) -> PageScheduler
//   scheduler->schedule_ranges(row ranges, io, top_level_row) -> PhysicalPageDecoder (loaded)
//   decoder->decode(rows_to_skip, num_rows) -> PageBlock
// Rows of a loaded page count over the scheduled ranges laid end to end. Everything read from
// the file is checked before use: a damaged page gives a CorruptFile error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/encoding/v2/array_encoding.h"
#include "torvo/encoding/v2/page_block.h"
#include "torvo/encoding/v2/page_io.h"

namespace torvo::encoding {

struct RowRange {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  uint64_t size() const { return end - start; }
  bool operator==(const RowRange&) const = default;
};

class PhysicalPageDecoder {
 public:
  virtual ~PhysicalPageDecoder() = default;
  virtual Result<PageBlockRef> decode(uint64_t rows_to_skip, uint64_t num_rows) const = 0;
};
using PhysicalPageDecoderRef = std::shared_ptr<const PhysicalPageDecoder>;

class PageScheduler {
 public:
  virtual ~PageScheduler() = default;
  // `ranges` ascend and do not overlap; they are rows of this page.
  virtual Result<PhysicalPageDecoderRef> schedule_ranges(const std::vector<RowRange>& ranges,
                                                         PageIo& io,
                                                         uint64_t top_level_row) const = 0;
};
using PageSchedulerRef = std::shared_ptr<const PageScheduler>;

Result<PageSchedulerRef> page_scheduler_for(const ArrayEncoding& encoding,
                                            std::span<const BufferPosition> buffers,
                                            const arrow::DataType& type);

TorvoError corrupt_page(std::string message);

}  // namespace torvo::encoding
