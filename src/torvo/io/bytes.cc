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
  const std::uint8_t* data = owner->data();
  const std::size_t size = owner->size();
  return Bytes(std::move(owner), data, size);
}

Bytes Bytes::copy_of(std::span<const std::uint8_t> data) {
  if (data.empty()) return Bytes();
  MutableBytes m;
  if (!MutableBytes::try_allocate(data.size(), m)) throw std::bad_alloc();
  std::memcpy(m.data(), data.data(), data.size());
  return std::move(m).freeze();
}

Bytes Bytes::copy_of(std::string_view text) {
  return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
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

namespace {

// A read of a few small pages allocates a buffer for each on every query. The heap's aligned
// allocation carves each from a larger chunk and frees the chunk's two ends, several times the
// work of a plain allocation; below this size a buffer is aligned within a plain allocation.
constexpr std::size_t kPlainAllocationMax = std::size_t{256} << 10;

// aligned_allocate's promises (alignment, capacity, a zeroed tail) in one plain allocation;
// null when the heap refuses it.
std::shared_ptr<std::uint8_t[]> allocate_plain(std::size_t size) {
  const std::size_t capacity = base::aligned_capacity(size);
  void* raw = std::malloc(capacity + base::kBufferAlignment);
  if (raw == nullptr) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  auto* data = reinterpret_cast<std::uint8_t*>((address + base::kBufferAlignment) &
                                               ~(std::uintptr_t{base::kBufferAlignment} - 1));
  std::memset(data + size, 0, capacity - size);
  // Should the control block fail to allocate, the deleter frees the buffer before the throw.
  return std::shared_ptr<std::uint8_t[]>(data, [raw](std::uint8_t*) { std::free(raw); });
}

}  // namespace

bool MutableBytes::try_allocate(std::size_t size, MutableBytes& out) {
  out = MutableBytes();
  if (size == 0) return true;
  if (size <= kPlainAllocationMax) {
    try {
      out.data_ = allocate_plain(size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!out.data_) return false;
    out.size_ = size;
    return true;
  }
  base::AlignedBytes raw;
  try {
    raw = base::aligned_allocate(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!raw) return false;
  out.data_ = std::shared_ptr<std::uint8_t[]>(raw.release(), base::AlignedFree());
  out.size_ = size;
  return true;
}

Bytes MutableBytes::freeze() && {
  if (size_ == 0) return Bytes();
  const std::uint8_t* p = data_.get();
  return Bytes::wrap(std::shared_ptr<const void>(std::move(data_), p), p, size_);
}

}  // namespace torvo::io
