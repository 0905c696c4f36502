#include "platform/runtime/parallel.h"

#include <mutex>
#include <string>

namespace runtime {

namespace {

// Shared by every range of one parallel_for call; lives on the caller's stack, which waits for
// every range before it returns.
struct ParallelFor {
  ThreadPool& pool;
  const std::function<void(size_t, size_t)>& body;
  size_t grain;
  std::mutex mu;                           // guards first_error
  std::optional<std::string> first_error;  // text of the first exception from the body

  void run(size_t begin, size_t end) {
    while (end - begin > grain) {
      const size_t mid = begin + (end - begin) / 2;
      auto [task, future] = detail::make_future_task([this, mid, end] { run(mid, end); });
      pool.enqueue(task);
      run(begin, mid);
      // Nobody took the other half yet: do it here rather than wait (also avoids deadlock when
      // every pool thread is inside a parallel_for).
      task->run_inline();
      JoinResult<void> other = future.get();
      if (!other.has_value()) run(mid, end);  // cancelled: the pool shut down under us
      return;
    }
    if (begin == end) return;
    try {
      body(begin, end);
    } catch (const std::exception& e) {
      record(e.what());
    } catch (...) {
      record("unknown exception");
    }
  }

  void record(std::string text) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = std::move(text);
  }
};

}  // namespace

base::Result<void, JoinError> parallel_for(ThreadPool& pool, size_t n,
                                           const std::function<void(size_t, size_t)>& body,
                                           size_t grain) {
  if (grain == 0) {
    const size_t ranges = 4 * std::max<size_t>(1, pool.max_threads());
    grain = std::max<size_t>(1, (n + ranges - 1) / ranges);
  }
  ParallelFor state{pool, body, grain, {}, std::nullopt};
  state.run(0, n);
  if (state.first_error) return std::unexpected(JoinError::panicked(*state.first_error));
  return {};
}

}  // namespace runtime
