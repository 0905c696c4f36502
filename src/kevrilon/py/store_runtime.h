// The runtime a Store runs its operations on: one per store, never shared. An operation runs to
// its end on the calling thread, which has "entered" the runtime meanwhile; entering again from
// inside an operation is refused. While it runs, the store's runtime context is set, so the
// engine's blocking work and tasks go to the store's own pool rather than the process-wide ones.
// The pool belongs to the store and is stopped, with whatever is still queued on it dropped, when
// the store goes.
// There are no worker threads sharing spawned tasks and no I/O or timer driver: the engine's
// operations are blocking calls, its file work is blocking calls on this pool (at most 512
// threads) and its waits sleep the thread that waits, so nothing would ever be handed to a
// worker or a driver. CPU-bound work goes to the process-wide pool, which the store does not own.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/context.h"
#include "platform/runtime/thread_pool.h"

namespace kevrilon::py {

class StoreRuntime {
 public:
  StoreRuntime()
      : context_(std::make_shared<const runtime::RuntimeContext>(
            runtime::ThreadPool::make_blocking("kevrilon-store"))) {}
  StoreRuntime(const StoreRuntime&) = delete;
  StoreRuntime& operator=(const StoreRuntime&) = delete;
  // Drops queued work and waits for every thread of the pool to end. Work elsewhere that still
  // holds the context finds the pool stopped: what it submits there is cancelled.
  ~StoreRuntime() { blocking_pool().shutdown_now(); }

  runtime::ThreadPool& blocking_pool() { return context_->blocking_pool(); }

  // Runs `op` to completion under the store's context; nullopt (and `op` not run) on a nested
  // entry.
  template <class F>
  auto run(F&& op) -> std::optional<std::invoke_result_t<F&>> {
    if (entered_) return std::nullopt;
    entered_ = true;
    struct Leave {
      ~Leave() { entered_ = false; }
    } leave;
    runtime::ContextScope scope(context_);
    return std::optional<std::invoke_result_t<F&>>(std::in_place, op());
  }

 private:
  static inline thread_local bool entered_ = false;
  std::shared_ptr<const runtime::RuntimeContext> context_;
};

}  // namespace kevrilon::py
