#include "torvo/sql/shared_stream.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <utility>

#include "platform/base/caller_code.h"
#include "torvo/sql/query_error.h"

namespace torvo::sql {

std::string ShareCapacity::to_string() const {
  return bound ? fmt::format("Bounded({})", *bound) : std::string("Unbounded");
}

class SharedSplitState {
 public:
  SharedSplitState(SharedSource source, ShareCapacity capacity)
      : source_(std::move(source)), free_slots_(capacity.bound) {}

  std::optional<SharedItem> next(int side) {
    const int other = 1 - side;
    std::unique_lock lock(mu_);
    while (true) {
      if (queued_[side] > 0) {
        SharedItem item = std::move(queue_.front());
        queue_.pop_front();
        --queued_[side];
        if (free_slots_) ++*free_slots_;
        lock.unlock();
        changed_.notify_all();
        return item;
      }
      if (failed_) {
        // The source threw: nothing more comes from it. Each half is told once, then ends.
        if (std::exchange(told_[side], true)) return std::nullopt;
        return SharedItem(std::unexpected(TorvoError::internal(
            "Other half of shared stream panic'd while polling inner stream")));
      }
      if (exhausted_) return std::nullopt;
      const bool needs_slot = free_slots_ && !dropped_[other];
      if ((needs_slot && *free_slots_ == 0) || puller_ == other) {
        changed_.wait(lock);
        continue;
      }
      break;
    }
    const bool holds_slot = free_slots_ && !dropped_[other];
    if (holds_slot) --*free_slots_;
    puller_ = side;
    SharedSource source = std::move(source_);
    lock.unlock();
    // Outside the lock: the other half may take copies. The source is the caller's code: a throw
    // is this half's error, and the source, which may be anywhere in an item, is not put back.
    bool threw = false;
    std::optional<SharedItem> item = base::call_caller(
        [&] { return source(); },
        [&](const std::string& what) {
          threw = true;
          return SharedItem(std::unexpected(TorvoError::internal(
              fmt::format("the shared stream's source threw an exception: {}", what))));
        });
    lock.lock();
    puller_ = -1;
    if (threw) {
      failed_ = true;
      told_[side] = true;
      if (holds_slot) ++*free_slots_;
      lock.unlock();
      changed_.notify_all();
      return item;
    }
    source_ = std::move(source);
    if (!item) {
      exhausted_ = true;
      if (holds_slot) ++*free_slots_;
    } else if (!dropped_[other]) {
      // A batch is shared; an error is copied as a Cloned error naming where the copy was made.
      queue_.push_back(*item ? SharedItem(**item)
                             : SharedItem(std::unexpected(TorvoError::cloned(item->error().to_string()))));
      ++queued_[other];
    } else if (holds_slot) {
      ++*free_slots_;
    }
    lock.unlock();
    changed_.notify_all();
    return item;
  }

  void drop(int side) {
    {
      std::lock_guard lock(mu_);
      dropped_[side] = true;
      // The queue holds copies for one half only: this half's, which nobody will take now and
      // which give their slots back, or the other half's, which it still reads.
      if (queued_[side] > 0) {
        if (free_slots_) *free_slots_ += queued_[side];
        queue_.clear();
        queued_[side] = 0;
      }
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;  // guards every field below
  std::condition_variable changed_;
  SharedSource source_;
  std::deque<SharedItem> queue_;  // copies for one half only at any time
  uint32_t queued_[2] = {0, 0};
  bool dropped_[2] = {false, false};
  bool exhausted_ = false;
  bool failed_ = false;               // the source threw while a half pulled
  bool told_[2] = {false, false};     // the half has had the source's failure
  int puller_ = -1;
  std::optional<uint32_t> free_slots_;
};

StreamHalf::StreamHalf(std::shared_ptr<SharedSplitState> state, int side)
    : state_(std::move(state)), side_(side) {}

StreamHalf::~StreamHalf() {
  if (state_) state_->drop(side_);
}

std::optional<SharedItem> StreamHalf::next() { return state_->next(side_); }

std::pair<StreamHalf, StreamHalf> split_stream_in_two(SharedSource source,
                                                      ShareCapacity capacity) {
  auto state = std::make_shared<SharedSplitState>(std::move(source), capacity);
  return {StreamHalf(state, 0), StreamHalf(state, 1)};
}

namespace {

// A half as a record-batch stream; an error item travels as an external error holding its text.
class HalfStream final : public query::exec::RecordBatchStream {
 public:
  HalfStream(arrow::SchemaRef schema, StreamHalf half)
      : schema_(std::move(schema)), half_(std::move(half)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<query::exec::RecordBatch>> next() override {
    auto item = half_.next();
    if (!item) return std::nullopt;
    if (!*item) {
      std::string text = item->error().to_string();
      return query::fail(query::QueryError::external(box_text(text), text));
    }
    return std::move(**item);
  }

 private:
  arrow::SchemaRef schema_;
  StreamHalf half_;
};

}  // namespace

ReplayExec::ReplayExec(ShareCapacity capacity, query::exec::ExecutionPlanRef input)
    : capacity_(capacity), input_(std::move(input)) {}

std::string ReplayExec::debug_string() const {
  std::lock_guard lock(mu_);
  return fmt::format(
      "ReplayExec {{ capacity: {}, input: {}, inner_state: InnerState {{ cached: {}, "
      "taken: {} }} }}",
      capacity_.to_string(), input_->debug_string(), cached_half_ != nullptr, replayed_);
}

std::string ReplayExec::fmt_as(query::exec::DisplayFormatType format) const {
  if (format == query::exec::DisplayFormatType::kTreeRender) {
    return "Replay\ncapacity=" + capacity_.to_string();
  }
  return "Replay: capacity=" + capacity_.to_string();
}

query::Result<query::exec::ExecutionPlanRef> ReplayExec::with_new_children(
    std::vector<query::exec::ExecutionPlanRef>) const {
  // A rebuilt node would lose the half cached by its first execution.
  return query::fail(query::QueryError::not_implemented("not implemented"));
}

query::Result<query::exec::SendableRecordBatchStream> ReplayExec::execute(
    int partition, const query::exec::TaskContextRef& context) const {
  std::lock_guard lock(mu_);
  if (cached_half_) {
    replayed_ = true;
    return std::move(cached_half_);
  }
  if (replayed_) {
    return query::fail(query::QueryError::execution("ReplayExec can only be executed twice"));
  }
  TRY_ASSIGN(query::exec::SendableRecordBatchStream input, input_->execute(partition, context));
  arrow::SchemaRef schema = input->schema();
  std::shared_ptr<query::exec::RecordBatchStream> shared_input = std::move(input);
  auto [left, right] = split_stream_in_two(
      [shared_input]() -> std::optional<SharedItem> {
        auto item = shared_input->next();
        if (!item) return SharedItem(std::unexpected(from_query_error(item.error())));
        if (!*item) return std::nullopt;
        return SharedItem(std::move(**item));
      },
      capacity_);
  cached_half_ = std::make_unique<HalfStream>(schema, std::move(right));
  return std::make_unique<HalfStream>(schema, std::move(left));
}

}  // namespace torvo::sql
