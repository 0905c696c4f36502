// Bytes: an immutable, reference-counted byte region. Slices share the owner's memory, so a
// read of one large range can answer many small requests without copying. Safe to share
// between threads (the bytes never change once made).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace arrow {
class Buffer;
}

namespace torvo::io {

class Bytes {
 public:
  Bytes() = default;

  // Takes ownership of `v` without copying its contents.
  static Bytes from_vector(std::vector<std::uint8_t> v);
  static Bytes copy_of(std::span<const std::uint8_t> data);
  static Bytes copy_of(std::string_view text);
  // Wraps memory kept alive by `owner`.
  static Bytes wrap(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
    return Bytes(std::move(owner), data, size);
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(as_string_view()); }

  // A view of [offset, offset + length) sharing this buffer. REQUIRES: it lies inside.
  Bytes slice(std::size_t offset, std::size_t length) const;

  // The same bytes as an Arrow buffer, and back, without copying.
  std::shared_ptr<const arrow::Buffer> to_arrow() const;
  static Bytes from_arrow(std::shared_ptr<const arrow::Buffer> buffer);

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A mutable buffer that is filled once and then frozen into Bytes without copying. Its memory
// follows the engine's alignment rules (128-byte start, capacity a multiple of 64).
class MutableBytes {
 public:
  // False when the memory cannot be had, so that readers can answer "out of memory"
  // instead of aborting. Size 0 allocates nothing.
  static bool try_allocate(std::size_t size, MutableBytes& out);

  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  Bytes freeze() &&;

 private:
  std::shared_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace torvo::io
