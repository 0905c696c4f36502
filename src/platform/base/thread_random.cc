#include "platform/base/thread_random.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace base {

namespace {

struct ThreadRandom {
  std::mt19937_64 rng;
  pid_t pid;
};

std::mt19937_64 seeded() {
  std::array<uint8_t, 32> bytes{};
  system_random(bytes);
  std::array<uint32_t, 8> words{};
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t k = 0; k < 4; ++k) words[i] |= static_cast<uint32_t>(bytes[4 * i + k]) << (8 * k);
  }
  std::seed_seq seq(words.begin(), words.end());
  return std::mt19937_64(seq);
}

}  // namespace

std::mt19937_64& thread_random() {
  thread_local std::unique_ptr<ThreadRandom> state;
  // The process id tells a fork's child, whatever made the fork: no handler to register, and
  // its one system call is small beside what the caller names with the number.
  const pid_t pid = ::getpid();
  if (!state) [[unlikely]] {
    state = std::make_unique<ThreadRandom>(ThreadRandom{seeded(), pid});
  } else if (state->pid != pid) [[unlikely]] {
    state->rng = seeded();
    state->pid = pid;
  }
  return state->rng;
}

int os_random(std::span<uint8_t> out) {
#if defined(__linux__)
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
#else
  return ENOSYS;
#endif
}

void system_random(std::span<uint8_t> out) {
  if (os_random(out) == 0) return;
  // Held on the heap: its 5 KB would otherwise sit in every thread's thread-local block.
  thread_local std::unique_ptr<std::random_device> device;
  if (!device) device = std::make_unique<std::random_device>();
  size_t got = 0;
  while (got < out.size()) {
    const uint32_t word = (*device)();
    for (size_t k = 0; k < 4 && got < out.size(); ++k) {
      out[got++] = static_cast<uint8_t>(word >> (8 * k));
    }
  }
}

uint64_t system_random_u64() {
  std::array<uint8_t, 8> bytes{};
  system_random(bytes);
  uint64_t value = 0;
  for (size_t k = 0; k < bytes.size(); ++k) value |= static_cast<uint64_t>(bytes[k]) << (8 * k);
  return value;
}

}  // namespace base
