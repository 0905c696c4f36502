/*
 * Stores, combines and prints the counters, times and timestamps that a plan node's streams
 * update. A builder asks the node's set for a metric, which is placed in shared state under a
 * mutex; later updates go straight to the metric's atomic value without that lock. Readers clone
 * the set into a list of references, then sum, merge, sort or print it. Those references point at
 * the live metrics, so values can still change while a list is being read.
 */
#include "platform/query/exec/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace query::exec {
namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Precision 3 counts significant digits, not decimals: 1'234'567 ns prints as 1.23ms and 1'500 ns
// as 1.5µs.
std::string format_duration(int64_t ns) {
  if (ns >= 1'000'000'000) return fmt::format("{:.3}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{:.3}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{:.3}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

bool is_time(MetricKind k) { return k == MetricKind::kElapsedCompute || k == MetricKind::kTime; }

}  // namespace

std::string Metric::name() const {
  switch (kind_) {
    case MetricKind::kOutputRows:
      return "output_rows";
    case MetricKind::kOutputBatches:
      return "output_batches";
    case MetricKind::kOutputBytes:
      return "output_bytes";
    case MetricKind::kElapsedCompute:
      return "elapsed_compute";
    case MetricKind::kSpillCount:
      return "spill_count";
    case MetricKind::kSpilledBytes:
      return "spilled_bytes";
    case MetricKind::kSpilledRows:
      return "spilled_rows";
    case MetricKind::kStartTimestamp:
      return "start_timestamp";
    case MetricKind::kEndTimestamp:
      return "end_timestamp";
    default:
      return literal_ != nullptr ? std::string(literal_) : name_;
  }
}

// A failed exchange reloads cur, so the loop ends once v is stored or another thread has stored
// something at least as large.
void Metric::set_max(int64_t v) {
  int64_t cur = value_.load(std::memory_order_relaxed);
  while (cur < v && !value_.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void Metric::record_now() { set(now_ns()); }

std::string Metric::value_string() const {
  if (is_time(kind_)) return format_duration(value());
  return fmt::format("{}", value());
}

// Returns nullopt when no metric has the name, which keeps "absent" apart from a sum of 0.
std::optional<int64_t> MetricsSet::sum_by_name(const std::string& name) const {
  std::optional<int64_t> total;
  for (const MetricRef& m : metrics_) {
    if (m->name() != name) continue;
    if (m->kind() == MetricKind::kGauge || m->is_timestamp()) {
      total = std::max(total.value_or(m->value()), m->value());
    } else {
      total = total.value_or(0) + m->value();
    }
  }
  return total;
}

// Merges into newly made metrics that start at 0, so the source metrics stay unchanged. The first
// metric seen under a name sets the kind of the merged entry.
MetricsSet MetricsSet::aggregate_by_name() const {
  MetricsSet out;
  std::map<std::string, MetricRef> by_name;
  for (const MetricRef& m : metrics_) {
    auto [it, fresh] = by_name.try_emplace(m->name());
    if (fresh) {
      it->second = std::make_shared<Metric>(m->kind(), m->name(), std::nullopt);
      out.push(it->second);
    }
    if (m->kind() == MetricKind::kGauge || m->kind() == MetricKind::kEndTimestamp) {
      it->second->set_max(m->value());
    } else if (m->kind() == MetricKind::kStartTimestamp) {
      int64_t cur = it->second->value();
      // Zero means unset, so it must not win as the earliest start: values 0, 50, 30 merge to 30.
      if (cur == 0 || (m->value() != 0 && m->value() < cur)) it->second->set(m->value());
    } else {
      it->second->add(m->value());
    }
  }
  return out;
}

MetricsSet MetricsSet::sorted_for_display() const {
  MetricsSet out = *this;
  std::stable_sort(out.metrics_.begin(), out.metrics_.end(),
                   [](const MetricRef& a, const MetricRef& b) {
                     // Built-in kinds compare by enum value, so the declaration order of
                     // MetricKind is the display order. The sort is stable, which keeps partitions
                     // of one metric in their order.
                     if (a->is_named() != b->is_named()) return !a->is_named();
                     if (!a->is_named()) return a->kind() < b->kind();
                     return a->name() < b->name();
                   });
  return out;
}

MetricsSet MetricsSet::timestamps_removed() const {
  MetricsSet out;
  for (const MetricRef& m : metrics_) {
    if (!m->is_timestamp()) out.push(m);
  }
  return out;
}

std::string MetricsSet::to_string() const {
  std::string out;
  for (const MetricRef& m : metrics_) {
    if (!out.empty()) out += ", ";
    out += m->name() + "=" + m->value_string();
  }
  return out;
}

void ExecutionPlanMetricsSet::register_metric(MetricRef m) const {
  std::lock_guard lock(inner_->mu);
  // A node's partition registers a dozen or so: room for them in one allocation.
  if (inner_->order.empty()) inner_->order.reserve(16);
  // The raw pointer is taken before m is moved; the reference kept in registered keeps it valid.
  inner_->order.push_back(m.get());
  inner_->registered.push_back(std::move(m));
}

MetricRef ExecutionPlanMetricsSet::make_metric(MetricKind kind, MetricName name,
                                               std::optional<int> partition) const {
  State& state = *inner_;
  std::lock_guard lock(state.mu);
  // used_in_last starts at kChunk, so the first call allocates a chunk, and so does the 13th.
  if (state.used_in_last == kChunk) {
    state.chunks.push_back(std::make_unique<Chunk>());
    state.used_in_last = 0;
  }
  auto& slot = (*state.chunks.back())[state.used_in_last++];
  Metric& m = name.literal_ != nullptr
                  ? slot.emplace(kind, Metric::LiteralName{name.literal_}, partition)
                  : slot.emplace(kind, std::move(name.owned_), partition);
  if (state.order.empty()) state.order.reserve(16);
  state.order.push_back(&m);
  // This aliasing reference owns the whole State while pointing at one slot. Chunks sit behind
  // unique_ptr, so the slot's address survives growth of the vector.
  return MetricRef(inner_, &m);
}

MetricsSet ExecutionPlanMetricsSet::clone_inner() const {
  std::lock_guard lock(inner_->mu);
  MetricsSet out;
  out.reserve(inner_->order.size());
  for (Metric* m : inner_->order) out.push(MetricRef(inner_, m));
  return out;
}

MetricRef MetricBuilder::make(MetricKind kind, MetricName name) const {
  return set_.make_metric(kind, std::move(name), partition_);
}

BaselineMetrics::BaselineMetrics(const ExecutionPlanMetricsSet& set, int partition) {
  MetricBuilder b(set, partition);
  // The start is stamped on construction, so build this before the work begins. The set keeps the
  // metric; no member is needed.
  b.start_timestamp()->record_now();
  output_rows_ = b.output_rows();
  output_batches_ = b.output_batches();
  elapsed_compute_ = b.elapsed_compute();
  output_bytes_ = b.output_bytes();
  end_time_ = b.end_timestamp();
}

void BaselineMetrics::done() const {
  // Repeated calls keep the first end time.
  if (end_time_->value() == 0) end_time_->record_now();
}

}  // namespace query::exec
