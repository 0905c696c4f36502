/*
 * Keeps freed arenas on a stack under one lock. Releasing pushes and allocating pops, and the
 * first size either one sees is the only size kept. Both call the source after dropping the lock;
 * the destructor holds it while it empties the stack.
 */
#include "kevrilon/py/arena_cache.h"

#include <algorithm>

namespace kevrilon::py {

ArenaCache::ArenaCache(ArenaSource source, size_t bound_bytes)
    : source_(source), bound_bytes_(bound_bytes) {}

ArenaCache::~ArenaCache() {
  const std::lock_guard lock(mu_);
  while (count_ > 0) source_.free(source_.ctx, kept_[--count_], arena_size_);
}

size_t ArenaCache::capacity_locked() const {
  if (arena_size_ == 0) return 0;
  // A bound of 14336 bytes over arenas of 4096 gives 3; a bound below the arena size gives 0.
  return std::min(kMaxKept, bound_bytes_ / arena_size_);
}

size_t ArenaCache::capacity() const {
  const std::lock_guard lock(mu_);
  return capacity_locked();
}

size_t ArenaCache::kept_bytes() const {
  const std::lock_guard lock(mu_);
  return count_ * arena_size_;
}

void* ArenaCache::allocate(size_t size) {
  {
    const std::lock_guard lock(mu_);
    if (arena_size_ == 0) arena_size_ = size;
    if (size == arena_size_ && count_ > 0) return kept_[--count_];
  }
  return source_.alloc(source_.ctx, size);
}

void ArenaCache::release(void* arena, size_t size) {
  if (arena == nullptr) return;
  {
    const std::lock_guard lock(mu_);
    if (arena_size_ == 0) arena_size_ = size;
    if (size == arena_size_ && count_ < capacity_locked()) {
      kept_[count_++] = arena;
      return;
    }
  }
  source_.free(source_.ctx, arena, size);
}

}  // namespace kevrilon::py
