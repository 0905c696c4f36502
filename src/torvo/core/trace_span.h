// Trace spans: an operation opens a span, records numeric fields in it, and the span is handed to
// the sink installed on the opening thread when it closes. No sink is installed unless a caller
// installs one; a span opened then keeps nothing.
//
//   std::vector<TraceSpanRecord> seen;
//   ScopedTraceSink sink([&](const TraceSpanRecord& r) { seen.push_back(r); });
//   { TraceSpan span("read_thing", TraceLevel::kDebug); span.record("bytes_read", n); }
//   seen[0].field("bytes_read") == n
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvo {

enum class TraceLevel { kTrace, kDebug, kInfo, kWarn, kError };

struct TraceSpanRecord {
  std::string name;
  TraceLevel level = TraceLevel::kDebug;
  // In the order recorded; a field recorded again keeps its latest value.
  std::vector<std::pair<std::string, uint64_t>> fields;

  std::optional<uint64_t> field(std::string_view name) const;
};

using TraceSink = std::function<void(const TraceSpanRecord&)>;

// Installs `sink` on this thread for its lifetime; the sink it replaced is back afterwards.
class ScopedTraceSink {
 public:
  explicit ScopedTraceSink(TraceSink sink);
  ~ScopedTraceSink();
  ScopedTraceSink(const ScopedTraceSink&) = delete;
  ScopedTraceSink& operator=(const ScopedTraceSink&) = delete;

 private:
  TraceSink sink_;
  const TraceSink* previous_;
};

class TraceSpan {
 public:
  TraceSpan(std::string_view name, TraceLevel level);
  // Hands the span to this thread's sink, if one was installed when the span opened and still is.
  ~TraceSpan();
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

  void record(std::string_view field, uint64_t value);

 private:
  bool enabled_;
  TraceSpanRecord record_;
};

}  // namespace torvo
