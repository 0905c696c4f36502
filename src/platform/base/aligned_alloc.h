#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace base {

// Buffers start on a 128-byte boundary and their capacity is a multiple of 64,
// which the columnar layouts and SIMD kernels above rely on.
inline constexpr std::size_t kBufferAlignment = 128;
inline constexpr std::size_t kCapacityMultiple = 64;

struct AlignedFree {
  void operator()(std::uint8_t* p) const noexcept;
};

using AlignedBytes = std::unique_ptr<std::uint8_t[], AlignedFree>;

// Capacity actually reserved for a request of `size` bytes (0 stays 0).
std::size_t aligned_capacity(std::size_t size);

// Allocates aligned_capacity(size) bytes at `alignment` (a power of two, at least
// kBufferAlignment by default). The tail past `size` is zeroed so padding never
// leaks uninitialised memory into files. Returns nullptr only for size 0.
AlignedBytes aligned_allocate(std::size_t size, std::size_t alignment = kBufferAlignment);

inline bool is_aligned(const void* p, std::size_t alignment) {
  return (reinterpret_cast<std::uintptr_t>(p) & (alignment - 1)) == 0;
}

}  // namespace base
