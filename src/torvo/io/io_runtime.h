// Where this package's blocking work runs: the blocking pool of the caller's runtime context, else
// one process-wide blocking pool ("torvo-io", up to 512 threads, idle threads retire), made on
// first use. Work already on that pool runs inline, so a task of the pool never waits on another
// task of the same pool.
#pragma once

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

}  // namespace torvo::io
