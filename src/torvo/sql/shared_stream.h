// One record-batch stream read by two consumers while the source is read only once.
//
//   auto [left, right] = split_stream_in_two(std::move(source), ShareCapacity::unbounded());
//   // each half yields every item of the source in order; errors are items too
//   ReplayExec node(ShareCapacity::unbounded(), input);
//   node.execute(0, ctx)   runs the input, returns one half
//   node.execute(0, ctx)   returns the other half, replaying the same run from its start
// Whichever half asks first pulls from the source and queues a copy for the other: a batch is
// shared, an error is copied as a Cloned error carrying its text. With Bounded(n) at most n copies
// wait; the leading half then waits for the other. A dropped half no longer receives copies, so
// the remaining half never waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/query/exec/plan.h"
#include "torvo/core/error.h"

namespace torvo::sql {

struct ShareCapacity {
  std::optional<uint32_t> bound;  // nullopt: unbounded
  static ShareCapacity unbounded() { return {}; }
  static ShareCapacity bounded(uint32_t n) { return {n}; }
  // "Bounded(4)" or "Unbounded".
  std::string to_string() const;
};

using SharedItem = Result<query::exec::RecordBatch>;

class SharedSplitState;

class StreamHalf {
 public:
  StreamHalf(std::shared_ptr<SharedSplitState> state, int side);
  StreamHalf(StreamHalf&&) noexcept = default;
  StreamHalf& operator=(StreamHalf&&) noexcept = default;
  ~StreamHalf();
  // The next item, or nullopt at the end. Blocks while the other half is pulling, or while the
  // bound is reached and the other half still has to take its copies.
  // Blocking is this library's form of a pending answer (streams are pulled by blocking calls,
  // each half by its own consumer thread), so a half waits where it would be told "pending";
  // one thread that pulls a single half past the bound therefore waits for the other half.
  std::optional<SharedItem> next();

 private:
  std::shared_ptr<SharedSplitState> state_;
  int side_;
};

// `source` yields items until nullopt.
using SharedSource = std::function<std::optional<SharedItem>()>;
std::pair<StreamHalf, StreamHalf> split_stream_in_two(SharedSource source, ShareCapacity capacity);

// Runs its input once for two executions: the first gets one half of the shared stream, the
// second the other. A third execution is refused.
class ReplayExec final : public query::exec::ExecutionPlan {
 public:
  ReplayExec(ShareCapacity capacity, query::exec::ExecutionPlanRef input);
  std::string debug_string() const override;
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "ReplayExec"; }
  const query::exec::PlanProperties& properties() const override { return input_->properties(); }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;

 private:
  ShareCapacity capacity_;
  query::exec::ExecutionPlanRef input_;
  mutable std::mutex mu_;  // guards the two fields below
  mutable query::exec::SendableRecordBatchStream cached_half_;
  mutable bool replayed_ = false;
};

}  // namespace torvo::sql
