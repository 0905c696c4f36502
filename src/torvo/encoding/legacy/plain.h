// The plain page: the values of a fixed-stride column as they lie in memory, one after another,
// with nothing around them (no header, length, validity or padding). Booleans are bit-packed
// over the whole page, least significant bit first, a null stored as 0; a fixed-size list is the
// plain page of all its child values. Nulls of other types are stored as whatever bytes lie
// under them.
//
//   PlainEncoder encoder(writer, arrow::DataType::int64());
//   TRY_ASSIGN(uint64_t position, encoder.encode(arrays));       // one page of all arrays
//   PlainDecoder decoder(reader, arrow::DataType::int64(), position, rows);
//   TRY_ASSIGN(auto values, decoder.take(*row_numbers));
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "torvo/encoding/legacy/decoder.h"

namespace torvo::encoding::legacy {

// Synchronous: the writer it appends to is one positioned stream, written in order by one caller.
//
// This, the variable-width and the dictionary encoder share the shape of `encode` but no base
// class: the file writer picks one by the column's type where it writes the page and calls it
// there and then, so no caller ever holds an encoder without knowing its kind, and a virtual
// interface would add a call through a table and a heap object per page with nothing to gain.
class PlainEncoder {
 public:
  PlainEncoder(io::PositionedWriter& writer, arrow::DataType type)
      : writer_(writer), type_(std::move(type)) {}
  // Writes all arrays (non-empty list, the encoder's type) as one page; answers its position.
  Result<uint64_t> encode(std::span<const arrow::ArrayRef> arrays);
  // The writer's position, then the arrays as one page of the first array's type (nothing for
  // an empty list).
  static Result<uint64_t> write(io::PositionedWriter& writer,
                                std::span<const arrow::ArrayRef> arrays);

 private:
  io::PositionedWriter& writer_;
  arrow::DataType type_;
};

class PlainDecoder final : public LegacyDecoder {
 public:
  PlainDecoder(std::shared_ptr<io::RangeReader> reader, arrow::DataType type, uint64_t position,
               uint64_t length)
      : reader_(std::move(reader)), type_(std::move(type)), position_(position), length_(length) {}

  Result<arrow::ArrayRef> get_range(uint64_t start, uint64_t end) const override;
  // Rows close together (within one block of bytes, or one block of bits for booleans) are read
  // with one request.
  Result<arrow::ArrayRef> take(const arrow::UInt32Array& rows) const override;
  uint64_t length() const override { return length_; }

 private:
  std::shared_ptr<io::RangeReader> reader_;
  arrow::DataType type_;
  uint64_t position_;
  uint64_t length_;
};

}  // namespace torvo::encoding::legacy
