#include "platform/base/aligned_alloc.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/base/checked.h"

namespace base {

void AlignedFree::operator()(std::uint8_t* p) const noexcept { std::free(p); }

std::size_t aligned_capacity(std::size_t size) {
  if (size == 0) return 0;
  auto cap = checked_round_up<std::size_t>(size, kCapacityMultiple);
  if (!cap) throw std::bad_alloc();
  return *cap;
}

AlignedBytes aligned_allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) return AlignedBytes(nullptr);
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  std::size_t cap = aligned_capacity(size);
  // std::aligned_alloc wants the size to be a multiple of the alignment.
  auto alloc_size = checked_round_up<std::size_t>(cap, alignment);
  if (!alloc_size) throw std::bad_alloc();
  void* p = std::aligned_alloc(alignment, *alloc_size);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(static_cast<std::uint8_t*>(p) + size, 0, *alloc_size - size);
  return AlignedBytes(static_cast<std::uint8_t*>(p));
}

}  // namespace base
