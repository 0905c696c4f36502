#include "platform/runtime/fork.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/runtime/test_support.h"

namespace runtime {
namespace {

// The child's exit status, 128 + the signal that ended it, or -1 when it hung (it is killed).
int wait_for_child(pid_t child) {
  int status = 0;
  const bool ended =
      testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A thread that holds `mu` from its start until `release` is set, having left `state` half
// changed: at a fork made meanwhile the lock is held by a thread the child does not have.
class Holder {
 public:
  Holder(std::mutex& mu, int& state)
      : thread_([&] {
          std::lock_guard lock(mu);
          state = -1;  // half changed
          holding_ = true;
          while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          state = 1;
        }) {
    EXPECT_TRUE(testing::eventually([&] { return holding_.load(); }));
  }
  ~Holder() {
    release_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> holding_ = false;
  std::atomic<bool> release_ = false;
  std::thread thread_;
};

TEST(ForkRenewalTest, RenewsInTheChildWhatAThreadItLacksWasChanging) {
  std::mutex held_mu;
  int held_state = 0;
  std::mutex free_mu;
  int free_state = 5;
  std::atomic<bool> gone_ran = false;
  ForkRenewal renew_held([&] {
    if (!free_at_fork(held_mu)) held_state = 0;
  });
  ForkRenewal renew_free([&] {
    if (!free_at_fork(free_mu)) free_state = 0;
  });
  {
    ForkRenewal gone([&] { gone_ran = true; });
  }
  Holder holder(held_mu, held_state);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fault = 0;
    if (!held_mu.try_lock()) fault |= 1;  // made anew, so free
    if (held_state != 0) fault |= 2;      // renewed
    if (!free_mu.try_lock()) fault |= 4;
    if (free_state != 5) fault |= 8;   // a lock free at the fork keeps what it guards
    if (gone_ran.load()) fault |= 16;  // a renewal destroyed before the fork does not run
    std::_Exit(fault);
  }
  EXPECT_EQ(wait_for_child(child), 0);
  // The parent's lock and state are its own.
  EXPECT_EQ(held_state, -1);
  EXPECT_FALSE(held_mu.try_lock());
}

// Lives for the process, as a held lock must.
struct Pair {
  std::mutex mu;
  int a = 0;  // guarded by mu, always equal to b outside it
  int b = 0;
};

TEST(HoldAcrossForkTest, TheChildGetsWhatAHeldLockGuardsWhole) {
  static Pair& pair = *new Pair;
  hold_across_fork(pair.mu);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 1; !stop.load(); ++i) {
      {
        std::lock_guard lock(pair.mu);
        pair.a = i;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // long enough to fork into
        pair.b = i;
      }
      // Room for the fork to take the lock (a lock taken again at once can starve its waiters).
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!pair.mu.try_lock()) std::_Exit(1);
      std::_Exit(pair.a == pair.b ? 0 : 2);
    }
    EXPECT_EQ(wait_for_child(child), 0) << "round " << round;
  }
  stop = true;
  writer.join();
  // The parent's lock is let go after each fork.
  EXPECT_TRUE(pair.mu.try_lock());
  pair.mu.unlock();
}

}  // namespace
}  // namespace runtime
