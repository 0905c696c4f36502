#include "platform/base/thread_random.h"

#include <array>
#include <cerrno>
#include <memory>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace base {

std::mt19937_64& thread_random() {
  thread_local std::unique_ptr<std::mt19937_64> rng;
  if (!rng) [[unlikely]] {
    std::array<uint8_t, 4> seed{};
    system_random(seed);
    rng = std::make_unique<std::mt19937_64>(
        static_cast<uint32_t>(seed[0]) | static_cast<uint32_t>(seed[1]) << 8 |
        static_cast<uint32_t>(seed[2]) << 16 | static_cast<uint32_t>(seed[3]) << 24);
  }
  return *rng;
}

void system_random(std::span<uint8_t> out) {
  size_t got = 0;
#if defined(__linux__)
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
#endif
  if (got == out.size()) return;
  // Held on the heap: its 5 KB would otherwise sit in every thread's thread-local block.
  thread_local std::unique_ptr<std::random_device> device;
  if (!device) device = std::make_unique<std::random_device>();
  while (got < out.size()) {
    const uint32_t word = (*device)();
    for (size_t k = 0; k < 4 && got < out.size(); ++k) {
      out[got++] = static_cast<uint8_t>(word >> (8 * k));
    }
  }
}

}  // namespace base
