#pragma once

// Unbounded multi-producer channel: send() never blocks.
//
//   auto [tx, rx] = runtime::unbounded_channel<Event>();
//   std::jthread producer([tx = tx] { tx.send(Event{}); });   // senders are copyable
//   tx = {};                                                   // drop our sender
//   while (std::optional<Event> e = rx.recv()) handle(*e);    // nullopt: every sender dropped
//
// recv() drains what was sent before it reports the end. send() fails, handing the value back,
// once the receiver is dropped or closed. Every member is safe to call from any thread; several
// threads may call recv() on one receiver (each value goes to one of them).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/result.h"

namespace runtime {

// The value a send could not deliver.
template <class T>
struct SendError {
  T value;
};

enum class TryRecvError : uint8_t {
  kEmpty,         // nothing queued, senders remain
  kDisconnected,  // nothing queued and every sender is gone
};

namespace detail {

template <class T>
struct ChannelState {
  // Lock order: leaf.
  std::mutex mu;
  std::condition_variable cv;    // a value arrived or the last sender left
  std::deque<T> queue;           // guarded by mu
  size_t senders = 0;            // guarded by mu
  bool receiver_closed = false;  // guarded by mu
};

}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {
    attach();
  }
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) { attach(); }
  UnboundedSender(UnboundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { detach(); }

  // Queues `value`; fails with the value when the receiver is gone.
  base::Result<void, SendError<T>> send(T value) const {
    {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_closed) return std::unexpected(SendError<T>{std::move(value)});
      state_->queue.push_back(std::move(value));
    }
    state_->cv.notify_one();
    return {};
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_closed;
  }
  bool valid() const { return state_ != nullptr; }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      UnboundedReceiver old(std::move(*this));
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Refuses further sends and frees what is queued (senders may live on for a long time).
  ~UnboundedReceiver() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_closed = true;
      dropped.swap(state_->queue);
    }
  }

  // Waits for a value; nullopt once the queue is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }
  // recv() giving up after `timeout`: TryRecvError::kEmpty when it timed out.
  template <class Rep, class Period>
  base::Result<T, TryRecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, timeout,
                        [&] { return !state_->queue.empty() || state_->senders == 0; });
    return try_pop_locked();
  }
  base::Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mu);
    return try_pop_locked();
  }
  // Refuses further sends; queued values can still be received. Also done on drop.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_closed = true;
  }
  size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }
  bool valid() const { return state_ != nullptr; }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }
  base::Result<T, TryRecvError> try_pop_locked() {
    if (std::optional<T> value = pop_locked()) return std::move(*value);
    return std::unexpected(state_->senders == 0 ? TryRecvError::kDisconnected
                                                : TryRecvError::kEmpty);
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct UnboundedChannel {
  UnboundedSender<T> sender;
  UnboundedReceiver<T> receiver;
};

template <class T>
UnboundedChannel<T> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return UnboundedChannel<T>{UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace runtime
