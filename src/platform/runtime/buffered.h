#pragma once

// Runs jobs from a source on a pool with at most `limit` of them ahead of the consumer.
//
//   using Reads = runtime::Buffered<Bytes>;
//   size_t i = 0;
//   Reads reads(pool, 4, [&]() -> std::optional<Reads::Job> {
//     if (i == ranges.size()) return std::nullopt;
//     return [r = ranges[i++]] { return read(r); };
//   }, runtime::BufferedOrder::kOrdered);
//   while (auto bytes = reads.next()) consume(*bytes);   // JoinResult<Bytes>, in input order
//
//   // or over a vector of inputs:
//   auto files = runtime::buffered_map(pool, 4, std::move(paths), open_file,
//                                      runtime::BufferedOrder::kUnordered);
//
// The source is called only from next(), on the consumer's thread. A job counts against the limit
// from its launch until next() hands out its result. kOrdered yields in source order, kUnordered
// as jobs finish. Dropping the runner early launches nothing more, cancels jobs not yet started
// and waits for the running ones. One thread uses a runner at a time; the pool must outlive it.

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/runtime/task_set.h"
#include "platform/runtime/thread_pool.h"

namespace runtime {

enum class BufferedOrder : uint8_t {
  kOrdered,    // results in the order the source produced the jobs
  kUnordered,  // results as jobs finish
};

template <class T>
class Buffered {
 public:
  using Job = std::move_only_function<T()>;
  using JobSource = std::move_only_function<std::optional<Job>()>;  // nullopt: no more jobs

  // REQUIRES: limit >= 1.
  Buffered(ThreadPool& pool, size_t limit, JobSource source, BufferedOrder order)
      : pool_(&pool),
        limit_(limit < 1 ? 1 : limit),
        source_(std::move(source)),
        order_(order),
        unordered_(pool) {}
  Buffered(Buffered&&) noexcept = default;
  Buffered& operator=(Buffered&&) = delete;
  ~Buffered() { stop(); }

  // The next result, or nullopt once the source is exhausted and every result was handed out.
  std::optional<JoinResult<T>> next() {
    top_up();
    if (order_ == BufferedOrder::kOrdered) {
      if (ordered_.empty()) return std::nullopt;
      JoinHandle<T> front = std::move(ordered_.front());
      ordered_.pop_front();
      return front.join();
    }
    return unordered_.join_next();
  }

  // Jobs launched whose results have not been handed out.
  size_t in_flight() const {
    return order_ == BufferedOrder::kOrdered ? ordered_.size() : unordered_.size();
  }

  // Launches nothing more, cancels jobs not yet started, waits for running ones.
  void stop() {
    exhausted_ = true;
    for (auto& handle : ordered_) handle.abort();
    for (auto& handle : ordered_) (void)handle.join();
    ordered_.clear();
    unordered_.shutdown();
  }

 private:
  void top_up() {
    while (!exhausted_ && in_flight() < limit_) {
      std::optional<Job> job = source_();
      if (!job) {
        exhausted_ = true;
        source_ = nullptr;  // release what the source captured
        break;
      }
      if (order_ == BufferedOrder::kOrdered) {
        ordered_.push_back(pool_->spawn(std::move(*job)));
      } else {
        unordered_.spawn(std::move(*job));
      }
    }
  }

  ThreadPool* pool_;
  size_t limit_;
  JobSource source_;
  BufferedOrder order_;
  bool exhausted_ = false;
  std::deque<JoinHandle<T>> ordered_;  // kOrdered: launched jobs in source order
  TaskSet<T> unordered_;               // kUnordered
};

// Buffered over a vector of inputs: job i computes fn(std::move(inputs[i])).
template <class In, class F>
auto buffered_map(ThreadPool& pool, size_t limit, std::vector<In> inputs, F fn, BufferedOrder order)
    -> Buffered<std::invoke_result_t<F&, In&&>> {
  using R = std::invoke_result_t<F&, In&&>;
  using Job = typename Buffered<R>::Job;
  auto shared_fn = std::make_shared<F>(std::move(fn));
  return Buffered<R>(
      pool, limit,
      [inputs = std::move(inputs), shared_fn, i = size_t{0}]() mutable -> std::optional<Job> {
        if (i == inputs.size()) return std::nullopt;
        return Job([input = std::move(inputs[i++]), shared_fn]() mutable {
          return (*shared_fn)(std::move(input));
        });
      },
      order);
}

}  // namespace runtime
