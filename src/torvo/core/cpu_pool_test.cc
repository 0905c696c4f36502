/*
 * Checks the thread-count rule, the process-wide settings and the shared CPU pool. The rule is a
 * pure function and runs over a table in this process, while the cached settings need a child
 * process for each case, because their statics are filled once and cannot be reset. The remaining
 * tests use this process's one pool, so the environment the binary starts with must hold usable
 * settings.
 */
#include "torvo/core/cpu_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace torvo {
namespace {

TEST(CpuPoolTest, ThreadCountRule) {
  struct Case {
    const char* cpu;
    const char* reservation;
    size_t processors;
    std::optional<size_t> expected;
  };
  // An empty expected value marks an error. Without a thread count the result is processors minus
  // reservation, at least 1: 16 - 2 gives 14, while 2 - 2 becomes 1. A given count wins over both
  // other inputs, as "+4" does with 99 reserved on 2 processors.
  const Case cases[] = {
      {nullptr, nullptr, 16, 14}, {nullptr, nullptr, 2, 1}, {nullptr, nullptr, 1, 1},
      {nullptr, "0", 8, 8},       {"3", nullptr, 64, 3},    {"+4", "99", 2, 4},
      {"0", nullptr, 8, {}},      {"-1", nullptr, 8, {}},   {"x", nullptr, 8, {}},
      {nullptr, "two", 8, {}},    {"4096", nullptr, 8, 4096}, {"4097", nullptr, 8, {}},
      {"4294967295", nullptr, 8, {}}, {"18446744073709551615", nullptr, 8, {}},
  };
  for (const auto& c : cases) {
    auto r = cpu_threads_for(c.cpu, c.reservation, c.processors);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << (c.cpu ? c.cpu : "-");
      EXPECT_EQ(*r, *c.expected);
    } else {
      // The reservation is parsed only when no thread count is given, so a non-null cpu tells
      // which variable the error must name.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(
          r.error().to_string().find(c.cpu ? "TORVO_CPU_THREADS" : "TORVO_IO_CORE_RESERVATION"),
          std::string::npos);
    }
  }
}

// Null has to remove the variable, or a value inherited from the environment would decide the
// case.
void set_or_unset(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// Both are read once per process, so each setting is tried in a process of its own: the check
// fails exactly when the count does, with the same error.
TEST(CpuPoolTest, CheckFailsExactlyWhenTheCountFails) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking, so the
  // settings statics start out unfilled there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* cpu;
    const char* reservation;
    bool usable;
  };
  // {"5", "two"} is usable because a given thread count means the reservation is never parsed.
  const Case cases[] = {
      {nullptr, nullptr, true}, {"3", nullptr, true},   {nullptr, "0", true},
      {"0", nullptr, false},    {"x", "1", false},      {nullptr, "two", false},
      {"5", "two", true},       {nullptr, "-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cpu ? c.cpu : "-") + " / " + (c.reservation ? c.reservation : "-"));
    EXPECT_EXIT(
        {
          set_or_unset("TORVO_CPU_THREADS", c.cpu);
          set_or_unset("TORVO_IO_CORE_RESERVATION", c.reservation);
          // The check first, as a read of one batch asks it before anything else.
          const Result<void> checked = check_cpu_thread_count();
          const Result<size_t> count = cpu_thread_count();
          const bool agree =
              checked.has_value() == count.has_value() &&
              (checked.has_value() || checked.error().to_string() == count.error().to_string());
          std::exit(agree && count.has_value() == c.usable ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(CpuPoolTest, OneRuntimeForConcurrentFirstUse) {
  runtime::ThreadPool* seen[8] = {};
  std::vector<std::thread> threads;
  // A thread writes only its own slot, so no lock is needed, and the joins make the writes visible
  // to the comparison.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = cpu_runtime().value(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(CpuPoolTest, WorkRunsOnNamedThreadsAndReturnsItsResult) {
  auto name = spawn_cpu([]() -> Result<std::string> {
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof(buf));
                return std::string(buf);
              }).get();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->substr(0, 9), "torvo-cpu");

  TorvoError error = TorvoError::internal("boom");
  auto failed = spawn_cpu([error]() -> Result<int> { return fail(error); }).get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), error);
}

TEST(CpuPoolTest, AbandonedWorkStillRuns) {
  // Shared ownership, since the work may still run after the task and its scope are gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    auto task = spawn_cpu([done]() -> Result<int> {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done->store(true);
      return 1;
    });
  }
  // Polls for at least 5 seconds (500 times 10 ms) before giving up.
  for (int i = 0; i < 500 && !done->load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(done->load());
}

}  // namespace
}  // namespace torvo
