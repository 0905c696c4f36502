// The parts of the plan nodes' debug texts that every node prints alike: the dataset it reads,
// its plan properties and its metrics.
//
//   dataset_debug_text(ds)     Dataset { uri: "/t", base: "/t", version: 3, cache_num_items: 5 }
//   properties_debug_text(p)   PlanProperties { partitioning: RoundRobinBatch(1), emission: Final,
//                              boundedness: Bounded }
//   metrics_debug_text(m)      [output_rows{partition=0}=3, ...]
#pragma once

#include <string>

#include "platform/query/exec/metrics.h"
#include "platform/query/exec/properties.h"
#include "torvo/dataset/dataset.h"

namespace torvo {

// "None" for no dataset.
std::string dataset_debug_text(const Dataset* dataset);
std::string properties_debug_text(const query::exec::PlanProperties& properties);
std::string metrics_debug_text(const query::exec::ExecutionPlanMetricsSet& metrics);

}  // namespace torvo
