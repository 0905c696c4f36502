// TorvoBuffer: the immutable, shared byte buffer under every data block and encoded page buffer.
//
// Main entry points (namespace torvo::encoding):
//   TorvoBuffer::from_vec(bytes), from_typed_vec(values), from_shared_values(shared vector),
//   from_arrow_buffer(buf) / into_arrow_buffer(), from_io_bytes(bytes, owner, bytes_per_value),
//   from_mutable(arrow::MutableBuffer)
//   buf.size(), empty(), data(), bytes(), slice_bytes(offset, length)
//   buf.borrow_to_typed_slice<T>() / view_as_typed<T>(): values of T, copied only when misaligned
//   TorvoBuffer::concat_all(buffers), zip_into_one({buffer, bits}..., num_values)
//
// A TorvoBuffer is an arrow::Buffer handle: conversion either way shares the storage. Clones and
// slices never copy. Multi-byte values are little-endian and read in place. Buffers are immutable
// and may be read from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/buffer.h"
#include "torvo/core/error.h"

namespace torvo::encoding {

// Values of T over a buffer whose start is aligned to T. Shares the storage it came from unless
// a copy was needed for alignment.
template <class T>
class TypedBuffer {
 public:
  TypedBuffer() : buffer_(arrow::Buffer::empty()) {}
  explicit TypedBuffer(arrow::BufferRef aligned) : buffer_(std::move(aligned)) {}

  std::span<const T> values() const { return buffer_->span<T>(); }
  size_t size() const { return static_cast<size_t>(buffer_->size()) / sizeof(T); }
  bool empty() const { return size() == 0; }
  const T* data() const { return buffer_->data_as<T>(); }
  const T& operator[](size_t i) const { return data()[i]; }
  auto begin() const { return values().begin(); }
  auto end() const { return values().end(); }
  const arrow::BufferRef& buffer() const { return buffer_; }

 private:
  arrow::BufferRef buffer_;
};

class TorvoBuffer {
 public:
  // Empty buffer.
  TorvoBuffer();
  static TorvoBuffer empty() { return TorvoBuffer(); }

  // Takes the vector's allocation, no copy.
  static TorvoBuffer from_vec(std::vector<uint8_t> bytes);
  template <class T>
  requires std::is_trivially_copyable_v<T>
  static TorvoBuffer from_typed_vec(std::vector<T> values) {
    auto owner = std::make_shared<const std::vector<T>>(std::move(values));
    return wrap_owner(owner->data(), owner->size() * sizeof(T), owner);
  }
  // Keeps one reference to the shared array, no copy.
  template <class T>
  requires std::is_trivially_copyable_v<T>
  static TorvoBuffer from_shared_values(std::shared_ptr<const std::vector<T>> values) {
    const void* data = values->data();
    const size_t size = values->size() * sizeof(T);
    return wrap_owner(data, size, std::move(values));
  }
  // The finished bytes of a growable buffer (128-byte aligned), no copy.
  static TorvoBuffer from_mutable(arrow::MutableBuffer&& bytes);
  static TorvoBuffer from_arrow_buffer(arrow::BufferRef buffer);
  // Bytes of a file read (torvo::io::Bytes::to_arrow()). Shared when the start is a multiple of
  // `bytes_per_value` (or the width is not a power of two); otherwise copied into storage aligned
  // to at least min(bytes_per_value, 16). bytes_per_value 0 is treated as 1.
  static TorvoBuffer from_io_bytes(arrow::BufferRef bytes, uint64_t bytes_per_value);

  arrow::BufferRef into_arrow_buffer() const { return buffer_; }
  const arrow::BufferRef& arrow_buffer() const { return buffer_; }

  uint64_t size() const { return static_cast<uint64_t>(buffer_->size()); }
  bool empty_bytes() const { return buffer_->size() == 0; }
  const uint8_t* data() const { return buffer_->data(); }
  std::span<const uint8_t> bytes() const {
    return {buffer_->data(), static_cast<size_t>(buffer_->size())};
  }

  // Bytes [offset, offset + length), sharing the storage. Internal error past the end.
  Result<TorvoBuffer> slice_bytes(uint64_t offset, uint64_t length) const;

  // The bytes as values of T (2, 4, 8 or 16 bytes wide). Internal error when the length is not a
  // multiple of the width.
  template <class T>
  Result<TypedBuffer<T>> borrow_to_typed_slice() const {
    TRY_ASSIGN(auto aligned, aligned_for(sizeof(T), "borrow_to_typed_slice to data type"));
    return TypedBuffer<T>(std::move(aligned));
  }
  // The same for short-lived reads of 32- or 64-bit offsets.
  template <class T>
  Result<TypedBuffer<T>> view_as_typed() const {
    TRY_ASSIGN(auto aligned, aligned_for(sizeof(T), "view data type"));
    return TypedBuffer<T>(std::move(aligned));
  }

  // One buffer holding every input's bytes in order; a single input is returned as is.
  static TorvoBuffer concat_all(std::vector<TorvoBuffer> buffers);
  // Interleaves fixed-width columns row by row: (buffer, bits per value) pairs, `num_values` rows.
  // InvalidInput when a width is not a multiple of 8; Internal when an input is too short.
  static Result<TorvoBuffer> zip_into_one(std::vector<std::pair<TorvoBuffer, uint64_t>> buffers,
                                          uint64_t num_values);

  // Byte-wise equality of the contents.
  bool equals(const TorvoBuffer& other) const { return buffer_->equals(*other.buffer_); }
  // "TorvoBuffer(Buffer { ... })".
  std::string debug_string() const;

 private:
  explicit TorvoBuffer(arrow::BufferRef buffer) : buffer_(std::move(buffer)) {}
  static TorvoBuffer wrap_owner(const void* data, size_t size, std::shared_ptr<const void> owner);
  Result<arrow::BufferRef> aligned_for(size_t width, const char* what) const;

  arrow::BufferRef buffer_;  // never null
};

}  // namespace torvo::encoding
