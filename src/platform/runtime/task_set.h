#pragma once

// A set of tasks on a pool whose results are taken as they finish.
//
//   runtime::TaskSet<int> set(pool);
//   for (int i = 0; i < 10; ++i) set.spawn([i] { return i * i; });
//   while (auto done = set.join_next()) use(*done);     // completion order; JoinResult<int>
//   // or: std::vector<JoinResult<int>> all = set.join_all();   // submission order
//
// Dropping the set cancels tasks not yet started and waits for the running ones, so their
// captures may refer to the caller's stack. The pool must outlive the set.
// One thread uses a set at a time.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/thread_pool.h"

namespace runtime {

template <class T>
class TaskSet {
 public:
  explicit TaskSet(ThreadPool& pool) : pool_(&pool), state_(std::make_shared<State>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      shutdown();
      pool_ = other.pool_;
      state_ = std::move(other.state_);
      next_id_ = other.next_id_;
    }
    return *this;
  }
  ~TaskSet() { shutdown(); }

  // Starts `fn` (returning T) on the pool. Ids count up from 0 in submission order.
  template <class F>
  uint64_t spawn(F&& fn) {
    const uint64_t id = next_id_++;
    auto task = detail::make_task(std::forward<F>(fn), [state = state_, id](JoinResult<T>&& r) {
      state->deliver(id, std::move(r));
    });
    {
      std::lock_guard lock(state_->mu);
      state_->pending.emplace(id, task);
      ++state_->outstanding;
    }
    pool_->enqueue(std::move(task));
    return id;
  }

  // Tasks spawned whose outcome has not been taken yet.
  size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->outstanding + state_->done.size();
  }
  bool empty() const { return size() == 0; }

  // Waits for the next task to finish (completion order); nullopt when the set is empty.
  std::optional<JoinResult<T>> join_next() {
    auto next = join_next_with_id();
    if (!next) return std::nullopt;
    return std::move(next->second);
  }
  std::optional<std::pair<uint64_t, JoinResult<T>>> join_next_with_id() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->done.empty() || state_->outstanding == 0; });
    return pop_locked();
  }
  // A finished task's outcome if one is waiting; never blocks.
  std::optional<std::pair<uint64_t, JoinResult<T>>> try_join_next() {
    std::lock_guard lock(state_->mu);
    return pop_locked();
  }
  // Waits for every task; outcomes in submission order. The set is empty afterwards.
  std::vector<JoinResult<T>> join_all() {
    std::vector<std::pair<uint64_t, JoinResult<T>>> all;
    while (auto next = join_next_with_id()) all.push_back(std::move(*next));
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<JoinResult<T>> out;
    out.reserve(all.size());
    for (auto& [id, result] : all) out.push_back(std::move(result));
    return out;
  }
  // Cancels the tasks not yet started; they finish with JoinError::cancelled().
  void abort_all() {
    std::vector<std::shared_ptr<detail::TaskBase>> tasks;
    {
      std::lock_guard lock(state_->mu);
      for (auto& [id, task] : state_->pending) tasks.push_back(task);
    }
    // Outside the lock: a cancelled task delivers into the state at once.
    for (auto& task : tasks) task->cancel();
  }
  // Cancels what has not started, waits for what runs and discards every outcome.
  void shutdown() {
    if (!state_) return;
    abort_all();
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->outstanding == 0; });
    state_->done.clear();
  }

 private:
  // Shared with the tasks so that a delivery never touches a destroyed set.
  struct State {
    // Lock order: leaf; never held while a task body runs or is cancelled.
    std::mutex mu;
    std::condition_variable cv;                                               // an outcome arrived
    std::unordered_map<uint64_t, std::shared_ptr<detail::TaskBase>> pending;  // guarded by mu
    std::deque<std::pair<uint64_t, JoinResult<T>>> done;                      // guarded by mu
    size_t outstanding = 0;  // guarded by mu; spawned tasks without an outcome yet

    void deliver(uint64_t id, JoinResult<T>&& result) {
      std::shared_ptr<detail::TaskBase> self;  // released outside the lock
      {
        std::lock_guard lock(mu);
        auto it = pending.find(id);
        if (it != pending.end()) {
          self = std::move(it->second);
          pending.erase(it);
        }
        done.emplace_back(id, std::move(result));
        --outstanding;
      }
      cv.notify_all();
    }
  };

  std::optional<std::pair<uint64_t, JoinResult<T>>> pop_locked() {
    if (state_->done.empty()) return std::nullopt;
    auto front = std::move(state_->done.front());
    state_->done.pop_front();
    return front;
  }

  ThreadPool* pool_;
  std::shared_ptr<State> state_;
  uint64_t next_id_ = 0;
};

}  // namespace runtime
