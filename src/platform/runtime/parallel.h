#pragma once

// Data-parallel helpers on a pool.
//
//   runtime::parallel_for(pool, ids.size(), [&](size_t begin, size_t end) {
//     for (size_t i = begin; i < end; ++i) out[i] = score(ids[i]);
//   });
//   // One result per chunk of 4096 rows, in chunk order:
//   auto parts = runtime::parallel_map_chunks(pool, rows, 4096, [&](size_t begin, size_t end) {
//     return stats_of(begin, end);
//   });
//
// parallel_for halves [0, n) recursively, handing one half to the pool and working on the other,
// down to `grain` items. A waiting caller runs any half no pool thread has picked up yet, so it
// is safe to call from a thread of the same pool (nested loops do not deadlock). An exception
// from the body is caught; the first one's text is returned as JoinError::panicked() after every
// range has finished.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/runtime/future.h"
#include "platform/runtime/thread_pool.h"

namespace runtime {

// Calls body(begin, end) over disjoint ranges covering [0, n), each at most `grain` long, on the
// pool and the calling thread. grain 0 picks one giving about four ranges per pool thread.
base::Result<void, JoinError> parallel_for(ThreadPool& pool, size_t n,
                                           const std::function<void(size_t, size_t)>& body,
                                           size_t grain = 0);

// fn(begin, end) over consecutive chunks of `chunk` items (the last may be shorter) of [0, n);
// the results in chunk order. REQUIRES: chunk >= 1.
template <class F>
auto parallel_map_chunks(ThreadPool& pool, size_t n, size_t chunk, F&& fn)
    -> base::Result<std::vector<std::invoke_result_t<F&, size_t, size_t>>, JoinError> {
  using R = std::invoke_result_t<F&, size_t, size_t>;
  if (chunk == 0) chunk = 1;
  const size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::optional<R>> slots(chunks);
  TRY(parallel_for(
      pool, chunks,
      [&](size_t begin, size_t end) {
        for (size_t c = begin; c < end; ++c) {
          const size_t first = c * chunk;
          slots[c].emplace(fn(first, std::min(n, first + chunk)));
        }
      },
      1));
  std::vector<R> out;
  out.reserve(chunks);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace runtime
