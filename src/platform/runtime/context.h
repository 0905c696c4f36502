#pragma once

// The runtime a piece of work belongs to. A caller that owns a runtime (a store) sets it for the
// length of each call; pools capture the caller's context when work is submitted and restore it
// while the work runs, so it follows the work from pool to pool. The getters of the lower layers'
// blocking pools hand out the context's pool when one is set, else their process-wide pool.
//
//   auto context = std::make_shared<runtime::RuntimeContext>(pool);
//   { runtime::ContextScope scope(context); call(); }   // call()'s blocking work runs on `pool`
//   ThreadPool& io = runtime::blocking_pool_or(process_wide_io);

#include <memory>
#include <utility>

namespace runtime {

class ThreadPool;

class RuntimeContext {
 public:
  explicit RuntimeContext(std::shared_ptr<ThreadPool> blocking) : blocking_(std::move(blocking)) {}
  ThreadPool& blocking_pool() const { return *blocking_; }
  const std::shared_ptr<ThreadPool>& shared_blocking_pool() const { return blocking_; }

 private:
  std::shared_ptr<ThreadPool> blocking_;
};

using RuntimeContextRef = std::shared_ptr<const RuntimeContext>;

// The context of the work running on the calling thread, or null.
const RuntimeContextRef& current_context();

// Makes `context` (null clears it) the calling thread's context until the scope ends, then puts
// the previous one back.
class ContextScope {
 public:
  explicit ContextScope(RuntimeContextRef context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  RuntimeContextRef saved_;
};

// The current context's blocking pool, else `fallback()` (called only when no context is set).
template <class Fallback>
ThreadPool& blocking_pool_or(Fallback&& fallback) {
  if (const auto& context = current_context()) return context->blocking_pool();
  return fallback();
}

// Wraps `fn` so that it runs under the caller's current context, on whatever thread calls it.
template <class F>
auto bind_context(F fn) {
  return [context = current_context(), fn = std::move(fn)]() mutable {
    ContextScope scope(context);
    return fn();
  };
}

}  // namespace runtime
