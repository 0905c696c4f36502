// Reading `Bitpacked` pages: values laid end to end in one little-endian bit stream, optionally
// two's-complement (sign extended on read). No writer here produces them.
#pragma once

#include <optional>
#include <span>

#include "torvo/encoding/v2/array_encoding.h"
#include "torvo/encoding/v2/page_schedulers.h"

namespace torvo::encoding {

// One loaded byte range: its first value starts at bit `start_bit` of byte 0; when
// `end_bits` is set, only that many bits of its last byte belong to it.
struct BitStreamPiece {
  arrow::BufferRef bytes;
  uint8_t start_bit = 0;
  std::optional<uint8_t> end_bits;
};

// `num_rows` values of `out_bits` (a multiple of 8) after skipping `rows_to_skip`, read across
// the pieces in order; rows the pieces do not hold stay zero.
Result<DataBlock> decode_bit_stream(std::span<const BitStreamPiece> pieces, uint64_t bits,
                                    uint64_t out_bits, bool is_signed, uint64_t rows_to_skip,
                                    uint64_t num_rows);

Result<PageSchedulerRef> bit_stream_scheduler(const BitpackedEncoding& encoding,
                                              BufferPosition buffer);

}  // namespace torvo::encoding
