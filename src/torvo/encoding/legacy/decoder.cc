#include "torvo/encoding/legacy/decoder.h"

#include <fmt/format.h>

namespace torvo::encoding::legacy {

using arrow::DataType;
using arrow::TypeId;

bool is_fixed_stride(const DataType& type) {
  switch (type.id()) {
    case TypeId::kBoolean:
    case TypeId::kInt8:
    case TypeId::kInt16:
    case TypeId::kInt32:
    case TypeId::kInt64:
    case TypeId::kUInt8:
    case TypeId::kUInt16:
    case TypeId::kUInt32:
    case TypeId::kUInt64:
    case TypeId::kFloat16:
    case TypeId::kFloat32:
    case TypeId::kFloat64:
    case TypeId::kTimestamp:
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kDuration:
    case TypeId::kFixedSizeBinary:
    case TypeId::kFixedSizeList:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
      return true;
    default:
      return false;
  }
}

Result<void> write_bytes(io::PositionedWriter& writer, std::span<const uint8_t> bytes) {
  auto written = io::write_all(writer, bytes);
  if (!written) return fail(TorvoError::io(written.error().to_string()));
  return {};
}

Result<io::Bytes> read_bytes(io::RangeReader& reader, uint64_t start, uint64_t end) {
  // Page positions and lengths come from stored records: a range that ends before it starts is
  // one whose end wrapped past the largest offset, and the store would answer it with no bytes.
  if (end < start) {
    return fail(TorvoError::corrupt_file(
        std::string(reader.path().as_str()),
        fmt::format("a page read of bytes {}..{} ends before it starts", start, end)));
  }
  auto bytes = reader.read_range({start, end});
  if (!bytes) return fail(TorvoError::io(box_error(std::move(bytes).error())));
  // A short answer is an error, never a buffer to pad: the values past it would be made up.
  if (bytes->size() != end - start) {
    return fail(TorvoError::io(fmt::format("a page read of bytes {}..{} of {} returned {} bytes",
                                           start, end, reader.path().as_str(), bytes->size())));
  }
  return std::move(*bytes);
}

Result<arrow::ArrayRef> LegacyDecoder::get(const ReadBatchParams& params) const {
  return std::visit(
      [&]<class T>(const T& v) -> Result<arrow::ArrayRef> {
        using P = ReadBatchParams;
        if constexpr (std::is_same_v<T, P::Range>) {
          return get_range(v.start, v.end);
        } else if constexpr (std::is_same_v<T, P::RangeFull>) {
          return get_range(0, length());
        } else if constexpr (std::is_same_v<T, P::RangeTo>) {
          return get_range(0, v.end);
        } else if constexpr (std::is_same_v<T, P::RangeFrom>) {
          return get_range(v.start, length());
        } else if constexpr (std::is_same_v<T, P::Indices>) {
          // The takes read each slot's value whether or not it is valid: a null row number would
          // come back as whatever row its slot happens to hold (row 0 in a zeroed array), a wrong
          // answer rather than a null, so it is refused before any read.
          if (v.indices->null_count() > 0) {
            return fail(TorvoError::invalid_input("legacy pages cannot take null row numbers"));
          }
          return take(*v.indices);
        } else {
          // The file reader cuts a list of ranges into single ranges before a page sees it.
          return fail(TorvoError::not_supported("not implemented"));
        }
      },
      params.variant());
}

}  // namespace torvo::encoding::legacy
