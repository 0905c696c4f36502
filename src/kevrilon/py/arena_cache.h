// A bounded cache of the interpreter's freed small-object arenas.
//
// The interpreter's small-object allocator takes its memory in arenas of one fixed size (1 MiB
// since 3.10) from an arena source, mmap by default, and gives each arena back as soon as its
// last object is freed. An answer of many floats therefore maps, faults in page by page, and
// unmaps its memory afresh on every call: a warm 10 % window of the 100 MB run spent about half
// its time in those page faults. The cache sits between the allocator and the source it had:
// a freed arena is kept (up to a bound) and handed out again as it is, so the next answer writes
// into pages that are already there. Arenas always come from that source, and every arena the
// cache does not keep, of whatever age or size, goes straight back to it. The allocator is one
// for the whole process, shared by its interpreters (which may run at once, each under its own
// lock), so the cache takes a lock of its own.
#pragma once

#include <cstddef>
#include <mutex>

namespace kevrilon::py {

// The shape of the interpreter's arena allocator (PyObjectArenaAllocator), kept free of Python
// so that the cache can be tested on its own.
struct ArenaSource {
  void* ctx;
  void* (*alloc)(void* ctx, size_t size);
  void (*free)(void* ctx, void* ptr, size_t size);
};

class ArenaCache {
 public:
  // The most arenas kept, whatever the bound.
  static constexpr size_t kMaxKept = 64;

  // Keeps at most `bound_bytes` of freed arenas, their pages as they are (resident). Only arenas
  // of one size are kept: the size of the first arena asked for or given back (the interpreter
  // uses one size).
  ArenaCache(ArenaSource source, size_t bound_bytes);
  ArenaCache(const ArenaCache&) = delete;
  ArenaCache& operator=(const ArenaCache&) = delete;
  // Gives every kept arena back to the source.
  ~ArenaCache();

  // An arena of `size` bytes: a kept one when there is one of that size, else the source's
  // (nullptr when the source has none).
  void* allocate(size_t size);
  // Keeps the arena, or gives it back to the source when it is of another size or the cache is
  // full. Every arena of the source may be given here, also one made before the cache existed.
  void release(void* arena, size_t size);

  // Bytes kept now.
  size_t kept_bytes() const;
  // The most arenas this cache keeps (bound over the arena size, at most kMaxKept); 0 before
  // the arena size is known.
  size_t capacity() const;

 private:
  size_t capacity_locked() const;

  const ArenaSource source_;
  const size_t bound_bytes_;
  mutable std::mutex mu_;
  size_t arena_size_ = 0;      // guarded by mu_, fixed once set
  size_t count_ = 0;           // guarded by mu_
  void* kept_[kMaxKept] = {};  // guarded by mu_; the last freed at kept_[count_ - 1]
};

}  // namespace kevrilon::py
