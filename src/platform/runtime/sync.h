#pragma once

// Counting semaphore with movable permits, and a wake signal that stores one wake-up.
//
//   runtime::Semaphore reads(128);
//   runtime::SemaphorePermit permit = reads.acquire();     // blocks until a permit is free
//   pool.spawn_detached([p = std::move(permit)] { read(); });  // released when the task ends
//   if (auto two = reads.try_acquire(2)) { ... }            // never blocks
//
//   runtime::WakeSignal wake;
//   wake.notify_one();   // no one waits yet: the wake-up is stored
//   wake.wait();         // returns at once, consuming it
//
// Waiters on the semaphore are served first come, first served, so a large acquire_many() is
// not starved by small ones. Permits keep the semaphore's state alive: they may outlive the
// Semaphore object. Mutexes and reader-writer locks are std::mutex / std::shared_mutex.
// Every member is safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace runtime {

namespace detail {
struct SemaphoreState;
}

// Holds `count()` permits until destroyed, released or forgotten.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  size_t count() const { return count_; }
  // Gives the permits back now.
  void release();
  // Keeps the permits out of the semaphore for good.
  void forget();
  // Takes over the permits of `other`, which must come from the same semaphore.
  void merge(SemaphorePermit&& other);

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits);

  // Waits for one permit.
  SemaphorePermit acquire() { return acquire_many(1); }
  // Waits until `n` permits are free at once. REQUIRES: n <= the total number of permits.
  SemaphorePermit acquire_many(size_t n);
  // nullopt when `n` permits are not free now (or others are waiting ahead).
  std::optional<SemaphorePermit> try_acquire(size_t n = 1);
  // nullopt when `n` permits did not become free within `timeout`.
  std::optional<SemaphorePermit> acquire_for(size_t n, std::chrono::nanoseconds timeout);
  // Adds permits to the semaphore.
  void add_permits(size_t n);
  size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Wakes one waiter, or stores one wake-up for the next wait() when no one waits. Several
// notify_one() calls with no waiter store one wake-up, not several.
class WakeSignal {
 public:
  void notify_one();
  // Wakes every thread waiting now; stores nothing.
  void notify_waiters();
  void wait();
  // False when no wake-up came within `timeout`.
  bool wait_for(std::chrono::nanoseconds timeout);

 private:
  bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Lock order: leaf.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stored_ = false;      // guarded by mu_
  size_t waiting_ = 0;       // guarded by mu_
  size_t wakeups_ = 0;       // guarded by mu_; handed out by notify_one to waiters
  uint64_t generation_ = 0;  // guarded by mu_; bumped by notify_waiters
};

}  // namespace runtime
