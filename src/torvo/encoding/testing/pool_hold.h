// Keeps every thread of the CPU pool busy until released, so that no job queued meanwhile
// starts: a test can see that work was handed to the pool rather than done by the caller.
#pragma once

#include "platform/runtime/future.h"
#include "torvo/core/cpu_pool.h"

namespace torvo::encoding::testing {

class PoolHold {
 public:
  PoolHold() {
    runtime::ThreadPool* pool = *cpu_runtime();
    auto gate = gate_.get_future().share();
    for (size_t i = 0; i < pool->max_threads(); ++i) {
      pool->spawn_detached([gate] { gate.wait(); });
    }
  }
  ~PoolHold() { release(); }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;
  void release() {
    if (!released_) gate_.set_value();
    released_ = true;
  }

 private:
  runtime::Promise<void> gate_;
  bool released_ = false;
};

}  // namespace torvo::encoding::testing
