#include "platform/runtime/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace runtime {
namespace {

using std::chrono::milliseconds;

// Only lower bounds and deadlines are checked: nothing here depends on the machine being fast.

TEST(IntervalTest, FirstTickIsImmediateThenOnePerPeriod) {
  const auto period = milliseconds(20);
  const auto start = monotonic_now();
  Interval interval(period, start);
  EXPECT_EQ(interval.tick(), start);
  const auto first_fired = monotonic_now();
  EXPECT_GE(interval.next_deadline(), start + period);
  EXPECT_LE(interval.next_deadline(), first_fired + period);
  const auto due = interval.next_deadline();
  EXPECT_EQ(interval.tick(), due);
  EXPECT_GE(monotonic_now(), due);                    // it waited for its deadline
  EXPECT_EQ(interval.next_deadline(), due + period);  // on time: no drift
}

TEST(IntervalTest, LateTickPushesTheNextOneAFullPeriodOut) {
  const auto period = milliseconds(10);
  Interval interval(period);
  interval.tick();
  const auto due = interval.next_deadline();
  sleep_until(due + 3 * period);  // miss three ticks
  const auto before = monotonic_now();
  EXPECT_EQ(interval.tick(), due);  // fires at once, no burst of catch-up ticks after
  EXPECT_GE(interval.next_deadline(), before + period);
}

TEST(IntervalTest, ResetStartsAFullPeriodFromNow) {
  const auto period = milliseconds(50);
  Interval interval(period);
  const auto before = monotonic_now();
  interval.reset();
  EXPECT_GE(interval.next_deadline(), before + period);
}

TEST(TimeTest, SleepWaitsAtLeastItsDuration) {
  const auto start = monotonic_now();
  sleep(milliseconds(5));
  EXPECT_GE(monotonic_now() - start, milliseconds(5));
  sleep_until(start + milliseconds(8));
  EXPECT_GE(monotonic_now(), start + milliseconds(8));
}

TEST(TimeTest, SystemClockInMilliseconds) {
  const int64_t now = system_time_ms();
  EXPECT_GT(now, int64_t{1'600'000'000'000});  // after September 2020
}

}  // namespace
}  // namespace runtime
