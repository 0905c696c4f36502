/*
 * Moves byte regions between vectors, Arrow buffers and Bytes, copying only in copy_of. Each
 * non-empty Bytes pairs a raw pointer with a shared owner that keeps the memory alive, while empty
 * results hold no owner. New memory is filled through MutableBytes, then frozen.
 */
#include "torvo/io/bytes.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/arrow/buffer.h"
#include "platform/base/aligned_alloc.h"

namespace torvo::io {

Bytes Bytes::from_vector(std::vector<std::uint8_t> v) {
  if (v.empty()) return Bytes();
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
  // Pointer and size are read before the owner is moved into the result.
  const std::uint8_t* data = owner->data();
  const std::size_t size = owner->size();
  return Bytes(std::move(owner), data, size);
}

Bytes Bytes::copy_of(std::span<const std::uint8_t> data) {
  if (data.empty()) return Bytes();
  MutableBytes m;
  // Failure is thrown here, as the return value has no room for it.
  if (!MutableBytes::try_allocate(data.size(), m)) throw std::bad_alloc();
  std::memcpy(m.data(), data.data(), data.size());
  return std::move(m).freeze();
}

Bytes Bytes::copy_of(std::string_view text) {
  return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  // Subtracting avoids overflow in offset + length: with size 10 and offset 8, length 2 passes and
  // 3 does not.
  assert(offset <= size_ && length <= size_ - offset);
  if (length == 0) return Bytes();
  return Bytes(owner_, data_ + offset, length);
}

std::shared_ptr<const arrow::Buffer> Bytes::to_arrow() const {
  if (size_ == 0) return arrow::Buffer::empty();
  return arrow::Buffer::wrap(data_, static_cast<std::int64_t>(size_), owner_);
}

Bytes Bytes::from_arrow(std::shared_ptr<const arrow::Buffer> buffer) {
  if (!buffer || buffer->size() == 0) return Bytes();
  const std::uint8_t* data = buffer->data();
  const auto size = static_cast<std::size_t>(buffer->size());
  return Bytes(std::move(buffer), data, size);
}

bool MutableBytes::try_allocate(std::size_t size, MutableBytes& out) {
  // Clearing first leaves `out` empty on failure and drops what it held.
  out = MutableBytes();
  if (size == 0) return true;
  try {
    // Should the shared owner fail to allocate, it frees the buffer before the throw.
    out.data_ = std::shared_ptr<std::uint8_t[]>(base::aligned_allocate(size).release(),
                                                base::AlignedFree());
  } catch (const std::bad_alloc&) {
    return false;
  }
  out.size_ = size;
  return true;
}

Bytes MutableBytes::freeze() && {
  if (size_ == 0) return Bytes();
  const std::uint8_t* p = data_.get();
  // The new pointer takes over ownership from data_, so the aligned deleter still runs once the
  // last Bytes is gone.
  return Bytes::wrap(std::shared_ptr<const void>(std::move(data_), p), p, size_);
}

}  // namespace torvo::io
