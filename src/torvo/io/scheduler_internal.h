// Shared state of the two scheduler modes. Not API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/runtime/spin_mutex.h"
#include "torvo/io/scheduler.h"

namespace torvo::io::internal {

// Inserts `p` at its sorted place (equal entries stay side by side).
void insert_sorted(std::vector<Priority>& v, Priority p);
// Removes up to `n` entries equal to `p`.
void remove_some(std::vector<Priority>& v, Priority p, std::size_t n);

// The merged and split reads of a request, in one pass.
std::vector<ByteRange> plan_reads(std::span<const ByteRange> ranges, std::uint64_t block_size,
                                  std::uint64_t max_iop_size);

class IoQueue;

inline constexpr std::size_t kStatShards = 8;
// One shard's counters, on a cache line of their own.
struct alignas(64) StatCounters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> iops{0};
  std::atomic<std::uint64_t> bytes_read{0};
};
// The bytes holding a scheduler's kStatShards counters, each at a cache-line boundary. They are
// allocated as plain bytes, one line more than the counters take so that the boundary lies
// within: an over-aligned allocation costs more than the rest of making a scheduler, which every
// read does. Nine lines stay below the allocator's large requests, which would consolidate its
// free lists on every scheduler made.
struct StatShard {
  unsigned char bytes[(kStatShards + 1) * sizeof(StatCounters)];

  // Places the counters, all zero. Called once, before any other use.
  void start();
  StatCounters& counters(std::size_t k);
};
// The calling thread's shard, fixed at its first use.
StatCounters& stat_shard(StatShard* shards);
// Counts one request of these reads (planned ranges) in the calling thread's shard.
void count_request(StatShard* shards, std::span<const ByteRange> reads);

// What every full-mode request of one file needs, shared once per file so that a request takes
// one reference instead of two.
struct FileTarget {
  std::shared_ptr<IoQueue> queue;
  std::shared_ptr<RangeReader> reader;
};

// The state of one full-mode request, shared by the requester, the queue and whoever runs its
// reads. Each started read is run once, by whichever side claims it first: the requester, a task
// of the I/O pool (when the requester does not wait yet), or a thread helping a sleeping one.
struct Request {
  enum class State { kPending, kReady, kTaken, kGone };

  // Slot i holds read i's bytes (written by its runner before `remaining` drops) and whether
  // someone runs it; its `order` field (guarded by mu) names the i-th read to start.
  struct Slot {
    Bytes buffer;
    std::atomic<bool> claimed{false};
    std::size_t order = 0;
  };

  Request(std::shared_ptr<const FileTarget> t, Priority p, std::vector<ByteRange> rd);

  Slot& slot(std::size_t i) { return many_ ? many_[i] : single_; }
  // Claims read `i` for the caller; false when someone else has it already.
  bool claim(std::size_t i) { return !slot(i).claimed.exchange(true, std::memory_order_acq_rel); }
  // Runs claimed read `i`: the bytes, or the read's IO error.
  Result<Bytes> perform(std::size_t i) const;
  // Records the outcome of read `i`, which was `started` (it then holds a process permit, given
  // back here). Answers whether it was the last read of the request.
  bool record(std::size_t i, Result<Bytes> result, bool started);
  // A read finished by someone other than the requester: the last one hands over the reply.
  void finish_elsewhere(std::size_t i, Result<Bytes> result, bool started);
  // Run by a task of the I/O pool.
  void run_in_pool(std::size_t i);

  const std::shared_ptr<const FileTarget> target;  // keeps the two below alive
  IoQueue* const queue;
  RangeReader* const reader;
  const Priority priority;
  const std::vector<ByteRange> reads;
  std::uint64_t bytes = 0;  // the reads' lengths: what the reply gives back to the budget
  std::atomic<std::size_t> remaining;
  std::atomic<bool> abandoned{false};  // the requester is gone: reads still to run skip the I/O

  std::mutex mu;                  // leaf; never held while a read runs or the queue locks
  std::condition_variable cv;     // a read was handed over, or the reply is ready
  State state = State::kPending;  // guarded by mu
  bool waiting = false;           // guarded by mu; the requester waits, or is about to
  // Reads started so far, and how many of them the requester has looked at (guarded by mu);
  // slot(k).order names the k-th.
  std::size_t num_started = 0;
  std::size_t num_offered = 0;
  std::optional<TorvoError> error;  // guarded by mu; the first error wins

 private:
  Slot single_;                   // the slot of a request of one read
  std::unique_ptr<Slot[]> many_;  // or one per read
};

// A reply's release waiting to be folded into the queue's budget (IoQueue::release_later).
struct DeferredRelease {
  DeferredRelease* next = nullptr;
  Priority priority = 0;
  std::uint64_t bytes = 0;
  std::size_t slots = 0;
  std::size_t num_reads = 0;
};

// One queued read: read `index` of `request`. Equal priorities leave in the order they came.
struct PendingRead {
  Priority priority = 0;
  std::uint64_t seq = 0;
  std::shared_ptr<Request> request;
  std::size_t index = 0;
};

class StartBatch;

class IoQueue : public std::enable_shared_from_this<IoQueue> {
 public:
  IoQueue(std::uint64_t io_buffer_bytes, std::uint32_t io_parallelism);
  ~IoQueue();

  // Queues every read of `request` and starts what the budgets allow.
  void push(const std::shared_ptr<Request>& request);
  // `finished` reads give their slots back and, with `reply`, a request's reply was taken: its
  // bytes and priorities leave the budget. One lock for both.
  void release(std::size_t finished, const Request* reply);
  // release() without the lock: the slots and the reply's budget go to a list that the queue
  // folds in at its next locked step, before it decides anything. That step comes at once when
  // reads wait or the queue is closed; otherwise nothing can tell the difference.
  void release_later(const Request& reply, std::size_t finished);
  // release_later() by a requester that has its answer: reads it starts for requesters that
  // sleep are run on this thread (a few at most) instead of waiting for their owners to wake.
  void release_and_help(const Request& reply, std::size_t finished);
  void close();
  // Starts every queued read that the budgets allow. Called after every event that can let a
  // read start (a push, a finished read, a budget return, a process permit given back), so no
  // thread has to wait for those events.
  void drive();

 private:
  // Whether a read may start now; if so, takes its slot, budget and process permit.
  // REQUIRES: mu_ held.
  bool try_start_locked(Priority priority, std::uint64_t length);
  // Moves reads that may start off the queue into `out`, until it is full. REQUIRES: mu_ held.
  void take_startable_locked(StartBatch& out);
  void push_locked(PendingRead read);  // REQUIRES: mu_ held
  // Applies the deferred releases, linking them into `folded`, which drop_folded() frees once
  // the lock is released. REQUIRES: mu_ held.
  void fold_deferred_locked(DeferredRelease*& folded);
  // Ends a locked step: publishes whether reads wait (or the queue is closed), then folds in
  // releases that came before that was visible and starts what they allow. REQUIRES: mu_ held.
  void settle_locked(DeferredRelease*& folded, StartBatch& started);
  static void drop_folded(DeferredRelease* folded);
  // Hands each read to its requester or to the I/O pool. Answers whether `batch` was full, so
  // that more reads may be ready to start.
  // Reads of `inline_for` run on this thread instead of the I/O pool.
  bool start_all(StartBatch& batch, const Request* inline_for = nullptr);

  // Lock order: mu_, then the process permits' waiter lock. A request's lock is never taken
  // while mu_ is held.
  runtime::SpinMutex mu_;                // held for a few dozen instructions at a time
  std::vector<PendingRead> pending_;     // guarded by mu_; a heap, the most urgent at the front
  std::vector<Priority> in_flight_;      // guarded by mu_, ascending
  std::int64_t bytes_available_;         // guarded by mu_; may fall below zero
  std::uint32_t reads_available_;        // guarded by mu_
  std::uint64_t next_seq_ = 0;           // guarded by mu_
  std::uint64_t cold_inline_bytes_ = 0;  // guarded by mu_; see kColdInlineBytes
  bool closed_ = false;                  // guarded by mu_
  std::atomic<DeferredRelease*> deferred_{nullptr};  // not yet folded in; see release_later
  std::atomic<bool> must_lock_{false};               // reads wait or the queue is closed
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
