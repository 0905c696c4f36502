// What a table reads: the dataset it holds, an optional pinned version, and when it looks for
// versions other writers committed (never, on every read, or after an interval).
//
//   DatasetConsistencyWrapper w(ds, read_consistency_interval);
//   TRY_ASSIGN(auto current, w.get());      // first step of every table operation
//   w.set_latest(committed);                // after every write
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "torvo/dataset/dataset.h"
#include "torvodb/background_cache.h"
#include "torvodb/error.h"

namespace torvodb {

using DatasetPtr = std::shared_ptr<torvo::Dataset>;

enum class ConsistencyMode : uint8_t { kLazy, kStrong, kEventual };

class DatasetConsistencyWrapper {
 public:
  using Cache = BackgroundCache<DatasetPtr, Error>;

  // No interval: lazy; zero: strong; otherwise eventual, refreshed in the last
  // min(interval / 4, 3 s) of each interval. The pool runs background loads.
  DatasetConsistencyWrapper(DatasetPtr dataset,
                            std::optional<std::chrono::nanoseconds> read_consistency_interval,
                            runtime::ThreadPool* pool = nullptr,
                            Cache::Clock clock = &SteadyClock::now);

  ConsistencyMode mode() const { return mode_; }
  const std::shared_ptr<Cache>& cache() const { return cache_; }
  std::string debug_string() const;

  // The dataset an operation works on: the pinned one, the held one (lazy), the latest
  // (strong), or the cached latest (eventual).
  Result<DatasetPtr> get() const;
  // Loads the latest version; installs it unless pinned or older than the held one. Returns
  // the loaded dataset either way.
  Result<DatasetPtr> reload() const;
  // A write's committed dataset: installed unless pinned or older than the held one.
  void set_latest(DatasetPtr dataset) const;

  std::optional<uint64_t> pinned_version() const;
  // The held dataset and pinned version, read together.
  std::pair<DatasetPtr, std::optional<uint64_t>> snapshot() const;
  // Publishing after a checkout's storage work; a change that landed meanwhile is detected
  // only through these rules. Pins `dataset` at its version, whatever the state became.
  void publish_pin(DatasetPtr dataset) const;
  // Follows the latest version from `dataset`, if some version is still pinned; then empties
  // the background cache.
  void publish_unpin(DatasetPtr dataset) const;
  // Holds `dataset` if the table is still pinned at `version`.
  void publish_if_pinned_at(uint64_t version, DatasetPtr dataset) const;
  // Empties the background cache (eventual mode).
  void invalidate_cache() const;

 private:
  struct State {
    std::mutex mu;       // leaf lock; never held together with the cache's lock nor during a load
    DatasetPtr dataset;  // guarded by mu
    std::optional<uint64_t> pinned;  // guarded by mu
  };

  static Result<DatasetPtr> reload_state(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  ConsistencyMode mode_;
  std::shared_ptr<Cache> cache_;  // eventual mode only
};

}  // namespace torvodb
