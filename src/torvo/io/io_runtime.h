// Where this package's blocking work runs: the blocking pool of the caller's runtime context, else
// one process-wide blocking pool ("torvo-io", up to 512 threads, idle threads retire), made on
// first use. Work already on that pool runs inline, so a task of the pool never waits on another
// task of the same pool.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/thread_pool.h"

namespace torvo::io {

runtime::ThreadPool& io_pool();

// Runs `fn` on the I/O pool and waits for it. A task that failed to run (threw, or was
// cancelled because the pool is shutting down) is answered by `on_join_error(JoinError)`.
template <class F, class OnJoinError>
auto run_blocking(F&& fn, OnJoinError&& on_join_error) -> std::invoke_result_t<F&> {
  runtime::ThreadPool& pool = io_pool();
  if (pool.is_worker_thread()) return fn();
  auto result = pool.submit(std::forward<F>(fn)).get();
  if (!result) return on_join_error(std::move(result).error());
  return std::move(result).value();
}

// Work started on the I/O pool now and taken by join() later, while the caller does other work.
// On a thread of the pool itself, whose tasks never wait on one another, and where the pool no
// longer runs work, join() does the work on the calling thread instead. The task neither moves
// nor copies (the pool's job refers to it), and it is joined before it goes.
template <class F>
class SideTask {
 public:
  using Value = std::invoke_result_t<F&>;

  explicit SideTask(F fn) : fn_(std::move(fn)) {
    runtime::ThreadPool& pool = io_pool();
    if (!pool.is_worker_thread()) job_.emplace(pool.submit([this] { return fn_(); }));
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask() {
    if (job_) job_->get();
  }

  Value join() {
    if (job_) {
      auto joined = job_->get();
      job_.reset();
      if (joined) return std::move(*joined);
    }
    return fn_();
  }

 private:
  F fn_;
  std::optional<runtime::Future<Value>> job_;
};

}  // namespace torvo::io
