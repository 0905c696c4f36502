#pragma once

// Single-value broadcast: a cell holding the latest value with a version that counts the sends.
//
//   auto [tx, rx] = runtime::watch_channel<Progress>(Progress{});
//   tx.send(Progress{.done = 10});                          // version 1
//   runtime::WatchReceiver<Progress> other = tx.subscribe();  // sees from the current version on
//   while (rx.wait_for_change().has_value()) show(rx.borrow_and_update());
//   // wait_for_change() fails with WatchClosed once the sender is dropped and all is seen
//
// Receivers are copyable; each copy remembers which version it has seen. Readers see only the
// latest value (intermediate ones may be skipped). Every member is safe from any thread; one
// receiver object is used by one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/result.h"

namespace runtime {

// The sender is gone: no further change can come.
struct WatchClosed {};

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  // Lock order: leaf; never held while user callbacks other than send_modify's run.
  mutable std::mutex mu;
  std::condition_variable cv;  // new version or sender gone
  T value;                     // guarded by mu
  uint64_t version = 0;        // guarded by mu; +1 per send
  bool sender_alive = true;    // guarded by mu
  size_t receivers = 0;        // guarded by mu
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    ++state_->receivers;
  }
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  // A copy of the latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }
  // The version of the latest value (0 for the initial one).
  uint64_t version() const {
    std::lock_guard lock(state_->mu);
    return state_->version;
  }
  uint64_t seen_version() const { return seen_; }
  // A version newer than the last one seen exists.
  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }
  // Waits until a version newer than the last one seen exists, and marks it seen. Fails once the
  // sender is gone and nothing new is left.
  base::Result<void, WatchClosed> wait_for_change() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->version != seen_ || !state_->sender_alive; });
    return mark_seen_locked();
  }
  // wait_for_change() with a timeout; false (nothing marked) when it timed out.
  template <class Rep, class Period>
  base::Result<bool, WatchClosed> wait_for_change_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, timeout,
                             [&] { return state_->version != seen_ || !state_->sender_alive; })) {
      return false;
    }
    TRY(mark_seen_locked());
    return true;
  }
  // Marks the current version seen without reading the value.
  void mark_unchanged() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
  }

 private:
  base::Result<void, WatchClosed> mark_seen_locked() {
    if (state_->version == seen_) return std::unexpected(WatchClosed{});
    seen_ = state_->version;
    return {};
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores `value` as the latest one (even with no receiver) and wakes the waiting receivers.
  void send(T value) const {
    {
      std::lock_guard lock(state_->mu);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->cv.notify_all();
  }
  // Changes the value in place under the cell's lock; a new version when `fn` returns true.
  // `fn` must not touch this watch channel.
  template <class F>
  bool send_if_modified(F&& fn) const {
    bool modified;
    {
      std::lock_guard lock(state_->mu);
      modified = fn(state_->value);
      if (modified) ++state_->version;
    }
    if (modified) state_->cv.notify_all();
    return modified;
  }
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  uint64_t version() const {
    std::lock_guard lock(state_->mu);
    return state_->version;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }
  bool valid() const { return state_ != nullptr; }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_alive = false;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
struct WatchChannel {
  WatchSender<T> sender;
  WatchReceiver<T> receiver;
};

template <class T>
WatchChannel<T> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return WatchChannel<T>{WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace runtime
