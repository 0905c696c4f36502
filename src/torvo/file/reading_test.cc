#include "torvo/file/reading.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/runtime/test_support.h"

namespace torvo::file {
namespace {

// Tasks that yield one-row batches holding their number. A task can be made to wait until
// another has finished, or until so many tasks have started, so tasks finish in an order the
// test picks; a wait that never ends gives up after 20 s and is counted, so a fault fails the
// test instead of hanging it.
class Board {
 public:
  void started() {
    std::lock_guard lock(mu_);
    ++starts_;
    most_running_ = std::max(most_running_, ++running_);
    cv_.notify_all();
  }
  void finished(size_t k) {
    std::lock_guard lock(mu_);
    --running_;
    done_.insert(k);
    order_.push_back(k);
    cv_.notify_all();
  }
  size_t most_running() const {
    std::lock_guard lock(mu_);
    return most_running_;
  }
  void wait_for(size_t k) { wait_until([&] { return done_.contains(k); }); }
  void wait_for_starts(size_t n) { wait_until([&] { return starts_ >= n; }); }
  std::vector<size_t> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  size_t gave_up() const {
    std::lock_guard lock(mu_);
    return gave_up_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<size_t> done_;
  std::vector<size_t> order_;
  size_t gave_up_ = 0;
  size_t starts_ = 0, running_ = 0, most_running_ = 0;

  template <class Done>
  void wait_until(Done done) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), done)) ++gave_up_;
  }
};

arrow::RecordBatch numbered(size_t k) {
  auto schema = arrow::Schema::make({arrow::Field("k", arrow::DataType::int64(), false)});
  return arrow::RecordBatch::make_unchecked(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{static_cast<int64_t>(k)})}, 1);
}

// What the stream hands out at each position: a task, or a failure to hand one out.
struct Task {
  std::optional<size_t> waits_for;  // finishes only after that task
  bool fails = false;               // runs, then yields an error
  bool throws = false;              // runs, then throws
  size_t waits_for_starts = 0;      // finishes only once that many tasks have started
};
struct HandOutError {};
using Step = std::variant<Task, HandOutError>;

class ScriptedTasks final : public BatchTaskStream {
 public:
  ScriptedTasks(std::vector<Step> steps, Board& board) : steps_(std::move(steps)), board_(board) {}
  Result<std::optional<BatchTask>> next_task() override {
    if (next_ == steps_.size()) return std::optional<BatchTask>();
    const size_t k = next_++;
    if (std::holds_alternative<HandOutError>(steps_[k])) {
      return fail(TorvoError::io("no task " + std::to_string(k)));
    }
    const Task task = std::get<Task>(steps_[k]);
    return std::optional<BatchTask>(
        BatchTask{1, [k, task, &board = board_]() -> Result<arrow::RecordBatch> {
                    board.started();
                    if (task.waits_for_starts > 0) board.wait_for_starts(task.waits_for_starts);
                    if (task.waits_for) board.wait_for(*task.waits_for);
                    board.finished(k);
                    if (task.throws) throw std::runtime_error("task " + std::to_string(k) + " threw");
                    if (task.fails)
                      return fail(TorvoError::io("task " + std::to_string(k) + " failed"));
                    return numbered(k);
                  }});
  }

 private:
  std::vector<Step> steps_;
  Board& board_;
  size_t next_ = 0;
};

// Batch numbers as they come out; an error as -1 followed by nothing of it.
std::vector<int64_t> drain(BatchStream& stream, std::vector<std::string>* errors = nullptr) {
  std::vector<int64_t> out;
  while (true) {
    auto batch = stream.next();
    if (!batch) {
      out.push_back(-1);
      if (errors) errors->push_back(batch.error().to_string());
      continue;
    }
    if (!*batch) return out;
    out.push_back(batch->value().column(0)->as<arrow::Int64Array>().value(0));
  }
}

std::vector<int64_t> iota(int64_t n) {
  std::vector<int64_t> out;
  for (int64_t k = 0; k < n; ++k) out.push_back(k);
  return out;
}

// The threads tasks ran on; tasks of one read run on several threads at once.
struct ThreadsRan {
  void note() {
    std::lock_guard lock(mu);
    ids.push_back(std::this_thread::get_id());
  }
  std::mutex mu;
  std::vector<std::thread::id> ids;
};

// Tasks that each record the thread they ran on; `one` says the stream holds one batch.
class ThreadNoting final : public BatchTaskStream {
 public:
  ThreadNoting(size_t tasks, bool one, ThreadsRan& ran) : left_(tasks), one_(one), ran_(ran) {}
  bool one_batch() const override { return one_; }
  Result<std::optional<BatchTask>> next_task() override {
    if (left_ == 0) return std::optional<BatchTask>();
    const size_t k = left_--;
    return std::optional<BatchTask>(BatchTask{1, [k, &ran = ran_]() -> Result<arrow::RecordBatch> {
                                                ran.note();
                                                return numbered(k);
                                              }});
  }

 private:
  size_t left_;
  bool one_;
  ThreadsRan& ran_;
};

// Threads of this process (a pool's threads are counted as soon as it is made, named or not).
size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// In a fresh process: a one-batch read runs on the caller's thread and leaves the CPU pool
// unstarted; a read of more batches starts it (so the count above does see its threads).
int one_batch_child() {
  const size_t at_start = threads();
  ThreadsRan ran;
  auto one = run_batch_tasks(std::make_unique<ThreadNoting>(1, true, ran), 4);
  if (drain(*one) != std::vector<int64_t>{1}) return 10;
  if (ran.ids.size() != 1 || ran.ids[0] != std::this_thread::get_id()) return 11;
  if (threads() != at_start) return 12;
  auto more = run_batch_tasks(std::make_unique<ThreadNoting>(3, false, ran), 4);
  if (drain(*more) != std::vector<int64_t>{3, 2, 1}) return 13;
  if (threads() <= at_start) return 14;
  return 0;
}

TEST(RunBatchTasksTest, OneBatchRunsOnTheCallersThreadWithoutStartingThePool) {
  if (std::getenv("TORVO_ONE_BATCH_CHILD")) std::_Exit(one_batch_child());
  EXPECT_EQ(runtime::testing::rerun_in_child(
                "TORVO_ONE_BATCH_CHILD",
                "RunBatchTasksTest.OneBatchRunsOnTheCallersThreadWithoutStartingThePool"),
            0);
}

TEST(RunBatchTasksTest, BatchesComeInOrderWhateverOrderTheirTasksFinishIn) {
  // In every group of four, the last finishes first and each other one waits for the next: with
  // four running at once they finish 3, 2, 1, 0, 7, 6, 5, 4, ... The last also waits until its
  // whole group has started, so that four run at once however late the pool's threads pick the
  // others up (a runner that starts fewer leaves it waiting in vain, which is counted).
  std::vector<Step> steps;
  for (size_t k = 0; k < 12; ++k) {
    Task task{k % 4 == 3 ? std::nullopt : std::optional<size_t>(k + 1)};
    if (k % 4 == 3) task.waits_for_starts = k + 1;
    steps.push_back(task);
  }
  // A pool wider than the limit, so only the runner keeps a fifth task from starting.
  auto pool = runtime::ThreadPool::make_fixed("batch-tasks", 6);
  Board board;
  auto stream = run_batch_tasks(std::make_unique<ScriptedTasks>(steps, board), 4, pool.get());
  EXPECT_EQ(drain(*stream), iota(12));
  EXPECT_EQ(board.gave_up(), 0u);
  EXPECT_EQ(board.most_running(), 4u);
  const std::vector<size_t> finished = board.order();
  ASSERT_EQ(finished.size(), 12u);
  EXPECT_EQ(std::vector<size_t>(finished.begin(), finished.begin() + 4),
            (std::vector<size_t>{3, 2, 1, 0}));
}

TEST(RunBatchTasksTest, FailuresComeAsErrorsAndTheStreamGoesOn) {
  auto pool = runtime::ThreadPool::make_fixed("batch-tasks", 4);
  {
    // A batch that fails to decode comes in its place.
    Board board;
    std::vector<Step> steps;
    for (size_t k = 0; k < 9; ++k) steps.push_back(Task{std::nullopt, k == 4});
    std::vector<std::string> errors;
    auto stream = run_batch_tasks(std::make_unique<ScriptedTasks>(steps, board), 3, pool.get());
    EXPECT_EQ(drain(*stream, &errors), (std::vector<int64_t>{0, 1, 2, 3, -1, 5, 6, 7, 8}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("task 4 failed"), std::string::npos) << errors[0];
  }
  {
    // A task that throws on its thread is the runtime's failure to finish it, wrapped.
    Board board;
    std::vector<Step> steps;
    for (size_t k = 0; k < 6; ++k) steps.push_back(Task{std::nullopt, false, k == 2});
    auto stream = run_batch_tasks(std::make_unique<ScriptedTasks>(steps, board), 3, pool.get());
    std::vector<int64_t> got;
    std::optional<TorvoError> error;
    while (true) {
      auto batch = stream->next();
      if (!batch) {
        got.push_back(-1);
        error = batch.error();
        continue;
      }
      if (!*batch) break;
      got.push_back((*batch)->column(0)->as<arrow::Int64Array>().value(0));
    }
    EXPECT_EQ(got, (std::vector<int64_t>{0, 1, -1, 3, 4, 5}));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), TorvoErrorKind::kWrapped);
    EXPECT_NE(error->to_string().find("Wrapped error: task panicked with message"),
              std::string::npos)
        << error->to_string();
    EXPECT_NE(error->to_string().find("task 2 threw"), std::string::npos) << error->to_string();
  }
  {
    // A task that cannot be handed out is reported at once, ahead of the batches already
    // running: tasks 0 to 2 wait for task 4, which is handed out only after the error is taken.
    Board board;
    std::vector<Step> steps = {Task{4}, Task{4}, Task{4}, HandOutError{}, Task{}, Task{}};
    std::vector<std::string> errors;
    auto stream = run_batch_tasks(std::make_unique<ScriptedTasks>(steps, board), 8, pool.get());
    EXPECT_EQ(drain(*stream, &errors), (std::vector<int64_t>{-1, 0, 1, 2, 4, 5}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("no task 3"), std::string::npos) << errors[0];
    EXPECT_EQ(board.gave_up(), 0u);
  }
}

TEST(RunBatchTasksTest, PulledOnAThreadOfItsPoolTheTasksRunThere) {
  // One thread: were the tasks queued behind the puller, the pool would wait on itself.
  auto pool = runtime::ThreadPool::make_fixed("batch-tasks", 1);
  Board board;
  std::vector<Step> steps(5, Task{});
  auto pulled = pool->submit([&] {
    auto stream = run_batch_tasks(std::make_unique<ScriptedTasks>(steps, board), 4, pool.get());
    return drain(*stream);
  });
  auto got = pulled.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, iota(5));
}

TEST(RunBatchTasksTest, DroppedPartWayItWaitsForWhatItStarted) {
  auto pool = runtime::ThreadPool::make_fixed("batch-tasks", 4);
  Board board;
  std::vector<Step> steps(10, Task{});
  {
    auto stream = run_batch_tasks(std::make_unique<ScriptedTasks>(steps, board), 4, pool.get());
    auto first = stream->next();
    ASSERT_TRUE(first.has_value() && first->has_value());
  }
  // Tasks 0 to 3 were started; nothing runs after the stream is gone.
  EXPECT_EQ(board.order().size(), 4u);
}

}  // namespace
}  // namespace torvo::file
