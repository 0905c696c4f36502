#include "platform/runtime/time.h"

#include <cassert>
#include <thread>

namespace runtime {

void sleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

void sleep_until(MonotonicClock::time_point deadline) { std::this_thread::sleep_until(deadline); }

MonotonicClock::time_point monotonic_now() { return MonotonicClock::now(); }

int64_t system_time_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Interval::Interval(std::chrono::nanoseconds period) : Interval(period, MonotonicClock::now()) {}

Interval::Interval(std::chrono::nanoseconds period, MonotonicClock::time_point first_tick)
    : period_(period), next_(first_tick) {
  assert(period > std::chrono::nanoseconds::zero());
}

MonotonicClock::time_point Interval::tick() {
  const MonotonicClock::time_point due = next_;
  const MonotonicClock::time_point now = MonotonicClock::now();
  if (now < due) {
    std::this_thread::sleep_until(due);
    next_ = due + period_;
  } else {
    // Late (or the first tick): fire now and count a full period from here, so missed ticks are
    // not fired in a burst to catch up.
    next_ = now + period_;
  }
  return due;
}

void Interval::reset() { next_ = MonotonicClock::now() + period_; }

}  // namespace runtime
