// DataBlock as the page model of the 2.0 layout: what encoders take and page decoders return.
//
//   from_arrow_arrays(arrays, n, BlockRules::kPage2_0)   a page's arrays as one block
//                                    (data_block.h, the conversion every layout shares)
//   to_arrow(block, type, validate)  a (decoded) block back as an Arrow array
//   page_buffers(block)              the block's buffers in page order
#pragma once

#include <cstdint>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/encoding/data_block.h"

namespace torvo::encoding {

DataBlock all_null_block(uint64_t n);
DataBlock fixed_width_block(arrow::BufferRef data, uint64_t bits_per_value, uint64_t n);
DataBlock variable_width_block(arrow::BufferRef offsets, uint8_t bits_per_offset,
                               arrow::BufferRef data, uint64_t n);
DataBlock nullable_block(DataBlock inner, arrow::BufferRef nulls);
DataBlock dictionary_block(FixedWidthDataBlock indices, DataBlock dictionary);

// The block as an Arrow array of `type`. Sizes are checked against the block's counts, so a
// block decoded from a damaged page gives an error; `validate` adds a full validation (UTF-8,
// offsets, dictionary keys).
Result<arrow::ArrayRef> to_arrow(const DataBlock& block, const arrow::DataType& type,
                                 bool validate);
// As above, taking the block's buffers over instead of sharing them with a copy of it.
Result<arrow::ArrayRef> to_arrow(DataBlock&& block, const arrow::DataType& type, bool validate);

// LargeUtf8 and LargeBinary: 64-bit offsets.
bool is_large_binary(arrow::TypeId id);

// Validity first, offsets before bytes, children in order, indices before the dictionary.
std::vector<arrow::BufferRef> page_buffers(const DataBlock& block);

}  // namespace torvo::encoding
