// Per-node execution metrics.
//
//   ExecutionPlanMetricsSet metrics;                      // owned by a node
//   auto rows = MetricBuilder(metrics, partition).counter("rows_scanned");
//   rows->add(n);
//   BaselineMetrics baseline(metrics, partition);        // output rows, elapsed compute, times
//   metrics.clone_inner().aggregate_by_name().sorted_for_display().to_string()
// Values are atomics: a partition's stream updates them while another thread reads the set.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace query::exec {

enum class MetricKind {
  // Built-in, unnamed metrics.
  kOutputRows,
  kOutputBatches,
  kOutputBytes,
  kElapsedCompute,
  kSpillCount,
  kSpilledBytes,
  kSpilledRows,
  kStartTimestamp,
  kEndTimestamp,
  // Named metrics.
  kCount,
  kGauge,
  kTime,
};

// A metric's name as a node gives it: a string literal, kept by its address, or a name made at
// run time, kept as a string of its own. Most names are literals, so making a metric seldom
// copies or allocates its name.
class MetricName {
 public:
  MetricName() = default;  // the built-in metrics, named by their kind
  // A string literal, which lives as long as the program. (No constructor takes a plain
  // `const char*`, whose text may not.)
  template <size_t N>
  // NOLINTNEXTLINE(google-explicit-constructor): names are mostly written as literals
  MetricName(const char (&literal)[N]) : literal_(literal) {}
  // A writable array is a buffer, not a literal: it must be passed as a string.
  template <size_t N>
  MetricName(char (&buffer)[N]) = delete;
  // NOLINTNEXTLINE(google-explicit-constructor)
  MetricName(std::string name) : literal_(nullptr), owned_(std::move(name)) {}

 private:
  friend class ExecutionPlanMetricsSet;
  const char* literal_ = "";  // null when the name is owned_
  std::string owned_;
};

class Metric {
 public:
  Metric(MetricKind kind, std::string name, std::optional<int> partition)
      : kind_(kind), name_(std::move(name)), partition_(partition) {}
  // A name of static storage, kept by its address.
  struct LiteralName {
    const char* text;
  };
  Metric(MetricKind kind, LiteralName name, std::optional<int> partition)
      : kind_(kind), literal_(name.text), partition_(partition) {}

  MetricKind kind() const { return kind_; }
  // Built-in metrics have a fixed display name; named ones carry their own.
  std::string name() const;
  bool is_named() const {
    return kind_ == MetricKind::kCount || kind_ == MetricKind::kGauge || kind_ == MetricKind::kTime;
  }
  bool is_timestamp() const {
    return kind_ == MetricKind::kStartTimestamp || kind_ == MetricKind::kEndTimestamp;
  }
  std::optional<int> partition() const { return partition_; }

  void add(int64_t v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void set_max(int64_t v);
  // Timestamps: nanoseconds since the Unix epoch, 0 while unset.
  void record_now();
  int64_t value() const { return value_.load(std::memory_order_relaxed); }
  std::string value_string() const;

 private:
  MetricKind kind_;
  const char* literal_ = nullptr;  // the name when it is a literal
  std::string name_;               // the name otherwise
  std::optional<int> partition_;
  std::atomic<int64_t> value_{0};
};
using MetricRef = std::shared_ptr<Metric>;

class MetricsSet {
 public:
  MetricsSet() = default;
  void push(MetricRef m) { metrics_.push_back(std::move(m)); }
  void reserve(size_t n) { metrics_.reserve(n); }
  const std::vector<MetricRef>& iter() const { return metrics_; }

  // Sum of the metric with this name across partitions (max for gauges).
  std::optional<int64_t> sum_by_name(const std::string& name) const;
  std::optional<int64_t> output_rows() const { return sum_by_name("output_rows"); }
  std::optional<int64_t> elapsed_compute() const { return sum_by_name("elapsed_compute"); }
  // One entry per name (partition dropped), in first-seen order.
  MetricsSet aggregate_by_name() const;
  // Built-in metrics first in a fixed order, then named ones by name.
  MetricsSet sorted_for_display() const;
  MetricsSet timestamps_removed() const;
  // "output_rows=10, elapsed_compute=1.2ms, ..."
  std::string to_string() const;

 private:
  std::vector<MetricRef> metrics_;
};

// The set a node owns; shared with every stream it creates.
class ExecutionPlanMetricsSet {
 public:
  ExecutionPlanMetricsSet() : inner_(std::make_shared<State>()) {}
  void register_metric(MetricRef m) const;
  // A new metric held by the set itself, a dozen to an allocation: the reference shares the
  // set's own count, so the metric lives as long as the set or any reference to it.
  MetricRef make_metric(MetricKind kind, MetricName name, std::optional<int> partition) const;
  MetricsSet clone_inner() const;

 private:
  static constexpr size_t kChunk = 12;
  using Chunk = std::array<std::optional<Metric>, kChunk>;
  struct State {
    std::mutex mu;                               // guards all below
    std::vector<std::unique_ptr<Chunk>> chunks;  // the metrics made here; never moved
    size_t used_in_last = kChunk;
    std::vector<MetricRef> registered;  // those registered from outside
    std::vector<Metric*> order;         // every metric, in the order it came
  };
  std::shared_ptr<State> inner_;
};

class MetricBuilder {
 public:
  MetricBuilder(const ExecutionPlanMetricsSet& set, int partition)
      : set_(set), partition_(partition) {}
  MetricRef counter(MetricName name) const { return make(MetricKind::kCount, std::move(name)); }
  MetricRef gauge(MetricName name) const { return make(MetricKind::kGauge, std::move(name)); }
  MetricRef subset_time(MetricName name) const { return make(MetricKind::kTime, std::move(name)); }
  MetricRef output_rows() const { return make(MetricKind::kOutputRows, {}); }
  MetricRef output_batches() const { return make(MetricKind::kOutputBatches, {}); }
  MetricRef output_bytes() const { return make(MetricKind::kOutputBytes, {}); }
  MetricRef elapsed_compute() const { return make(MetricKind::kElapsedCompute, {}); }
  MetricRef spill_count() const { return make(MetricKind::kSpillCount, {}); }
  MetricRef start_timestamp() const { return make(MetricKind::kStartTimestamp, {}); }
  MetricRef end_timestamp() const { return make(MetricKind::kEndTimestamp, {}); }

 private:
  MetricRef make(MetricKind kind, MetricName name) const;
  const ExecutionPlanMetricsSet& set_;
  int partition_;
};

// Output rows / batches, compute time and start and end times of one partition of a node.
class BaselineMetrics {
 public:
  BaselineMetrics(const ExecutionPlanMetricsSet& set, int partition);

  // Times the scope of the returned guard into elapsed compute.
  class Timer {
   public:
    explicit Timer(Metric* m) : m_(m), start_(std::chrono::steady_clock::now()) {}
    ~Timer() {
      m_->add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count());
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

   private:
    Metric* m_;
    std::chrono::steady_clock::time_point start_;
  };
  Timer timer() const { return Timer(elapsed_compute_.get()); }

  // A batch of `rows` rows whose arrays take `bytes` bytes of memory.
  void record_output(int64_t rows, int64_t bytes) const {
    output_rows_->add(rows);
    output_bytes_->add(bytes);
    output_batches_->add(1);
  }
  void done() const;
  // Records a stream item as it passes: batches count as output, the end marks done.
  template <class R>
  R record_poll(R item) const {
    if (item && *item) record_output((*item)->num_rows(), (*item)->memory_size());
    if (item && !*item) done();
    return item;
  }
  const MetricRef& output_rows() const { return output_rows_; }
  const MetricRef& output_batches() const { return output_batches_; }
  const MetricRef& output_bytes() const { return output_bytes_; }
  const MetricRef& elapsed_compute() const { return elapsed_compute_; }

 private:
  MetricRef output_rows_;
  MetricRef output_batches_;
  MetricRef output_bytes_;
  MetricRef elapsed_compute_;
  MetricRef end_time_;
};

}  // namespace query::exec
