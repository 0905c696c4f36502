#include "torvo/encoding/legacy/plain.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"

namespace torvo::encoding::legacy {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;

namespace {

// A width of 0 (a fixed-size binary of no bytes) is refused with the others: no writer makes a
// plain page of such values (the legacy writer refuses the type before a file is begun), and a
// page of 0-byte values would give every row count the same empty buffer to check against.
Result<uint64_t> width_of(const DataType& type) {
  auto w = fixed_byte_width(type);
  if (!w || *w == 0) {
    return fail(
        TorvoError::internal("Expecting fixed stride data type, found " + type.to_string()));
  }
  return *w;
}

Result<uint64_t> encode_plain_arrays(io::PositionedWriter& writer, const DataType& type,
                                     std::span<const ArrayRef> arrays) {
  if (type.id() == TypeId::kFixedSizeList) {
    std::vector<ArrayRef> children;
    children.reserve(arrays.size());
    for (const auto& array : arrays) {
      const auto* list = array->try_as<arrow::FixedSizeListArray>();
      if (list == nullptr) {
        return fail(
            TorvoError::schema("Needed a FixedSizeListArray but got " + array->type().to_string()));
      }
      int64_t size = list->list_size();
      children.push_back(list->values()->slice(list->offset() * size, list->length() * size));
    }
    return encode_plain_arrays(writer, type.value_type(), children);
  }
  if (arrays.empty()) return fail(TorvoError::internal("assertion failed: !arrays.is_empty()"));
  // Every array must be of the page's type itself, not only of its kind: values of a wider
  // fixed-size binary or integer type would be cut to the page's width and read back as others.
  for (const auto& a : arrays) {
    if (a->type() != type) {
      return fail(TorvoError::schema("a plain page of " + type.to_string() + " cannot hold " +
                                     a->type().to_string()));
    }
  }
  const DataType& d = arrays.front()->type();
  TRY_ASSIGN(uint64_t position, writer.tell());
  if (d.id() == TypeId::kBoolean) {
    int64_t total = 0;
    for (const auto& a : arrays) total += a->length();
    arrow::BooleanBufferBuilder bits(total);
    for (const auto& a : arrays) {
      const auto* b = a->try_as<arrow::BooleanArray>();
      if (b == nullptr) {
        return fail(TorvoError::schema("a boolean page cannot hold " + a->type().to_string()));
      }
      for (int64_t i = 0; i < b->length(); ++i) bits.append(b->is_valid(i) && b->value(i));
    }
    auto buffer = bits.finish();
    TRY(write_bytes(writer, {buffer->data(), static_cast<size_t>((total + 7) / 8)}));
    return position;
  }
  TRY_ASSIGN(uint64_t w, width_of(d));
  for (const auto& a : arrays) {
    if (a->length() == 0) continue;
    if (a->type().id() != d.id()) {
      return fail(TorvoError::schema("a plain page of " + d.to_string() + " cannot hold " +
                                     a->type().to_string()));
    }
    const auto& values = a->data()->buffers[1];
    const uint8_t* start = values->data() + static_cast<uint64_t>(a->offset()) * w;
    TRY(write_bytes(writer, {start, static_cast<size_t>(a->length()) * w}));
  }
  return position;
}

// The bytes of `count` values (booleans: from bit `bit_offset`) as an array of `type`.
Result<ArrayRef> bytes_to_array(const DataType& type, const io::Bytes& bytes, uint64_t count,
                                uint64_t bit_offset) {
  arrow::BufferRef buffer;
  if (type.id() == TypeId::kBoolean) {
    buffer = arrow::Buffer::copy(bytes.data(), static_cast<int64_t>(bytes.size()));
  } else {
    auto layout = type.layout();
    if (layout.buffers.size() != 2) {
      return fail(TorvoError::internal(
          "Can only convert datatypes that require one buffer, found " + type.to_string()));
    }
    TRY_ASSIGN(uint64_t w, width_of(type));
    uint64_t needed = w * (count + bit_offset);
    uint64_t align = static_cast<uint64_t>(std::max(type.value_alignment(), 1));
    if (bytes.size() < needed) {
      return fail(
          TorvoError::io(fmt::format("a page of {} values of {} read back {} bytes, {} needed",
                                     count, type.to_string(), bytes.size(), needed)));
    }
    if (reinterpret_cast<uintptr_t>(bytes.data()) % align == 0) {
      buffer = bytes.to_arrow();
    } else {
      buffer = arrow::Buffer::copy(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
  }
  TRY_ASSIGN(auto data,
             arrow::ArrayData::make(type, static_cast<int64_t>(count), {nullptr, std::move(buffer)},
                                    {}, nullptr, static_cast<int64_t>(bit_offset)));
  return arrow::make_array(std::move(data));
}

// The largest end of a range of a page of `length` values of `width` units each whose offset in
// units is a 64-bit number: the bounds a refused request is told, past which no row of the page
// can be read however long the page says it is.
uint64_t readable_end(uint64_t length, uint64_t width) {
  return width == 0 ? length : std::min(length, std::numeric_limits<uint64_t>::max() / width);
}

}  // namespace

Result<uint64_t> PlainEncoder::encode(std::span<const ArrayRef> arrays) {
  return encode_plain_arrays(writer_, type_, arrays);
}

Result<uint64_t> PlainEncoder::write(io::PositionedWriter& writer,
                                     std::span<const ArrayRef> arrays) {
  TRY_ASSIGN(uint64_t position, writer.tell());
  if (!arrays.empty()) {
    PlainEncoder encoder(writer, arrays.front()->type());
    TRY(encoder.encode(arrays));
  }
  return position;
}

Result<ArrayRef> PlainDecoder::get_range(uint64_t start, uint64_t end) const {
  if (start >= end) return arrow::new_empty_array(type_);
  // Of a page too long for its inner values to be counted, only the values that can be are
  // read: the inner page is that long, and a request past them is refused here.
  uint64_t length = length_;
  if (type_.id() == TypeId::kFixedSizeBinary || type_.id() == TypeId::kFixedSizeList) {
    const uint64_t k = static_cast<uint64_t>(
        type_.id() == TypeId::kFixedSizeBinary ? type_.byte_width() : type_.list_size());
    length = readable_end(length_, k);
    uint64_t scaled;
    if (__builtin_mul_overflow(k, end, &scaled)) {
      return fail(TorvoError::invalid_input(
          fmt::format("PlainDecoder: request([{}..{}]) of {} out of range: [0..{}]", start, end,
                      type_.to_string(), length)));
    }
  }
  if (type_.id() == TypeId::kFixedSizeBinary) {
    uint64_t w = static_cast<uint64_t>(type_.byte_width());
    PlainDecoder bytes(reader_, DataType::uint8(), position_, w * length);
    TRY_ASSIGN(ArrayRef raw, bytes.get_range(start * w, end * w));
    const auto* u8 = raw->try_as<arrow::UInt8Array>();
    if (u8 == nullptr) {
      return fail(TorvoError::schema("Could not cast to UInt8Array for FixedSizeBinary"));
    }
    TRY_ASSIGN(auto out, arrow::FixedSizeBinaryArray::make(type_.byte_width(),
                                                           u8->values_buffer()->slice(u8->offset()),
                                                           static_cast<int64_t>(end - start)));
    return ArrayRef(std::move(out));
  }
  if (type_.id() == TypeId::kFixedSizeList) {
    const arrow::Field& item = type_.value_field();
    if (!is_fixed_stride(item.type())) {
      return fail(TorvoError::schema("Items for fixed size list should be primitives but found " +
                                     item.type().to_string()));
    }
    uint64_t k = static_cast<uint64_t>(type_.list_size());
    PlainDecoder child(reader_, item.type(), position_, k * length);
    TRY_ASSIGN(ArrayRef values, child.get_range(start * k, end * k));
    TRY_ASSIGN(auto out,
               arrow::FixedSizeListArray::make(item, type_.list_size(), values,
                                               static_cast<int64_t>(end - start), std::nullopt));
    return ArrayRef(std::move(out));
  }
  if (end > length_) {
    return fail(TorvoError::invalid_input(
        fmt::format("PlainDecoder: request([{}..{}]) out of range: [0..{}]", start, end, length_)));
  }
  uint64_t a = 0, b = 0;
  if (type_.id() == TypeId::kBoolean) {
    a = start / 8;
    b = end / 8 + (end % 8 != 0);  // rounded up without a sum that wraps near 2^64
  } else {
    TRY_ASSIGN(uint64_t w, width_of(type_));
    if (__builtin_mul_overflow(end, w, &b)) {
      return fail(TorvoError::invalid_input(
          fmt::format("PlainDecoder: request([{}..{}]) out of range: [0..{}]", start, end,
                      readable_end(length_, w))));
    }
    a = start * w;
  }
  // The page's position is stored: the end of its values must not wrap past the largest offset.
  uint64_t last;
  if (__builtin_add_overflow(position_, b, &last)) {
    return fail(TorvoError::corrupt_file(
        std::string(reader_->path().as_str()),
        fmt::format("a page of {} values of {} at position {} reaches past the largest file offset",
                    length_, type_.to_string(), position_)));
  }
  TRY_ASSIGN(io::Bytes bytes, read_bytes(*reader_, position_ + a, last));
  return bytes_to_array(type_, bytes, end - start, type_.id() == TypeId::kBoolean ? start % 8 : 0);
}

Result<ArrayRef> PlainDecoder::take(const arrow::UInt32Array& rows) const {
  const int64_t n = rows.length();
  if (n == 0) return arrow::new_empty_array(type_);
  const uint32_t* r = rows.raw_values();
  const uint64_t block = std::max<uint64_t>(reader_->block_size(), 1);
  const bool boolean = type_.id() == TypeId::kBoolean;
  uint64_t w = 1;
  if (!boolean) {
    TRY_ASSIGN(w, width_of(type_));
  }
  std::vector<std::pair<int64_t, int64_t>> chunks;  // [first, last] positions into `rows`
  int64_t s = 0;
  for (int64_t j = 0; j + 1 < n; ++j) {
    bool split;
    if (boolean) {
      const uint64_t bits = block * 8;
      split = r[j + 1] / bits > r[s] / bits;
    } else {
      split = r[j + 1] != r[j] + 1 && uint64_t{r[j + 1]} * w > uint64_t{r[s]} * w + block;
    }
    if (split) {
      chunks.emplace_back(s, j);
      s = j + 1;
    }
  }
  chunks.emplace_back(s, n - 1);
  // Every chunk is checked before any is read.
  for (auto [first, last] : chunks) {
    for (int64_t j = first; j <= last; ++j) {
      if (r[j] < r[first]) {
        return fail(TorvoError::arrow("Compute error: Overflow happened on: take"));
      }
    }
  }
  auto read_chunk = [this, r](std::pair<int64_t, int64_t> chunk) -> Result<ArrayRef> {
    const auto [first, last] = chunk;
    const uint32_t lo = r[first];
    TRY_ASSIGN(ArrayRef values, get_range(lo, uint64_t{r[last]} + 1));
    std::vector<uint32_t> shifted;
    shifted.reserve(static_cast<size_t>(last - first + 1));
    for (int64_t j = first; j <= last; ++j) shifted.push_back(r[j] - lo);
    auto indices = arrow::UInt32Array::from_values(shifted);
    TRY_ASSIGN(ArrayRef picked, arrow::compute::take(*values, *indices));
    return picked;
  };
  std::vector<ArrayRef> parts;
  parts.reserve(chunks.size());
  TRY(read_chunks_in_order(
      *reader_, chunks, read_chunk,
      [&](const auto&, ArrayRef picked) { parts.push_back(std::move(picked)); }, "a value read"));
  if (parts.size() == 1) return parts.front();
  TRY_ASSIGN(ArrayRef joined, arrow::compute::concat(parts));
  return joined;
}

}  // namespace torvo::encoding::legacy
