#include "platform/runtime/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <list>
#include <new>
#include <set>
#include <thread>

#include "platform/runtime/processors.h"

namespace runtime {

unsigned processor_count() {
  static const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

namespace detail {

void TaskBase::run() noexcept { (void)run_inline(); }

bool TaskBase::run_inline() noexcept {
  uint8_t expected = kPending;
  if (!state_.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) return false;
  ContextScope scope(std::move(context_));
  invoke();
  return true;
}

bool TaskBase::cancel() noexcept {
  uint8_t expected = kPending;
  if (!state_.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel)) {
    return false;
  }
  context_.reset();
  deliver_cancelled();
  return true;
}

}  // namespace detail

namespace {

thread_local ThreadPool* tls_current_pool = nullptr;
thread_local int tls_inline_depth = 0;  // spawn_or_run work running on this thread

// How long an idle thread looks for work before it sleeps: about twice the usual time from the
// queue running dry to the next task, so a pool fed at a steady pace hands each task to a thread
// that is still awake (a sleeping one costs a wake-up, tens of microseconds on a busy machine),
// while a pool whose work comes seldom polls only briefly and gives the core back. A time bound,
// not a count: a pause instruction costs from a few to hundreds of nanoseconds depending on the
// processor and the hypervisor.
constexpr int64_t kMinPollNs = 2'000;
constexpr int64_t kMaxPollNs = 50'000;
// A gap longer than this counts as this long, so one quiet spell does not hide the pace after it.
constexpr int64_t kGapCapNs = 2 * kMaxPollNs;
constexpr int kPausesPerClockRead = 8;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// Every pool of the process, held still across a fork: no pool's state is half changed when the
// child is made, and the child's copy of each pool forgets the threads it does not have (a pool
// used in the child would otherwise queue work for threads that are gone, and wait for it for
// ever).
struct PoolsAcrossFork {
  std::mutex mu;
  std::set<ThreadPool*> pools;  // guarded by mu

  static PoolsAcrossFork& get() {
    static PoolsAcrossFork* all = [] {
      auto* made = new PoolsAcrossFork;  // never destroyed: pools may outlive static destruction
      pthread_atfork(&prepare, &parent, &child);
      return made;
    }();
    return *all;
  }
  // A pool's mu_ is a leaf: no thread holding it waits for anything, so these are soon had.
  static void prepare() {
    PoolsAcrossFork& all = get();
    all.mu.lock();
    for (ThreadPool* pool : all.pools) pool->mu_.lock();
  }
  static void parent() {
    PoolsAcrossFork& all = get();
    for (ThreadPool* pool : all.pools) pool->mu_.unlock();
    all.mu.unlock();
  }
  static void child() {
    PoolsAcrossFork& all = get();
    for (ThreadPool* pool : all.pools) pool->forget_threads_after_fork();
    all.mu.unlock();
  }
  void add(ThreadPool* pool) {
    std::lock_guard lock(mu);
    pools.insert(pool);
  }
  void remove(ThreadPool* pool) {
    std::lock_guard lock(mu);
    pools.erase(pool);
  }
};

ThreadPool::ThreadPool(PoolOptions options)
    : options_([&] {
        if (options.max_threads == 0) options.max_threads = 1;
        if (options.min_threads > options.max_threads) options.min_threads = options.max_threads;
        return std::move(options);
      }()) {
  PoolsAcrossFork::get().add(this);
  std::lock_guard lock(mu_);
  // Threads the system refuses now are started when work comes.
  for (size_t i = 0; i < options_.min_threads; ++i) {
    if (start_thread_locked()) break;
  }
}

void ThreadPool::forget_threads_after_fork() {
  // The handles name threads of the parent: joining or destroying them is not to be done here.
  (new std::list<Worker>)->swap(threads_);
  (new std::vector<std::thread>)->swap(retired_);
  // The queued tasks are the parent's work, holding its objects: left alone.
  (new std::deque<std::shared_ptr<detail::TaskBase>>)->swap(queue_);
  queued_.store(0, std::memory_order_relaxed);
  idle_ = 0;
  starting_ = 0;
  wakeups_ = 0;
  polling_ = 0;
  dry_since_ns_ = -1;
  // Their waiters were the parent's threads.
  new (&work_cv_) std::condition_variable;
  new (&exit_cv_) std::condition_variable;
  mu_.unlock();
}

std::unique_ptr<ThreadPool> ThreadPool::make_fixed(std::string name, size_t threads) {
  if (threads == 0) threads = 1;
  return std::make_unique<ThreadPool>(
      PoolOptions{.name = std::move(name), .max_threads = threads, .min_threads = threads});
}

std::unique_ptr<ThreadPool> ThreadPool::make_on_demand(std::string name, size_t threads) {
  return std::make_unique<ThreadPool>(PoolOptions{.name = std::move(name),
                                                  .max_threads = threads,
                                                  .min_threads = 0,
                                                  .keep_alive = PoolOptions::kKeepForever});
}

std::unique_ptr<ThreadPool> ThreadPool::make_blocking(std::string name, size_t max_threads,
                                                      std::chrono::milliseconds keep_alive) {
  return std::make_unique<ThreadPool>(PoolOptions{.name = std::move(name),
                                                  .max_threads = max_threads,
                                                  .min_threads = 0,
                                                  .keep_alive = keep_alive});
}

ThreadPool::~ThreadPool() {
  PoolsAcrossFork::get().remove(this);
  shutdown();
}

void ThreadPool::enqueue(std::shared_ptr<detail::TaskBase> task) {
  std::vector<std::thread> retired;
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    task->cancel();
    return;
  }
  const PushOutcome outcome = push_locked(std::move(task), retired);
  finish_push(lock, outcome, retired);
}

void ThreadPool::finish_push(std::unique_lock<std::mutex>& lock, const PushOutcome& outcome,
                             std::vector<std::thread>& retired) {
  if (outcome.launch) launch_reserved(lock, *outcome.launch);
  lock.unlock();
  if (outcome.wake) work_cv_.notify_one();
  for (auto& t : retired) t.join();
}

bool ThreadPool::wants_thread_locked() const {
  return starting_ == 0 && !stopping_ && queue_.size() > idle_ + polling_ &&
         threads_.size() < options_.max_threads;
}

ThreadPool::PushOutcome ThreadPool::push_locked(std::shared_ptr<detail::TaskBase> task,
                                                std::vector<std::thread>& retired) {
  if (dry_since_ns_ >= 0) {
    const int64_t gap = std::min(now_ns() - dry_since_ns_, kGapCapNs);
    gap_ns_ += (gap - gap_ns_) / 8;
    dry_since_ns_ = -1;
  }
  queue_.push_back(std::move(task));
  queued_.store(queue_.size(), std::memory_order_relaxed);
  // A polling thread looks at the queue again under the lock before it sleeps, so it takes this
  // task; waking or starting another thread as well only adds a context switch.
  PushOutcome outcome;
  if (queue_.size() <= polling_) {
    retired.swap(retired_);
    return outcome;
  }
  // Wake a sleeping thread only if none is already on its way: a woken thread drains the queue
  // before it sleeps again, and needless wake-ups dominate the cost of small tasks.
  outcome.wake = idle_ > wakeups_;
  if (outcome.wake) {
    ++wakeups_;
  } else if (wants_thread_locked()) {
    if (threads_.empty()) {
      // Started here, under mu_: a refusal then reaches this caller with nothing left queued,
      // and no other caller can count on a thread that is not coming.
      if (std::exception_ptr refused = start_thread_locked(); refused && threads_.empty()) {
        // Nothing would ever run the task, and its caller is about to see the failure.
        queue_.pop_back();
        queued_.store(queue_.size(), std::memory_order_relaxed);
        std::rethrow_exception(refused);
      }
    } else {
      // Every thread is busy (a task may be waiting for this one) and none is on its way.
      outcome.launch = reserve_thread_locked();
    }
  }
  // While a thread is starting, work queued behind it is left to it: it starts the next one if
  // it finds more waiting than it can take (worker_loop).
  retired.swap(retired_);
  return outcome;
}

ThreadPool::Offer ThreadPool::enqueue_if_free(const std::shared_ptr<detail::TaskBase>& task) {
  std::vector<std::thread> retired;
  std::unique_lock lock(mu_);
  if (stopping_) return Offer::kStopping;
  // Free: more idle or polling threads than queued work for them, or room for a new thread.
  if (idle_ + polling_ <= queue_.size() && threads_.size() >= options_.max_threads) {
    return Offer::kBusy;
  }
  const PushOutcome outcome = push_locked(task, retired);
  finish_push(lock, outcome, retired);
  return Offer::kQueued;
}

ThreadPool::InlineScope::InlineScope() { ++tls_inline_depth; }
ThreadPool::InlineScope::~InlineScope() { --tls_inline_depth; }
bool ThreadPool::running_inline() { return tls_inline_depth > 0; }

std::exception_ptr ThreadPool::start_thread_locked() {
  auto self = reserve_thread_locked();
  // The new thread takes mu_ before it looks at `self`, and we hold mu_ until it is stored.
  try {
    self->thread = std::thread([this, self] { worker_loop(self); });
  } catch (...) {
    threads_.erase(self);
    --starting_;
    return std::current_exception();
  }
  ++started_;
  return nullptr;
}

ThreadPool::WorkerSlot ThreadPool::reserve_thread_locked() {
  threads_.emplace_front();
  ++starting_;
  return threads_.begin();
}

void ThreadPool::launch_reserved(std::unique_lock<std::mutex>& lock, WorkerSlot slot) {
  lock.unlock();
  std::thread thread;
  bool refused = false;
  try {
    thread = std::thread([this, slot] { worker_loop(slot); });
  } catch (...) {
    refused = true;
  }
  lock.lock();
  if (refused) {
    threads_.erase(slot);
    --starting_;
    exit_cv_.notify_all();
    return;
  }
  ++started_;
  if (slot->exited) {
    // It ran and ended (the pool is stopping) before we got here: join it with the others.
    retired_.push_back(std::move(thread));
    threads_.erase(slot);
    exit_cv_.notify_all();
  } else {
    slot->thread = std::move(thread);
  }
}

void ThreadPool::worker_loop(WorkerSlot self) {
  pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
  tls_current_pool = this;
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      std::shared_ptr<detail::TaskBase> task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      // More is waiting than the idle threads can take, and nobody is starting a thread for it:
      // start the next one now, before our task, which may be long or wait for what is queued.
      if (!queue_.empty() && wants_thread_locked()) launch_reserved(lock, reserve_thread_locked());
      lock.unlock();
      task->run();
      task.reset();  // the task's captures go before we take the lock again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    // Look again for a short while before sleeping: work often comes in bursts, and a thread
    // that sleeps costs a wake-up (two context switches) per task. One thread of the pool polls
    // at a time; the others sleep at once, since one poller is enough to catch the next task and
    // more would only burn cores that busy threads need.
    if (dry_since_ns_ < 0) dry_since_ns_ = now_ns();
    if (polling_ == 0) {
      ++polling_;
      const int64_t window = gap_ns_ < kMaxPollNs ? std::max(kMinPollNs, 2 * gap_ns_) : kMinPollNs;
      lock.unlock();
      poll_for_work(std::min(window, kMaxPollNs));
      lock.lock();
      --polling_;
      if (!queue_.empty() || stopping_) continue;
    }
    ++idle_;
    bool timed_out = false;
    if (threads_.size() > options_.min_threads &&
        options_.keep_alive != PoolOptions::kKeepForever) {
      timed_out = work_cv_.wait_for(lock, options_.keep_alive) == std::cv_status::timeout;
    } else {
      work_cv_.wait(lock);
    }
    // Every return from the wait, notified or not, uses up one pending wake-up and goes back
    // through the queue check. (Sleeping again inside a predicate wait would leave a wake-up
    // counted that no thread is going to act on, and later work would find no one to wake.)
    --idle_;
    if (wakeups_ > 0) --wakeups_;
    if (timed_out && queue_.empty() && !stopping_ && threads_.size() > options_.min_threads) {
      break;  // retire
    }
  }
  // Hand our own handle to whoever joins next; we cannot join ourselves. Not stored yet: our
  // starter takes the slot away when it gets back (launch_reserved).
  if (self->thread.joinable()) {
    retired_.push_back(std::move(self->thread));
    threads_.erase(self);
  } else {
    self->exited = true;
  }
  tls_current_pool = nullptr;
  exit_cv_.notify_all();
}

void ThreadPool::poll_for_work(int64_t window_ns) const {
  const int64_t deadline = now_ns() + window_ns;
  while (queued_.load(std::memory_order_relaxed) == 0) {
    for (int i = 0; i < kPausesPerClockRead; ++i) cpu_relax();
    if (queued_.load(std::memory_order_relaxed) != 0) return;
    if (now_ns() >= deadline) return;
  }
}

void ThreadPool::stop(bool cancel_queued) {
  assert(!is_worker_thread());
  std::deque<std::shared_ptr<detail::TaskBase>> cancelled;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (cancel_queued) cancelled.swap(queue_);
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  work_cv_.notify_all();
  for (auto& task : cancelled) task->cancel();
  cancelled.clear();
  std::vector<std::thread> retired;
  {
    std::unique_lock lock(mu_);
    exit_cv_.wait(lock, [&] { return threads_.empty(); });
    retired.swap(retired_);
  }
  for (auto& t : retired) t.join();
}

void ThreadPool::shutdown() { stop(false); }

void ThreadPool::shutdown_now() { stop(true); }

size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t ThreadPool::started_thread_count() const {
  std::lock_guard lock(mu_);
  return started_;
}

size_t ThreadPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_;
}

size_t ThreadPool::queued_count() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t ThreadPool::free_count() const {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  const size_t takers = idle_ + polling_ + starting_ + (options_.max_threads - threads_.size());
  return takers > queue_.size() ? takers - queue_.size() : 0;
}

bool ThreadPool::is_worker_thread() const { return tls_current_pool == this; }

ThreadPool* ThreadPool::current() { return tls_current_pool; }

}  // namespace runtime
