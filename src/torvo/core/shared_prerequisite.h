// Work that several independent consumers need: it starts at once on a pool, runs exactly
// once, and every waiter gets its value or the text of its failure.
//
//   auto index = SharedPrerequisite<RowIdIndexRef>::spawn([ds] { return ds->row_id_index(); });
//   ... start other work ...
//   TRY(index.wait_ready());           // PrerequisiteFailed with the work's error text
//   TRY_ASSIGN(auto value, index.get());
//
// spawn(work) queues on the CPU pool, spawn(pool, work) on the given one. Copies of a handle
// share one state. The queued task keeps the state alive, so the work runs to its end and stores
// its outcome even when every handle is gone. A waiter that comes before a pool thread has taken
// the work runs it itself, so waiting from a thread of that pool cannot starve it; work the pool
// drops without running fails its waiters.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "platform/runtime/thread_pool.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/error.h"

namespace torvo {

template <class T>
class SharedPrerequisite {
 public:
  // Queues `work` (callable as Result<T>()) on `pool` and returns the handle at once.
  template <class F>
  static SharedPrerequisite spawn(runtime::ThreadPool& pool, F work) {
    auto state = std::make_shared<State>(Work(std::move(work)));
    queue(pool, state);
    return SharedPrerequisite(std::move(state));
  }

  // The same on the CPU pool; without a usable pool the first waiter runs the work.
  template <class F>
  static SharedPrerequisite spawn(F work) {
    auto state = std::make_shared<State>(Work(std::move(work)));
    if (auto pool = cpu_runtime()) queue(**pool, state);
    return SharedPrerequisite(std::move(state));
  }

  // Blocks until the work has finished; its failure comes back as PrerequisiteFailed carrying
  // the failure's text, the same for every waiter.
  Result<void> wait_ready() const {
    state_->run();
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->outcome.index() != 0; });
    if (const auto* text = std::get_if<2>(&state_->outcome)) {
      return fail(TorvoError::prerequisite_failed(*text));
    }
    return {};
  }

  // A copy of the value; only after wait_ready succeeded on a handle of this state. Called
  // before that it is the caller's fault, reported as an Internal error rather than stopping the
  // process: failures here are values, and the engine runs inside its caller's Python process,
  // where a misordered call must cost one failed read, not the session.
  Result<T> get() const {
    std::lock_guard lock(state_->mu);
    if (const auto* value = std::get_if<1>(&state_->outcome)) return *value;
    std::string message = "SharedPrerequisite cached value accessed without call to wait_ready";
    // A failed work's text is appended, so that a caller that skipped wait_ready still learns
    // why no value came.
    if (const auto* text = std::get_if<2>(&state_->outcome)) message += ": " + *text;
    return fail(TorvoError::internal(std::move(message)));
  }

 private:
  using Work = std::move_only_function<Result<T>()>;
  // Pending, ready with the value, or failed with the error's text.
  using Outcome = std::variant<std::monostate, T, std::string>;

  struct State {
    explicit State(Work w) : work(std::move(w)) {}

    std::mutex mu;  // guards every field; never held while the work runs or a waiter sleeps
    std::condition_variable changed;
    Work work;  // empty once claimed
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

    Work claim() {
      std::lock_guard lock(mu);
      Work claimed = std::move(work);
      work = nullptr;
      return claimed;
    }

    // Runs the work unless someone already has; a run that ends by an exception still leaves
    // an outcome, so that no waiter waits for one that cannot come.
    void run() {
      Work claimed = claim();
      if (!claimed) return;
      struct Ended {
        State* state;
        ~Ended() { state->finish(Outcome(std::in_place_index<2>, std::string(kNoResult))); }
      } ended{this};
      Result<T> result = claimed();
      if (result) {
        finish(Outcome(std::in_place_index<1>, std::move(*result)));
      } else {
        finish(Outcome(std::in_place_index<2>, result.error().to_string()));
      }
    }
  };

  static constexpr std::string_view kNoResult = "the task ended without a result";

  // Fails the waiters of work the pool dropped without running it.
  struct Guard {
    explicit Guard(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Guard() {
      if (state->claim()) state->finish(Outcome(std::in_place_index<2>, std::string(kNoResult)));
    }
    std::shared_ptr<State> state;
  };

  static void queue(runtime::ThreadPool& pool, const std::shared_ptr<State>& state) {
    auto guard = std::make_shared<Guard>(state);
    pool.spawn_detached([guard] { guard->state->run(); });
  }

  explicit SharedPrerequisite(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace torvo
