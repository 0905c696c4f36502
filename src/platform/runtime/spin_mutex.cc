#include "platform/runtime/spin_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace runtime {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");

void SpinMutex::lock_slow() {
  for (int spin = 0; spin < 64; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
    int expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire))
      return;
  }
  // Sleep; whoever takes the lock from here on marks it 2 so that unlock wakes the next sleeper.
  while (state_.exchange(2, std::memory_order_acquire) != 0)
    ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr,
              0);
}

void SpinMutex::wake_one() {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace runtime
