// In-memory data of one 2.0 page: what encoders take and page decoders return.
//
// PageBlock is a tree: a nullable block wraps its inner block, a fixed-size list block its item
// block, a struct block its children, a dictionary block [indices, dictionary].
//   from_page_arrays(arrays, n)  concatenates a page's Arrow arrays into one block
//   to_arrow(block, type, validate)  turns a (decoded) block back into an Arrow array
//   page_buffers(block)          the block's buffers in page order
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/type.h"
#include "torvo/core/error.h"

namespace torvo::encoding {

struct PageBlock;
using PageBlockRef = std::shared_ptr<const PageBlock>;

struct PageBlock {
  enum class Kind {
    kAllNull,
    kNullable,
    kFixedWidth,
    kFixedSizeList,
    kVariableWidth,
    kStruct,
    kDictionary
  };
  Kind kind = Kind::kAllNull;
  uint64_t num_values = 0;       // AllNull, FixedWidth, VariableWidth
  arrow::BufferRef data;         // FixedWidth values, VariableWidth bytes
  uint64_t bits_per_value = 0;   // FixedWidth
  arrow::BufferRef offsets;      // VariableWidth: num_values + 1 entries starting at 0
  uint32_t bits_per_offset = 0;  // VariableWidth: 32 or 64
  arrow::BufferRef nulls;        // Nullable: validity bitmap, bit 0 = first value
  uint64_t dimension = 0;        // FixedSizeList
  // Nullable: [inner]; FixedSizeList: [items]; Struct: children; Dictionary: [indices, dict].
  std::vector<PageBlockRef> children;

  uint64_t value_count() const;
  std::string_view kind_name() const;

  static PageBlockRef all_null(uint64_t n);
  static PageBlockRef fixed_width(arrow::BufferRef data, uint64_t bits_per_value, uint64_t n);
  static PageBlockRef variable_width(arrow::BufferRef offsets, uint32_t bits_per_offset,
                                     arrow::BufferRef data, uint64_t n);
  static PageBlockRef nullable(PageBlockRef inner, arrow::BufferRef nulls);
  static PageBlockRef dictionary(PageBlockRef indices, PageBlockRef dictionary);
};

// One block over the arrays (all of one type) laid end to end; `num_values` is their total
// length. Lists are not page data (list fields split them into offsets and items).
Result<PageBlockRef> from_page_arrays(const std::vector<arrow::ArrayRef>& arrays,
                                      uint64_t num_values);

// The block as an Arrow array of `type`. Sizes are checked against the block's counts, so a
// block decoded from a damaged page gives an error; `validate` adds a full validation (UTF-8,
// offsets, dictionary keys).
Result<arrow::ArrayRef> to_arrow(const PageBlock& block, const arrow::DataType& type,
                                 bool validate);

// Validity first, offsets before bytes, children in order, indices before the dictionary.
std::vector<arrow::BufferRef> page_buffers(const PageBlock& block);

// Concatenates arrays of one type (lists excluded) through a block.
Result<arrow::ArrayRef> concat_arrays(const std::vector<arrow::ArrayRef>& arrays,
                                      const arrow::DataType& type);

}  // namespace torvo::encoding
