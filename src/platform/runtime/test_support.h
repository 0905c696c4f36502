#pragma once

// Helpers for the runtime's tests only.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/runtime/time.h"

namespace runtime::testing {

// Polls `done` until it holds. The one-minute bound only keeps a broken build from hanging; no
// test relies on how quickly the condition comes true.
template <class F>
bool eventually(F done) {
  const auto deadline = monotonic_now() + std::chrono::seconds(60);
  while (!done()) {
    if (monotonic_now() > deadline) return false;
    sleep(std::chrono::milliseconds(1));
  }
  return true;
}

// Limits this process's address space to what it maps now plus `headroom` bytes, so that the
// next thread's stack (or any larger mapping) is refused; false when the limit cannot be set.
// Only for a child process of its own (rerun_in_child): the limit holds for the whole process.
inline bool limit_address_space(rlim_t headroom) {
  long pages = 0;
  {
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
  }
  const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  rlimit tight{used + headroom, RLIM_INFINITY};
  return setrlimit(RLIMIT_AS, &tight) == 0;
}

// Lifts the limit of limit_address_space.
inline void unlimit_address_space() {
  rlimit open{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &open);
}

// Raises `peak` to `value` if it is higher.
template <class T>
void raise_to(std::atomic<T>& peak, T value) {
  T seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

// Runs the test `test_name` of this binary again in a fresh child process with the environment
// variable `child_env` set, and returns the child's exit status (128 + the signal that ended it,
// or -1 when no child could be started). The test itself does its work when it finds
// `child_env` set, and exits with its result:
//
//   if (std::getenv("X_CHILD")) std::_Exit(child_work());
//   EXPECT_EQ(rerun_in_child("X_CHILD", "Suite.Name"), 0);
inline int rerun_in_child(const char* child_env, const char* test_name) {
  const std::string filter = std::string("--gtest_filter=") + test_name;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    setenv(child_env, "1", 1);
    execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
    _exit(120);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace runtime::testing
