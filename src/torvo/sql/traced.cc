/*
 * Wraps a plan node so that trace callbacks run around its execution, and renders an executed plan
 * as indented text with timings and metrics. The wrapper calls the callbacks around its input's
 * `execute` and again around every pull from the returned stream, passing batches through
 * unchanged. The rendering walks the tree twice: the first walk computes elapsed times from the
 * bottom up, the second prints from the top down. The walks share only a map keyed by visit
 * number, so both must visit nodes in the same order.
 */
#include "torvo/sql/traced.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "torvo/core/utf8.h"

namespace torvo::sql {
namespace {

using query::exec::MetricKind;

class TracedStream final : public query::exec::RecordBatchStream {
 public:
  // The schema is read through `inner_`, since the parameter has already been moved from; this
  // relies on `inner_` being declared before `schema_`.
  TracedStream(TraceSpan span, query::exec::SendableRecordBatchStream inner)
      : span_(std::move(span)), inner_(std::move(inner)), schema_(inner_->schema()) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<query::exec::RecordBatch>> next() override {
    // The span covers one pull at a time, so the time a consumer spends between batches stays
    // outside it.
    if (span_.enter) span_.enter();
    auto item = inner_->next();
    if (span_.leave) span_.leave();
    return item;
  }

 private:
  TraceSpan span_;
  query::exec::SendableRecordBatchStream inner_;
  arrow::SchemaRef schema_;
};

struct Interval {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
};

// Returns the interval covering the whole subtree: a node recorded from 5 to 9 with a child from 2
// to 7 yields 2 to 9. A node without timestamps of its own, such as `TracedExec`, thus takes its
// children's.
Interval timing_pass(const query::exec::ExecutionPlan& plan, int& counter,
                     std::map<int, int64_t>& elapsed) {
  // Taken before the recursion, which advances the shared counter.
  const int number = ++counter;
  Interval own;
  if (auto metrics = plan.metrics()) {
    for (const auto& m : metrics->iter()) {
      if (m->value() == 0) continue;  // a timestamp never recorded
      if (m->kind() == MetricKind::kStartTimestamp && (!own.start || m->value() < *own.start)) {
        own.start = m->value();
      }
      if (m->kind() == MetricKind::kEndTimestamp && (!own.end || m->value() > *own.end)) {
        own.end = m->value();
      }
    }
  }
  for (const auto& child : plan.children()) {
    const Interval c = timing_pass(*child, counter, elapsed);
    if (c.start && (!own.start || *c.start < *own.start)) own.start = c.start;
    if (c.end && (!own.end || *c.end > *own.end)) own.end = c.end;
  }
  // With either end missing no entry is made, and the node is printed without an elapsed time. An
  // end before the start counts as zero.
  if (own.start && own.end) elapsed[number] = std::max<int64_t>(0, *own.end - *own.start);
  return own;
}


void text_pass(const query::exec::ExecutionPlan& plan, int& counter, int depth,
               const std::map<int, int64_t>& elapsed, std::string& out) {
  const int number = ++counter;
  out.append(static_cast<size_t>(depth) * 2, ' ');
  // Trimmed of Unicode white space (no-break and ideographic spaces, vertical tabs included).
  const std::string line(
      trim_unicode_white_space(plan.fmt_as(query::exec::DisplayFormatType::kDefault)));
  if (auto it = elapsed.find(number); it != elapsed.end()) {
    const std::string took = format_elapsed(it->second);
    // The time goes right after the node's name: "FilterExec: a > 1" at 2 ms becomes "FilterExec:
    // elapsed=2ms, a > 1". Only the first ": " splits, so later ones stay in the details.
    if (const size_t colon = line.find(": "); colon != std::string::npos) {
      out += line.substr(0, colon) + ": elapsed=" + took + ", " + line.substr(colon + 2);
    } else {
      out += line + ", elapsed=" + took;
    }
  } else {
    out += line;
  }
  if (auto metrics = plan.metrics()) {
    out += ", metrics=[" +
           metrics->aggregate_by_name().sorted_for_display().timestamps_removed().to_string() + "]";
  } else {
    out += ", metrics=[]";
  }
  out += "\n";
  for (const auto& child : plan.children()) text_pass(*child, counter, depth + 1, elapsed, out);
}

}  // namespace

// `props_` is likewise read from the member, after `input` has been moved into it.
TracedExec::TracedExec(query::exec::ExecutionPlanRef input, TraceSpan span)
    : input_(std::move(input)), span_(std::move(span)), props_(input_->properties()) {}

query::Result<query::exec::ExecutionPlanRef> TracedExec::with_new_children(
    std::vector<query::exec::ExecutionPlanRef> children) const {
  // One input, as at construction: extra inputs are refused rather than dropped, which would
  // lose their rows from the plan without a word.
  TRY(query::exec::check_children(*this, children.size(), 1));
  // The properties come from the new input: a rewritten input may partition or order its
  // rows differently, and this node passes them on unchanged.
  return std::make_shared<const TracedExec>(children[0], span_);
}

query::Result<query::exec::SendableRecordBatchStream> TracedExec::execute(
    int partition, const query::exec::TaskContextRef& context) const {
  if (span_.enter) span_.enter();
  auto stream = input_->execute(partition, context);
  if (span_.leave) span_.leave();
  if (!stream) return stream;
  // Each stream gets its own copy of the span, as `execute` may be called once per partition.
  return query::exec::SendableRecordBatchStream(
      std::make_unique<TracedStream>(span_, std::move(*stream)));
}

query::Result<query::exec::Statistics> TracedExec::statistics() const {
  return query::exec::Statistics::new_unknown(*props_.equivalence_properties().schema());
}

query::exec::MetricRef new_count_metric(const query::exec::ExecutionPlanMetricsSet& set,
                                        std::string name, int partition) {
  return query::exec::MetricBuilder(set, partition).counter(std::move(name));
}

query::exec::MetricRef new_gauge_metric(const query::exec::ExecutionPlanMetricsSet& set,
                                        std::string name, int partition) {
  return query::exec::MetricBuilder(set, partition).gauge(std::move(name));
}

query::exec::MetricRef new_time_metric(const query::exec::ExecutionPlanMetricsSet& set,
                                       std::string name, int partition) {
  return query::exec::MetricBuilder(set, partition).subset_time(std::move(name));
}

std::string format_elapsed(int64_t ns) {
  struct Unit {
    int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& u : kUnits) {
    // The last unit takes whatever is left, zero included, which gives "0ns".
    if (ns < u.size && u.size != 1) continue;
    const int64_t whole = ns / u.size;
    int64_t frac = ns % u.size;
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // Zero padding keeps the place value: 1,050,000 ns leaves a remainder of 50,000, padded to
      // "050000" and trimmed to "05", hence "1.05ms" and not "1.5ms".
      std::string digits = fmt::format("{:0{}}", frac, u.size == 1'000'000'000 ? 9 : u.size == 1'000'000 ? 6 : 3);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + u.name;
  }
  return "0ns";
}

std::string plan_metrics_display(const query::exec::ExecutionPlan& plan) {
  std::map<int, int64_t> elapsed;
  int counter = 0;
  timing_pass(plan, counter, elapsed);
  // Numbering restarts so that the second walk finds the first one's entries.
  counter = 0;
  std::string out;
  text_pass(plan, counter, 0, elapsed, out);
  return out;
}

}  // namespace torvo::sql
