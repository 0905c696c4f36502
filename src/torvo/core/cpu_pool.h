// The process-wide pool for long CPU work (index building, decoding), kept off the I/O threads.
//
//   auto task = spawn_cpu([&]() -> Result<Index> { return build(); });   // starts now
//   Result<Index> index = task.get();                                      // work's own result
//
// Threads are named "torvo-cpu"; their number is `TORVO_CPU_THREADS`, else the processor count
// minus `TORVO_IO_CORE_RESERVATION` (default 2), at least 1. Both are read once per process.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/thread_pool.h"
#include "torvo/core/error.h"

namespace torvo {

// The counts; an unusable setting is an error naming the variable.
Result<size_t> io_core_reservation();
Result<size_t> cpu_thread_count();
// Fails exactly when cpu_thread_count fails, with its error, without working out the count.
Result<void> check_cpu_thread_count();
// The rule, for given settings (null: unset) and processor count.
Result<size_t> cpu_threads_for(const char* cpu_threads, const char* io_reservation,
                               size_t processors);

// Built on first use, never shut down. Fails only when the settings are unusable.
Result<runtime::ThreadPool*> cpu_runtime();

// The awaitable result of a spawn_cpu call. The work runs to its end even if nobody waits.
template <class T>
class CpuTask {
 public:
  explicit CpuTask(runtime::Future<Result<T>> future) : future_(std::move(future)) {}
  explicit CpuTask(TorvoError error) : error_(std::move(error)) {}

  Result<T> get() {
    if (error_) return fail(std::move(*error_));
    auto joined = future_.get();
    if (!joined) {
      return fail(
          TorvoError::internal("CPU task ended without a result: " + joined.error().to_string()));
    }
    return std::move(*joined);
  }

 private:
  runtime::Future<Result<T>> future_;
  std::optional<TorvoError> error_;
};

template <class F>
auto spawn_cpu(F&& work) -> CpuTask<typename std::invoke_result_t<std::decay_t<F>&>::value_type> {
  using T = typename std::invoke_result_t<std::decay_t<F>&>::value_type;
  auto pool = cpu_runtime();
  if (!pool) return CpuTask<T>(std::move(pool).error());
  return CpuTask<T>((*pool)->submit(std::forward<F>(work)));
}

}  // namespace torvo
