// A mutex for critical sections of a few dozen instructions, far shorter than putting a thread to
// sleep and waking it again: a contended lock spins a little, then sleeps on a futex. Meets the
// Lockable requirements (std::lock_guard, std::unique_lock; not std::condition_variable).
#pragma once

#include <atomic>

namespace runtime {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) lock_slow();
  }
  bool try_lock() {
    int expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) wake_one();
  }

 private:
  void lock_slow();
  void wake_one();
  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held and a thread may sleep on it
};

}  // namespace runtime
