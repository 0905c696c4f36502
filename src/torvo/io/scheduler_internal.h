// Shared state of the two scheduler modes. Not API.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "platform/runtime/sync.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/io/scheduler.h"

namespace torvo::io::internal {

// Inserts `p` at its sorted place (equal entries stay side by side).
void insert_sorted(std::vector<Priority>& v, Priority p);
// Removes one entry equal to `p`, if there is one.
void remove_one(std::vector<Priority>& v, Priority p);

// What a full-mode request's reads deliver to: the requester's side of the reply.
struct BatchReply {
  Result<std::vector<Bytes>> result = std::vector<Bytes>();
  std::uint64_t bytes = 0;
  Priority priority = 0;
  std::size_t num_reads = 0;
};

// One-shot hand-over of a BatchReply. If the requester is gone when the reply arrives, the
// reply's budget is given back at once instead of staying counted for the scheduler's life.
struct ReplySlot {
  std::mutex mu;  // leaf
  std::condition_variable cv;
  std::optional<BatchReply> reply;  // guarded by mu
  bool receiver_gone = false;       // guarded by mu
  bool taken = false;               // guarded by mu
  // The pool tasks of the request's started reads. A requester that comes to wait while one of
  // them still sits in the pool's queue runs it itself instead of waiting for a worker.
  std::vector<std::weak_ptr<runtime::detail::TaskBase>> tasks;  // guarded by mu
  // Started reads handed straight to a requester that is already waiting (in get(), or about to
  // in read_now): it runs them itself, so they never pass through the pool.
  std::vector<std::shared_ptr<runtime::detail::TaskBase>> kept;  // guarded by mu
  bool requester_waiting = false;                                // guarded by mu; inside get()
};

class IoQueue;

// One queued read. `on_done` must be called exactly once; a read dropped without it reports an
// internal error to its request instead of leaving an empty buffer behind.
struct PendingRead {
  std::shared_ptr<RangeReader> reader;
  ByteRange range;
  Priority priority = 0;
  std::function<void(Result<Bytes>)> on_done;
  std::weak_ptr<ReplySlot> slot;  // where the started task is announced to its requester
};

struct PendingOrder {
  bool operator()(const PendingRead& a, const PendingRead& b) const {
    return a.priority > b.priority;
  }
};

class IoQueue : public std::enable_shared_from_this<IoQueue> {
 public:
  IoQueue(std::uint64_t io_buffer_bytes, std::uint32_t io_parallelism);

  void push(PendingRead read);
  // The reply of a request was taken: its bytes and priorities leave the budget.
  void give_back(std::uint64_t bytes, Priority priority, std::size_t num_reads);
  void read_finished();
  void close();
  // Starts every queued read that the budgets allow, as a task of the I/O pool. Called after
  // every event that can let a read start (a push, a finished read, a budget return, a process
  // permit given back), so no thread has to wait for those events.
  void drive();

 private:
  // Lock order: mu_, then the process permits' waiter lock; a batch's lock is never taken while
  // mu_ is held.
  std::mutex mu_;
  std::priority_queue<PendingRead, std::vector<PendingRead>, PendingOrder> pending_;  // guarded
  std::vector<Priority> in_flight_;  // guarded by mu_, ascending
  std::int64_t bytes_available_;     // guarded by mu_; may fall below zero
  std::uint32_t reads_available_;    // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

// Lite mode: no background task; requesters run their own reads in budget order.
class LiteScheduler {
 public:
  LiteScheduler(std::uint64_t io_buffer_bytes, std::uint32_t io_parallelism);

  // Queues the reads; answers the ids of their tasks.
  std::vector<std::uint64_t> submit(const std::shared_ptr<RangeReader>& reader,
                                    const std::vector<ByteRange>& reads, Priority priority);
  // Runs and collects the tasks in order, answering their buffers.
  Result<std::vector<Bytes>> collect(const std::vector<std::uint64_t>& ids);
  // Drops tasks a requester will never collect, giving their budget back.
  void forget(const std::vector<std::uint64_t>& ids, std::size_t from);
  void close();

 private:
  enum class State { kInitial, kReserved, kRunning, kFinished };
  struct Task {
    State state = State::kInitial;
    Priority priority = 0;
    std::uint64_t length = 0;
    std::shared_ptr<RangeReader> reader;
    ByteRange range;
    std::optional<Result<Bytes>> result;
    bool reserved_budget = false;
  };
  struct Waiting {
    Priority priority;
    std::uint64_t id;
    bool operator<(const Waiting& o) const { return priority > o.priority; }
  };
  bool try_reserve_locked(std::uint64_t bytes, Priority priority);  // REQUIRES: mu_ held
  void release_locked(Priority priority, std::uint64_t bytes);      // REQUIRES: mu_ held
  void start_waiting_locked();                                      // REQUIRES: mu_ held

  // Lock order: leaf; never held while a read runs.
  std::mutex mu_;
  std::condition_variable cv_;            // a task was granted budget, or the scheduler closed
  std::priority_queue<Waiting> waiting_;  // guarded by mu_
  std::vector<Priority> reserved_;        // guarded by mu_, ascending
  std::int64_t bytes_available_;          // guarded by mu_
  std::unordered_map<std::uint64_t, Task> tasks_;  // guarded by mu_
  std::uint64_t next_task_id_ = 0;                 // guarded by mu_
};

}  // namespace torvo::io::internal
