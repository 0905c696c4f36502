/*
 * Keeps the dataset a table reads from and decides on a read whether to hand out the held one,
 * load the latest or go through a timed cache. The dataset and an optional pinned version live in
 * a shared State under one mutex, and a pin overrides the mode. Loading runs outside that lock, so
 * a finished load checks whether the state has moved on before it publishes.
 */
#include "torvodb/consistency.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "torvo/io/io_runtime.h"

namespace torvodb {

DatasetConsistencyWrapper::DatasetConsistencyWrapper(
    DatasetPtr dataset, std::optional<std::chrono::nanoseconds> interval, runtime::ThreadPool* pool,
    Cache::Clock clock)
    : state_(std::make_shared<State>()), mode_(ConsistencyMode::kLazy) {
  state_->dataset = std::move(dataset);
  if (!interval) return;
  if (interval->count() == 0) {
    mode_ = ConsistencyMode::kStrong;
    return;
  }
  mode_ = ConsistencyMode::kEventual;
  // A quarter of the interval, at most 3 seconds: 8 s gives 2 s, while 60 s would give 15 s and is
  // cut to 3 s.
  auto window = std::min<std::chrono::nanoseconds>(*interval / 4, std::chrono::seconds(3));
  cache_ = std::make_shared<Cache>(*interval, window, pool ? pool : &torvo::io::io_pool(),
                                   std::move(clock));
  cache_->seed(state_->dataset);
}

std::string DatasetConsistencyWrapper::debug_string() const {
  std::string mode = mode_ == ConsistencyMode::kLazy ? "Lazy"
                     : mode_ == ConsistencyMode::kStrong
                         ? "Strong"
                         : "Eventual(" + cache_->debug_string() + ")";
  std::lock_guard lock(state_->mu);
  return fmt::format(
      "DatasetConsistencyWrapper {{ state: DatasetState {{ dataset: {}, pinned_version: {} }}, "
      "consistency: {} }}",
      state_->dataset ? state_->dataset->uri() + "@" + std::to_string(state_->dataset->version())
                      : std::string("None"),
      state_->pinned ? fmt::format("Some({})", *state_->pinned) : std::string("None"), mode);
}

Result<DatasetPtr> DatasetConsistencyWrapper::reload_state(const std::shared_ptr<State>& state) {
  DatasetPtr held;
  {
    std::lock_guard lock(state->mu);
    held = state->dataset;
  }
  auto latest = held->checkout_latest();
  if (!latest) return fail(from_torvo(latest.error()));
  DatasetPtr loaded = std::move(*latest);
  std::lock_guard lock(state->mu);
  // The state may have changed during the load. With 5 held, 6 loaded and 7 stored meanwhile by
  // set_latest, 7 stays, though this caller still receives 6. A pin set meanwhile is kept too.
  if (!state->pinned && loaded->version() >= state->dataset->version()) state->dataset = loaded;
  return loaded;
}

Result<DatasetPtr> DatasetConsistencyWrapper::reload() const { return reload_state(state_); }

Result<DatasetPtr> DatasetConsistencyWrapper::get() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->pinned || mode_ == ConsistencyMode::kLazy) return state_->dataset;
  }
  if (mode_ == ConsistencyMode::kStrong) return reload();
  if (auto fresh = cache_->try_get()) return std::move(*fresh);
  // The background fetch holds the state weakly: a load still running when the wrapper is
  // dropped must not keep the table open. Every caller waiting here holds the state itself, so
  // only a load no one waits for any more finds it gone.
  std::weak_ptr<State> weak = state_;
  auto outcome = cache_->get([weak]() -> Result<DatasetPtr> {
    auto state = weak.lock();
    if (!state) return fail(Error::runtime("the table was closed during a load"));
    return reload_state(state);
  });
  if (outcome) return std::move(*outcome);
  const auto& shared = outcome.error();
  // The caller whose claim succeeds gets the original error with its kind; others that shared the
  // load get a runtime error carrying its text.
  if (shared->claim()) return fail(shared->error);
  return fail(Error::runtime(shared->error.to_string()));
}

void DatasetConsistencyWrapper::set_latest(DatasetPtr dataset) const {
  {
    std::lock_guard lock(state_->mu);
    // A pinned table keeps its dataset; the background cache is emptied all the same, since a
    // version the cache held before this write is no longer the latest.
    if (!state_->pinned && dataset->version() >= state_->dataset->version()) {
      state_->dataset = std::move(dataset);
    }
  }
  if (cache_) cache_->invalidate();
}

std::optional<uint64_t> DatasetConsistencyWrapper::pinned_version() const {
  std::lock_guard lock(state_->mu);
  return state_->pinned;
}

std::pair<DatasetPtr, std::optional<uint64_t>> DatasetConsistencyWrapper::snapshot() const {
  std::lock_guard lock(state_->mu);
  return {state_->dataset, state_->pinned};
}

// The cache can stay as it is, because get returns a pinned dataset before looking there;
// publish_unpin empties it.
void DatasetConsistencyWrapper::publish_pin(DatasetPtr dataset) const {
  std::lock_guard lock(state_->mu);
  state_->pinned = dataset->version();
  state_->dataset = std::move(dataset);
}

void DatasetConsistencyWrapper::publish_unpin(DatasetPtr dataset) const {
  {
    std::lock_guard lock(state_->mu);
    // With no pin left the state may already hold a newer dataset, so the given one is dropped.
    if (state_->pinned) {
      state_->pinned.reset();
      state_->dataset = std::move(dataset);
    }
  }
  invalidate_cache();
}

void DatasetConsistencyWrapper::publish_if_pinned_at(uint64_t version, DatasetPtr dataset) const {
  std::lock_guard lock(state_->mu);
  // An empty optional equals no version, so a dataset meant for a pin at 3 is dropped if the table
  // was since unpinned or pinned at 5.
  if (state_->pinned == version) state_->dataset = std::move(dataset);
}

void DatasetConsistencyWrapper::invalidate_cache() const {
  // Null in the lazy and strong modes, which have no cache.
  if (cache_) cache_->invalidate();
}

}  // namespace torvodb
