// The binary page (Binary, Utf8, LargeBinary, LargeUtf8): the value bytes of every row back to
// back, then N + 1 signed 64-bit absolute file offsets, value i spanning offsets i..i+1. The page
// position is the position of the offsets, not of the first value byte. Validity is not stored:
// a decoder of a nullable field reads every empty value back as null.
//
//   VarBinaryEncoder encoder(writer);
//   TRY_ASSIGN(uint64_t position, encoder.encode(arrays));
//   VarBinaryDecoder decoder(reader, arrow::DataType::utf8(), position, rows, /*nullable=*/true);
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "torvo/encoding/legacy/decoder.h"

namespace torvo::encoding::legacy {

// Row numbers whose values start at most this many bytes after a chunk's first value are read
// with the chunk's one request.
inline constexpr int64_t kBinaryTakeChunkBytes = 64 * 1024;

class VarBinaryEncoder {
 public:
  explicit VarBinaryEncoder(io::PositionedWriter& writer) : writer_(writer) {}
  // All arrays (non-empty list, one of the four types) as one page; answers its position.
  Result<uint64_t> encode(std::span<const arrow::ArrayRef> arrays);

 private:
  io::PositionedWriter& writer_;
};

class VarBinaryDecoder final : public LegacyDecoder {
 public:
  // `type` is one of Binary, Utf8, LargeBinary, LargeUtf8.
  VarBinaryDecoder(std::shared_ptr<io::RangeReader> reader, arrow::DataType type, uint64_t position,
                   uint64_t length, bool nullable)
      : reader_(std::move(reader)),
        type_(std::move(type)),
        position_(position),
        length_(length),
        nullable_(nullable) {}

  Result<arrow::ArrayRef> get_range(uint64_t start, uint64_t end) const override;
  Result<arrow::ArrayRef> take(const arrow::UInt32Array& rows) const override;
  uint64_t length() const override { return length_; }

 private:
  std::shared_ptr<io::RangeReader> reader_;
  arrow::DataType type_;
  uint64_t position_;
  uint64_t length_;
  bool nullable_;
};

}  // namespace torvo::encoding::legacy
