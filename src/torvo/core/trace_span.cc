/*
 * Keeps one current sink per thread; spans collect fields and pass their record to it on
 * destruction. Scoped sinks form a stack through their saved predecessors, so they must end in
 * reverse order on the thread that made them.
 */
#include "torvo/core/trace_span.h"

namespace torvo {

namespace {
thread_local const TraceSink* current_sink = nullptr;
}  // namespace

std::optional<uint64_t> TraceSpanRecord::field(std::string_view wanted) const {
  for (const auto& [key, value] : fields) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

ScopedTraceSink::ScopedTraceSink(TraceSink sink) : sink_(std::move(sink)), previous_(current_sink) {
  current_sink = &sink_;
}

ScopedTraceSink::~ScopedTraceSink() { current_sink = previous_; }

TraceSpan::TraceSpan(std::string_view name, TraceLevel level) : enabled_(current_sink != nullptr) {
  if (!enabled_) return;
  record_.name = std::string(name);
  record_.level = level;
}

TraceSpan::~TraceSpan() {
  // The sink is looked up again here, and an empty function is skipped because calling it would
  // throw.
  if (enabled_ && current_sink != nullptr && *current_sink) (*current_sink)(record_);
}

void TraceSpan::record(std::string_view field, uint64_t value) {
  if (!enabled_) return;
  for (auto& [key, old] : record_.fields) {
    if (key == field) {
      old = value;
      return;
    }
  }
  record_.fields.emplace_back(std::string(field), value);
}

}  // namespace torvo
