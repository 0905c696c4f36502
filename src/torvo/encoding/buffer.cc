/*
 * Turns vectors, arrow buffers and file reads into handles on shared bytes, copying where
 * alignment or joining several inputs calls for new storage. A null source becomes arrow's empty
 * buffer, so the methods can dereference buffer_ without a check. Typed views go through
 * aligned_for, which rejects uneven lengths and realigns a bad start. concat_all and zip_into_one
 * fill a fresh arrow::MutableBuffer and freeze it through from_mutable.
 */
#include "torvo/encoding/buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/base/aligned_alloc.h"
#include "platform/base/checked.h"

namespace torvo::encoding {

TorvoBuffer::TorvoBuffer() : buffer_(arrow::Buffer::empty()) {}

TorvoBuffer TorvoBuffer::wrap_owner(const void* data, size_t size,
                                    std::shared_ptr<const void> owner) {
  // An empty vector's data() may be null, so zero bytes map to arrow's empty buffer and the owner
  // is not kept.
  if (size == 0) return TorvoBuffer();
  return TorvoBuffer(arrow::Buffer::wrap(data, static_cast<int64_t>(size), std::move(owner)));
}

TorvoBuffer TorvoBuffer::from_vec(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // The owner is passed as a copy: argument evaluation order is unspecified, so moving it here
  // could empty the pointer before data() and size() are read.
  return wrap_owner(owner->data(), owner->size(), owner);
}

TorvoBuffer TorvoBuffer::from_mutable(arrow::MutableBuffer&& bytes) {
  return TorvoBuffer(bytes.finish());
}

TorvoBuffer TorvoBuffer::from_arrow_buffer(arrow::BufferRef buffer) {
  if (!buffer) return TorvoBuffer();
  return TorvoBuffer(std::move(buffer));
}

TorvoBuffer TorvoBuffer::from_io_bytes(arrow::BufferRef bytes, uint64_t bytes_per_value) {
  if (!bytes) return TorvoBuffer();
  // A width of 0 asks for no alignment; reading the bytes as plain bytes is safe for any caller.
  if (bytes_per_value == 0) bytes_per_value = 1;
  // Typed views are 2, 4, 8 or 16 bytes wide, so a 3-byte width has no alignment to meet and is
  // shared from any start.
  if (!std::has_single_bit(bytes_per_value)) return TorvoBuffer(std::move(bytes));
  // A start at a multiple of the width is shared; any other is copied (to 128 bytes: our
  // allocations' start, more than the 16 a typed view of the widest values needs).
  if (reinterpret_cast<uintptr_t>(bytes->data()) % bytes_per_value == 0) {
    return TorvoBuffer(std::move(bytes));
  }
  return TorvoBuffer(arrow::Buffer::copy(bytes->data(), bytes->size()));
}

Result<TorvoBuffer> TorvoBuffer::slice_bytes(uint64_t offset, uint64_t length) const {
  // Saturation keeps a huge offset from wrapping: UINT64_MAX + 2 stays at UINT64_MAX and fails the
  // check, where plain addition would give 1 and pass. An offset equal to size() with length 0 is
  // accepted.
  const uint64_t end = base::saturating_add(offset, length);
  if (end > size()) {
    return fail(TorvoError::internal(
        "the offset + length of the sliced Buffer cannot exceed the existing length"));
  }
  return TorvoBuffer(buffer_->slice(static_cast<int64_t>(offset), static_cast<int64_t>(length)));
}

// Width must not be 0, which sizeof(T) in the callers ensures. The result either shares this
// buffer's storage or owns a copy, so its address may differ from data().
Result<arrow::BufferRef> TorvoBuffer::aligned_for(size_t width, const char* what) const {
  const size_t length = static_cast<size_t>(buffer_->size());
  if (length % width != 0) {
    return fail(TorvoError::internal(
        fmt::format("attempt to {} of size {} but we have {} bytes which isn't evenly divisible",
                    what, width, length)));
  }
  if (base::is_aligned(buffer_->data(), width)) return buffer_;
  return arrow::Buffer::copy(buffer_->data(), buffer_->size());
}

TorvoBuffer TorvoBuffer::concat_all(std::vector<TorvoBuffer> buffers) {
  if (buffers.size() == 1) return std::move(buffers[0]);
  int64_t total = 0;
  for (const auto& b : buffers) total += b.buffer_->size();
  if (total == 0) return TorvoBuffer();
  arrow::MutableBuffer out(total);
  for (const auto& b : buffers) out.append(b.data(), b.buffer_->size());
  return from_mutable(std::move(out));
}

Result<TorvoBuffer> TorvoBuffer::zip_into_one(std::vector<std::pair<TorvoBuffer, uint64_t>> buffers,
                                              uint64_t num_values) {
  std::vector<uint64_t> widths;
  widths.reserve(buffers.size());
  uint64_t row_size = 0;
  for (const auto& [buffer, bits] : buffers) {
    if (bits % 8 != 0) {
      return fail(TorvoError::invalid_input(fmt::format(
          "TorvoBuffer::zip_into_one only supports full-byte buffers currently and received a "
          "buffer with {} bits per value",
          bits)));
    }
    widths.push_back(bits / 8);
    row_size += bits / 8;
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto need = base::checked_mul(widths[i], num_values);
    // An overflowing product counts as too short, so the copy loop below stays inside its inputs.
    // Bytes beyond the needed length are ignored.
    if (!need || buffers[i].first.size() < *need) {
      return fail(TorvoError::internal(
          fmt::format("zip_into_one: buffer {} holds {} bytes, too few for {} values of {} bytes",
                      i, buffers[i].first.size(), num_values, widths[i])));
    }
  }
  if (row_size == 0 || num_values == 0) return TorvoBuffer();
  const auto total = base::checked_mul(row_size, num_values);
  // Arrow lengths are signed 64-bit, so the casts below need a total within INT64_MAX.
  if (!total || *total > static_cast<uint64_t>(INT64_MAX)) {
    return fail(TorvoError::internal("zip_into_one: output size overflows"));
  }
  arrow::MutableBuffer out(static_cast<int64_t>(*total));
  out.resize(static_cast<int64_t>(*total));
  uint8_t* dst = out.data();
  std::vector<const uint8_t*> src;
  src.reserve(buffers.size());
  for (const auto& b : buffers) src.push_back(b.first.data());
  // Widths 4 and 2 give 6-byte rows: row 1 writes bytes 6 to 9 from the first column and 10 to 11
  // from the second. A zero-width column adds nothing, and skipping its memcpy avoids handing over
  // a possibly null source.
  for (uint64_t row = 0; row < num_values; ++row) {
    for (size_t i = 0; i < src.size(); ++i) {
      if (widths[i] != 0) std::memcpy(dst, src[i], widths[i]);
      dst += widths[i];
      src[i] += widths[i];
    }
  }
  return from_mutable(std::move(out));
}

std::string TorvoBuffer::debug_string() const {
  return fmt::format("TorvoBuffer(Buffer {{ ptr: {}, length: {} }})",
                     static_cast<const void*>(buffer_->data()), buffer_->size());
}

}  // namespace torvo::encoding
