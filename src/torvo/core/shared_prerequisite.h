// Work that several independent consumers need: it starts at once on a pool, runs exactly
// once, and every waiter gets its value or the text of its failure.
//
//   auto index = SharedPrerequisite<RowIdIndexRef>::spawn(pool, [ds] { return ds->row_id_index();
//   });
//   ... start other work ...
//   TRY(index.wait_ready());           // PrerequisiteFailed with the work's error text
//   TRY_ASSIGN(auto value, index.get());
//
// Copies of a handle share one state. The work keeps the state alive, so it runs to its end and
// stores its outcome even when every handle is gone. Waiting blocks the calling thread: a waiter
// must not occupy the only threads of the pool the work was queued on.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "platform/runtime/thread_pool.h"
#include "torvo/core/error.h"

namespace torvo {

template <class T>
class SharedPrerequisite {
 public:
  // Queues `work` (callable as Result<T>()) on `pool` and returns the handle at once.
  template <class F>
  static SharedPrerequisite spawn(runtime::ThreadPool& pool, F work) {
    auto state = std::make_shared<State>();
    // Stores a failure if the task is dropped without running or ends by an exception, so
    // that waiters are never left waiting for an outcome that cannot come.
    auto guard = std::make_shared<Guard>(state);
    pool.spawn_detached([guard, work = std::move(work)]() mutable {
      Result<T> outcome = work();
      if (outcome) {
        guard->state->finish(Outcome(std::in_place_index<1>, std::move(*outcome)));
      } else {
        guard->state->finish(Outcome(std::in_place_index<2>, outcome.error().to_string()));
      }
    });
    return SharedPrerequisite(std::move(state));
  }

  // Blocks until the work has finished; its failure comes back as PrerequisiteFailed carrying
  // the failure's text, the same for every waiter.
  Result<void> wait_ready() const {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->outcome.index() != 0; });
    if (const auto* text = std::get_if<2>(&state_->outcome)) {
      return fail(TorvoError::prerequisite_failed(*text));
    }
    return {};
  }

  // A copy of the value; only after wait_ready succeeded on a handle of this state. Called
  // before that it is the caller's fault, reported as Internal.
  Result<T> get() const {
    std::lock_guard lock(state_->mu);
    if (const auto* value = std::get_if<1>(&state_->outcome)) return *value;
    std::string message = "SharedPrerequisite cached value accessed without call to wait_ready";
    if (const auto* text = std::get_if<2>(&state_->outcome)) message += ": " + *text;
    return fail(TorvoError::internal(std::move(message)));
  }

 private:
  // Pending, ready with the value, or failed with the error's text.
  using Outcome = std::variant<std::monostate, T, std::string>;

  struct State {
    std::mutex mu;  // guards outcome; never held while the work runs or a waiter sleeps
    std::condition_variable changed;
    Outcome outcome;

    // The first outcome stands.
    void finish(Outcome result) {
      {
        std::lock_guard lock(mu);
        if (outcome.index() != 0) return;
        outcome = std::move(result);
      }
      changed.notify_all();
    }
  };

  struct Guard {
    explicit Guard(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Guard() {
      state->finish(
          Outcome(std::in_place_index<2>, std::string("the task ended without a result")));
    }
    std::shared_ptr<State> state;
  };

  explicit SharedPrerequisite(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace torvo
