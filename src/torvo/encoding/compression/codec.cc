/*
 * Shared helpers of the codecs: the flat description, the chunk sizing of fixed-width values, the
 * limit on value counts and the empty block that decoders return for zero values.
 */
#include "torvo/encoding/compression/codec.h"

#include <fmt/format.h>

namespace torvo::encoding {

pb21::CompressiveEncoding flat_encoding(uint64_t bits_per_value) {
  pb21::CompressiveEncoding e;
  e.mutable_flat()->set_bits_per_value(bits_per_value);
  return e;
}

std::optional<MiniBlockSizing> miniblock_sizing(uint64_t bits_per_value) {
  // Sub-byte widths are counted in groups of 8 values so a chunk ends on a byte.
  const bool whole_bytes = bits_per_value % 8 == 0;
  const uint64_t unit = whole_bytes ? bits_per_value / 8 : bits_per_value;
  uint64_t count = whole_bytes ? 2 : 8;
  uint8_t log = whole_bytes ? 1 : 3;
  if (unit == 0) return MiniBlockSizing{kMaxMiniblockValues, 12};
  // Tested before doubling so that 2 * unit cannot wrap. For 32 bits, unit is 4 and size starts at
  // 8 for 2 values; nine doublings reach 4,096 bytes and 1,024 values, and a tenth would pass the
  // budget.
  if (unit > kMaxMiniblockBytes) return std::nullopt;
  uint64_t size = 2 * unit;
  if (size >= kMaxMiniblockBytes) return std::nullopt;
  while (2 * size < kMaxMiniblockBytes && count < kMaxMiniblockValues) {
    ++log;
    size *= 2;
    count *= 2;
  }
  return MiniBlockSizing{count, log};
}

Result<void> check_value_count(uint64_t num_values) {
  if (num_values > kMaxPageValues) {
    return fail(TorvoError::invalid_input(
        fmt::format("Implausible number of values in a page: {}", num_values)));
  }
  return {};
}

DataBlock empty_fixed_width(uint64_t bits_per_value) {
  return DataBlock(FixedWidthDataBlock{TorvoBuffer(), bits_per_value, 0, BlockInfo()});
}

}  // namespace torvo::encoding
