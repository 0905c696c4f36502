// The output stream of a node that computes its own batches, keeping the engine's per-partition
// output metrics (rows, batches, compute time, start and end) and a batch counter of its own.
//
//   return SendableRecordBatchStream(
//       std::make_unique<MeteredBatchStream>(schema, std::move(inner), partition, metrics_));
#pragma once

#include <memory>

#include "platform/query/exec/metrics.h"
#include "platform/query/exec/stream.h"
#include "torvo/io/scheduler.h"

namespace torvo::scan {

class MeteredBatchStream final : public query::exec::RecordBatchStream {
 public:
  // Registers "output_batches" for the partition, then the baseline output metrics.
  MeteredBatchStream(arrow::SchemaRef schema, query::exec::SendableRecordBatchStream inner,
                     int partition, const query::exec::ExecutionPlanMetricsSet& metrics);

  arrow::SchemaRef schema() const override { return schema_; }
  // The inner stream's items unchanged: batches, errors and its end. An error is not converted
  // here: the nodes under it hand on engine errors already in the query engine's form.
  query::Result<std::optional<arrow::RecordBatch>> next() override;
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override {
    return inner_->size_hint();
  }

 private:
  arrow::SchemaRef schema_;
  query::exec::SendableRecordBatchStream inner_;
  query::exec::MetricRef batches_;
  query::exec::BaselineMetrics baseline_;
};

// A scan partition's I/O so far: "iops", "requests" and "bytes_read", raised to the running
// totals of the scheduler its files read through and never lowered.
struct IoGauges {
  IoGauges(const query::exec::ExecutionPlanMetricsSet& metrics, int partition);
  void raise(const io::ScanScheduler& scheduler) const;

  query::exec::MetricRef iops, requests, bytes_read;
};

}  // namespace torvo::scan
