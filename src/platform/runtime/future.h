#pragma once

// One-shot results: Promise<T> (the sending half) and Future<T> (the receiving half).
//
//   runtime::Promise<int> promise;
//   runtime::Future<int> future = promise.get_future();
//   std::jthread worker([p = std::move(promise)]() mutable { p.set_value(42); });
//   base::Result<int, runtime::JoinError> r = future.get();  // 42
//
// A promise dropped without a value completes its future with JoinError::sender_dropped(),
// so a receiver never hangs on a sender that went away. oneshot<T>() returns both halves.
// Futures are waited on by one holder; share() turns one into a copyable SharedFuture.
// Thread safety: each half may live on a different thread; one half is not shared by threads
// (except SharedFuture, whose copies may be used from any thread).

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/base/result.h"

namespace runtime {

enum class JoinErrorKind : uint8_t {
  kPanicked,       // the task threw; message() holds the exception's text
  kCancelled,      // the task was cancelled before it started
  kSenderDropped,  // the promise (one-shot sender) went away without a value
};

// Why a task or a promise produced no value.
class JoinError {
 public:
  static JoinError panicked(std::string message) {
    return JoinError(JoinErrorKind::kPanicked, std::move(message));
  }
  static JoinError cancelled() { return JoinError(JoinErrorKind::kCancelled, {}); }
  static JoinError sender_dropped() { return JoinError(JoinErrorKind::kSenderDropped, {}); }

  JoinErrorKind kind() const { return kind_; }
  bool is_panic() const { return kind_ == JoinErrorKind::kPanicked; }
  bool is_cancelled() const { return kind_ == JoinErrorKind::kCancelled; }
  bool is_sender_dropped() const { return kind_ == JoinErrorKind::kSenderDropped; }
  // The exception's text for a panic; empty otherwise.
  const std::string& message() const { return message_; }
  // "task panicked with message \"...\"", "task was cancelled" or "sender dropped".
  std::string to_string() const;

  friend bool operator==(const JoinError&, const JoinError&) = default;

 private:
  JoinError(JoinErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  JoinErrorKind kind_;
  std::string message_;
};

template <class T>
using JoinResult = base::Result<T, JoinError>;

namespace detail {

// State shared by a promise and its future. Lock order: mu only, never held while user code runs.
template <class T>
class SharedState {
 public:
  // Stores the outcome unless one is already there; returns whether it was stored.
  bool set(JoinResult<T>&& result) {
    {
      std::lock_guard lock(mu_);
      if (result_.has_value()) return false;
      result_.emplace(std::move(result));
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    return true;
  }
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  void wait() const {
    if (ready()) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
  }
  template <class Clock, class Duration>
  bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) const {
    if (ready()) return true;
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return result_.has_value(); });
  }
  // REQUIRES: ready(). Moves the outcome out (single-holder futures only).
  JoinResult<T> take() {
    std::lock_guard lock(mu_);
    return std::move(*result_);
  }
  // REQUIRES: ready(). The outcome is never written again once set.
  const JoinResult<T>& peek() const { return *result_; }

  void drop_receiver() { receiver_alive_.store(false, std::memory_order_release); }
  bool receiver_alive() const { return receiver_alive_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<JoinResult<T>> result_;  // guarded by mu_; immutable once ready_
  std::atomic<bool> ready_{false};
  std::atomic<bool> receiver_alive_{true};
};

// Runs `fn`, turning an exception into JoinError::panicked() with its text.
template <class F>
auto invoke_catching(F& fn) -> JoinResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return JoinResult<R>(fn());
    }
  } catch (const std::exception& e) {
    return std::unexpected(JoinError::panicked(e.what()));
  } catch (...) {
    return std::unexpected(JoinError::panicked("unknown exception"));
  }
}

}  // namespace detail

namespace detail {

// The waiting side shared by Future and SharedFuture.
template <class T>
class FutureBase {
 public:
  // False for a default-made, moved-from or already consumed future.
  bool valid() const { return state_ != nullptr; }
  bool ready() const { return state_->ready(); }
  void wait() const { state_->wait(); }
  // True when the outcome arrived within `timeout`.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return state_->wait_until(std::chrono::steady_clock::now() + timeout);
  }
  template <class Clock, class Duration>
  bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) const {
    return state_->wait_until(deadline);
  }

 protected:
  FutureBase() = default;
  explicit FutureBase(std::shared_ptr<SharedState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<SharedState<T>> state_;
};

}  // namespace detail

template <class T>
class SharedFuture;

template <class T>
class Future : public detail::FutureBase<T> {
  using detail::FutureBase<T>::state_;

 public:
  Future() = default;
  explicit Future(std::shared_ptr<detail::SharedState<T>> state)
      : detail::FutureBase<T>(std::move(state)) {}
  Future(Future&& other) noexcept = default;
  Future& operator=(Future&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  // Dropping a future leaves the sender running; it can see the drop through is_closed().
  ~Future() { release(); }

  // Waits and takes the outcome; the future is no longer valid() afterwards.
  JoinResult<T> get() {
    assert(this->valid());
    state_->wait();
    JoinResult<T> result = state_->take();
    release();
    return result;
  }
  // get() with a timeout: nullopt (and the future stays valid) when nothing arrived in time.
  template <class Rep, class Period>
  std::optional<JoinResult<T>> get_for(std::chrono::duration<Rep, Period> timeout) {
    if (!this->wait_for(timeout)) return std::nullopt;
    return get();
  }
  SharedFuture<T> share() &&;

 private:
  void release() {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }
};

// A copyable future: every copy waits for the same outcome and reads it by reference.
template <class T>
class SharedFuture : public detail::FutureBase<T> {
 public:
  SharedFuture() = default;
  explicit SharedFuture(std::shared_ptr<detail::SharedState<T>> state)
      : detail::FutureBase<T>(std::move(state)) {}

  // Valid as long as any copy of this shared future lives.
  const JoinResult<T>& get() const {
    this->state_->wait();
    return this->state_->peek();
  }
};

template <class T>
SharedFuture<T> Future<T>::share() && {
  return SharedFuture<T>(std::exchange(state_, nullptr));
}

template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::SharedState<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
      future_taken_ = other.future_taken_;
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  // Without a value set, the future completes with JoinError::sender_dropped().
  ~Promise() { abandon(); }

  // REQUIRES: called at most once.
  Future<T> get_future() {
    assert(!future_taken_);
    future_taken_ = true;
    return Future<T>(state_);
  }

  template <class U = T>
  requires(!std::is_void_v<U>) void set_value(U&& value) {
    finish(JoinResult<T>(std::forward<U>(value)));
  }
  void set_value() requires std::is_void_v<T> { finish(JoinResult<T>()); }
  void set_error(JoinError error) { finish(JoinResult<T>(std::unexpected(std::move(error)))); }
  void set_result(JoinResult<T> result) { finish(std::move(result)); }

  // True when the receiving future was dropped: the value would not be seen.
  bool is_closed() const { return !state_ || !state_->receiver_alive(); }

 private:
  void finish(JoinResult<T>&& result) {
    assert(state_);
    state_->set(std::move(result));
    state_.reset();
  }
  void abandon() {
    if (state_) {
      state_->set(JoinResult<T>(std::unexpected(JoinError::sender_dropped())));
      state_.reset();
    }
  }
  std::shared_ptr<detail::SharedState<T>> state_;
  bool future_taken_ = false;
};

// Both halves of a one-shot channel.
template <class T>
struct Oneshot {
  Promise<T> sender;
  Future<T> receiver;
};

template <class T>
Oneshot<T> oneshot() {
  Promise<T> promise;
  Future<T> future = promise.get_future();
  return Oneshot<T>{std::move(promise), std::move(future)};
}

// A future that is already complete.
template <class T>
Future<std::decay_t<T>> make_ready_future(T&& value) {
  Promise<std::decay_t<T>> promise;
  Future<std::decay_t<T>> future = promise.get_future();
  promise.set_value(std::forward<T>(value));
  return future;
}

}  // namespace runtime
