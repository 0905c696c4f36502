#include "platform/base/aligned_alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/base/checked.h"
#include "platform/base/huge_pages.h"

#if defined(__unix__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#endif

namespace base {
namespace {

#if defined(__unix__)
// Requests of at least this many bytes get an anonymous mapping of their own, unmapped when freed,
// so a large buffer's memory leaves the process as soon as the buffer goes instead of staying in
// the allocator's per-thread heaps (where a build's next large buffers could not always reuse it).
// The mapping is on huge pages (map_huge_pages).
constexpr std::size_t kMappedAllocationMin = std::size_t{1} << 20;

std::size_t page_size() {
  static const std::size_t size = [] {
    const long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
  }();
  return size;
}

// The live mappings by start address, with their lengths. Only page-aligned pointers are looked
// up when freed, so heap buffers rarely pay for the lookup.
class Mappings {
 public:
  void add(void* p, std::size_t length) {
    std::lock_guard lock(mu_);
    lengths_.emplace(p, length);
  }
  // The length of the mapping starting at p, removed; 0 when p is not one.
  std::size_t take(void* p) {
    std::lock_guard lock(mu_);
    auto it = lengths_.find(p);
    if (it == lengths_.end()) return 0;
    const std::size_t length = it->second;
    lengths_.erase(it);
    return length;
  }

  // A leaf lock: taken before a fork, let go on both sides after it (in the child, the forking
  // thread is the one holding it).
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }

 private:
  std::mutex mu_;  // guards lengths_
  std::unordered_map<void*, std::size_t> lengths_;
};

// The child of a fork frees the buffers it inherits through the same lengths, so they are held
// whole across it: the one Mappings is locked before the fork and let go on both sides after it.
std::atomic<Mappings*> made_mappings{nullptr};
Mappings* locked_for_fork = nullptr;  // touched only by the forking thread
void lock_mappings_for_fork() {
  locked_for_fork = made_mappings.load(std::memory_order_acquire);
  if (locked_for_fork != nullptr) locked_for_fork->lock_for_fork();
}
void unlock_mappings_after_fork() {
  if (locked_for_fork != nullptr) locked_for_fork->unlock_after_fork();
  locked_for_fork = nullptr;
}

Mappings& mappings() {
  // Never destroyed: buffers may be freed by threads still running while the process exits.
  static Mappings* const m = [] {
    ::pthread_atfork(&lock_mappings_for_fork, &unlock_mappings_after_fork,
                     &unlock_mappings_after_fork);
    auto* made = new Mappings();
    made_mappings.store(made, std::memory_order_release);
    return made;
  }();
  return *m;
}

// A fresh anonymous mapping is zero-filled, so its tail needs no clearing (and stays untouched
// until used). Null when the system refuses the mapping.
std::uint8_t* map_allocation(std::size_t cap) {
  void* p = map_huge_pages(cap);
  if (p == nullptr) return nullptr;
  try {
    mappings().add(p, huge_pages_length(cap));
  } catch (...) {
    unmap_huge_pages(p, cap);
    throw;
  }
  return static_cast<std::uint8_t*>(p);
}
#endif

}  // namespace

#if defined(__unix__)
std::size_t huge_pages_length(std::size_t bytes) {
  auto length = checked_round_up<std::size_t>(bytes, kHugePageBytes);
  if (!length || *length > SIZE_MAX - kHugePageBytes) throw std::bad_alloc();
  return *length;
}

void* map_huge_pages(std::size_t bytes) {
  const std::size_t length = huge_pages_length(bytes);
  // One huge page more than the block, so that it can start on a huge-page boundary; the
  // unaligned head and what is left beyond the block go back at once.
  void* mapped = ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::size_t tail = start + kHugePageBytes - aligned; tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  }
  void* block = reinterpret_cast<void*>(aligned);
  // Refused where the system has huge pages off: the block is then on small pages.
  ::madvise(block, length, MADV_HUGEPAGE);
  return block;
}

void unmap_huge_pages(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) ::munmap(block, huge_pages_length(bytes));
}
#endif

void AlignedFree::operator()(std::uint8_t* p) const noexcept {
#if defined(__unix__)
  if (p != nullptr && (reinterpret_cast<std::uintptr_t>(p) & (page_size() - 1)) == 0) {
    if (const std::size_t length = mappings().take(p); length != 0) {
      ::munmap(p, length);
      return;
    }
  }
#endif
  if (p == nullptr) return;
  std::uintptr_t back;
  std::memcpy(&back, p - sizeof(back), sizeof(back));
  std::free(p - back);
}

std::size_t aligned_capacity(std::size_t size) {
  if (size == 0) return 0;
  auto cap = checked_round_up<std::size_t>(size, kCapacityMultiple);
  if (!cap) throw std::bad_alloc();
  return *cap;
}

AlignedBytes aligned_allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) return AlignedBytes(nullptr);
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if ((alignment & (alignment - 1)) != 0) throw std::bad_alloc();
  std::size_t cap = aligned_capacity(size);
#if defined(__unix__)
  if (cap >= kMappedAllocationMin && alignment <= kHugePageBytes) {
    if (std::uint8_t* mapped = map_allocation(cap)) return AlignedBytes(mapped);
  }
#endif
  // A plain allocation with its start moved up to the alignment, the distance back to the heap's
  // block in the word just before it. The heap's own aligned allocation carves each block out of a
  // larger chunk and frees both ends, several times the work of a plain one, and a read makes many
  // small buffers a query. The start moves at least a word and at most `alignment` bytes.
  auto total = checked_add<std::size_t>(cap, alignment);
  if (!total) throw std::bad_alloc();
  void* raw = std::malloc(*total);
  if (raw == nullptr) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (at + sizeof(std::uintptr_t) + alignment - 1) & ~(alignment - 1);
  const std::uintptr_t back = start - at;
  auto* p = static_cast<std::uint8_t*>(raw) + back;
  std::memcpy(p - sizeof(back), &back, sizeof(back));
  std::memset(p + size, 0, cap - size);
  return AlignedBytes(p);
}

}  // namespace base
