// Already opened record-batch streams as query-engine tables, and results grouped by a column.
//
//   DataFrame source = TRY(stream_as_table(*ctx, std::move(stream)));   // can run once
//   auto groups = TRY(group_batches_by_column(joined, {"_fragment_id"}));
//   while (auto g = groups->next()) ... g->first: the value, g->second: its batches
// Rows with one value stay one group across batch boundaries as long as they follow one another.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "platform/query/frame/data_frame.h"

namespace torvo::sql {

// The single partition of a streaming table over one already opened stream.
class OneShotPartitionStream final : public query::exec::PartitionStream {
 public:
  explicit OneShotPartitionStream(query::exec::SendableRecordBatchStream stream);
  arrow::SchemaRef schema() const override { return schema_; }
  // "Attempt to consume a one shot dataframe multiple times" on a second execution.
  query::Result<query::exec::SendableRecordBatchStream> execute(
      const query::exec::TaskContextRef& context) const override;

 private:
  arrow::SchemaRef schema_;
  mutable std::mutex mu_;  // guards stream_
  mutable query::exec::SendableRecordBatchStream stream_;
};

query::Result<query::frame::DataFrame> stream_as_table(const query::exec::SessionContext& ctx,
                                                       query::exec::SendableRecordBatchStream stream);

using BatchGroup = std::pair<std::vector<query::ScalarValue>, std::vector<query::exec::RecordBatch>>;

class PartitionedBatchStream {
 public:
  PartitionedBatchStream(query::exec::SendableRecordBatchStream input, std::string column,
                         arrow::SchemaRef schema);
  // The next group, an error item (the stream goes on), or nullopt at the end.
  query::Result<std::optional<BatchGroup>> next();
  // The input's fields without the partition column.
  const arrow::SchemaRef& schema() const { return schema_; }

 private:
  struct Run {
    query::ScalarValue value;
    int64_t start;
    int64_t end;
  };
  query::Result<void> take_next_range();
  BatchGroup emit();

  query::exec::SendableRecordBatchStream input_;
  std::string column_;
  arrow::SchemaRef schema_;
  std::optional<query::ScalarValue> current_;
  std::optional<query::exec::RecordBatch> pending_batch_;
  std::vector<Run> pending_runs_;  // last entry is the next run
  std::vector<query::exec::RecordBatch> collected_;
  bool ended_ = false;
};

query::Result<std::unique_ptr<PartitionedBatchStream>> group_batches_by_column(
    const query::frame::DataFrame& frame, const std::vector<std::string>& columns);

}  // namespace torvo::sql
