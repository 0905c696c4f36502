// Blocks of memory on huge pages, for large buffers that are filled as soon as they are made.
#pragma once

#include <cstddef>

namespace base {

// Fresh (zeroed) memory for `bytes` in whole 2 MiB pages at a 2 MiB boundary, advised for huge
// pages: filling fresh memory costs a page fault per 4 KiB otherwise (about 1 ms for 1.6 MiB here,
// against 0.1 ms on one huge page). On small pages where the system gives no huge ones. Null when
// the system refuses the mapping; throws std::bad_alloc for a size beyond the address space.
// aligned_allocate takes its buffers of 1 MiB and more from here.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
void* map_huge_pages(std::size_t bytes);
// Frees a block of map_huge_pages(bytes), with the same `bytes`.
void unmap_huge_pages(void* block, std::size_t bytes) noexcept;
// The bytes map_huge_pages(bytes) maps: `bytes` rounded up to whole huge pages.
std::size_t huge_pages_length(std::size_t bytes);

}  // namespace base
