#pragma once

// Lazily initialised values.
//
//   runtime::OnceCell<Index> cell;
//   const Index& index = cell.get_or_init([] { return load_index(); });
//   base::Result<const Index*, Error> r = cell.get_or_try_init(
//       []() -> base::Result<Index, Error> { return try_load_index(); });
//
//   runtime::Lazy<Stats> stats([] { return compute_stats(); });   // nothing runs yet
//   const runtime::JoinResult<Stats>& s = stats.get();             // first caller runs it
//
// OnceCell: one initialisation right. Concurrent callers wait for the one initialising; when an
// initialiser fails (returns an error or throws) the cell stays empty and the next caller may
// try again. Lazy: a step started by the first get(); every holder (copies share it) gets the
// same outcome, including a JoinError::panicked() if the step threw. Both are safe from any
// thread; a value once set never changes, so references to it stay valid while the cell lives.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/result.h"
#include "platform/runtime/future.h"

namespace runtime {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  explicit OnceCell(T value) : value_(std::move(value)), set_(true) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or nullptr while unset.
  const T* get() const { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool initialized() const { return set_.load(std::memory_order_acquire); }

  // Sets the value if unset and no one is initialising; false otherwise (the value is dropped).
  bool set(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !initializing_; });
    if (initialized()) return false;
    value_.emplace(std::move(value));
    set_.store(true, std::memory_order_release);
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // `init` returns T. If `init` throws, the cell stays empty and the exception propagates.
  template <class F>
  const T& get_or_init(F&& init) {
    using Never = std::monostate;
    auto r = get_or_try_init([&]() -> base::Result<T, Never> { return init(); });
    return **r;
  }

  // `init` returns base::Result<T, E>. An error leaves the cell empty for a later caller.
  template <class F>
  auto get_or_try_init(F&& init)
      -> base::Result<const T*, typename std::invoke_result_t<F&>::error_type> {
    if (const T* value = get()) return value;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !initializing_; });
    if (const T* value = get()) return value;
    initializing_ = true;
    lock.unlock();
    // Clears the right on every exit, so a failed or throwing initialiser lets others retry.
    struct Release {
      OnceCell* cell;
      ~Release() {
        {
          std::lock_guard guard(cell->mu_);
          cell->initializing_ = false;
        }
        cell->cv_.notify_all();
      }
    } release{this};
    auto result = init();
    if (!result.has_value()) return std::unexpected(std::move(result).error());
    {
      std::lock_guard guard(mu_);
      value_.emplace(std::move(result).value());
      set_.store(true, std::memory_order_release);
    }
    return &*value_;
  }

 private:
  // Lock order: leaf; never held while an initialiser runs.
  std::mutex mu_;
  std::condition_variable cv_;  // an initialiser finished
  std::optional<T> value_;      // written once under mu_, then read without it
  std::atomic<bool> set_{false};
  bool initializing_ = false;  // guarded by mu_; someone holds the initialisation right
};

// A step run once, by the first get(); copies share the step and its outcome.
template <class T>
class Lazy {
 public:
  explicit Lazy(std::move_only_function<T()> step)
      : shared_(std::make_shared<Shared>(std::move(step))) {}

  // Runs the step on the calling thread if no one has started it, else waits for it.
  const JoinResult<T>& get() const {
    Shared& s = *shared_;
    std::call_once(s.started, [&] {
      s.promise.set_result(detail::invoke_catching(s.step));
      s.step = nullptr;
    });
    return s.future.get();
  }
  // The step has finished.
  bool ready() const { return shared_->future.ready(); }

 private:
  struct Shared {
    explicit Shared(std::move_only_function<T()> f) : step(std::move(f)) {
      future = promise.get_future().share();
    }
    std::once_flag started;
    std::move_only_function<T()> step;
    Promise<T> promise;
    SharedFuture<T> future;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace runtime
