#include "platform/query/common/stack.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/base/sanitizers.h"

#if defined(__GLIBC__)
extern "C" void* __libc_stack_end;  // glibc: near the top of the main thread's stack
#endif

namespace query {

namespace {

constexpr bool kSanitized = KEV_ADDRESS_SANITIZER;
// The sanitizer's frames are several times larger.
constexpr size_t kLowWater = kSanitized ? size_t{1} << 20 : size_t{160} << 10;
constexpr size_t kFreshStack = kSanitized ? size_t{256} << 20 : size_t{32} << 20;

#if defined(__GLIBC__)
// The main thread's lowest usable address, from its size limit. pthread_getattr_np reads
// /proc/self/maps for the main thread, which takes a few hundred microseconds in a process with
// many mappings. The stack's top lies above __libc_stack_end by the arguments, the environment
// and the auxiliary vector, which the kernel keeps within a quarter of the limit; the bound
// assumes the most of that, so it is never below the real one.
std::optional<uintptr_t> main_thread_stack_low() {
  if (getpid() != static_cast<pid_t>(syscall(SYS_gettid))) return std::nullopt;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > (rlim_t{64} << 20)) {
    return std::nullopt;  // a stack that large may have other mappings inside its limit
  }
  const auto end = reinterpret_cast<uintptr_t>(__libc_stack_end);
  const uintptr_t top = end + limit.rlim_cur / 4 + (uintptr_t{64} << 10);
  if (end == 0 || top < limit.rlim_cur) return std::nullopt;
  return top - limit.rlim_cur;
}
#else
std::optional<uintptr_t> main_thread_stack_low() { return std::nullopt; }
#endif

// Lowest usable address of this thread's stack, found once per thread.
struct StackBounds {
  uintptr_t low = 0;
  bool known = false;
  StackBounds() {
    if (auto main = main_thread_stack_low()) {
      low = *main;
      known = true;
      return;
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
      // The guard page sits inside the reported range on some systems: leave it out.
      size_t guard = 0;
      pthread_attr_getguardsize(&attr, &guard);
      low = reinterpret_cast<uintptr_t>(addr) + guard;
      known = true;
    }
    pthread_attr_destroy(&attr);
  }
};

struct Call {
  const std::function<void()>* fn;
};

void* trampoline(void* arg) {
  (*static_cast<Call*>(arg)->fn)();
  return nullptr;
}

}  // namespace

std::optional<size_t> stack_remaining() {
  thread_local const StackBounds bounds;
  if (!bounds.known) return std::nullopt;
  // The frame, not a local's address: with the address sanitizer's use-after-return checks a
  // local lives on a heap block of the runtime's, not on the thread's stack.
  const auto at = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return at > bounds.low ? at - bounds.low : 0;
}

size_t stack_low_water() { return kLowWater; }

size_t stack_frame_scale() { return kSanitized ? 8 : 1; }

void run_on_fresh_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kFreshStack);
  Call call{&fn};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, trampoline, &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread to be had: go on here; the low-water mark leaves some room.
    fn();
    return;
  }
  pthread_join(thread, nullptr);
}

}  // namespace query
