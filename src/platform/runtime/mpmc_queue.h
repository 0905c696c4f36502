#pragma once

// Bounded lock-free queue for many producers and many consumers.
//
//   runtime::MpmcQueue<Job> queue(1024);
//   if (!queue.try_push(std::move(job))) { /* full: back off */ }
//   if (std::optional<Job> job = queue.try_pop()) run(*job);
//
// Fixed capacity, never allocates after construction, never blocks. Each slot carries a sequence
// number telling producers and consumers whose turn it is, so a thread claims a slot with one
// compare-and-swap on the head or tail counter. All members are safe from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/base/intended_wrap.h"

namespace runtime {

template <class T>
class MpmcQueue {
 public:
  // REQUIRES: capacity >= 1.
  explicit MpmcQueue(size_t capacity)
      : capacity_(capacity < 1 ? 1 : capacity),
        slot_count_(capacity_ < 2 ? 2 : capacity_),
        slots_(new Slot[slot_count_]) {
    for (size_t i = 0; i < slot_count_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
  MpmcQueue(const MpmcQueue&) = delete;
  MpmcQueue& operator=(const MpmcQueue&) = delete;
  ~MpmcQueue() {
    while (try_pop()) {
    }
  }

  size_t capacity() const { return capacity_; }

  // False (and `value` untouched) when the queue is full.
  bool try_push(T&& value) { return emplace(std::move(value)); }
  bool try_push(const T& value) { return emplace(value); }

  // nullopt when the queue is empty.
  std::optional<T> try_pop() {
    uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % slot_count_];
      const uint64_t seq = slot.sequence.load(std::memory_order_acquire);
      // Sequence numbers are compared modulo 2^64: the sign of the wrapped difference says
      // which of the two is ahead.
      const auto diff = static_cast<int64_t>(base::wrapping_sub(seq, pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* item = std::launder(reinterpret_cast<T*>(slot.storage));
          std::optional<T> out(std::move(*item));
          item->~T();
          slot.sequence.store(pos + slot_count_, std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;  // the slot's producer has not finished: empty at this point
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // A snapshot; exact only while no other thread pushes or pops.
  size_t size_approx() const {
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const uint64_t head = head_.load(std::memory_order_acquire);
    return tail > head ? static_cast<size_t>(tail - head) : 0;
  }

 private:
  struct Slot {
    std::atomic<uint64_t> sequence;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  template <class U>
  bool emplace(U&& value) {
    uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % slot_count_];
      const uint64_t seq = slot.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<int64_t>(base::wrapping_sub(seq, pos));  // as in try_pop
      if (diff == 0) {
        // Only with one slot more than the capacity (capacity 1): a stale head can only
        // make this refuse, never overfill.
        // A head past this stale `pos` (others pushed and popped meanwhile) is no fullness:
        // the compare-and-swap below fails and the loop takes a fresh tail.
        if (slot_count_ != capacity_ &&
            static_cast<int64_t>(base::wrapping_sub(pos, head_.load(std::memory_order_acquire))) >=
                static_cast<int64_t>(capacity_)) {
          return false;
        }
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(slot.storage)) T(std::forward<U>(value));
          slot.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // the slot still holds an item from a lap ago: full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  const size_t capacity_;
  // A ring of one slot cannot tell "full" from "free for the next lap" by sequence numbers.
  const size_t slot_count_;
  std::unique_ptr<Slot[]> slots_;
  // Apart so producers and consumers do not share a cache line.
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint64_t> head_{0};
};

}  // namespace runtime
