#pragma once

// Sleeping, interval timers and clocks.
//
//   runtime::sleep(std::chrono::milliseconds(50));
//   runtime::Interval ticker(std::chrono::seconds(1));
//   for (;;) { ticker.tick(); poll(); }          // first tick at once, then one per period
//   int64_t now_ms = runtime::system_time_ms();  // wall clock, ms since the Unix epoch
//
// A timeout around a blocking wait is Future::wait_for / get_for (see future.h).

#include <chrono>
#include <cstdint>

namespace runtime {

using MonotonicClock = std::chrono::steady_clock;

void sleep(std::chrono::nanoseconds duration);
void sleep_until(MonotonicClock::time_point deadline);
MonotonicClock::time_point monotonic_now();
// Milliseconds since the Unix epoch by the system clock.
int64_t system_time_ms();

// Ticks once per period. The first tick() returns at once. A tick() called after its deadline
// returns at once and the next tick comes a full period after it (late ticks are not bunched to
// catch up). One thread uses an interval at a time.
class Interval {
 public:
  // REQUIRES: period > 0.
  explicit Interval(std::chrono::nanoseconds period);
  Interval(std::chrono::nanoseconds period, MonotonicClock::time_point first_tick);

  // Waits for the next tick; returns the time it was due.
  MonotonicClock::time_point tick();
  // The next tick is a full period from now.
  void reset();
  MonotonicClock::time_point next_deadline() const { return next_; }
  std::chrono::nanoseconds period() const { return period_; }

 private:
  std::chrono::nanoseconds period_;
  MonotonicClock::time_point next_;
};

}  // namespace runtime
