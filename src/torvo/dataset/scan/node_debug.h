// The parts of the scan's plan nodes' debug texts that every node prints alike: the dataset it
// reads, its plan properties, its metrics and where its prefilter comes from.
//
//   dataset_debug_text(ds)     Dataset { uri: "/t", base: "/t", version: 3, cache_num_items: 5 }
//   properties_debug_text(p)   PlanProperties { partitioning: RoundRobinBatch(1), emission: Final,
//                              boundedness: Bounded }
//   metrics_debug_text(m)      [output_rows{partition=0}=3, ...]
//   prefilter_source_debug_text(s)   None | FilteredRowIds(<plan>) | ScalarIndexQuery(<plan>)
#pragma once

#include <string>

#include "platform/query/exec/metrics.h"
#include "platform/query/exec/properties.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/prefilter_source.h"

namespace torvo::scan {

// "None" for no dataset.
std::string dataset_debug_text(const Dataset* dataset);
std::string properties_debug_text(const query::exec::PlanProperties& properties);
std::string metrics_debug_text(const query::exec::ExecutionPlanMetricsSet& metrics);
std::string prefilter_source_debug_text(const PrefilterSource& source);

}  // namespace torvo::scan
