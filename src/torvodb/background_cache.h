// One expensive value (a table's latest dataset) kept for a time to live: reloaded in the
// background shortly before it expires, one load shared by every reader that must wait, the
// previous value served while a reload runs.
//
//   BackgroundCache<Ds, Error> cache(5s, 1250ms);
//   cache.seed(ds);
//   auto v = cache.get([&] { return load_latest(); });   // value, or the load's shared error
//   cache.invalidate();                                   // after a write
#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/base/result.h"
#include "platform/runtime/future.h"
#include "platform/runtime/thread_pool.h"

namespace torvodb {

using SteadyClock = std::chrono::steady_clock;

// A load's failure, shared by every reader that waited for it. The first reader to claim it
// receives the error itself; `claimed` tells the others to report a copy of its text.
template <class E>
struct SharedLoadError {
  E error;
  mutable std::atomic<bool> claimed{false};
  explicit SharedLoadError(E e) : error(std::move(e)) {}
  bool claim() const { return !claimed.exchange(true); }
};

template <class V, class E>
class BackgroundCache {
 public:
  using ErrorPtr = std::shared_ptr<const SharedLoadError<E>>;
  using Outcome = base::Result<V, ErrorPtr>;
  using Fetch = std::function<base::Result<V, E>()>;
  using Clock = std::function<SteadyClock::time_point()>;

  // `refresh_window` must be shorter than `ttl`.
  BackgroundCache(std::chrono::nanoseconds ttl, std::chrono::nanoseconds refresh_window,
                  runtime::ThreadPool* pool, Clock clock = &SteadyClock::now)
      : inner_(std::make_shared<Inner>()),
        ttl_(ttl),
        refresh_window_(refresh_window),
        pool_(pool),
        clock_(std::move(clock)) {
    // A window as long as the time to live would leave no value fresh: a caller's mistake.
    if (!(refresh_window < ttl)) {
      stop(fmt::format("refresh_window ({}) must be less than ttl ({})", refresh_window, ttl));
    }
  }

  std::chrono::nanoseconds ttl() const { return ttl_; }
  std::chrono::nanoseconds refresh_window() const { return refresh_window_; }
  std::string debug_string() const {
    return fmt::format("BackgroundCache {{ ttl: {}ns, refresh_window: {}ns, .. }}", ttl_.count(),
                       refresh_window_.count());
  }

  // Replaces the clock; tests move time by hand with it. Every read of the clock holds the lock.
  void set_clock(Clock clock) {
    std::lock_guard lock(inner_->mu);
    clock_ = std::move(clock);
  }

  // Readers waiting on a load now; tests let a load finish once their readers wait for it.
  size_t waiting_readers() const { return inner_->waiting.load(); }

  void seed(V value) {
    std::lock_guard lock(inner_->mu);
    inner_->state = Cached{std::move(value), clock_()};
  }

  std::optional<V> try_get() const {
    std::lock_guard lock(inner_->mu);
    return try_get_locked();
  }

  Outcome get(const Fetch& fetch) {
    if (auto v = try_get()) return std::move(*v);
    runtime::SharedFuture<Outcome> wait_for;
    {
      std::unique_lock lock(inner_->mu);
      for (;;) {
        auto& state = inner_->state;
        if (std::holds_alternative<Empty>(state)) {
          if (!fetch) stop("fetch closure required for empty cache");
          wait_for = start_refresh(fetch, std::nullopt);
          break;
        }
        if (auto* cached = std::get_if<Cached>(&state)) {
          auto age = age_of(cached->fetched_at);
          if (age < threshold()) return cached->value;
          if (age < ttl_) {
            V value = cached->value;
            // Without a fetch the value is served as it is, and nothing is reloaded.
            if (fetch) {
              Cached previous = *cached;
              (void)start_refresh(fetch, std::move(previous));
            }
            return value;
          }
          if (!fetch) stop("fetch closure required for expired cache");
          Cached previous = *cached;
          wait_for = start_refresh(fetch, std::move(previous));
          break;
        }
        auto& refreshing = std::get<Refreshing>(state);
        if (refreshing.outcome.ready()) {
          const auto& done = refreshing.outcome.get();
          if (done.has_value() && done->has_value()) {
            state = Cached{**done, clock_()};
          } else if (refreshing.previous) {
            state = *refreshing.previous;
          } else {
            state = Empty{};
          }
          continue;
        }
        if (!refreshing.previous) {
          wait_for = refreshing.outcome;
          break;
        }
        if (age_of(refreshing.previous->fetched_at) < ttl_) return refreshing.previous->value;
        wait_for = refreshing.outcome;
        break;
      }
    }
    inner_->waiting.fetch_add(1);
    const auto& done = wait_for.get();
    inner_->waiting.fetch_sub(1);
    if (!done.has_value()) {
      return std::unexpected(std::make_shared<const SharedLoadError<E>>(
          E::runtime("background load did not finish: " + done.error().message())));
    }
    return *done;
  }

  void invalidate() {
    std::variant<Empty, Cached, Refreshing> old;  // released outside the lock
    std::lock_guard lock(inner_->mu);
    old = std::exchange(inner_->state, Empty{});
    ++inner_->generation;
  }

 private:
  // A use the cache cannot serve, stopped with its text.
  [[noreturn]] static void stop(const std::string& message) {
    fmt::print(stderr, "{}\n", message);
    std::abort();
  }

  struct Empty {};
  struct Cached {
    V value;
    SteadyClock::time_point fetched_at;
  };
  struct Refreshing {
    runtime::SharedFuture<Outcome> outcome;
    std::optional<Cached> previous;
  };
  // One lock for the generation and the state; held only for these short steps, never while a
  // load runs or is awaited.
  struct Inner {
    std::mutex mu;
    uint64_t generation = 0;                        // guarded by mu
    std::variant<Empty, Cached, Refreshing> state;  // guarded by mu
    std::atomic<size_t> waiting{0};
  };

  std::chrono::nanoseconds threshold() const { return ttl_ - refresh_window_; }
  std::chrono::nanoseconds age_of(SteadyClock::time_point at) const {
    auto now = clock_();
    return now < at ? std::chrono::nanoseconds(0)
                    : std::chrono::duration_cast<std::chrono::nanoseconds>(now - at);
  }

  std::optional<V> try_get_locked() const {
    if (auto* cached = std::get_if<Cached>(&inner_->state)) {
      if (age_of(cached->fetched_at) < threshold()) return cached->value;
    } else if (auto* refreshing = std::get_if<Refreshing>(&inner_->state)) {
      if (refreshing->previous && age_of(refreshing->previous->fetched_at) < threshold()) {
        return refreshing->previous->value;
      }
    }
    return std::nullopt;
  }

  // Called with the lock held: starts the load on the pool; its task stores the outcome unless
  // the cache was invalidated meanwhile.
  runtime::SharedFuture<Outcome> start_refresh(const Fetch& fetch, std::optional<Cached> previous) {
    auto [promise, future] = runtime::oneshot<Outcome>();
    auto shared = std::move(future).share();
    uint64_t generation = inner_->generation;
    std::weak_ptr<Inner> weak = inner_;
    auto clock = clock_;
    pool_->spawn_detached([fetch, promise = std::move(promise), weak, generation, clock]() mutable {
      auto loaded = fetch();
      Outcome outcome = loaded.has_value()
                            ? Outcome(std::move(*loaded))
                            : Outcome(std::unexpected(std::make_shared<const SharedLoadError<E>>(
                                  std::move(loaded).error())));
      std::optional<V> value;
      if (outcome.has_value()) value = *outcome;
      promise.set_value(std::move(outcome));
      auto inner = weak.lock();
      if (!inner) return;
      std::lock_guard lock(inner->mu);
      if (inner->generation != generation) return;
      if (value) {
        inner->state = Cached{std::move(*value), clock()};
      } else if (auto* r = std::get_if<Refreshing>(&inner->state); r && r->previous) {
        inner->state = *r->previous;
      } else {
        inner->state = Empty{};
      }
    });
    inner_->state = Refreshing{shared, std::move(previous)};
    return shared;
  }

  std::shared_ptr<Inner> inner_;
  std::chrono::nanoseconds ttl_;
  std::chrono::nanoseconds refresh_window_;
  runtime::ThreadPool* pool_;
  Clock clock_;
};

}  // namespace torvodb
