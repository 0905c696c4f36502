// Integers stored with fewer bits: blocks of 1024 values packed at one common width.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/arrow/type.h"
#include "torvo/encoding/v2/array_encoders.h"
#include "torvo/encoding/v2/page_schedulers.h"

namespace torvo::encoding {

class BitpackedForNonNegArrayEncoder final : public ArrayEncoder {
 public:
  BitpackedForNonNegArrayEncoder(uint64_t compressed_bit_width, arrow::DataType original_data_type)
      : compressed_bit_width_(compressed_bit_width),
        original_data_type_(std::move(original_data_type)) {}
  Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                              uint32_t* buffer_index) const override;
  std::string debug_text() const override;

 private:
  uint64_t compressed_bit_width_;
  arrow::DataType original_data_type_;
};

// Bits needed by the largest OR of the arrays' valid values (at least 1); a negative value
// needs the full width of its type.
uint64_t non_negative_bit_width(const std::vector<arrow::ArrayRef>& arrays);

Result<PageSchedulerRef> bitpacked_scheduler(const BitpackedForNonNegEncoding& encoding,
                                             BufferPosition buffer);

}  // namespace torvo::encoding
