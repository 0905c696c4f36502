/*
 * Implements the shared immutable Buffer and the growth and hand-over of MutableBuffer. Bytes are
 * collected in a uniquely owned aligned block, and finish() moves that block into a shared owner
 * which the resulting Buffer and its slices hold.
 */
#include "platform/arrow/buffer.h"

#include <algorithm>

namespace arrow {
namespace {

struct SharedAllocation {
  base::AlignedBytes bytes;
};

// The address is read before the move, since `bytes` gives up the block. The shared_ptr to const
// void still runs the right destructor when the last holder goes.
BufferRef own(base::AlignedBytes bytes, int64_t size, int64_t capacity) {
  const uint8_t* data = bytes.get();
  auto owner = std::make_shared<const SharedAllocation>(SharedAllocation{std::move(bytes)});
  return std::make_shared<const Buffer>(data, size, std::move(owner), data, capacity);
}

// Empty buffers point here, so data() is never null (and reading padding is harmless).
alignas(128) const uint8_t kZeros[64] = {};

BufferRef empty_buffer() { return std::make_shared<const Buffer>(kZeros, 0, nullptr, kZeros, 0); }

}  // namespace

MutableBuffer Buffer::allocate(int64_t capacity) { return MutableBuffer(capacity); }

// With size 0 nothing is allocated, and finish() returns the shared empty buffer.
BufferRef Buffer::copy(const void* data, int64_t size) {
  MutableBuffer b(size);
  b.append(data, size);
  return b.finish();
}

BufferRef Buffer::zeroed(int64_t size) {
  MutableBuffer b(size);
  b.resize(size);
  return b.finish();
}

BufferRef Buffer::empty() {
  // Never destroyed: pool threads still running while the process exits may ask for it.
  static const BufferRef* const kEmpty = new BufferRef(empty_buffer());
  return *kEmpty;
}

BufferRef Buffer::wrap(const void* data, int64_t size, std::shared_ptr<const void> owner) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::make_shared<const Buffer>(p, size, std::move(owner), p, size);
}

BufferRef Buffer::wrap_aligned(const void* data, int64_t size, std::shared_ptr<const void> owner,
                               int64_t alignment) {
  // A copied result does not hold `owner`, as it no longer depends on that memory.
  if (alignment > 1 && !base::is_aligned(data, static_cast<size_t>(alignment))) {
    return copy(data, size);
  }
  return wrap(data, size, std::move(owner));
}

BufferRef Buffer::slice(int64_t offset, int64_t length) const {
  // The offset is clamped first so that size_ - offset cannot be negative. For 10 bytes, slice(3,
  // 100) gives 7 bytes and slice(12, 5) gives none.
  offset = std::clamp<int64_t>(offset, 0, size_);
  length = std::clamp<int64_t>(length, 0, size_ - offset);
  return std::make_shared<const Buffer>(data_ + offset, length, owner_, allocation_start_,
                                        allocation_capacity_);
}

void MutableBuffer::grow(int64_t min_capacity) {
  // Doubling keeps repeated small appends cheap: a full 64-byte block that needs one more byte
  // asks for 128, not 65.
  int64_t cap = std::max<int64_t>(min_capacity, capacity_ * 2);
  cap = std::max<int64_t>(cap, 64);
  auto fresh = base::aligned_allocate(static_cast<size_t>(cap));
  if (size_ > 0) std::memcpy(fresh.get(), bytes_.get(), static_cast<size_t>(size_));
  bytes_ = std::move(fresh);
  capacity_ = static_cast<int64_t>(base::aligned_capacity(static_cast<size_t>(cap)));
}

BufferRef MutableBuffer::finish() {
  // No block exists if nothing was ever reserved, and memset must not get a null pointer.
  if (!bytes_) {
    size_ = 0;
    capacity_ = 0;
    return Buffer::empty();
  }
  // Zero the tail so padding never carries stale bytes into files.
  std::memset(bytes_.get() + size_, 0, static_cast<size_t>(capacity_ - size_));
  BufferRef out = own(std::move(bytes_), size_, capacity_);
  size_ = 0;
  capacity_ = 0;
  return out;
}

}  // namespace arrow
