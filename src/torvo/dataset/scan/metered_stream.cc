/*
 * Passes an inner stream's items through while timing and counting them, and copies a scheduler's
 * I/O totals into gauges.
 */
#include "torvo/dataset/scan/metered_stream.h"

namespace torvo::scan {

namespace qe = query::exec;

MeteredBatchStream::MeteredBatchStream(arrow::SchemaRef schema, qe::SendableRecordBatchStream inner,
                                       int partition, const qe::ExecutionPlanMetricsSet& metrics)
    : schema_(std::move(schema)),
      inner_(std::move(inner)),
      batches_(qe::MetricBuilder(metrics, partition).counter("output_batches")),
      baseline_(metrics, partition) {}

query::Result<std::optional<arrow::RecordBatch>> MeteredBatchStream::next() {
  query::Result<std::optional<arrow::RecordBatch>> item;
  {
    // The inner block ends the timing before the item is recorded below.
    auto timer = baseline_.timer();
    item = inner_->next();
  }
  // Errors fail the first test and the end of the stream fails the second, so only batches count.
  if (item && *item) batches_->add(1);
  return baseline_.record_poll(std::move(item));
}

IoGauges::IoGauges(const qe::ExecutionPlanMetricsSet& metrics, int partition)
    : iops(qe::MetricBuilder(metrics, partition).gauge("iops")),
      requests(qe::MetricBuilder(metrics, partition).gauge("requests")),
      bytes_read(qe::MetricBuilder(metrics, partition).gauge("bytes_read")) {}

void IoGauges::raise(const io::ScanScheduler& scheduler) const {
  // The statistics are running totals, so they are set as a maximum; adding them on each call
  // would count earlier I/O again.
  const auto stats = scheduler.statistics();
  iops->set_max(static_cast<int64_t>(stats.iops));
  requests->set_max(static_cast<int64_t>(stats.requests));
  bytes_read->set_max(static_cast<int64_t>(stats.bytes_read));
}

}  // namespace torvo::scan
