// Pages without per-value data: constant pages (every present value one scalar, stored once)
// and all-null pages; both keep the column's levels.
#pragma once

#include "torvo/encoding/structural/mini_block_page.h"

namespace torvo::encoding {

// A one-value array's buffers as Arrow lays them out (no validity buffer): one buffer for
// fixed-width types (booleans: one byte, bit 0), offsets and bytes for binary types.
struct ConstantScalar {
  std::vector<TorvoBuffer> buffers;
};

// The scalar when every present value (validity bit set, or all without a bitmap) is the same
// value, byte for byte; nullopt otherwise and for types without a flat scalar form.
Result<std::optional<ConstantScalar>> find_constant_scalar(const DataBlock& values,
                                                           const TorvoBuffer* validity,
                                                           const arrow::DataType& type);

// Inline bytes (one buffer of at most 32 bytes) or a value buffer: u32 count, u32 lengths,
// the buffers back to back.
struct SerializedScalar {
  std::optional<std::string> inline_value;
  std::optional<TorvoBuffer> value_buffer;
};
SerializedScalar serialize_scalar_value(const ConstantScalar& scalar);
Result<ConstantScalar> parse_scalar_value_buffer(const TorvoBuffer& buffer,
                                                 const arrow::DataType& type);

// Both take the levels over: the page's level buffers are the level lists themselves.
Result<LayoutPage> encode_constant_page(const ConstantScalar& scalar, PageLevels levels,
                                        uint64_t num_rows, uint64_t row_number,
                                        uint32_t column_index);

enum class AllNullForm { kSimple, kComplex };
Result<LayoutPage> encode_all_null_page(AllNullForm form, PageLevels levels,
                                        const CompressionStrategy& strategy,
                                        TorvoFileVersion version, uint64_t num_values,
                                        uint64_t num_rows, uint64_t row_number,
                                        uint32_t column_index);

struct DecodedConstantPage {
  std::optional<ConstantScalar> scalar;  // absent on all-null pages
  std::optional<std::vector<uint16_t>> rep;
  std::optional<std::vector<uint16_t>> def;
};
// Reads either kind: a scalar (inline or from its buffer) and the levels, decompressed where
// the layout says they were compressed.
Result<DecodedConstantPage> decode_constant_layout_page(const std::vector<TorvoBuffer>& buffers,
                                                        const pb21::ConstantLayout& layout,
                                                        const arrow::DataType& type,
                                                        const DecompressionStrategy& strategy);

}  // namespace torvo::encoding
