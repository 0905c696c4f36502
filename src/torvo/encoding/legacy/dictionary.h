// Dictionary pages: only the keys of the page's rows, in the plain layout of the key type. The
// values are the field's, stored once per file beside the schema; the decoder joins the keys it
// reads with the values it is given. Key types: the eight integer types.
//
//   DictionaryEncoder(writer, arrow::DataType::int32()).encode(arrays);
//   DictionaryDecoder d(reader, position, rows, field_type, values);
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "torvo/encoding/legacy/decoder.h"

namespace torvo::encoding::legacy {

class DictionaryEncoder {
 public:
  DictionaryEncoder(io::PositionedWriter& writer, arrow::DataType key_type)
      : writer_(writer), key_type_(std::move(key_type)) {}
  // The keys of all arrays (dictionary arrays of the key type) as one page.
  Result<uint64_t> encode(std::span<const arrow::ArrayRef> arrays);

 private:
  io::PositionedWriter& writer_;
  arrow::DataType key_type_;
};

class DictionaryDecoder final : public LegacyDecoder {
 public:
  // `type` is the field's Dictionary type; `values` its dictionary, shared with every result.
  DictionaryDecoder(std::shared_ptr<io::RangeReader> reader, uint64_t position, uint64_t length,
                    arrow::DataType type, arrow::ArrayRef values)
      : reader_(std::move(reader)),
        position_(position),
        length_(length),
        type_(std::move(type)),
        values_(std::move(values)) {}

  Result<arrow::ArrayRef> get_range(uint64_t start, uint64_t end) const override;
  Result<arrow::ArrayRef> take(const arrow::UInt32Array& rows) const override;
  uint64_t length() const override { return length_; }

 private:
  Result<arrow::ArrayRef> with_values(const ReadBatchParams& params) const;

  std::shared_ptr<io::RangeReader> reader_;
  uint64_t position_;
  uint64_t length_;
  arrow::DataType type_;
  arrow::ArrayRef values_;
};

}  // namespace torvo::encoding::legacy
