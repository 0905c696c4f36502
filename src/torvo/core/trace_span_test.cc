#include "torvo/core/trace_span.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace torvo {
namespace {

// A span goes to the sink in force when it opened, the replaced sink is back once the inner one
// ends, a span opened with no sink installed reaches no one, and a field recorded twice keeps its
// latest value.
TEST(TraceSpanTest, SpansReachTheSinkInstalledOnTheirThread) {
  std::vector<std::string> outer_seen, inner_seen;
  auto collect = [](std::vector<std::string>* to) {
    return [to](const TraceSpanRecord& r) {
      to->push_back(r.name + "=" + std::to_string(r.field("n").value_or(0)));
    };
  };
  std::optional<TraceSpan> unseen;
  unseen.emplace("before", TraceLevel::kDebug);
  {
    ScopedTraceSink outer(collect(&outer_seen));
    unseen.reset();
    {
      ScopedTraceSink inner(collect(&inner_seen));
      TraceSpan span("inner", TraceLevel::kDebug);
      span.record("n", 1);
      span.record("n", 2);
    }
    TraceSpan span("outer", TraceLevel::kInfo);
    span.record("n", 3);
  }
  { TraceSpan after("after", TraceLevel::kDebug); }
  EXPECT_EQ(inner_seen, std::vector<std::string>{"inner=2"});
  EXPECT_EQ(outer_seen, std::vector<std::string>{"outer=3"});
}

}  // namespace
}  // namespace torvo
