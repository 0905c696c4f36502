#pragma once

// Helpers for the runtime's tests only.

#include <atomic>
#include <chrono>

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

// Raises `peak` to `value` if it is higher.
template <class T>
void raise_to(std::atomic<T>& peak, T value) {
  T seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace runtime::testing
