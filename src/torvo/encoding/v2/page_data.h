// DataBlock as the page model of the 2.0 layout: what encoders take and page decoders return.
//
//   from_page_arrays(arrays, n)      a page's Arrow arrays laid end to end as one block
//   to_arrow(block, type, validate)  a (decoded) block back as an Arrow array
//   page_buffers(block)              the block's buffers in page order
// Blocks built here get fresh, empty statistics: the 2.0 encoders never read them.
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

// One block over the arrays (all of one type); `num_values` is their total length. Any
// validity gives a Nullable block (all values null: AllNull); Arrow dictionaries become one
// dictionary whose extra null value the null rows point at. Lists are not page data (list
// fields split them into offsets and items).
Result<DataBlock> from_page_arrays(const std::vector<arrow::ArrayRef>& arrays, uint64_t num_values);

// The block as an Arrow array of `type`. Sizes are checked against the block's counts, so a
// block decoded from a damaged page gives an error; `validate` adds a full validation (UTF-8,
// offsets, dictionary keys).
Result<arrow::ArrayRef> to_arrow(const DataBlock& block, const arrow::DataType& type,
                                 bool validate);

// LargeUtf8 and LargeBinary: 64-bit offsets.
bool is_large_binary(arrow::TypeId id);

// Validity first, offsets before bytes, children in order, indices before the dictionary.
std::vector<arrow::BufferRef> page_buffers(const DataBlock& block);

// Concatenates arrays of one type (lists excluded) through a block.
Result<arrow::ArrayRef> concat_arrays(const std::vector<arrow::ArrayRef>& arrays,
                                      const arrow::DataType& type);

}  // namespace torvo::encoding
