// The runtime a Store runs its operations on: one per store, never shared. An operation runs to
// its end on the calling thread, which has "entered" the runtime meanwhile; entering again from
// inside an operation is refused. The blocking pool belongs to the store and is stopped, with
// whatever is still queued on it dropped, when the store goes.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/thread_pool.h"

namespace kevrilon::py {

class StoreRuntime {
 public:
  StoreRuntime() : blocking_(runtime::ThreadPool::make_blocking("kevrilon-store")) {}
  StoreRuntime(const StoreRuntime&) = delete;
  StoreRuntime& operator=(const StoreRuntime&) = delete;
  // Drops queued work and waits for every thread of the pool to end.
  ~StoreRuntime() { blocking_->shutdown_now(); }

  runtime::ThreadPool& blocking_pool() { return *blocking_; }

  // Runs `op` to completion; nullopt (and `op` not run) on a nested entry.
  template <class F>
  auto run(F&& op) -> std::optional<std::invoke_result_t<F&>> {
    if (entered_) return std::nullopt;
    entered_ = true;
    struct Leave {
      ~Leave() { entered_ = false; }
    } leave;
    return std::optional<std::invoke_result_t<F&>>(std::in_place, op());
  }

 private:
  static inline thread_local bool entered_ = false;
  std::unique_ptr<runtime::ThreadPool> blocking_;
};

}  // namespace kevrilon::py
