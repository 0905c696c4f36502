// Full-zip pages: each item's control word (its packed repetition and definition levels) is
// followed by its value bytes, so any row decodes without the rest of the page. Variable-width
// values carry a length prefix. A repetition index gives the byte position of every row start.
#pragma once

#include "torvo/encoding/structural/mini_block_page.h"

namespace torvo::encoding {

Result<LayoutPage> encode_full_zip_page(uint32_t column_index, const Field& field,
                                         const CompressionStrategy& strategy, DataBlock values,
                                         PageLevels levels, uint64_t row_number, uint64_t num_rows);

struct DecodedFullZipRows {
  std::optional<std::vector<uint16_t>> rep;
  std::optional<std::vector<uint16_t>> def;
  DataBlock values;  // the visible items, decompressed
};

// Rows [row_start, row_end) of a page of `num_rows` rows. Damaged control words, lengths or
// indexes are errors.
//
// One call decodes the whole window: the structural reader reads a page's rows for one request
// at a time from buffers already in memory (the page source loads them), so there is no queue
// of buffers still arriving to drain row batch by row batch, and no decoder object or task to
// carry between calls. One control-word format serves fixed-width and variable-width items
// alike, in place of a parser object per word kind.
Result<DecodedFullZipRows> decode_full_zip_rows(const std::vector<TorvoBuffer>& buffers,
                                                const pb21::FullZipLayout& layout,
                                                uint64_t num_rows, uint64_t row_start,
                                                uint64_t row_end,
                                                const DecompressionStrategy& strategy);

}  // namespace torvo::encoding
