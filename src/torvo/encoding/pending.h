// A result on its way: work handed to the CPU pool, or a value that was ready from the start.
//
//   auto job = Pending<Page>::on_cpu_pool([in = std::move(in)]() { return encode(in); });
//   auto wrapped = std::move(job).then([](Page p) -> Result<Page> { return rewrap(p); });
//   Result<Page> page = std::move(wrapped).wait();
//
// A waiter that finds the work not yet started runs it on its own thread, so a caller that is
// itself a pool thread never waits behind queued work that no free thread would pick up. Each
// job is waited on by one holder; `then` steps run on the waiter's thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/future.h"
#include "torvo/core/cpu_pool.h"

namespace torvo::encoding {

namespace detail {

class PendingProbe {
 public:
  virtual ~PendingProbe() = default;
  virtual bool ready() const = 0;
  // Runs the work on the calling thread unless it has started elsewhere.
  virtual void run() = 0;
};

// Whoever claims the work first (a pool thread or the waiter) runs it; the other side gets
// the outcome through the promise or not at all.
template <class T>
class CpuJob final : public PendingProbe {
 public:
  explicit CpuJob(std::move_only_function<Result<T>()> work)
      : work_(std::move(work)), future_(promise_.get_future()) {}

  void run() override {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    promise_.set_value(invoke());
  }
  Result<T> wait() {
    if (!claimed_.exchange(true, std::memory_order_acq_rel)) return invoke();
    auto joined = future_.get();
    if (!joined) {
      return fail(
          TorvoError::internal("CPU job ended without a result: " + joined.error().to_string()));
    }
    return std::move(*joined);
  }
  bool ready() const override { return future_.ready(); }

 private:
  Result<T> invoke() {
    try {
      auto out = work_();
      work_ = nullptr;  // the inputs go as soon as the work is done
      return out;
    } catch (const std::exception& e) {
      return fail(TorvoError::internal(std::string("CPU job failed: ") + e.what()));
    } catch (...) {
      return fail(TorvoError::internal("CPU job failed"));
    }
  }

  std::move_only_function<Result<T>()> work_;
  runtime::Promise<Result<T>> promise_;
  runtime::Future<Result<T>> future_;
  std::atomic<bool> claimed_{false};
};

}  // namespace detail

template <class T>
class Pending {
 public:
  Pending(T value)  // NOLINT(google-explicit-constructor): a ready page is a page
      : wait_([v = std::move(value)]() mutable -> Result<T> { return std::move(v); }) {}

  // Starts `work` (returning Result<T>) on the process-wide CPU pool. When the pool cannot be
  // had, the waiter runs the work.
  template <class F>
  static Pending on_cpu_pool(F&& work) {
    auto job = std::make_shared<detail::CpuJob<T>>(std::forward<F>(work));
    if (auto pool = cpu_runtime()) (*pool)->spawn_detached([job] { job->run(); });
    return Pending([job] { return job->wait(); }, job);
  }

  // True when waiting would not block: a ready value, or CPU work already done.
  bool ready() const { return probe_ == nullptr || probe_->ready(); }
  // Does the CPU work here and now if no pool thread has taken it up yet.
  void run_if_not_started() {
    if (probe_ != nullptr) probe_->run();
  }

  Result<T> wait() && { return wait_(); }

  // Applies `f` (T -> Result<U>) to the value once it is there; an error passes through.
  template <class F>
  auto then(F f) && {
    using U = typename std::invoke_result_t<F&, T>::value_type;
    return Pending<U>(
        [w = std::move(wait_), f = std::move(f)]() mutable -> Result<U> {
          auto value = w();
          if (!value) return fail(std::move(value).error());
          return f(std::move(*value));
        },
        std::move(probe_));
  }

 private:
  template <class>
  friend class Pending;
  Pending(std::move_only_function<Result<T>()> wait, std::shared_ptr<detail::PendingProbe> probe)
      : wait_(std::move(wait)), probe_(std::move(probe)) {}

  std::move_only_function<Result<T>()> wait_;
  std::shared_ptr<detail::PendingProbe> probe_;
};

}  // namespace torvo::encoding
