/*
 * Tests how a TaskSet hands back results, reports failures, and cancels or waits for its tasks
 * when aborted or destroyed. Latches shared between the test thread and the task bodies fix the
 * interleaving: a task blocks on a gate while the test checks the set, then the gate opens. Pool
 * size is part of each setup, since it decides which tasks can be running and which must still be
 * queued.
 */
#include "platform/runtime/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/test_support.h"

namespace runtime {
namespace {

using testing::eventually;

using std::chrono::milliseconds;

TEST(TaskSetTest, JoinNextFollowsCompletionOrderJoinAllSubmissionOrder) {
  constexpr int kTasks = 4;
  const int finish_order[kTasks] = {2, 0, 3, 1};
  std::vector<std::unique_ptr<std::latch>> gates;
  for (int i = 0; i < kTasks; ++i) gates.push_back(std::make_unique<std::latch>(1));
  // One thread per task, so all four can block on their gates together. With two threads, tasks 0
  // and 1 would hold both, and opening gate 2 first would finish nothing.
  auto pool = ThreadPool::make_fixed("set", kTasks);
  {
    TaskSet<int> set(*pool);
    for (int i = 0; i < kTasks; ++i) {
      EXPECT_EQ(set.spawn([&gates, i] {
        gates[i]->wait();
        return i * 10;
      }),
                static_cast<uint64_t>(i));
    }
    EXPECT_EQ(set.size(), 4u);
    EXPECT_FALSE(set.try_join_next().has_value());
    for (int id : finish_order) {
      // One gate opens per pass, so the join can only return that task: first id 2 with value 20,
      // then id 0 with 0.
      gates[id]->count_down();
      auto next = set.join_next_with_id();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->first, static_cast<uint64_t>(id));
      EXPECT_EQ(next->second.value(), id * 10);
    }
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.join_next().has_value());
  }
  {
    TaskSet<int> set(*pool);
    for (int i = 0; i < kTasks; ++i) set.spawn([i] { return i; });
    std::vector<JoinResult<int>> all = set.join_all();
    ASSERT_EQ(all.size(), 4u);
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(all[i].value(), i);
  }
}

TEST(TaskSetTest, FailuresArriveAsJoinErrors) {
  auto pool = ThreadPool::make_fixed("set", 2);
  TaskSet<int> set(*pool);
  set.spawn([] { return 1; });
  // The explicit return type is needed: a body that only throws would deduce void, not int.
  set.spawn([]() -> int { throw std::runtime_error("bad fragment"); });
  std::vector<JoinResult<int>> all = set.join_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value(), 1);
  ASSERT_FALSE(all[1].has_value());
  EXPECT_EQ(all[1].error().message(), "bad fragment");
}

TEST(TaskSetTest, AbortAllCancelsOnlyUnstartedTasks) {
  std::latch started(1), gate(1);
  auto pool = ThreadPool::make_fixed("set", 1);
  TaskSet<int> set(*pool);
  set.spawn([&] {
    started.count_down();
    gate.wait();
    return 0;
  });
  for (int i = 1; i < 4; ++i) set.spawn([i] { return i; });
  // Task 0 must have left the pending state before the abort, or it could be cancelled too. It
  // holds the only thread until the gate opens, so tasks 1 to 3 are still queued.
  started.wait();
  set.abort_all();
  gate.count_down();
  auto all = set.join_all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].value(), 0);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(all[i].error().is_cancelled()) << i;
}

TEST(TaskSetTest, DropCancelsUnstartedAndWaitsForRunning) {
  std::latch started(1), gate(1), spawned(1);
  auto pool = ThreadPool::make_fixed("set", 1);
  auto token = std::make_shared<int>(0);  // captured by the queued tasks only
  std::atomic<int> queued_ran{0};
  std::atomic<bool> running_done{false};
  bool done_when_dropped = false;
  std::jthread dropper([&] {
    {
      TaskSet<void> set(*pool);
      set.spawn([&] {
        started.count_down();
        gate.wait();
        running_done = true;
      });
      for (int i = 0; i < 10; ++i) set.spawn([&queued_ran, token] { ++queued_ran; });
      started.wait();
      spawned.count_down();
    }  // drop: cancels the ten, waits for the first
    done_when_dropped = running_done.load();
  });
  // By now all ten copies of token exist; without this wait, a use count of 1 could just mean that
  // none had been made yet.
  spawned.wait();
  // The queued bodies are released at cancellation, while the running task still blocks.
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
  gate.count_down();
  dropper.join();
  EXPECT_TRUE(done_when_dropped);
  // Joins the worker first, so a queued body that ran late would still be counted.
  pool->shutdown();
  EXPECT_EQ(queued_ran.load(), 0);
}

TEST(TaskSetTest, TasksMayOutliveNothingTheyCapture) {
  // Dropping the set before collecting must not let a task touch the caller's stack afterwards.
  auto pool = ThreadPool::make_fixed("set", 4);
  for (int round = 0; round < 50; ++round) {
    std::vector<int> local(64, 0);
    {
      TaskSet<void> set(*pool);
      for (int i = 0; i < 64; ++i) set.spawn([&local, i] { local[i] = i; });
    }
    // Every task either ran fully or never started.
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(local[i] == 0 || local[i] == i);
  }
}

}  // namespace
}  // namespace runtime
