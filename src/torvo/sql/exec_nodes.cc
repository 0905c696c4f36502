/*
 * Provides a plan leaf that gives away an already opened stream, and a node that re-cuts its
 * child's batches to an exact row count. OneShotExec moves its stream out on the first execute;
 * whether stream_ is still set is its whole state, and its printed forms show it.
 * StrictBatchSizeExec holds only the child and the size: execute opens the child's partition and
 * wraps it in a StrictBatchSizeStream, which keeps rows short of a full batch until more arrive or
 * the input ends.
 */
#include "torvo/sql/exec_nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/arrow/compute/concat.h"

namespace torvo::sql {

using query::QueryError;
using query::exec::DisplayFormatType;
using query::exec::RecordBatch;

// The schema is read before the stream is moved into stream_. Members are initialized in the order
// they are declared, so stream_ has to stay declared after schema_.
OneShotExec::OneShotExec(query::exec::SendableRecordBatchStream stream)
    : schema_(stream->schema()),
      props_(query::exec::EquivalenceProperties(schema_),
             query::exec::Partitioning::round_robin_batch(1),
             query::exec::EmissionType::kIncremental, query::exec::Boundedness::kBounded),
      stream_(std::move(stream)) {}

std::string OneShotExec::fmt_as(DisplayFormatType format) const {
  // execute can empty stream_ on another thread while the plan is being printed.
  std::lock_guard lock(mu_);
  const std::string marker = stream_ ? "" : "EXHAUSTED";
  // Joined by position, not by what is there so far: a field with an empty name keeps its place.
  std::string columns;
  const auto& fields = schema_->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) columns += ",";
    columns += fields[i].name();
  }
  if (format == DisplayFormatType::kTreeRender) {
    return fmt::format("OneShotStream\nexhausted={}\ncolumns=[{}]", marker, columns);
  }
  return fmt::format("OneShotStream: {}columns=[{}]", marker, columns);
}

query::Result<query::exec::ExecutionPlanRef> OneShotExec::with_new_children(
    std::vector<query::exec::ExecutionPlanRef> children) const {
  // An empty list is the node's own children (it has none), so the node is handed back as it
  // is: a plan rewrite that rebuilds every node with its children's new forms passes through it.
  if (!children.empty()) {
    return query::fail(QueryError::internal("OneShotExec does not support children"));
  }
  // shared_from_this needs the node to be owned by a shared_ptr. Sharing the node also keeps the
  // single stream in one place.
  return std::static_pointer_cast<const query::exec::ExecutionPlan>(shared_from_this());
}

std::string OneShotExec::debug_string() const {
  std::lock_guard lock(mu_);
  return fmt::format("OneShotExec {{ exhausted: {}, schema: {} }}", stream_ ? "false" : "true",
                     schema_->to_string());
}

query::Result<query::exec::Statistics> OneShotExec::statistics() const {
  return query::exec::Statistics::new_unknown(*schema_);
}

query::Result<query::exec::SendableRecordBatchStream> OneShotExec::execute(
    int, const query::exec::TaskContextRef&) const {
  std::lock_guard lock(mu_);
  if (!stream_) return query::fail(QueryError::execution("OneShotExec has already been executed"));
  // The move leaves stream_ null, which is what later calls and the printed forms read as
  // exhausted. The lock is held throughout, so of two concurrent calls just one gets the stream.
  return std::move(stream_);
}

namespace {

// Holds back rows until a full batch is there. With a size of 4 and input batches of 3, 3 and 5
// rows, the first two join to 6, giving 4 and keeping 2; those join the 5 to make 7, giving 4 and
// keeping 3, which go out as the last batch.
class StrictBatchSizeStream final : public query::exec::RecordBatchStream {
 public:
  StrictBatchSizeStream(query::exec::SendableRecordBatchStream input, uint64_t batch_size)
      : input_(std::move(input)),
        // A batch counts its rows in 63 bits: a larger size holds every row in one batch, as
        // 2^63 - 1 does.
        batch_size_(static_cast<int64_t>(
            std::clamp<uint64_t>(batch_size, 1, std::numeric_limits<int64_t>::max()))),
        schema_(input_->schema()) {}

  arrow::SchemaRef schema() const override { return schema_; }

  query::Result<std::optional<RecordBatch>> next() override {
    // A large input batch is used up before the input is asked again: 10 rows at a size of 4 go
    // out as 4 and 4, and the 2 left over wait for the next batch.
    if (buffer_ && buffer_->num_rows() >= batch_size_) return take_front();
    while (true) {
      auto item = input_->next();
      if (!item) return query::fail(item.error());  // the buffer stays for later
      if (!*item) {
        std::optional<RecordBatch> rest = std::move(buffer_);
        // A moved-from optional still counts as holding a value, so the reset is what empties the
        // buffer. Without it a later call would take the moved-from batch for waiting rows.
        buffer_.reset();
        if (rest && rest->num_rows() > 0) return rest;
        return std::nullopt;
      }
      RecordBatch current = std::move(**item);
      if (buffer_) {
        auto joined = join(*buffer_, current);
        // Emptied whether or not the join worked: on success `current` holds the rows of both, and
        // after a failure neither batch is passed on.
        buffer_.reset();
        if (!joined) return query::fail(QueryError::external(joined.error(), joined.error().to_string()));
        current = std::move(*joined);
      }
      if (current.num_rows() < batch_size_) {
        // An input batch without rows vanishes here. A kept buffer therefore has at least one row.
        if (current.num_rows() > 0) buffer_ = std::move(current);
        continue;
      }
      buffer_ = std::move(current);
      return take_front();
    }
  }

 private:
  // Needs a buffer of at least batch_size_ rows, which both callers have checked. When nothing is
  // left over the buffer is cleared instead of keeping an empty slice.
  RecordBatch take_front() {
    RecordBatch out = buffer_->slice(0, batch_size_);
    const int64_t rest = buffer_->num_rows() - batch_size_;
    if (rest > 0) {
      buffer_ = buffer_->slice(batch_size_, rest);
    } else {
      buffer_.reset();
    }
    return out;
  }

  arrow::Result<RecordBatch> join(const RecordBatch& a, const RecordBatch& b) const {
    // A child whose batches do not all hold the same columns is refused here, before a column
    // of one is paired with one the other lacks.
    if (a.num_columns() != b.num_columns()) {
      return std::unexpected(arrow::ArrowError::invalid_argument(
          fmt::format("batches of {} and {} columns cannot be joined into one", a.num_columns(),
                      b.num_columns())));
    }
    std::vector<arrow::ArrayRef> columns;
    // Columns are paired by position, and the joined batch takes the schema of the earlier one.
    for (int i = 0; i < a.num_columns(); ++i) {
      const arrow::ArrayRef parts[] = {a.column(i), b.column(i)};
      TRY_ASSIGN(arrow::ArrayRef c, arrow::compute::concat(parts));
      columns.push_back(std::move(c));
    }
    arrow::RecordBatchOptions options;
    options.row_count = a.num_rows() + b.num_rows();  // a batch without columns keeps its count
    return RecordBatch::make(a.schema(), std::move(columns), options);
  }

  query::exec::SendableRecordBatchStream input_;
  int64_t batch_size_;
  arrow::SchemaRef schema_;
  std::optional<RecordBatch> buffer_;  // rows received and not passed on
};

}  // namespace

query::exec::SendableRecordBatchStream strict_batch_size_stream(
    query::exec::SendableRecordBatchStream input, uint64_t batch_size) {
  return std::make_unique<StrictBatchSizeStream>(std::move(input), batch_size);
}

// The lower limit is applied here as well as in the stream, so batch_size() and debug_string
// report 1 for a given 0.
StrictBatchSizeExec::StrictBatchSizeExec(query::exec::ExecutionPlanRef input, uint64_t batch_size)
    : input_(std::move(input)), batch_size_(std::max<uint64_t>(batch_size, 1)) {}

std::string StrictBatchSizeExec::debug_string() const {
  return fmt::format("StrictBatchSizeExec {{ input: {}, batch_size: {} }}", input_->debug_string(),
                     batch_size_);
}

query::Result<query::exec::ExecutionPlanRef> StrictBatchSizeExec::with_new_children(
    std::vector<query::exec::ExecutionPlanRef> children) const {
  TRY(query::exec::check_children(*this, children.size(), 1));
  // The size passed on is already at least 1, so the rebuilt node cuts exactly as this one does.
  return std::make_shared<const StrictBatchSizeExec>(children[0], batch_size_);
}

query::Result<query::exec::SendableRecordBatchStream> StrictBatchSizeExec::execute(
    int partition, const query::exec::TaskContextRef& context) const {
  // Every call wraps its own partition's stream, so rows of different partitions are not joined
  // and each partition may end with a short batch.
  TRY_ASSIGN(auto input, input_->execute(partition, context));
  return strict_batch_size_stream(std::move(input), batch_size_);
}

query::Result<query::exec::Statistics> StrictBatchSizeExec::statistics() const {
  return query::exec::Statistics::new_unknown(*input_->schema());
}

query::Result<query::exec::Statistics> StrictBatchSizeExec::partition_statistics(
    std::optional<int> partition) const {
  // Cutting batches anew neither adds nor drops rows, so the child's answer is passed on as it is.
  return input_->partition_statistics(partition);
}

}  // namespace torvo::sql
