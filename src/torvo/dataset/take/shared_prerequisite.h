// A value loaded once, in the background, for any number of consumers: those that ask before it
// is there wait, later ones get it at once, and a failed load fails every consumer with the same
// text.
//
//   auto index = SharedPrerequisite<IndexRef>::spawn([ds] { return load_row_id_index(*ds); });
//   TRY(index->wait_ready());          // PrerequisiteFailed carrying the load's error text
//   IndexRef value = TRY(index->get_ready());
//
// The load starts on the CPU pool at once. A consumer that waits before a pool thread has taken
// it runs it itself, so waiting from a pool thread cannot starve the pool.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "torvo/core/cpu_pool.h"
#include "torvo/core/error.h"

namespace torvo::take {

template <class T>
class SharedPrerequisite : public std::enable_shared_from_this<SharedPrerequisite<T>> {
 public:
  using Load = std::function<Result<T>()>;

  static std::shared_ptr<SharedPrerequisite> spawn(Load load) {
    auto self = std::shared_ptr<SharedPrerequisite>(new SharedPrerequisite(std::move(load)));
    // The task holds the state; nobody waits for the task itself.
    auto pool = cpu_runtime();
    if (pool) (*pool)->submit([self] { self->run(); });
    return self;
  }

  // Blocks until the load has finished; its failure comes back as PrerequisiteFailed.
  Result<void> wait_ready() {
    run();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return value_ || failure_; });
    if (failure_) return fail(TorvoError::prerequisite_failed(*failure_));
    return {};
  }

  // Only after wait_ready() succeeded.
  Result<T> get_ready() const {
    std::lock_guard lock(mu_);
    if (!value_) {
      return fail(TorvoError::internal(
          "SharedPrerequisite cached value accessed without call to wait_ready"));
    }
    return *value_;
  }

 private:
  explicit SharedPrerequisite(Load load) : load_(std::move(load)) {}

  // Runs the load unless someone already has.
  void run() {
    Load load;
    {
      std::lock_guard lock(mu_);
      if (!load_) return;
      load = std::move(load_);
      load_ = nullptr;
    }
    Result<T> result = load();
    {
      std::lock_guard lock(mu_);
      if (result) {
        value_.emplace(std::move(*result));
      } else {
        failure_ = result.error().to_string();
      }
    }
    done_.notify_all();
  }

  mutable std::mutex mu_;  // guards every field below; never held while loading
  std::condition_variable done_;
  Load load_;  // empty once claimed
  std::optional<T> value_;
  std::optional<std::string> failure_;
};

}  // namespace torvo::take
