/*
 * Wraps an opened stream as a table that can run once, and splits a frame's output into groups of
 * consecutive rows with equal values in one column. The table has a single partition whose execute
 * gives the stream away. For grouping, the request is checked, the frame is run, and next() cuts
 * the batches into runs and collects them until the value changes. The unfinished group and the
 * runs not yet taken stay in members between calls, without a lock.
 */
#include "torvo/sql/one_shot_frame.h"

#include <fmt/format.h>

#include "platform/arrow/compute/sort.h"
#include "platform/query/frame/table_provider.h"

namespace torvo::sql {

using query::QueryError;
using query::exec::RecordBatch;

// The schema is read before the stream is moved away; this relies on schema_ being declared ahead
// of stream_.
OneShotPartitionStream::OneShotPartitionStream(query::exec::SendableRecordBatchStream stream)
    : schema_(stream->schema()), stream_(std::move(stream)) {}

query::Result<query::exec::SendableRecordBatchStream> OneShotPartitionStream::execute(
    const query::exec::TaskContextRef&) const {
  // Held over both the check and the move, so of two concurrent executions one gets the stream and
  // the other the error.
  std::lock_guard lock(mu_);
  // A second execution is the caller's mistake; it fails the query rather than the process.
  if (!stream_) {
    return query::fail(
        QueryError::execution("Attempt to consume a one shot dataframe multiple times"));
  }
  return std::move(stream_);
}

query::Result<query::frame::DataFrame> stream_as_table(const query::exec::SessionContext& ctx,
                                                       query::exec::SendableRecordBatchStream stream) {
  arrow::SchemaRef schema = stream->schema();
  auto partition = std::make_shared<const OneShotPartitionStream>(std::move(stream));
  TRY_ASSIGN(auto table, query::frame::StreamingTable::make(schema, {partition}));
  return query::frame::read_table(ctx, table);
}

PartitionedBatchStream::PartitionedBatchStream(query::exec::SendableRecordBatchStream input,
                                               std::string column, arrow::SchemaRef schema)
    : input_(std::move(input)), column_(std::move(column)), schema_(std::move(schema)) {}

query::Result<void> PartitionedBatchStream::take_next_range() {
  const Run run = pending_runs_.back();
  pending_runs_.pop_back();
  RecordBatch slice = pending_batch_->slice(run.start, run.end - run.start);
  TRY_ASSIGN(RecordBatch without, slice.without_column(column_));
  collected_.push_back(std::move(without));
  // Dropping the batch with its last run makes next() read on, as the following batch may continue
  // the group.
  if (pending_runs_.empty()) pending_batch_.reset();
  return {};
}

BatchGroup PartitionedBatchStream::emit() {
  BatchGroup group{{std::move(*current_)}, std::move(collected_)};
  current_.reset();
  collected_.clear();
  return group;
}

// For batches [1, 1, 2] and [2, 3], the first call takes run 1 and returns it, since run 2 is
// still waiting. The second takes run 2, finds the batch spent, reads on, adds the 2 of the next
// batch and returns both slices. The third takes 3, meets the end and returns it.
query::Result<std::optional<BatchGroup>> PartitionedBatchStream::next() {
  while (true) {
    if (pending_batch_) {
      const Run& run = pending_runs_.back();
      if (!current_) {
        // Copied before take_next_range, which removes the entry that run refers to.
        current_ = run.value;
        TRY(take_next_range());
        if (pending_batch_) return emit();
      } else if (*current_ == run.value) {
        TRY(take_next_range());
        if (pending_batch_) return emit();
      } else {
        return emit();
      }
    }
    if (ended_) return std::nullopt;
    auto item = input_->next();
    // The group collected so far stays in place, so a later call can carry on with it.
    if (!item) return query::fail(item.error());
    if (!*item) {
      ended_ = true;
      if (current_) return emit();
      return std::nullopt;
    }
    RecordBatch batch = std::move(**item);
    auto index = batch.schema()->index_of(column_);
    if (!index) return query::fail(QueryError::execution("Partition column not found"));
    if (batch.num_rows() == 0) continue;  // no runs to take
    const arrow::ArrayRef column = batch.column(*index);
    TRY_ASSIGN(auto ranges, arrow::compute::partition(std::span<const arrow::ArrayRef>(&column, 1)));
    std::vector<Run> runs;
    // Stored in reverse so that the first run is at the back: [1, 1, 2] gives 2 at [2, 3), then 1
    // at [0, 2).
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      TRY_ASSIGN(query::ScalarValue v, query::ScalarValue::from_array(*column, it->start));
      runs.push_back({std::move(v), it->start, it->end});
    }
    pending_runs_ = std::move(runs);
    pending_batch_ = std::move(batch);
  }
}

query::Result<std::unique_ptr<PartitionedBatchStream>> group_batches_by_column(
    const query::frame::DataFrame& frame, const std::vector<std::string>& columns) {
  if (columns.empty()) return query::fail(QueryError::execution("No partition columns specified"));
  if (columns.size() > 1) {
    return query::fail(QueryError::not_implemented("Only one partition column supported"));
  }
  const std::string& column = columns[0];
  if (!frame.schema().index_of(query::Column{std::nullopt, column})) {
    return query::fail(QueryError::execution(fmt::format("Partition column '{}' not found", column)));
  }
  // Run after the checks above, so that a refused request does not use up a one-shot frame.
  TRY_ASSIGN(auto stream, frame.execute_stream());
  std::vector<arrow::Field> fields;
  for (const auto& f : stream->schema()->fields()) {
    if (f.name() != column) fields.push_back(f);
  }
  auto schema = arrow::Schema::make(std::move(fields));
  return std::make_unique<PartitionedBatchStream>(std::move(stream), column, std::move(schema));
}

}  // namespace torvo::sql
