// Buffers: immutable, shared byte regions, and the growable MutableBuffer that builds them.
//
// Main entry points:
//   BufferRef = std::shared_ptr<const Buffer>
//   Buffer::allocate(size) -> MutableBuffer;  mutable_buffer.finish() -> BufferRef (no copy)
//   Buffer::copy(data, size), Buffer::from_vector(std::vector<T>) (copies into aligned memory)
//   Buffer::wrap(data, size, owner)   zero-copy view of foreign memory; `owner` is kept alive
//   Buffer::wrap_aligned(data, size, owner, alignment)   as wrap, but copies when misaligned
//   buf->slice(offset, length)       zero-copy, shares the parent allocation
//   buf->data(), size(), data_as<T>(), span<T>(), allocation_start(), allocation_capacity()
//   TypedBufferBuilder<T>: append/reserve/resize of values; finish() -> BufferRef
// Buffers are immutable once shared and safe to read from many threads.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/aligned_alloc.h"

namespace arrow {

class Buffer;
using BufferRef = std::shared_ptr<const Buffer>;
class MutableBuffer;

class Buffer {
 public:
  // Creates an empty growable buffer with room for `capacity` bytes.
  static MutableBuffer allocate(int64_t capacity);
  // New aligned allocation holding a copy of the bytes.
  static BufferRef copy(const void* data, int64_t size);
  static BufferRef copy(std::string_view bytes) {
    return copy(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  template <class T>
  requires std::is_trivially_copyable_v<T>
  static BufferRef from_vector(const std::vector<T>& values) {
    return copy(values.data(), static_cast<int64_t>(values.size() * sizeof(T)));
  }
  // A zero-filled buffer of `size` bytes.
  static BufferRef zeroed(int64_t size);
  static BufferRef empty();
  // Wraps foreign memory without copying; `owner` keeps it alive as long as any slice lives.
  // The allocation reported is the wrapped region itself.
  static BufferRef wrap(const void* data, int64_t size, std::shared_ptr<const void> owner);
  // As wrap(), but copies into a fresh aligned allocation when `data` is not a multiple of
  // `alignment` (the value width of the array it will back).
  static BufferRef wrap_aligned(const void* data, int64_t size, std::shared_ptr<const void> owner,
                                int64_t alignment);

  Buffer(const uint8_t* data, int64_t size, std::shared_ptr<const void> owner,
         const uint8_t* allocation_start, int64_t allocation_capacity)
      : data_(data),
        size_(size),
        owner_(std::move(owner)),
        allocation_start_(allocation_start),
        allocation_capacity_(allocation_capacity) {}

  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  bool empty_bytes() const { return size_ == 0; }
  template <class T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }
  // The whole buffer as values of T (size / sizeof(T) of them).
  template <class T>
  std::span<const T> span() const {
    return {data_as<T>(), static_cast<size_t>(size_) / sizeof(T)};
  }
  std::string_view to_string_view() const {
    return {reinterpret_cast<const char*>(data_), static_cast<size_t>(size_)};
  }

  // Zero-copy view of [offset, offset + length), sharing the allocation. Clamped to the buffer.
  BufferRef slice(int64_t offset, int64_t length) const;
  BufferRef slice(int64_t offset) const { return slice(offset, size_ - offset); }

  // The allocation this buffer lives in (shared by every slice of it): its first byte and its
  // capacity. Two buffers over one allocation report the same pair, so memory accounting can
  // count each allocation once.
  const uint8_t* allocation_start() const { return allocation_start_; }
  int64_t allocation_capacity() const { return allocation_capacity_; }
  // Whatever keeps the bytes alive (for wrapping a slice elsewhere without a copy).
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // Byte-wise equality of the contents.
  bool equals(const Buffer& other) const {
    return size_ == other.size_ &&
           (size_ == 0 || std::memcmp(data_, other.data_, static_cast<size_t>(size_)) == 0);
  }

 private:
  const uint8_t* data_;
  int64_t size_;
  std::shared_ptr<const void> owner_;
  const uint8_t* allocation_start_;
  int64_t allocation_capacity_;
};

// Growable, uniquely owned byte buffer: 128-byte aligned start, capacity a multiple of 64,
// grown geometrically. finish() hands the allocation over to an immutable Buffer.
class MutableBuffer {
 public:
  MutableBuffer() = default;
  explicit MutableBuffer(int64_t capacity) { reserve(capacity); }
  MutableBuffer(MutableBuffer&&) noexcept = default;
  MutableBuffer& operator=(MutableBuffer&&) noexcept = default;

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  template <class T>
  T* data_as() {
    return reinterpret_cast<T*>(bytes_.get());
  }
  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }

  // Ensures room for `additional` more bytes past size().
  void reserve(int64_t additional) {
    if (size_ + additional > capacity_) grow(size_ + additional);
  }
  // New bytes are zeroed.
  void resize(int64_t new_size) {
    if (new_size > capacity_) grow(new_size);
    if (new_size > size_)
      std::memset(bytes_.get() + size_, 0, static_cast<size_t>(new_size - size_));
    size_ = new_size;
  }
  void append(const void* src, int64_t n) {
    reserve(n);
    if (n > 0) std::memcpy(bytes_.get() + size_, src, static_cast<size_t>(n));
    size_ += n;
  }
  template <class T>
  requires std::is_trivially_copyable_v<T>
  void append_value(const T& v) {
    reserve(sizeof(T));
    std::memcpy(bytes_.get() + size_, &v, sizeof(T));
    size_ += sizeof(T);
  }
  // Appends `n` copies of byte `value`.
  void append_fill(uint8_t value, int64_t n) {
    reserve(n);
    if (n > 0) std::memset(bytes_.get() + size_, value, static_cast<size_t>(n));
    size_ += n;
  }
  void clear() { size_ = 0; }
  // Sets the size without touching the bytes (they must have been written); <= capacity().
  void set_size(int64_t n) {
    assert(n <= capacity_);
    size_ = n;
  }

  // Immutable buffer over the same allocation (no copy); leaves this buffer empty.
  BufferRef finish();

 private:
  void grow(int64_t min_capacity);

  base::AlignedBytes bytes_;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
};

// MutableBuffer of T values.
template <class T>
requires std::is_trivially_copyable_v<T>
class TypedBufferBuilder {
 public:
  TypedBufferBuilder() = default;
  explicit TypedBufferBuilder(int64_t capacity) { reserve(capacity); }

  void reserve(int64_t additional) { buf_.reserve(additional * kSize); }
  void append(const T& v) { buf_.append_value(v); }
  void append(const T* values, int64_t n) { buf_.append(values, n * kSize); }
  void append_n(int64_t n, const T& v) {
    if (n <= 0) return;
    const int64_t old = buf_.size();
    buf_.reserve(n * kSize);
    uint8_t* out = buf_.data() + old;
    for (int64_t i = 0; i < n; ++i) std::memcpy(out + i * kSize, &v, kSize);
    buf_.set_size(old + n * kSize);
  }
  // Resizes to `n` values; new values are zero bytes.
  void resize(int64_t n) { buf_.resize(n * kSize); }
  int64_t length() const { return buf_.size() / kSize; }
  T* data() { return buf_.data_as<T>(); }
  const T* data() const { return reinterpret_cast<const T*>(buf_.data()); }
  T& operator[](int64_t i) { return data()[i]; }
  const T& back() const { return data()[length() - 1]; }
  BufferRef finish() { return buf_.finish(); }
  void clear() { buf_.clear(); }

 private:
  static constexpr int64_t kSize = static_cast<int64_t>(sizeof(T));
  MutableBuffer buf_;
};

}  // namespace arrow
