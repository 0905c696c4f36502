#pragma once

// Thread pools with named threads: a fixed pool (CPU work), started at once or as work needs
// its threads, and a growing "blocking" pool (file I/O, up to 512 threads; idle threads retire
// after a keep-alive period).
//
//   auto cpu = runtime::ThreadPool::make_on_demand("torvo-cpu", 8);
//   runtime::Future<int> f = cpu->submit([] { return 6 * 7; });
//   runtime::JoinResult<int> r = f.get();             // 42, or a JoinError if the task threw
//   auto h = cpu->spawn([] { return load(); });  // JoinHandle: join(), abort(); detaches on drop
//   auto a = cpu->spawn_abort_on_drop(work);    // dropped before it starts: never runs
//   cpu->spawn_detached([] { flush(); });
//   pool->spawn_or_run(work, on_join_error);    // on a free worker, else right here
//
// A task that throws is caught on the pool thread and reported as JoinError::panicked() with the
// exception's text; the thread carries on. Work submitted after shutdown is cancelled at once.
// Destroying the pool runs what is queued, then joins every thread (see shutdown()).
// Work runs under the runtime context (context.h) of the thread that submitted it.
// A pool grows by one thread when work is queued while every thread it has is busy and none is
// on its way. The first thread is started by the caller that needs it; later ones by the pool's
// own threads where they can (a thread that arrives and finds more waiting than it and the idle
// ones can take starts the next before its first task), so a caller queueing a burst of work
// waits for at most one thread start, and a pool never started costs nothing.
// All member functions are safe to call from any thread, including the pool's own threads
// (except shutdown() and the destructor, which must not run on a thread of the pool).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/future.h"

namespace runtime {

namespace detail {

// One unit of pool work. Exactly one of run() and cancel() delivers the outcome: whichever
// moves the task out of the pending state first. The body runs under the runtime context of the
// thread that made the task.
class TaskBase {
 public:
  virtual ~TaskBase() = default;
  // Worker side: runs the body unless the task was cancelled first.
  void run() noexcept;
  // Cancels a task that has not started, delivering JoinError::cancelled(). False when it had
  // already started (it then finishes normally) or was already cancelled.
  bool cancel() noexcept;
  // Claims a pending task for the calling thread and runs it there. False if already claimed.
  bool run_inline() noexcept;
  bool started() const { return state_.load(std::memory_order_acquire) != kPending; }

 private:
  virtual void invoke() noexcept = 0;             // runs the body and delivers its outcome
  virtual void deliver_cancelled() noexcept = 0;  // delivers JoinError::cancelled()
  static constexpr uint8_t kPending = 0, kClaimed = 1, kCancelled = 2;
  std::atomic<uint8_t> state_{kPending};
  RuntimeContextRef context_ = current_context();  // given up by whichever claims the task
};

// `Deliver` is called once with JoinResult<R>; the body is destroyed before that, so whatever
// it captured is released by the time a waiter sees the outcome.
template <class F, class Deliver>
class Task final : public TaskBase {
 public:
  using R = std::invoke_result_t<F&>;
  Task(F fn, Deliver deliver) : fn_(std::move(fn)), deliver_(std::move(deliver)) {}

 private:
  void invoke() noexcept override {
    JoinResult<R> result = invoke_catching(*fn_);
    fn_.reset();
    deliver_(std::move(result));
  }
  void deliver_cancelled() noexcept override {
    fn_.reset();
    deliver_(JoinResult<R>(std::unexpected(JoinError::cancelled())));
  }
  std::optional<F> fn_;
  Deliver deliver_;
};

template <class F, class Deliver>
std::shared_ptr<TaskBase> make_task(F&& fn, Deliver&& deliver) {
  return std::make_shared<Task<std::decay_t<F>, std::decay_t<Deliver>>>(
      std::forward<F>(fn), std::forward<Deliver>(deliver));
}

// A task whose outcome goes to a promise; returns the task and the matching future.
template <class F>
auto make_future_task(F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto state = std::make_shared<SharedState<R>>();
  auto task = make_task(std::forward<F>(fn),
                        [state](JoinResult<R>&& result) { state->set(std::move(result)); });
  return std::pair{std::move(task), Future<R>(std::move(state))};
}

}  // namespace detail

// Handle to a spawned task. Dropping it detaches: the task runs on, its result is discarded.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(Future<T> future, std::shared_ptr<detail::TaskBase> task)
      : future_(std::move(future)), task_(std::move(task)) {}

  bool valid() const { return future_.valid(); }
  bool is_finished() const { return future_.ready(); }
  // Waits for the task: its value, JoinError::panicked() with the exception's text, or
  // JoinError::cancelled() if it was aborted before it started.
  JoinResult<T> join() {
    task_.reset();
    return future_.get();
  }
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return future_.wait_for(timeout);
  }
  template <class Rep, class Period>
  std::optional<JoinResult<T>> join_for(std::chrono::duration<Rep, Period> timeout) {
    if (!future_.wait_for(timeout)) return std::nullopt;
    return join();
  }
  // Cancels the task if it has not started; a running task finishes. Returns whether it cancelled.
  bool abort() { return task_ && task_->cancel(); }

 private:
  Future<T> future_;
  std::shared_ptr<detail::TaskBase> task_;
};

// Like JoinHandle, but dropping it aborts the task: one not yet started never runs; a running
// one finishes and its result is discarded. Dropping does not wait.
template <class T>
class AbortOnDropHandle {
 public:
  AbortOnDropHandle() = default;
  explicit AbortOnDropHandle(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  AbortOnDropHandle(AbortOnDropHandle&&) noexcept = default;
  AbortOnDropHandle& operator=(AbortOnDropHandle&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~AbortOnDropHandle() { handle_.abort(); }

  bool valid() const { return handle_.valid(); }
  bool is_finished() const { return handle_.is_finished(); }
  JoinResult<T> join() { return handle_.join(); }
  template <class Rep, class Period>
  std::optional<JoinResult<T>> join_for(std::chrono::duration<Rep, Period> timeout) {
    return handle_.join_for(timeout);
  }
  bool abort() { return handle_.abort(); }
  // Gives up the abort-on-drop duty.
  JoinHandle<T> detach() && { return std::move(handle_); }

 private:
  JoinHandle<T> handle_;
};

struct PoolOptions {
  std::string name = "runtime-worker";  // thread name; the OS keeps the first 15 bytes
  size_t max_threads = 1;               // at least 1
  size_t min_threads = 0;               // started at once and never retired
  // How long an idle thread above min_threads waits for work before it retires; kKeepForever:
  // it never does.
  std::chrono::milliseconds keep_alive{10'000};
  static constexpr std::chrono::milliseconds kKeepForever = std::chrono::milliseconds::max();
};

class ThreadPool {
 public:
  static constexpr size_t kMaxBlockingThreads = 512;

  explicit ThreadPool(PoolOptions options);
  // `threads` threads (at least 1), all started now, none retired.
  static std::unique_ptr<ThreadPool> make_fixed(std::string name, size_t threads);
  // Up to `threads` threads (at least 1), none started now: each starts when work needs it (see
  // above), and none is retired, so once started the pool is what make_fixed gives.
  static std::unique_ptr<ThreadPool> make_on_demand(std::string name, size_t threads);
  // Starts with no threads; grows on demand up to `max_threads`; idle threads retire.
  static std::unique_ptr<ThreadPool> make_blocking(
      std::string name, size_t max_threads = kMaxBlockingThreads,
      std::chrono::milliseconds keep_alive = std::chrono::milliseconds(10'000));

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();  // shutdown()

  // Runs `fn` on the pool; the future yields its value or how it failed.
  template <class F>
  auto submit(F&& fn) -> Future<std::invoke_result_t<std::decay_t<F>&>> {
    auto [task, future] = detail::make_future_task(std::forward<F>(fn));
    enqueue(std::move(task));
    return std::move(future);
  }
  template <class F>
  auto spawn(F&& fn) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    auto [task, future] = detail::make_future_task(std::forward<F>(fn));
    enqueue(task);
    return {std::move(future), std::move(task)};
  }
  template <class F>
  auto spawn_abort_on_drop(F&& fn) -> AbortOnDropHandle<std::invoke_result_t<std::decay_t<F>&>> {
    return AbortOnDropHandle(spawn(std::forward<F>(fn)));
  }
  // Fire and forget; an exception is caught and dropped.
  template <class F>
  void spawn_detached(F&& fn) {
    enqueue(detail::make_task(std::forward<F>(fn), [](auto&&) {}));
  }

  // Runs `fn` on a worker when one is free now (idle, or the pool may start another), else on
  // the calling thread before returning, so the work never waits behind a saturated pool. Inside
  // such an inline run, further calls on the same thread queue their work instead, so a chain of
  // them cannot deepen the stack. After shutdown the work is cancelled, as enqueue() does: what
  // is shutting down must not start new work on whatever thread happens to call. If `fn` throws
  // or is cancelled, `on_join_error(JoinError)` is called. Answers whether `fn` ran here.
  template <class F, class OnJoinError>
  bool spawn_or_run(F&& fn, OnJoinError&& on_join_error) {
    auto task = detail::make_task(
        std::forward<F>(fn),
        [on_error = std::forward<OnJoinError>(on_join_error)](auto&& outcome) mutable {
          if (!outcome) on_error(std::forward<decltype(outcome)>(outcome).error());
        });
    if (running_inline()) {
      enqueue(std::move(task));
      return false;
    }
    switch (enqueue_if_free(task)) {
      case Offer::kQueued:
        return false;
      case Offer::kStopping:
        task->cancel();
        return false;
      case Offer::kBusy:
        break;
    }
    InlineScope scope;
    task->run_inline();
    return true;
  }

  // Queues a task; after shutdown the task is cancelled at once.
  void enqueue(std::shared_ptr<detail::TaskBase> task);

  // Stops taking work, runs everything already queued, joins all threads. Idempotent.
  // REQUIRES: not called from a thread of this pool.
  void shutdown();
  // Stops taking work, cancels what is queued (futures see JoinError::cancelled()), lets running
  // tasks finish and joins all threads.
  void shutdown_now();

  const std::string& name() const { return options_.name; }
  size_t max_threads() const { return options_.max_threads; }
  size_t thread_count() const;  // live threads
  size_t started_thread_count() const;  // threads started since the pool was made
  size_t idle_count() const;    // live threads waiting for work
  size_t queued_count() const;  // tasks waiting for a thread
  // How many more tasks queued now would each find a thread without waiting for a busy one:
  // idle threads, the one watching the queue, those starting and those the pool may still
  // start, less the tasks already waiting for them.
  size_t free_count() const;
  // True on a thread of this pool.
  bool is_worker_thread() const;
  // The pool whose thread is calling, or nullptr.
  static ThreadPool* current();

 private:
  friend struct PoolsAcrossFork;
  // In the child of a fork, which has none of the pool's threads: forgets them and what was
  // queued for them (neither run nor released there), so that work given to the pool starts
  // threads of the child's own. Called with mu_ held since before the fork; lets go of it.
  void forget_threads_after_fork();

  // A thread of the pool. `thread` is empty until its starter has stored the handle; a thread
  // that ends before then sets `exited` and leaves the node for its starter to take away.
  struct Worker {
    std::thread thread;
    bool exited = false;
  };
  using WorkerSlot = std::list<Worker>::iterator;
  // Starts one more thread; the system's refusal (out of memory, a thread limit) is returned and
  // leaves the pool as it was. REQUIRES: mu_ held
  std::exception_ptr start_thread_locked();
  // Whether a thread should be started for the queued work: more is queued than the idle and
  // polling threads can take, none is starting, and the pool is below its bound.
  // REQUIRES: mu_ held
  bool wants_thread_locked() const;
  // Reserves the slot of a thread about to start, counted as starting. REQUIRES: mu_ held
  WorkerSlot reserve_thread_locked();
  // Starts the thread of a reserved slot with `lock` released, so that neither the pool's threads
  // nor other callers wait for the start. A refusal frees the slot and is dropped: the pool has
  // other threads, which will run the work. REQUIRES: `lock` holds mu_
  void launch_reserved(std::unique_lock<std::mutex>& lock, WorkerSlot slot);
  // What a push leaves for the caller to do once it has let go of mu_.
  struct PushOutcome {
    bool wake = false;                 // notify a sleeper
    std::optional<WorkerSlot> launch;  // start this reserved thread (launch_reserved)
  };
  // Queues `task` and starts a thread if one is needed (the first one right here, under mu_;
  // later ones are left to the caller's launch_reserved). When no thread can be started and none
  // is left to run it, `task` is taken back out and the system's error is thrown, as any failed
  // allocation of the call would be.
  // Takes the retired threads for the caller to join after unlocking. REQUIRES: mu_ held
  PushOutcome push_locked(std::shared_ptr<detail::TaskBase> task,
                          std::vector<std::thread>& retired);
  // After push_locked: launches, unlocks, wakes and joins as the outcome says.
  void finish_push(std::unique_lock<std::mutex>& lock, const PushOutcome& outcome,
                   std::vector<std::thread>& retired);
  // Queues `task` if a worker can take it at once; else leaves it untouched.
  enum class Offer { kQueued, kBusy, kStopping };
  Offer enqueue_if_free(const std::shared_ptr<detail::TaskBase>& task);
  // Marks the calling thread as running spawn_or_run work inline.
  struct InlineScope {
    InlineScope();
    ~InlineScope();
    InlineScope(const InlineScope&) = delete;
    InlineScope& operator=(const InlineScope&) = delete;
  };
  static bool running_inline();
  void worker_loop(WorkerSlot self);
  // Watches the queue without the lock until work shows up or `window_ns` pass.
  void poll_for_work(int64_t window_ns) const;
  void join_retired();
  void stop(bool cancel_queued);

  const PoolOptions options_;  // constant after construction
  // Lock order: mu_ is a leaf; never held while a task runs or a thread is joined.
  mutable std::mutex mu_;
  std::condition_variable work_cv_;                      // a task was queued or the pool stops
  std::condition_variable exit_cv_;                      // a thread exited
  std::deque<std::shared_ptr<detail::TaskBase>> queue_;  // guarded by mu_
  std::list<Worker> threads_;  // guarded by mu_; live threads, and those starting
  std::vector<std::thread> retired_;                     // guarded by mu_; exited, not joined
  size_t idle_ = 0;                                      // guarded by mu_
  size_t started_ = 0;                                   // guarded by mu_
  size_t starting_ = 0;  // guarded by mu_; in threads_ but not yet looking for work
  size_t wakeups_ = 0;             // guarded by mu_; idle threads notified but not yet awake
  size_t polling_ = 0;             // guarded by mu_; the thread (0 or 1) polling before it sleeps
  int64_t dry_since_ns_ = -1;      // guarded by mu_; when a thread found the queue empty, or -1
  int64_t gap_ns_ = 0;             // guarded by mu_; running mean from a dry queue to a push
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without mu_ by spinning threads
  bool stopping_ = false;          // guarded by mu_
};

}  // namespace runtime
