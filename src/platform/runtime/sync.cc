/*
 * Implements a counting semaphore and a wake signal, each built on a mutex and a condition
 * variable. Semaphore calls work on a shared SemaphoreState: a successful acquire subtracts from
 * `available` and hands out a SemaphorePermit, whose release adds the count back and wakes the
 * queue. WakeSignal keeps counts and a generation number under its mutex, which let a waiter tell
 * a single wake-up from a broadcast.
 */
#include "platform/runtime/sync.h"

#include <cassert>
#include <list>
#include <optional>
#include <utility>

namespace runtime {

namespace detail {

struct SemaphoreState {
  explicit SemaphoreState(size_t permits) : available(permits) {}

  // Waits (until `deadline` if given) for `n` permits, first come first served.
  bool acquire(size_t n, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu);
    if (waiters.empty() && available >= n) {
      available -= n;
      return true;
    }
    // The list iterator stays valid while others join or leave, so it marks this thread's place.
    // With 1 permit available and a front waiter asking for 2, a later request for 1 still waits.
    auto self = waiters.insert(waiters.end(), n);
    const auto my_turn = [&] { return waiters.begin() == self && available >= n; };
    bool ok = true;
    if (deadline) {
      ok = cv.wait_until(lock, *deadline, my_turn);
    } else {
      cv.wait(lock, my_turn);
    }
    // Leaves the line on timeout too; a stale entry at the front would block everyone behind it.
    waiters.erase(self);
    if (ok) available -= n;
    lock.unlock();
    // Whoever is now first in line may be able to go.
    cv.notify_all();
    return ok;
  }

  void release(size_t n) {
    if (n == 0) return;
    {
      std::lock_guard lock(mu);
      available += n;
    }
    // Only the front waiter can proceed, and notify_one might pick another, which would just sleep
    // again.
    cv.notify_all();
  }

  // Lock order: leaf.
  std::mutex mu;
  std::condition_variable cv;  // permits returned or the front waiter left
  size_t available;            // guarded by mu
  std::list<size_t> waiters;   // guarded by mu; permits asked for, in arrival order
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  // Dropping the state afterwards makes a second release, or the destructor's, do nothing.
  if (state_) state_->release(count_);
  state_.reset();
  count_ = 0;
}

void SemaphorePermit::forget() {
  state_.reset();
  count_ = 0;
}

void SemaphorePermit::merge(SemaphorePermit&& other) {
  if (!other.state_) return;
  if (!state_) state_ = other.state_;
  assert(state_ == other.state_);
  count_ += std::exchange(other.count_, 0);
  other.state_.reset();
}

Semaphore::Semaphore(size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

SemaphorePermit Semaphore::acquire_many(size_t n) {
  state_->acquire(n, std::nullopt);
  return SemaphorePermit(state_, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(size_t n) {
  std::lock_guard lock(state_->mu);
  if (!state_->waiters.empty() || state_->available < n) return std::nullopt;
  state_->available -= n;
  return SemaphorePermit(state_, n);
}

std::optional<SemaphorePermit> Semaphore::acquire_for(size_t n, std::chrono::nanoseconds timeout) {
  if (!state_->acquire(n, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(size_t n) { state_->release(n); }

size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

void WakeSignal::notify_one() {
  {
    std::lock_guard lock(mu_);
    // With two waiters, two calls raise wakeups_ to 2; a third before either leaves is stored
    // instead.
    if (waiting_ > wakeups_) {
      ++wakeups_;
    } else {
      stored_ = true;
    }
  }
  cv_.notify_all();
}

void WakeSignal::notify_waiters() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    wakeups_ = 0;  // every current waiter leaves on the generation change
  }
  cv_.notify_all();
}

void WakeSignal::wait() { (void)wait_until(std::nullopt); }

bool WakeSignal::wait_for(std::chrono::nanoseconds timeout) {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

bool WakeSignal::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  if (stored_) {
    stored_ = false;
    return true;
  }
  // Read under the lock before sleeping, so only a later notify_waiters counts as a change.
  const uint64_t generation = generation_;
  ++waiting_;
  const auto woken = [&] { return wakeups_ > 0 || generation_ != generation; };
  bool ok = true;
  if (deadline) {
    ok = cv_.wait_until(lock, *deadline, woken);
  } else {
    cv_.wait(lock, woken);
  }
  --waiting_;
  // A waiter released by a broadcast consumes no wake-up, even if one was handed out meanwhile.
  if (ok && generation_ == generation) --wakeups_;
  // A wake-up handed to a waiter that left another way is kept for the next wait().
  if (wakeups_ > waiting_) {
    // Example: a lone waiter is released by notify_waiters, and notify_one runs before it leaves.
    // It exits with waiting_ 0 and wakeups_ 1, so that wake-up moves to stored_.
    wakeups_ = waiting_;
    stored_ = true;
  }
  return ok;
}

}  // namespace runtime
