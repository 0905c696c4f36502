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
    auto timer = baseline_.timer();
    item = inner_->next();
  }
  if (item && *item) batches_->add(1);
  return baseline_.record_poll(std::move(item));
}

}  // namespace torvo::scan
